// The UPS type list upstype.cfg as the server settings read it: one row per
// type number, five ';'-separated fields. Shared by the type-list exports and
// by GetPwrSrvConfig/SetPwrSrvConfig.
#pragma once

#include <memory>
#include <string>

#include "cfgclass.h"
#include "korcfgapi.h"

namespace korcfg {

// The row that stands for a type number without a row of its own.
extern const char* const kBuiltinTypeRow;  // "Auto;probeups;korcfg01;korcli01;-1"

// Behind the handle of OpenUPSTypeList. A missing file gives an empty list.
class UpsTypeList {
 public:
  explicit UpsTypeList(const std::string& file);
  unsigned Count();
  // Fills rec from the row of the given position in key order; false beyond the end.
  bool ItemByIndex(unsigned index, upstype_struct* rec);
  // Fills rec from the row keyed by type in unsigned decimal; false when there
  // is no row or an empty one.
  bool ItemByType(int type, upstype_struct* rec);

 private:
  CfgClass cfg_;
  bool loaded_ = false;
};

// Fills rec from a ';'-separated row for type `type`.
void TypeRowToRecord(int type, const std::string& row, upstype_struct* rec);

// The family field of a row as stored in records: -1 for no family.
int16_t FamilyOfField(const std::string& field);

}  // namespace korcfg
