/*
 * Loads a UPS description file into six lists and answers lookups by name, address, index or model
 * number. LoadUpsCfg empties the lists, reads the plain sections and then, for a model of 0 or
 * more, lays that model's VAR and CONST rows over them. Both load steps open the file themselves
 * and check its version before touching a list. Rows are held through unique_ptr, so pointers
 * handed out survive later appends but not Clear or the removal of their row.
 */
#include "upsclass.h"

#include <cstdio>

#include "cfgclass.h"
#include "config.h"
#include "convutils.h"
#include "descfile.h"
#include "fileutils.h"
#include "strutils.h"

namespace {

// Opens a description file and checks it: section UPSCFG must have keys and VERSION >= 2.
// Read-only, so that loading can never write the file back.
bool OpenChecked(CfgClass& cfg, const std::string& path) {
  if (!cfg.OpenReadOnly(path)) return false;
  cfg.SetSection("UPSCFG");
  // A missing VERSION counts as 1.0 and so fails the check.
  return cfg.GetKeyCount() > 0 && cfg.ReadFloat("VERSION", 1.0) >= 2.0;
}

std::vector<std::string> Fields(CfgClass& cfg, const std::string& section, uint32_t pos,
                                uint32_t count) {
  std::vector<std::string> fields;
  std::string value = cfg.ReadStr(section, pos, "");
  Tokenize(fields, value.c_str(), ';', count);
  // Callers index up to count - 1 without checking, so short rows must be padded. The empty fields
  // then take the defaults of the conversion functions.
  fields.resize(count);  // an empty value still gives `count` empty fields
  return fields;
}

// The nine VAR fields into `v` (its name and raw bytes untouched).
void ParseVar(const std::vector<std::string>& f, var_ups& v) {
  // The address is hexadecimal and the size decimal: "100;32" means address 256 and 32 bytes.
  v.address = static_cast<uint32_t>(HexToIntDef(f[0], 0));
  v.size = static_cast<uint32_t>(StrToIntDef(f[1], 0));
  v.offset = static_cast<float>(StrToFloatDef(f[2], 0));
  v.multiplier = static_cast<float>(StrToFloatDef(f[3], 1.0));
  v.offset2 = static_cast<float>(StrToFloatDef(f[4], 0));
  v.multiplier2 = static_cast<float>(StrToFloatDef(f[5], 1.0));
  v.reverse = StrToIntDef(f[6], 0);
  v.fill = StrToIntDef(f[7], 0);
  v.mirror = StrToIntDef(f[8], 0);
}

template <class T>
T* At(std::vector<std::unique_ptr<T>>& list, uint32_t i) {
  // The index is unsigned, so this one comparison also covers an empty list.
  return i < list.size() ? list[i].get() : nullptr;
}

}  // namespace

std::string UpsClass::FileName(unsigned family, const char* dir) {
  std::string base = (dir && *dir) ? IncludePathDelimiter(dir) : GetKorvalentPath();
  char name[32];
  // At least two digits, zero-padded: 3 gives upscfg03.cfg, and 100 would give upscfg100.cfg.
  snprintf(name, sizeof name, "upscfg%2.2u.cfg", family);
  return base + name;
}

void UpsClass::Clear() {
  vars_.clear();
  consts_.clear();
  ranges_.clear();
  inits_.clear();
  ends_.clear();
  models_.clear();
}

bool UpsClass::LoadUpsCfg(unsigned family, int model, const char* dir) {
  // Comes before the file is opened, so a failed load does not leave the previous description in
  // place.
  Clear();
  if (!LoadDefaultUpsCfg(family, dir)) return false;
  // When this second step fails, the plain rows stay loaded although the result is false.
  return model < 0 || LoadModeloUpsCfg(family, model, dir);
}

std::string UpsClass::ReadFileName(unsigned family, const char* dir) {
  const std::string name = FileName(family, dir);
  return ReadableDescriptionFile(ExtractFilePath(name), family);
}

// Appends without clearing: a second call without Clear would double the rows.
bool UpsClass::LoadDefaultUpsCfg(unsigned family, const char* dir) {
  CfgClass cfg;
  if (!OpenChecked(cfg, ReadFileName(family, dir))) return false;

  for (uint32_t i = 0, n = cfg.GetKeyCount("MODELO"); i < n; ++i) {
    auto m = std::make_unique<modelo_ups>();
    // A key that is not a number becomes -1, which GetModeloStr passes over.
    m->model = StrToIntDef(cfg.GetKeyName("MODELO", i), -1);
    m->name = cfg.ReadStr("MODELO", i, "");
    models_.push_back(std::move(m));
  }
  for (uint32_t i = 0, n = cfg.GetKeyCount("RANGE"); i < n; ++i) {
    auto f = Fields(cfg, "RANGE", i, 3);
    auto r = std::make_unique<range_ups>();
    r->address = static_cast<uint32_t>(HexToIntDef(f[0], 0));
    r->length = static_cast<uint32_t>(StrToIntDef(f[1], 0));
    r->variant = StrToIntDef(f[2], 0);
    r->fromFile = 1;
    ranges_.push_back(std::move(r));
  }
  for (const char* section : {"INIT", "END"}) {
    // Compared as std::string, since == on two char pointers would compare addresses. The
    // reference makes the rows below land in the member list itself.
    auto& list = std::string(section) == "INIT" ? inits_ : ends_;
    for (uint32_t i = 0, n = cfg.GetKeyCount(section); i < n; ++i) {
      auto f = Fields(cfg, section, i, 2);
      auto e = std::make_unique<init_ups>();
      e->varName = cfg.GetKeyName(section, i);
      e->constName = f[0];
      e->operation = static_cast<uint8_t>(StrToIntDef(f[1], 0));
      list.push_back(std::move(e));
    }
  }
  for (uint32_t i = 0, n = cfg.GetKeyCount("VAR"); i < n; ++i) {
    auto v = std::make_unique<var_ups>();
    v->name = cfg.GetKeyName("VAR", i);
    ParseVar(Fields(cfg, "VAR", i, 9), *v);
    vars_.push_back(std::move(v));
  }
  for (uint32_t i = 0, n = cfg.GetKeyCount("CONST"); i < n; ++i) {
    auto c = std::make_unique<const_ups>();
    c->name = cfg.GetKeyName("CONST", i);
    c->value = static_cast<float>(cfg.ReadFloat("CONST", i, 0.0));
    consts_.push_back(std::move(c));
  }
  return true;
}

bool UpsClass::LoadModeloUpsCfg(unsigned family, int model, const char* dir) {
  CfgClass cfg;
  if (!OpenChecked(cfg, ReadFileName(family, dir))) return false;
  // Picks the section for each kind separately: model 3 may have VAR3 but no CONST3, and then
  // takes its constants from CONST. An own section without keys counts as absent. After LoadUpsCfg
  // the fallback just rewrites the plain values with themselves.
  auto sectionFor = [&](const std::string& plain) {
    if (model < 0) return plain;
    std::string own = plain + std::to_string(model);
    return cfg.GetKeyCount(own) > 0 ? own : plain;
  };

  const std::string varSection = sectionFor("VAR");
  for (uint32_t i = 0, n = cfg.GetKeyCount(varSection); i < n; ++i) {
    std::string name = cfg.GetKeyName(varSection, i);
    auto f = Fields(cfg, varSection, i, 9);
    if (var_ups* v = GetVarByName(name.c_str())) {
      // All nine fields are replaced, including those missing from the model's row: they go back
      // to the defaults and do not keep the plain section's values.
      ParseVar(f, *v);  // keeps its place and its raw bytes
    } else {
      auto added = std::make_unique<var_ups>();
      added->name = name;
      ParseVar(f, *added);
      vars_.push_back(std::move(added));
    }
  }
  const std::string constSection = sectionFor("CONST");
  for (uint32_t i = 0, n = cfg.GetKeyCount(constSection); i < n; ++i) {
    std::string name = cfg.GetKeyName(constSection, i);
    float value = static_cast<float>(cfg.ReadFloat(constSection, i, 0.0));
    if (const_ups* c = GetConstByName(name.c_str())) {
      c->value = value;
    } else {
      auto added = std::make_unique<const_ups>();
      added->name = name;
      added->value = value;
      // New names go to the end, so the order of the plain rows does not change.
      consts_.push_back(std::move(added));
    }
  }
  return true;
}

var_ups* UpsClass::GetVarByName(const char* name) {
  if (!name) return nullptr;
  for (auto& v : vars_)
    if (v->name == name) return v.get();
  return nullptr;
}

var_ups* UpsClass::GetVarByAddr(uint32_t address, unsigned k) {
  // k counts down on address matches alone, because && skips the decrement elsewhere. With k = 1
  // the first match lowers it to 0 and the second is returned.
  for (auto& v : vars_)
    if (v->address == address && k-- == 0) return v.get();
  return nullptr;
}

void UpsClass::SetVarByAddr(uint32_t address, const char* data, int32_t length) {
  // The sign is checked before the cast to size_t, where -1 would become a huge length. A length
  // of 0 is accepted and empties the raw bytes.
  if (!data || length < 0) return;
  // No break on the first match: variables may share an address and all get the same bytes. The
  // explicit length keeps zero bytes inside the data.
  for (auto& v : vars_)
    if (v->address == address) v->raw.assign(data, static_cast<size_t>(length));
}

const_ups* UpsClass::GetConstByName(const char* name) {
  if (!name) return nullptr;
  for (auto& c : consts_)
    if (c->name == name) return c.get();
  return nullptr;
}

range_ups* UpsClass::GetRangeByIndex(uint32_t i) { return At(ranges_, i); }
init_ups* UpsClass::GetInitByIndex(uint32_t i) { return At(inits_, i); }
init_ups* UpsClass::GetEndByIndex(uint32_t i) { return At(ends_, i); }

// Compares start addresses and not extents: with a range of 32 bytes at 0x100, one at 0x110 is
// still added although they overlap. For a start already present, the old length and variant
// stand.
void UpsClass::AddRange(uint32_t address, uint32_t length, int variant) {
  for (auto& r : ranges_)
    if (r->address == address) return;
  auto r = std::make_unique<range_ups>();
  r->address = address;
  r->length = length;
  r->variant = variant;
  r->fromFile = 0;
  ranges_.push_back(std::move(r));
}

void UpsClass::RemoveRange(uint32_t address) {
  for (auto it = ranges_.begin(); it != ranges_.end(); ++it) {
    if ((*it)->address == address && (*it)->fromFile == 0) {
      // Erasing invalidates the iterator, so the loop must be left at once. It also destroys the
      // range, and with it any pointer from GetRangeByIndex.
      ranges_.erase(it);
      return;
    }
  }
}

std::vector<range_ups> UpsClass::CopyRanges() const {
  std::vector<range_ups> copy;
  copy.reserve(ranges_.size());
  // Copies the objects and not the pointers, so the result stays usable after RemoveRange or a new
  // load.
  for (const auto& r : ranges_) copy.push_back(*r);
  return copy;
}

const char* UpsClass::GetModeloStr(unsigned model) {
  // The sign test comes first because -1 cast to unsigned would match a request for 4294967295.
  for (auto& m : models_)
    if (m->model >= 0 && static_cast<unsigned>(m->model) == model) return m->name.c_str();
  return nullptr;
}
