// Switching the family description files of a UPS directory and of the
// template directory "default": a switched-on family keeps upscfgNN.cfg, a
// switched-off one has it renamed to _upscfgNN.cfgx, so that drivers and the
// model-name lookup see only the families of the chosen UPS type.
//
// Families that one driver serves as a group (the Lumora families 1, 2, 7, 8
// and 9; the Lumora G families 4 and 5) are switched together, since a unit of
// the chosen type may report any family of its group. A type without a family
// (auto-detection) switches every family on. Family 11 is never touched.
#pragma once

#include <string>
#include <vector>

namespace familyfiles {

// The families switched on for a type of the given family, ascending.
std::vector<int> ActiveFamilies(int family);

struct Rename {
  std::string from;
  std::string to;
};

// Every rename that switches the files for the type's family, family after
// family (0 to 15 but 11), each first in UPS directory upsDir, then in
// defaultDir (both ending with "/").
std::vector<Rename> SwitchPlan(const std::string& upsDir, const std::string& defaultDir, int family);

// Renames from to to unless to exists (never replacing a file); false when
// nothing was renamed, for instance because from is missing.
bool RenameNoReplace(const std::string& from, const std::string& to);
// Runs the plan; renames that find their source missing or their target
// present change nothing. The number of files renamed.
int ApplySwitch(const std::vector<Rename>& plan);

}  // namespace familyfiles
