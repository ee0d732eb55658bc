#include "sysinfo.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "apiframe.h"
#include "cfgclass.h"
#include "config.h"
#include "serialdevice.h"
#include "fileutils.h"
#include "korversion.h"

namespace korcfg {
namespace {

constexpr int kSerialPorts = 16;

bool RealSerialProbe(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int status = 0;
  bool answered = ::ioctl(fd, TIOCMGET, &status) == 0;
  ::close(fd);
  return answered;
}

std::mutex g_probeMutex;
SerialProbe g_probe;

SerialProbe CurrentProbe() {
  std::lock_guard<std::mutex> lock(g_probeMutex);
  return g_probe ? g_probe : SerialProbe(RealSerialProbe);
}

// One installable module: its bit, its switch in the installation file and the
// files whose presence tells it is installed ("%2.2d" stands for 00 to 15).
struct Module {
  uint16_t bit;
  const char* key;
  std::vector<const char*> files;
};

const Module kModules[] = {
    {KOR_MODULE_KORSRV, "KORSRV", {"korsrv"}},
    {KOR_MODULE_SHUTSRV, "SHUTSRV", {"shutsrv"}},
    {KOR_MODULE_KORCLI, "KORCLI", {"korvalent", "korcli%2.2d", "ckorcli%2.2d"}},
    {KOR_MODULE_KORCFG, "KORCFG", {"korconfig", "korcfg%2.2d", "ckorcfg%2.2d"}},
    {KOR_MODULE_KORBRWS, "KORBRWS", {"korbrws"}},
    {KOR_MODULE_KORCLOUD, "KORCLOUD", {"korcloud"}},
};

bool ModuleFilePresent(const std::string& dir, const Module& module) {
  for (const std::string name : module.files) {
    size_t at = name.find("%2.2d");
    if (at == std::string::npos) {
      if (FilePermToRead(dir + name)) return true;
      continue;
    }
    for (int n = 0; n < 16; ++n) {
      char number[4];
      std::snprintf(number, sizeof number, "%02d", n);
      if (FilePermToRead(dir + name.substr(0, at) + number + name.substr(at + 5))) return true;
    }
  }
  return false;
}

}  // namespace

void SetSerialProbe(SerialProbe probe) {
  std::lock_guard<std::mutex> lock(g_probeMutex);
  g_probe = std::move(probe);
}

std::string SerialProbePath(int number) { return SerialDevicePath(number); }

std::vector<SerialPortEntry> EnumSerialPorts() {
  SerialProbe probe = CurrentProbe();
  std::vector<SerialPortEntry> ports;
  for (int n = 1; n <= kSerialPorts; ++n) {
    if (probe(SerialProbePath(n)))
      ports.push_back({static_cast<uint8_t>(n), "/dev/ttyS" + std::to_string(n - 1)});
  }
  return ports;
}

bool ReadInstallInfo(korvalent_install_info* info) {
  const std::string dir = GetKorvalentPath();
  if (dir.empty()) return false;
  // A missing or unreadable installation file reads as empty: every key then
  // takes its default.
  RegCfgClass conf;
  conf.OpenReadOnly(GetKorvalentConfFile());
  conf.SetSection("KORVALENT");
  // Without a VERSION of its own the installation is the version of this build, so that its
  // clients ask their monitors for every state bit they know.
  const std::string version = conf.ReadStr("VERSION", KORVALENT_VERSION);
  const std::string product = conf.ReadStr("PRODUCT", ("Korvalent " + version).c_str());
  uint16_t bits = 0;
  for (const Module& m : kModules) {
    int32_t value = conf.ReadInt(m.key, -1);
    bool installed = value >= 0 ? value != 0 : ModuleFilePresent(dir, m);
    if (installed) bits |= m.bit;
  }
  info->modules = static_cast<uint16_t>((info->modules & ~0x3Fu) | bits);
  CopyText(info->path, dir);
  CopyText(info->version, version);
  CopyText(info->product, product);
  return true;
}

}  // namespace korcfg
