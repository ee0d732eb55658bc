// INI configuration files. A CfgClass object opens one file and keeps it twice:
// as its raw lines, which is what a save writes back (comments, blank lines,
// bad lines, order and the letter case of names survive every rewrite), and as
// ordered maps of sections and keys under upper-cased names, which every lookup
// uses. Every settings file of the suite goes through it; RegCfgClass is the
// variant that writes new names as the caller spelled them.
//
// File format: lines separated by LF, interpreted after trimming. A comment is
// empty or starts with ';', '#' or '\''; "[name]" is a section header; "key =
// value" a key line (no quoting, no inline comments); anything else is a syntax
// error that stays in the file and defines nothing. The first occurrence of a
// key in a section wins; a repeated header continues its section.
//
// Results: bool true or the value read on success; the code of the last
// operation (GetErrorCode) tells what happened:
//   0 success (also: a section or key looked up and missing)
//   1 bad argument (null pointer, empty path or key name, a name or value
//     holding CR, LF or NUL)
//   2 the file cannot be opened, read or written
//   3 a section or key of that name is registered already
//   4 SaveAs onto the open file's own path
//   5 no file is open
//   6 the file is open read-only
//   7 syntax error while loading (GetErrorLine is the first bad line)
// Saves replace the file atomically, so readers and a crash see the old file or
// the new one. A file that exists but cannot be read is never opened for
// writing, so its content cannot be replaced by an empty model.
//
// Not thread-safe: one object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

class AtomicFile;

class CfgClass {
 public:
  struct KeyRec;
  using LineList = std::list<std::string>;
  using LinePos = LineList::iterator;

  // A section: its keys, the line of its header (none for the unnamed section
  // without a header line, and when opened read-only) and the key whose line
  // was linked last in file order.
  struct SectRec {
    std::map<std::string, KeyRec> keys;
    std::optional<LinePos> headerLine;
    KeyRec* lastKey = nullptr;
  };
  // A key: its value, its line and its neighbours in its section in file order.
  struct KeyRec {
    std::string value;
    std::optional<LinePos> line;
    KeyRec* prevKey = nullptr;
    KeyRec* nextKey = nullptr;
  };
  using KeyMap = std::map<std::string, KeyRec>;
  using SectMap = std::map<std::string, SectRec>;

  // Result codes of GetErrorCode.
  enum : uint32_t {
    CFG_OK = 0,
    CFG_BADARG = 1,
    CFG_IOERROR = 2,
    CFG_EXISTS = 3,
    CFG_SAMEFILE = 4,
    CFG_NOTOPEN = 5,
    CFG_READONLY = 6,
    CFG_SYNTAX = 7,
  };

 protected:
  // Whether new section and key names are written upper-cased into the file.
  virtual bool GetUpperCaseWriteCache();
  virtual bool LoadFile(bool readOnly);
  virtual bool SaveFile();
  virtual void ClearReadCache();
  virtual void ClearWriteCache();
  virtual bool ParseLine(const std::string& line, bool readOnly);
  // Registers a section on an existing line, or with addLine on a new last line.
  virtual bool InsertSection(const std::string& name, std::optional<LinePos> line, bool addLine);
  // Registers a key after *prevSlot, on an existing line or with addLine on a
  // new line after the section's last key line.
  virtual bool InsertKey(const std::string& key, const std::string& value, SectRec* sect,
                         KeyRec** prevSlot, std::optional<LinePos> line, bool addLine);
  virtual bool LocateSection(const std::string& name, SectRec** found);
  virtual bool LocateKey(SectRec* sect, const std::string& key, KeyRec** found);

 public:
  CfgClass();
  // Closes the file, saving pending changes.
  virtual ~CfgClass();
  CfgClass(const CfgClass&) = delete;
  CfgClass& operator=(const CfgClass&) = delete;

  // Opens read-write. A missing file is accepted with an empty model and code
  // 2 (the first write creates it); syntax errors are accepted with code 7.
  virtual bool Open(const char* path);
  virtual bool Open(const std::string& path);
  // Opens read-only; a missing or unreadable file fails with code 2.
  virtual bool OpenReadOnly(const char* path);
  virtual bool OpenReadOnly(const std::string& path);
  // Saves pending changes and forgets the file; closing a closed object gives true, code 5.
  virtual bool Close();
  // Writes the model sorted, without comments, to another path; the open file stays as it is.
  virtual bool SaveAs(const char* path);
  virtual bool SaveAs(const std::string& path);
  virtual std::string GetFileName();
  // SaveAs to path, then Open of path.
  virtual bool Rename(const char* path);
  virtual bool SetFileName(const char* path, bool readOnly);
  virtual bool FlushCache();
  // Writes the pending changes into *file, a replacement of the open file prepared
  // beside it (AtomicFile::Open and Prepare), for a caller that replaces several files
  // together and commits them once all are ready. The object keeps no pending changes
  // afterwards, whatever the result, so it never saves them itself: the replacement is
  // the caller's to commit or drop. True with *file untouched when nothing is pending.
  bool PrepareSave(AtomicFile* file);

  // The current section used by the key-only and position-only forms; not checked for existence.
  virtual void SetSection(const char* name);
  virtual void SetSection(const std::string& name);
  virtual std::string GetSection();
  virtual bool SectionExists(const char* name);
  virtual bool SectionExists(const std::string& name);
  virtual bool SectionExists();
  // Removes the section's header and key lines; comments and hidden lines stay.
  virtual bool EraseSection(const char* name);
  virtual bool EraseSection(const std::string& name);
  virtual bool EraseSection();
  virtual uint32_t GetSectionCount();
  // Upper-cased name at a 0-based position in byte order of the names; empty beyond the end.
  virtual std::string GetSectionName(uint32_t pos);

  virtual bool KeyExists(const char* section, const char* key);
  virtual bool KeyExists(const std::string& section, const std::string& key);
  virtual bool KeyExists(const char* key);
  virtual bool KeyExists(const std::string& key);
  virtual bool DeleteKey(const char* section, const char* key);
  virtual bool DeleteKey(const std::string& section, const std::string& key);
  virtual bool DeleteKey(const char* key);
  virtual bool DeleteKey(const std::string& key);
  virtual bool DeleteKey(uint32_t pos);
  virtual uint32_t GetKeyCount(const char* section);
  virtual uint32_t GetKeyCount(const std::string& section);
  virtual uint32_t GetKeyCount();
  // Upper-cased key name at a 0-based position in byte order of the names.
  virtual std::string GetKeyName(const char* section, uint32_t pos);
  virtual std::string GetKeyName(const std::string& section, uint32_t pos);
  virtual std::string GetKeyName(uint32_t pos);

  // Readers give the default for a missing key or section, no open file and a
  // bad argument; the code tells them apart. A null default reads as "".
  virtual std::string ReadStr(const char* section, const char* key, const char* def);
  virtual std::string ReadStr(const std::string& section, const std::string& key,
                              const std::string& def);
  virtual std::string ReadStr(const char* key, const char* def);
  virtual std::string ReadStr(const std::string& key, const std::string& def);
  virtual std::string ReadStr(const char* section, uint32_t pos, const char* def);
  virtual std::string ReadStr(const std::string& section, uint32_t pos, const std::string& def);
  virtual std::string ReadStr(uint32_t pos, const char* def);
  virtual std::string ReadStr(uint32_t pos, const std::string& def);

  virtual int32_t ReadInt(const char* section, const char* key, int32_t def);
  virtual int32_t ReadInt(const std::string& section, const std::string& key, int32_t def);
  virtual int32_t ReadInt(const char* key, int32_t def);
  virtual int32_t ReadInt(const std::string& key, int32_t def);
  virtual int32_t ReadInt(const char* section, uint32_t pos, int32_t def);
  virtual int32_t ReadInt(const std::string& section, uint32_t pos, int32_t def);
  virtual int32_t ReadInt(uint32_t pos, int32_t def);

  // Any integer other than 0 is true; text that is no integer gives the default.
  virtual bool ReadBool(const char* section, const char* key, bool def);
  virtual bool ReadBool(const std::string& section, const std::string& key, bool def);
  virtual bool ReadBool(const char* key, bool def);
  virtual bool ReadBool(const std::string& key, bool def);
  virtual bool ReadBool(const char* section, uint32_t pos, bool def);
  virtual bool ReadBool(const std::string& section, uint32_t pos, bool def);
  virtual bool ReadBool(uint32_t pos, bool def);

  virtual int32_t ReadDateTime(const char* section, const char* key, const char* format,
                               int32_t def);
  virtual int32_t ReadDateTime(const std::string& section, const std::string& key,
                               const std::string& format, int32_t def);
  virtual int32_t ReadDateTime(const char* key, const char* format, int32_t def);
  virtual int32_t ReadDateTime(const std::string& key, const std::string& format, int32_t def);
  virtual int32_t ReadDateTime(const char* section, uint32_t pos, const char* format,
                               int32_t def);
  virtual int32_t ReadDateTime(const std::string& section, uint32_t pos,
                               const std::string& format, int32_t def);
  virtual int32_t ReadDateTime(uint32_t pos, const char* format, int32_t def);
  virtual int32_t ReadDateTime(uint32_t pos, const std::string& format, int32_t def);

  virtual double ReadFloat(const char* section, const char* key, double def);
  virtual double ReadFloat(const std::string& section, const std::string& key, double def);
  virtual double ReadFloat(const char* key, double def);
  virtual double ReadFloat(const std::string& key, double def);
  virtual double ReadFloat(const char* section, uint32_t pos, double def);
  virtual double ReadFloat(const std::string& section, uint32_t pos, double def);
  virtual double ReadFloat(uint32_t pos, double def);

  // Writers store the value and, unless caching is on, save the whole file.
  virtual bool WriteStr(const char* section, const char* key, const char* value);
  virtual bool WriteStr(const std::string& section, const std::string& key,
                        const std::string& value);
  virtual bool WriteStr(const char* key, const char* value);
  virtual bool WriteStr(const std::string& key, const std::string& value);
  virtual bool WriteStr(const char* section, uint32_t pos, const char* value);
  virtual bool WriteStr(const std::string& section, uint32_t pos, const std::string& value);
  virtual bool WriteStr(uint32_t pos, const char* value);
  virtual bool WriteStr(uint32_t pos, const std::string& value);

  virtual bool WriteInt(const char* section, const char* key, int32_t value);
  virtual bool WriteInt(const std::string& section, const std::string& key, int32_t value);
  virtual bool WriteInt(const char* key, int32_t value);
  virtual bool WriteInt(const std::string& key, int32_t value);
  virtual bool WriteInt(const char* section, uint32_t pos, int32_t value);
  virtual bool WriteInt(const std::string& section, uint32_t pos, int32_t value);
  virtual bool WriteInt(uint32_t pos, int32_t value);

  virtual bool WriteUInt(const char* section, const char* key, uint32_t value);
  virtual bool WriteUInt(const std::string& section, const std::string& key, uint32_t value);
  virtual bool WriteUInt(const char* key, uint32_t value);
  virtual bool WriteUInt(const std::string& key, uint32_t value);
  virtual bool WriteUInt(const char* section, uint32_t pos, uint32_t value);
  virtual bool WriteUInt(const std::string& section, uint32_t pos, uint32_t value);
  virtual bool WriteUInt(uint32_t pos, uint32_t value);

  // "1" for true, "0" for false.
  virtual bool WriteBool(const char* section, const char* key, bool value);
  virtual bool WriteBool(const std::string& section, const std::string& key, bool value);
  virtual bool WriteBool(const char* key, bool value);
  virtual bool WriteBool(const std::string& key, bool value);
  virtual bool WriteBool(const char* section, uint32_t pos, bool value);
  virtual bool WriteBool(const std::string& section, uint32_t pos, bool value);
  virtual bool WriteBool(uint32_t pos, bool value);

  virtual bool WriteDateTime(const char* section, const char* key, const char* format,
                             int32_t value);
  virtual bool WriteDateTime(const std::string& section, const std::string& key,
                             const std::string& format, int32_t value);
  virtual bool WriteDateTime(const char* key, const char* format, int32_t value);
  virtual bool WriteDateTime(const std::string& key, const std::string& format, int32_t value);
  virtual bool WriteDateTime(const char* section, uint32_t pos, const char* format,
                             int32_t value);
  virtual bool WriteDateTime(const std::string& section, uint32_t pos,
                             const std::string& format, int32_t value);
  virtual bool WriteDateTime(uint32_t pos, const char* format, int32_t value);
  virtual bool WriteDateTime(uint32_t pos, const std::string& format, int32_t value);

  // width and digits as FloatToStr takes them, filled with blanks, in a form that ReadFloat
  // takes back: a point with no digit after it ("100.") is left out, the fill goes before a sign.
  virtual bool WriteFloat(const char* section, const char* key, double value, unsigned width = 0,
                          unsigned digits = 3);
  virtual bool WriteFloat(const std::string& section, const std::string& key, double value,
                          unsigned width = 0, unsigned digits = 3);
  virtual bool WriteFloat(const char* key, double value, unsigned width = 0, unsigned digits = 3);
  virtual bool WriteFloat(const std::string& key, double value, unsigned width = 0,
                          unsigned digits = 3);
  virtual bool WriteFloat(const char* section, uint32_t pos, double value, unsigned width = 0,
                          unsigned digits = 3);
  virtual bool WriteFloat(const std::string& section, uint32_t pos, double value,
                          unsigned width = 0, unsigned digits = 3);
  virtual bool WriteFloat(uint32_t pos, double value, unsigned width = 0, unsigned digits = 3);

  // With caching on, changes stay in memory until Flush, caching off, Close or
  // destruction. Survives Close and Open.
  virtual void SetCached(bool on);
  virtual bool Flush();
  virtual bool IsFail();
  virtual uint32_t GetErrorCode();
  // 1-based number of the first line that failed while loading; 0 when none.
  virtual uint32_t GetErrorLine();
  // The system's reason (errno) of the latest failure with code 2: why the file could
  // not be opened, read or written (ENOSPC, EROFS, EACCES, ...); 0 before any.
  int GetSystemError() const { return systemError_; }

  // A key line of the file loaded that repeats a key of its section: it is not read (the
  // first occurrence wins). The section as its header spells it ("" above the first).
  struct RepeatedKey {
    std::string section;
    std::string key;
    std::string value;
  };
  const std::vector<RepeatedKey>& GetRepeatedKeys() const { return repeated_; }

  // Mode of the file as saved from now on (0600 for files that hold a
  // secret); -1, the default, keeps the mode of the existing file.
  void SetFileMode(int mode) { fileMode_ = mode; }

 protected:
  bool Fail(uint32_t code) {
    errorCode_ = code;
    return false;
  }
  bool Succeed() {
    errorCode_ = CFG_OK;
    return true;
  }
  // Saves now unless caching is on; the result of a write.
  bool Changed();
  bool WriteWholeFile(const std::string& path, const std::string& content);
  // The file's text as a save writes it: its lines, LF-separated.
  std::string Content() const;
  bool OpenWith(const char* path, bool readOnly);

  LineList lines_;
  SectMap sections_;
  std::string fileName_;
  bool readOnly_ = false;
  bool modified_ = false;
  SectRec* sectCursor_ = nullptr;
  KeyRec* keyCursor_ = nullptr;
  std::string curSection_;
  uint32_t errorCode_ = CFG_OK;
  uint32_t errorLine_ = 0;
  int systemError_ = 0;
  bool cached_ = false;
  // Set by a load that failed because the file does not exist (as opposed to
  // one that could not be read, which must never be written over).
  bool fileMissing_ = false;
  int fileMode_ = -1;
  // What the load found: the repeated key lines, and the section of the line being read.
  std::vector<RepeatedKey> repeated_;
  std::string parseSection_;
};

// CfgClass that writes the names of new sections and keys as the caller spelled them.
class RegCfgClass : public CfgClass {
 protected:
  bool GetUpperCaseWriteCache() override;
  bool LoadFile(bool readOnly) override;
  bool SaveFile() override;

 public:
  RegCfgClass() = default;
  ~RegCfgClass() override;
  bool SaveAs(const char* path) override;
  bool SaveAs(const std::string& path) override;
};
