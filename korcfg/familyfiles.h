// Which family description files a UPS directory keeps switched on for its UPS
// type, and the renames that switch them: a switched-on family keeps
// upscfgNN.cfg, a switched-off one has it renamed to _upscfgNN.cfgx, in the UPS
// directory and in the template directory "default", so that the model-name lookup
// sees only the families of the configured type and the store's charge and sensitivity
// settings land in the files the driver reads. (A family set by hand in pwrsrv.cfg is
// read from its switched-off copy: ReadableDescriptionFile, descfile.h.)
//
// The one rule for every program that stores a UPS type (the configuration
// library's store of the family settings, the web API's device settings write,
// the console configurator): the families of one line are served by one type
// and switched together (the Lumora families 1, 2, 7, 8 and 9 by type 3, the
// Lumora G families 4 and 5 by type 4), since its driver may meet a unit of any
// of them. A type without a family (auto-detection) keeps every family on, as
// the auto-detecting driver may need any of them. Family 11 has no type and is
// never touched.
#pragma once

#include <functional>
#include <string>
#include <vector>

class KorCfgDL;

namespace familyfiles {

// The number of the UPS type that serves a family's line (the shipped
// upstype.cfg numbers its types so); 0 for family 11 and any value outside 0..15.
int TemplateType(int family);

// The families switched on for a UPS type whose row names `family`,
// ascending: the families served by the same type; every family but 11 for -1
// or any other negative value (no family: auto-detection). Empty for 11 and
// values above 15.
std::vector<int> ActiveFamilies(int family);

// The family of UPS type `type` in the installation's type list, as the
// configuration library reads it; type 0 without a row of its own is the
// built-in "Auto" (-1). False when the list names no such type.
bool FamilyOfType(KorCfgDL& cfg, int type, int* family);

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
// present change nothing. The renames done, in order.
std::vector<Rename> ApplySwitch(const std::vector<Rename>& plan);
// Puts back what ApplySwitch did, last rename first.
void UndoSwitch(const std::vector<Rename>& done);

// Stores a UPS type's settings with its description files switched: the files
// of UPS directory upsId under installDir (and of "default") are switched for
// `family` first, so that the store's battery-charge and sensitivity settings
// land in the files the driver reads, then `store` runs; when it fails, every
// renamed file is put back. Callers check everything they can before, so that
// nothing is renamed for a store that cannot succeed. The result of store.
bool SwitchAndStore(const std::string& installDir, const std::string& upsId, int family,
                    const std::function<bool()>& store);

}  // namespace familyfiles
