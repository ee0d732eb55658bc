#include "familyfiles.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace familyfiles {
namespace {

constexpr int kFamilies = 16;
constexpr int kNeverSwitched = 11;

// The driver group of each family: families of one group belong to one UPS
// line and are switched together. -1: no group (family 11).
const int kGroup[kFamilies] = {1, 3, 3, 2, 4, 4, 5, 3, 3, 3, 6, -1, 7, 8, 9, 10};

std::string TwoDigits(int family) {
  char nn[8];
  std::snprintf(nn, sizeof nn, "%02d", family);
  return nn;
}

}  // namespace

std::vector<int> ActiveFamilies(int family) {
  std::vector<int> active;
  for (int f = 0; f < kFamilies; ++f) {
    if (f == kNeverSwitched) continue;
    if (family < 0 || (family < kFamilies && kGroup[family] >= 0 && kGroup[f] == kGroup[family]))
      active.push_back(f);
  }
  return active;
}

std::vector<Rename> SwitchPlan(const std::string& upsDir, const std::string& defaultDir, int family) {
  const std::vector<int> active = ActiveFamilies(family);
  std::vector<Rename> plan;
  for (int f = 0; f < kFamilies; ++f) {
    if (f == kNeverSwitched) continue;
    const std::string on = "upscfg" + TwoDigits(f) + ".cfg";
    const std::string off = "_upscfg" + TwoDigits(f) + ".cfgx";
    bool switchOn = false;
    for (int a : active) switchOn = switchOn || a == f;
    for (const std::string* dir : {&upsDir, &defaultDir}) {
      if (switchOn)
        plan.push_back({*dir + off, *dir + on});
      else
        plan.push_back({*dir + on, *dir + off});
    }
  }
  return plan;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace flag: a hard link fails on an existing
  // target just the same, and the source name goes once the link stands.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  unlink(from.c_str());
  return true;
}

int ApplySwitch(const std::vector<Rename>& plan) {
  int renamed = 0;
  for (const Rename& r : plan) renamed += RenameNoReplace(r.from, r.to) ? 1 : 0;
  return renamed;
}

}  // namespace familyfiles
