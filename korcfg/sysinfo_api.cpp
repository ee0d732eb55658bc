// The system and installation information exports of korcfg.so.
#include <memory>
#include <vector>

#include "apiframe.h"
#include "korcfgapi.h"
#include "osinfo.h"
#include "sysinfo.h"

namespace {

using korcfg::Guarded;
using korcfg::SerialPortEntry;

using SerialPortList = std::vector<SerialPortEntry>;

}  // namespace

extern "C" {

int CurrentUserIsAdmin(void) { return CurUserIsAdmin() ? 1 : 0; }

int GetOSVersionInfo(char* buf, int len) {
  if (buf == nullptr || len < 1) return 0;
  return Guarded(0, [&] {
    korcfg::CopyText(buf, static_cast<size_t>(len), GetOSVersion());
    return 1;
  });
}

// Returns the number of ports and hands the new list over through *handle; the caller owns it
// until CloseEnumSerialPorts. When no port answers, the result is 0 but an empty list is still
// stored, and it needs closing too.
int OpenEnumSerialPorts(void** handle) {
  if (handle == nullptr) return 0;
  return Guarded(0, [&] {
    auto list = std::make_unique<SerialPortList>(korcfg::EnumSerialPorts());
    int count = static_cast<int>(list->size());
    *handle = list.release();
    return count;
  });
}

// index counts from 0, while *number is the port number from 1. device has no length argument, so
// the caller must provide room for the longest name and its NUL: "/dev/ttyS15" takes 12 bytes.
int GetEnumSerialPorts(void* handle, uint8_t index, uint8_t* number, char* device) {
  if (handle == nullptr) return 0;
  const SerialPortList& list = *static_cast<SerialPortList*>(handle);
  if (index >= list.size()) return 0;
  if (number != nullptr) *number = list[index].number;
  if (device != nullptr) {
    const std::string& name = list[index].device;
    name.copy(device, name.size());
    device[name.size()] = '\0';
  }
  return 1;
}

void CloseEnumSerialPorts(void* handle) { delete static_cast<SerialPortList*>(handle); }

// Only bits 0 to 5 are replaced; the caller's bits 6 and 7 stay. With *bits 0xC1 and modules 0x06
// the result is 0xC6.
int GetKorvalentInstalledModules(uint8_t* bits) {
  if (bits == nullptr) return 0;
  return Guarded(0, [&] {
    korvalent_install_info info{};
    if (!korcfg::ReadInstallInfo(&info)) return 0;
    *bits = static_cast<uint8_t>((*bits & ~0x3Fu) | (info.modules & 0x3Fu));
    return 1;
  });
}

int GetKorvalentVersionInfo(korvalent_install_info* info) {
  if (info == nullptr) return 0;
  return Guarded(0, [&] { return korcfg::ReadInstallInfo(info) ? 1 : 0; });
}

}  // extern "C"
