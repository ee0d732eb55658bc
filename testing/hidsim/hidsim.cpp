// hidsim.so: the hiddev provider calls over simulated units, and the control calls.
#include "hidsim.h"

#include <errno.h>
#include <stdlib.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hiddevprovider.h"
#include "hidunit.h"
#include "runnable.h"

KOR_RUNNABLE_LIBRARY(HidSimMain,
                     "hidsim.so: simulated USB HID UPS units for tests of hidlink.\n"
                     "\n"
                     "hidlink loads this library in place of the kernel's hiddev devices when\n"
                     "KOR_HIDLINK_HIDDEV names it. Each unit tunnels the serial stream of an\n"
                     "upssim UPS through 9-byte reports (data reports of up to 7 bytes, polls\n"
                     "answered with a new sequence nibble) and keeps the UPS identifier in\n"
                     "registers 0xFFE0-0xFFE7, also shown as its feature report.\n"
                     "\n"
                     "Units come from KOR_HIDSIM_UNITS (specifications separated by ';') or from\n"
                     "HidSimAddUnit. A specification is blank-separated key=value words:\n"
                     "  name=usb/hiddev0   device name under the device root\n"
                     "  vendor=0x0425 product=0x0301\n"
                     "  id=N | id=none     identifier (with marker) or no marker at all\n"
                     "  feature=0|1        whether the feature report exists\n"
                     "  mode=register family=1 opt.KEY=VALUE   the UPS behind the tunnel\n"
                     "\n"
                     "Control calls (testing/hidsim/hidsim.h): HidSimReset, HidSimAddUnit,\n"
                     "HidSimLastError, HidSimPlug, HidSimFreeze, HidSimGetId, HidSimSetId,\n"
                     "HidSimCommand, HidSimJournal, HidSimClearJournal, HidSimOpenCount.\n"
                     "\n"
                     "By hand: KOR_HIDLINK_HIDDEV=$PWD/hidsim.so KOR_HIDSIM_UNITS='id=0 family=1'\n"
                     "makes every program that loads hidlink.so see one new unit.\n")

namespace {

constexpr int kFirstDescriptor = 1000;

// Destroyed when the library is unloaded (or at exit): the units' UPS threads end with it,
// before their code leaves the process.
struct Registry {
  Registry();  // the units of KOR_HIDSIM_UNITS

  // Guards every field below. It is not recursive, so code holding it must not call UnitAt, which
  // locks it again.
  std::mutex mutex;
  std::vector<std::shared_ptr<hidsim::HidUnit>> units;  // null after a reset
  // Each descriptor shares ownership of its unit, and several may lead to the same one.
  std::map<int, std::shared_ptr<hidsim::HidUnit>> open;
  // Only ever counts up, even across a reset, so an old descriptor fails with EBADF instead of
  // reaching a newer unit.
  int nextDescriptor = kFirstDescriptor;
  std::string lastError;
};

int AddLocked(Registry& r, const std::string& spec);

// Needs no lock, since it runs while Get initialises its static, which C++ lets one thread do
// while others wait. It passes *this because calling Get from here would re-enter that
// initialisation. A specification that fails leaves its message in lastError and the rest are
// still tried.
Registry::Registry() {
  const char* env = getenv("KOR_HIDSIM_UNITS");
  if (!env) return;
  const std::string all = env;
  size_t start = 0;
  // For "id=0;id=1" the pieces start at 0 and 5; the last one ends at 9, so start becomes 10 and
  // the loop stops. A trailing ';' yields one empty piece, which is skipped below.
  while (start <= all.size()) {
    size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    const std::string spec = all.substr(start, end - start);
    if (spec.find_first_not_of(' ') != std::string::npos) AddLocked(*this, spec);
    start = end + 1;
  }
}

Registry& Get() {
  static Registry registry;
  return registry;
}

// The caller holds the mutex or is still constructing the registry. Returns the index that the
// control calls use, or -1 with lastError set. A failed unit is not stored, so the next one gets
// the same index.
int AddLocked(Registry& r, const std::string& spec) {
  hidsim::UnitOptions options;
  // Set before parsing so that a name in the specification replaces it. The third unit defaults to
  // usb/hiddev2.
  options.name = "usb/hiddev" + std::to_string(r.units.size());
  std::string error;
  if (!hidsim::ParseUnitSpec(spec, &options, &error)) {
    r.lastError = error;
    return -1;
  }
  auto unit = std::make_shared<hidsim::HidUnit>(options);
  if (!unit->Start(&error)) {
    r.lastError = error;
    return -1;
  }
  r.units.push_back(std::move(unit));
  return static_cast<int>(r.units.size()) - 1;
}

// Returns a shared pointer, so the unit outlives the lock even if another thread resets the
// registry meanwhile.
std::shared_ptr<hidsim::HidUnit> UnitAt(int index) {
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (index < 0 || static_cast<size_t>(index) >= r.units.size()) return nullptr;
  return r.units[static_cast<size_t>(index)];
}

// Call with the mutex held. An unplugged unit is skipped, so it neither exists nor opens, though
// descriptors opened earlier still lead to it. If several units match, the lowest index wins.
std::shared_ptr<hidsim::HidUnit> UnitOfPath(Registry& r, const char* path) {
  if (!path) return nullptr;
  for (auto& unit : r.units)
    if (unit && unit->plugged() && unit->Matches(path)) return unit;
  return nullptr;
}

}  // namespace

extern "C" {

int HidDevExists(const char* path) {
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  return UnitOfPath(r, path) ? 1 : 0;
}

int HidDevOpen(const char* path) {
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto unit = UnitOfPath(r, path);
  if (!unit) {
    errno = ENOENT;
    return -1;
  }
  const int fd = r.nextDescriptor++;
  r.open[fd] = std::move(unit);
  return fd;
}

int HidDevClose(int fd) {
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.open.erase(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

// The lock covers only the lookup. The request itself runs without it, so a slow unit does not
// hold up calls to others, and the local shared pointer keeps the unit alive if the descriptor is
// closed meanwhile.
int HidDevIoctl(int fd, unsigned long request, void* arg) {
  std::shared_ptr<hidsim::HidUnit> unit;
  {
    Registry& r = Get();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.open.find(fd);
    if (it != r.open.end()) unit = it->second;
  }
  if (!unit) {
    errno = EBADF;
    return -1;
  }
  return unit->Ioctl(request, arg);
}

void HidSimReset(void) {
  Registry& r = Get();
  std::vector<std::shared_ptr<hidsim::HidUnit>> gone;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // Swapping first leaves gone holding a reference to each unit, so clearing the descriptors
    // does not destroy one while the lock is held. Units added afterwards are numbered from 0
    // again.
    gone.swap(r.units);
    r.open.clear();
    r.lastError.clear();
  }
  // Units stop their UPS threads outside the registry's lock.
  gone.clear();
}

int HidSimAddUnit(const char* spec) {
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  return AddLocked(r, spec ? spec : "");
}

// The pointer leads into the registry's own string, so copy the text before a later failure or
// reset changes it.
const char* HidSimLastError(void) {
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.lastError.c_str();
}

int HidSimPlug(int unit, int plugged) {
  auto u = UnitAt(unit);
  if (!u) return 0;
  u->SetPlugged(plugged != 0);
  return 1;
}

int HidSimFreeze(int unit, int frozen) {
  auto u = UnitAt(unit);
  if (!u) return 0;
  u->SetFrozen(frozen != 0);
  return 1;
}

// Here 0 means that the unit gave no identifier; a bad index or null pointer gives -1, unlike the
// neighbouring calls, which return 0 for a bad index.
int HidSimGetId(int unit, uint32_t* id) {
  auto u = UnitAt(unit);
  if (!u || !id) return -1;
  return u->GetId(id) ? 1 : 0;
}

int HidSimSetId(int unit, int hasId, uint32_t id) {
  auto u = UnitAt(unit);
  if (!u) return 0;
  u->SetId(hasId != 0, id);
  return 1;
}

// The command runs without the registry lock, which is taken only to store the error. A bad index
// or null command also returns 0 but leaves lastError as it was.
int HidSimCommand(int unit, const char* command) {
  auto u = UnitAt(unit);
  if (!u || !command) return 0;
  std::string error;
  if (u->sim().Execute(command, &error)) return 1;
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.lastError = error;
  return 0;
}

// Returns the full length without the terminator, even when the text was cut, so a call with a
// null buffer tells how much to allocate, plus one. For 20 bytes of text and a size of 8, it
// copies 7, adds the terminator and returns 20.
int32_t HidSimJournal(char* buffer, int32_t size, int withPolls) {
  std::string text;
  Registry& r = Get();
  std::vector<std::shared_ptr<hidsim::HidUnit>> units;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    units = r.units;
  }
  // Lines are grouped by unit, not merged by time; the prefix U0, U1 and so on is the unit's
  // index.
  for (size_t i = 0; i < units.size(); ++i) {
    if (!units[i]) continue;
    for (const std::string& line : units[i]->Journal()) {
      if (!withPolls && line == "POLL") continue;
      text += "U" + std::to_string(i) + " " + line + "\n";
    }
  }
  if (buffer && size > 0) {
    const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<int32_t>(text.size());
}

void HidSimClearJournal(void) {
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (auto& unit : r.units)
    if (unit) unit->ClearJournal();
}

// Counts descriptors, not units: one unit opened twice counts as two until each is closed.
int HidSimOpenCount(void) {
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  return static_cast<int>(r.open.size());
}

}  // extern "C"
