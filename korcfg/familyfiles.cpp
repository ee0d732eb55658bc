/*
 * Turns a UPS family into a list of file renames, carries them out and can take them back.
 * SwitchPlan works from the family table alone, without looking at the disk; ApplySwitch tries
 * each rename and keeps those that succeeded, and UndoSwitch needs exactly that list.
 * SwitchAndStore ties them together around the caller's store.
 */
#include "familyfiles.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "korcfgdl.h"

namespace familyfiles {
namespace {

// Must match the number of entries in kTemplateType, which is indexed by family.
constexpr int kFamilies = 16;

// The type that serves each family; 0: none (family 11).
const int kTemplateType[kFamilies] = {1, 3, 3, 2, 4, 4, 5, 3, 3, 3, 6, 0, 7, 8, 9, 10};

std::string TwoDigits(int family) {
  char nn[8];
  std::snprintf(nn, sizeof nn, "%02d", family);
  return nn;
}

}  // namespace

int TemplateType(int family) { return family >= 0 && family < kFamilies ? kTemplateType[family] : 0; }

// Family 6 has type 5, which no other family shares, so the result is 6 alone; family 2 has type 3
// and gives 1, 2, 7, 8 and 9.
std::vector<int> ActiveFamilies(int family) {
  std::vector<int> active;
  const int type = TemplateType(family);
  for (int f = 0; f < kFamilies; ++f) {
    if (TemplateType(f) == 0) continue;
    if (family < 0 || (type != 0 && TemplateType(f) == type)) active.push_back(f);
  }
  return active;
}

bool FamilyOfType(KorCfgDL& cfg, int type, int* family) {
  void* list = cfg.OpenUPSTypeList(nullptr);
  if (!list) return false;
  upstype_struct row{};
  // The list is closed before the result is looked at, so both outcomes release it. On a false
  // return *family keeps its old value.
  const bool found = cfg.GetUPSTypeListItemByType(list, type, &row) != 0;
  cfg.CloseUPSTypeList(list);
  if (found) {
    *family = row.family;
  } else if (type == 0) {
    *family = -1;
  }
  return found || type == 0;
}

std::vector<Rename> SwitchPlan(const std::string& upsDir, const std::string& defaultDir, int family) {
  const std::vector<int> active = ActiveFamilies(family);
  std::vector<Rename> plan;
  // Fifteen families in two directories make 30 renames, including those for files that already
  // have the right name; these find no source and drop out in ApplySwitch.
  for (int f = 0; f < kFamilies; ++f) {
    if (TemplateType(f) == 0) continue;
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
  // Only these two errors mean that the flag or the call is unsupported; others, such as a missing
  // source or an existing target, are final.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace flag: a hard link fails on an existing
  // target just the same, and the source name goes once the link stands.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  unlink(from.c_str());
  return true;
}

std::vector<Rename> ApplySwitch(const std::vector<Rename>& plan) {
  std::vector<Rename> done;
  for (const Rename& r : plan) {
    if (RenameNoReplace(r.from, r.to)) done.push_back(r);
  }
  return done;
}

void UndoSwitch(const std::vector<Rename>& done) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) RenameNoReplace(it->to, it->from);
}

// upsId is appended to installDir directly, so installDir must end with "/".
bool SwitchAndStore(const std::string& installDir, const std::string& upsId, int family,
                    const std::function<bool()>& store) {
  const std::vector<Rename> done =
      ApplySwitch(SwitchPlan(installDir + upsId + "/", installDir + "default/", family));
  if (store()) return true;
  UndoSwitch(done);
  return false;
}

}  // namespace familyfiles
