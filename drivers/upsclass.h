// UpsClass: one UPS description file ("upscfg%2.2d.cfg", by family code) in memory. The file
// names the UPS's variables (register address, size, scaling), the address ranges read on
// every poll, the constants the configuration tools edit, the values written into the UPS
// when it connects, and the model names. Every driver owns one inside its GenNB; only the
// polling thread loads it, while AddRange/RemoveRange come from callers under the driver lock.
//
// Lookups return pointers into the lists; they stay valid until the next load or Clear.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct modelo_ups {
  int model = -1;
  std::string name;
};

struct range_ups {
  uint32_t address = 0;
  uint32_t length = 0;
  int variant = 0;   // read variant, interpreted by the family
  int fromFile = 0;  // 1 for a RANGE row, 0 for a range added at run time
};

struct init_ups {
  std::string varName;
  std::string constName;
  uint8_t operation = 0;  // 0 write the constant, 1 AND mask, 2 OR mask (family's meaning)
};

struct var_ups {
  std::string name;
  uint32_t address = 0;
  uint32_t size = 0;
  float offset = 0;
  float multiplier = 1;
  float offset2 = 0;      // for the second half of a waveform-sample variable
  float multiplier2 = 1;
  int reverse = 0;
  int fill = 0;
  int mirror = 0;
  std::string raw;  // bytes last read for the variable; empty before the first read
};

struct const_ups {
  std::string name;
  float value = 0;
};

class UpsClass {
 public:
  UpsClass() = default;
  UpsClass(UpsClass&&) = default;
  UpsClass& operator=(UpsClass&&) = default;

  // Empties all six lists.
  void Clear();
  // Clear, then the plain sections and, for model >= 0, the model's overrides. The
  // directory is `dir` (a '/' added when missing) or, when empty, the installation directory.
  bool LoadUpsCfg(unsigned family, int model, const char* dir);
  // Appends the plain sections; false for a missing file, no UPSCFG keys or VERSION < 2.
  bool LoadDefaultUpsCfg(unsigned family, const char* dir);
  // Applies section VARn/CONSTn (or VAR/CONST when the model has none) over the lists.
  bool LoadModeloUpsCfg(unsigned family, int model, const char* dir);

  // The first variable of that name (byte comparison), or null.
  var_ups* GetVarByName(const char* name);
  // The k-th (from 0) variable at `address`, in list order, or null.
  var_ups* GetVarByAddr(uint32_t address, unsigned k);
  // Sets the raw bytes of every variable at `address`.
  void SetVarByAddr(uint32_t address, const char* data, int32_t length);
  const_ups* GetConstByName(const char* name);

  uint32_t GetRangeCount() const { return static_cast<uint32_t>(ranges_.size()); }
  range_ups* GetRangeByIndex(uint32_t i);
  uint32_t GetInitCount() const { return static_cast<uint32_t>(inits_.size()); }
  init_ups* GetInitByIndex(uint32_t i);
  uint32_t GetEndCount() const { return static_cast<uint32_t>(ends_.size()); }
  init_ups* GetEndByIndex(uint32_t i);
  uint32_t GetVarCount() const { return static_cast<uint32_t>(vars_.size()); }
  uint32_t GetConstCount() const { return static_cast<uint32_t>(consts_.size()); }

  // Nothing when any range already starts at `address`; else appends a run-time range.
  void AddRange(uint32_t address, uint32_t length, int variant);
  // Removes the first run-time range at `address`; ranges from the file stay.
  void RemoveRange(uint32_t address);
  // The ranges as they are now, for a reader that must not hold the driver lock.
  std::vector<range_ups> CopyRanges() const;
  // The name of the first MODELO row with this number, or null.
  const char* GetModeloStr(unsigned model);

  // The path of the description file of a family in `dir` (installation directory when empty).
  static std::string FileName(unsigned family, const char* dir);
  // The file that is read for it: FileName, or the switched-off copy beside it where only
  // that one stands (ReadableDescriptionFile's rule).
  static std::string ReadFileName(unsigned family, const char* dir);

 private:
  template <class T>
  using List = std::vector<std::unique_ptr<T>>;  // stable addresses across appends

  List<var_ups> vars_;
  List<const_ups> consts_;
  List<range_ups> ranges_;
  List<init_ups> inits_;
  List<init_ups> ends_;
  List<modelo_ups> models_;
};
