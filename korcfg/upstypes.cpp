// UPS types (upstype.cfg), model display names and default capability masks.
#include "upstypes.h"

#include <cstring>
#include <limits>

#include "apiframe.h"
#include "convutils.h"

namespace korcfg {

// UPS types are read from the rows of a configuration file and handed out as fixed-size records,
// through a list handle that callers open, query and close. A fetch by position turns the key at
// that position into a number and goes through the fetch by type, so both follow the same rules.
// Model names come from the family's description file first, then from the first type row of that
// family, and end at "AUTO". Capability masks come from a constant table and need no file.
const char* const kBuiltinTypeRow = "Auto;probeups;korcfg01;korcli01;-1";

namespace {

const char kTypeSection[] = "UPSTYPE";

// Default nb_capabilities per family; the last entry serves every other value.
// The monitor server keeps the same table for UPS units that do not communicate.
const uint32_t kFamilyCapabilities[17] = {
    0x184000,  0x3ffffff, 0x3bff7ff, 0x15d6ef,  0x3bff7ff, 0x3bff7ff,
    0x3bf756f, 0x3bff7ff, 0x3ffffff, 0x3ffffff, 0x3ffffff, 0x3ffffff,
    0x15d7ef,  0x3ffffff, 0x15d7ef,  0x3bff7ff, 0x3ffffff};

// len must be at least 1, since len - 1 would wrap around for 0; GetUPSModelName refuses anything
// below 2. With len 5, a longer value is cut to 4 characters and the terminator.
void WriteName(char* name, unsigned len, const std::string& value) {
  size_t n = value.size() < len - 1 ? value.size() : len - 1;
  std::memcpy(name, value.data(), n);
  name[n] = '\0';
}

}  // namespace

// Missing or unreadable text gives -1. The range check comes before the cast because 70000, for
// example, would otherwise turn into family 4464.
int16_t FamilyOfField(const std::string& field) {
  int32_t f = StrToIntDef(field, -1);
  if (f < std::numeric_limits<int16_t>::min() || f > std::numeric_limits<int16_t>::max())
    return -1;
  return static_cast<int16_t>(f);
}

void TypeRowToRecord(int type, const std::string& row, upstype_struct* rec) {
  // Asking for five fields lets a shorter row be read too: "Four fields;drv10;c;d" has an empty
  // fifth field and so gets family -1.
  std::vector<std::string> f = Fields(row, 5);
  rec->upstype = type;
  rec->family = FamilyOfField(f[4]);
  CopyText(rec->name, f[0]);
  CopyText(rec->upsdl, f[1]);
  CopyText(rec->cfgprog, f[2]);
  CopyText(rec->cliprog, f[3]);
}

// A file that cannot be opened is no error here; loaded_ stays false and the list behaves as an
// empty one.
UpsTypeList::UpsTypeList(const std::string& file) { loaded_ = cfg_.OpenReadOnly(file); }

// This counts keys, not usable rows, so a caller walking the list must go on after an index that
// fails.
unsigned UpsTypeList::Count() {
  return loaded_ ? static_cast<unsigned>(cfg_.GetKeyCount(kTypeSection)) : 0;
}

bool UpsTypeList::ItemByIndex(unsigned index, upstype_struct* rec) {
  if (index >= Count()) return false;
  // The lookup goes by the key's number, so a key such as "07" is counted but
  // found under "7" only.
  std::string key = cfg_.GetKeyName(kTypeSection, index);
  return ItemByType(StrToIntDef(key, 0), rec);
}

bool UpsTypeList::ItemByType(int type, upstype_struct* rec) {
  if (!loaded_) return false;
  // The type is written as an unsigned number, so -1 looks for the key "4294967295". An empty row
  // counts as missing, and rec is then left untouched.
  std::string row = cfg_.ReadStr(kTypeSection, UIntToStr(static_cast<uint32_t>(type)), "");
  if (row.empty()) return false;
  TypeRowToRecord(type, row, rec);
  return true;
}

}  // namespace korcfg

using korcfg::Guarded;
using korcfg::UpsTypeList;

extern "C" {

// The caller owns the handle and gives it back with CloseUPSTypeList; it must not be used after
// that.
void* OpenUPSTypeList(const char* file) {
  return Guarded<void*>(nullptr, [&]() -> void* {
    return new UpsTypeList(korcfg::FileOrDefault(file, "upstype.cfg"));
  });
}

unsigned int GetUPSTypeListCount(void* list) {
  if (list == nullptr) return 0;
  return Guarded(0u, [&] { return static_cast<UpsTypeList*>(list)->Count(); });
}

int GetUPSTypeListItem(void* list, unsigned int index, upstype_struct* type) {
  if (list == nullptr || type == nullptr) return 0;
  return Guarded(0, [&] { return static_cast<UpsTypeList*>(list)->ItemByIndex(index, type) ? 1 : 0; });
}

int GetUPSTypeListItemByType(void* list, int type, upstype_struct* rec) {
  if (list == nullptr || rec == nullptr) return 0;
  return Guarded(0, [&] { return static_cast<UpsTypeList*>(list)->ItemByType(type, rec) ? 1 : 0; });
}

int CloseUPSTypeList(void* list) {
  if (list == nullptr) return 0;
  return Guarded(0, [&] {
    delete static_cast<UpsTypeList*>(list);
    return 1;
  });
}

int GetUPSModelName(int family, int model, char* name, unsigned int len) {
  // The shortest useful buffer holds one character and the terminator. Smaller ones are refused
  // before anything is written.
  if (name == nullptr || len < 2) return 0;
  return Guarded(0, [&] {
    if (family < 0) {
      korcfg::WriteName(name, len, "AUTO");
      return 1;
    }
    std::string found;
    {
      CfgClass desc;
      std::string path = korcfg::InstallDir() + "default/" + korcfg::DescriptionFileName(family);
      // A missing file and a file without this model both leave found empty, which leads on to the
      // type list.
      if (desc.OpenReadOnly(path)) found = desc.ReadStr("MODELO", IntToStr(model), "");
    }
    if (found.empty()) {
      UpsTypeList types(korcfg::InstallDir() + "upstype.cfg");
      unsigned count = types.Count();
      for (unsigned i = 0; i < count; ++i) {
        upstype_struct rec;
        // rec is filled only when the fetch succeeds, so that test has to come first. Rows without
        // a family carry -1 and cannot match, because negative families have returned above.
        if (types.ItemByIndex(i, &rec) && rec.family == family) {
          // This name has already been cut to the record's field, so it can be shorter than the
          // row's text even when len is large.
          found = korcfg::FieldText(rec.name);
          break;
        }
      }
    }
    if (found.empty()) {
      korcfg::WriteName(name, len, "AUTO");
      // The buffer holds "AUTO" here as well; the 0 tells the caller that no name was found.
      return 0;
    }
    korcfg::WriteName(name, len, found);
    return 1;
  });
}

// Families outside 0 to 15 are no error: 99 or -1 reads entry 16 and returns 1. Only a null caps
// gives 0.
int GetUPSCapabilities(int family, uint32_t* caps) {
  if (caps == nullptr) return 0;
  *caps = korcfg::kFamilyCapabilities[(family >= 0 && family <= 15) ? family : 16];
  return 1;
}

}  // extern "C"
