/*
 * Keeps an INI-style file in memory in two linked forms: upper-cased section and key maps that
 * answer reads, and the original lines that are joined again when the file is saved. Opening
 * parses the file line by line into both, or only into the maps when read-only. A write or erase
 * changes both forms and then ends in Changed, which saves at once unless caching is on. The many
 * overloads narrow down to one full form per operation, filling in the current section or turning
 * a position into a key name. Results are reported through a shared error code that the next call
 * usually overwrites.
 */
#include "cfgclass.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

#include "convutils.h"
#include "dateutils.h"
#include "fileutils.h"
#include "strutils.h"

namespace {

// A name or value with a line break would split into lines of its own and
// could plant keys in the file; NUL would cut it short.
bool HoldsLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

// Matters only to the std::string overloads: they go on through c_str(), which would turn "ab\0c"
// into "ab" without a word. The const char* forms cannot hold a NUL inside their text.
bool HoldsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Expects a trimmed line. Only whole lines count as comments: in "a = 1 ; x" the value is "1 ; x".
bool IsCommentLine(const std::string& t) {
  return t.empty() || t[0] == ';' || t[0] == '#' || t[0] == '\'';
}

// The first ']' must also be the last character, so "[a]b]" is no header. The minimum of three
// characters excludes "[]", while "[ ]" passes and names the unnamed section once its inside is
// trimmed.
bool IsHeaderLine(const std::string& t) {
  return t.size() >= 3 && t[0] == '[' && t.find(']') == t.size() - 1;
}

// A bracket anywhere rules the line out, also in the value: "a=[1]" is a syntax error on load.
// "a=" passes with an empty value; "=a" does not, because the key would be empty.
bool IsKeyLine(const std::string& t) {
  if (t.size() < 2 || t.find_first_of("[]") != std::string::npos) return false;
  size_t eq = t.find('=');
  return eq != std::string::npos && eq != 0;
}

}  // namespace

CfgClass::CfgClass() = default;

// Virtual calls made from here reach only the CfgClass versions, which is why a derived class with
// its own SaveFile has to call Close in its own destructor.
CfgClass::~CfgClass() { Close(); }

// ---------------------------------------------------------------------------
// Internal operations

bool CfgClass::GetUpperCaseWriteCache() { return true; }

// The cursors point into the section records, so they have to go together with them.
void CfgClass::ClearReadCache() {
  sections_.clear();
  sectCursor_ = nullptr;
  keyCursor_ = nullptr;
}

// The records hold iterators into these lines. After this call they may not be used, so the
// callers here clear the read cache as well.
void CfgClass::ClearWriteCache() { lines_.clear(); }

// Rebuilds the model from fileName_. A syntax error does not stop the loading: the remaining lines
// are still taken in and false comes back at the end with CFG_SYNTAX. An I/O error or a failed
// insertion ends it with both caches empty.
bool CfgClass::LoadFile(bool readOnly) {
  ClearReadCache();
  ClearWriteCache();
  errorLine_ = 0;
  fileMissing_ = false;
  repeated_.clear();
  parseSection_.clear();

  int fd = ::open(fileName_.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    systemError_ = errno;
    // OpenWith needs to tell a file that does not exist from one that cannot be opened, since only
    // the first may start out empty.
    fileMissing_ = systemError_ == ENOENT;
    return Fail(CFG_IOERROR);
  }
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no error, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close, which may overwrite errno.
      systemError_ = errno;
      ::close(fd);
      ClearReadCache();
      ClearWriteCache();
      errorLine_ = static_cast<uint32_t>(std::count(content.begin(), content.end(), '\n')) + 1;
      return Fail(CFG_IOERROR);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  // An empty file has no lines; otherwise a final LF leaves an empty last line.
  bool failed = false;
  uint32_t lineNo = 0;
  size_t start = 0;
  // The content does not change inside the loop, so the test only skips an empty file; the way out
  // is the break after the last piece. "a\nb\n" yields "a", "b" and "", and Content joins these
  // three into the same bytes again.
  while (!content.empty()) {
    size_t lf = content.find('\n', start);
    std::string line =
        content.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    ++lineNo;
    if (!ParseLine(line, readOnly)) {
      failed = true;
      // Keeps the number of the first bad line when more follow.
      if (errorLine_ == 0) errorLine_ = lineNo;
      // Codes other than CFG_SYNTAX come from failed insertions, after which ParseLine has already
      // emptied both caches; going on would build half a model.
      if (errorCode_ != CFG_SYNTAX) return false;
    }
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  // Good lines after the bad one have set the code back to success, so the syntax error is raised
  // again here.
  if (failed) return Fail(CFG_SYNTAX);
  return Succeed();
}

// Takes one line without its LF and adds to the section that sectCursor_ points to, so lines must
// come in file order. False with CFG_SYNTAX leaves the model usable; with another code the model
// is already cleared.
bool CfgClass::ParseLine(const std::string& line, bool readOnly) {
  std::optional<LinePos> pos;
  if (!readOnly) {
    // Stored before it is judged, so comments, blank lines and even lines with syntax errors
    // survive the next save unchanged.
    lines_.push_back(line);
    pos = std::prev(lines_.end());
  }
  std::string t = Trim(line);
  if (IsCommentLine(t)) return true;

  if (IsHeaderLine(t)) {
    std::string name = Trim(t.substr(1, t.size() - 2));
    SectRec* sect = nullptr;
    LocateSection(name, &sect);
    parseSection_ = name;
    if (sect) {
      // A repeated header continues the existing section: keys below a second "[A]" join those of
      // the first, and headerLine stays with the first one.
      sectCursor_ = sect;
    } else if (!InsertSection(name, pos, false)) {
      uint32_t code = errorCode_;
      ClearReadCache();
      ClearWriteCache();
      return Fail(code);
    }
    // The next key starts a new chain instead of being linked to the last key of the section
    // before.
    keyCursor_ = nullptr;
    return true;
  }

  if (IsKeyLine(t)) {
    // Only the first '=' separates, so "url = a=b" gives the key "url" and the value "a=b".
    size_t eq = t.find('=');
    std::string key = Trim(t.substr(0, eq));
    std::string value = Trim(t.substr(eq + 1));
    // Only keys above the first header get here. They belong to the unnamed section, which is
    // created on demand and has no header line.
    if (!sectCursor_) {
      LocateSection(std::string(), &sectCursor_);
      if (!sectCursor_ && !InsertSection(std::string(), std::nullopt, false)) {
        uint32_t code = errorCode_;
        ClearReadCache();
        ClearWriteCache();
        return Fail(code);
      }
      keyCursor_ = nullptr;
    }
    KeyRec* existing = nullptr;
    LocateKey(sectCursor_, key, &existing);
    if (existing) {
      // The first occurrence wins; this line stays hidden, and its reader may say so.
      repeated_.push_back({parseSection_, key, value});
      return true;
    }
    if (!InsertKey(key, value, sectCursor_, &keyCursor_, pos, false)) {
      uint32_t code = errorCode_;
      ClearReadCache();
      ClearWriteCache();
      return Fail(code);
    }
    return true;
  }

  return Fail(CFG_SYNTAX);
}

// Registers a section that must not exist yet and makes it the current one through sectCursor_,
// where callers pick it up. The name is looked up in upper case, so "Mail" and "MAIL" are the same
// section. With addLine a header is also appended to the text.
bool CfgClass::InsertSection(const std::string& name, std::optional<LinePos> line,
                             bool addLine) {
  // Loading registers the sections of a read-only file, and the unnamed
  // section before any header, on no line.
  if (!line && !addLine && !readOnly_ && !name.empty()) return Fail(CFG_BADARG);
  std::string upper = LocaleUpperCase(name);
  if (sections_.count(upper)) return Fail(CFG_EXISTS);
  if (addLine) {
    // New sections go to the very end. A file "[A]\nX = 1\n" has an empty third line, so adding
    // section B with Y = 2 gives "[A]\nX = 1\n\n[B]\nY = 2", with a blank line between them and no
    // LF at the end.
    lines_.push_back("[" + (GetUpperCaseWriteCache() ? upper : name) + "]");
    line = std::prev(lines_.end());
  }
  // Pointers to this record are kept in the cursors, so the container must not move its entries
  // when others are added.
  SectRec& sect = sections_[upper];
  sect.headerLine = line;
  sectCursor_ = &sect;
  return Succeed();
}

// Adds a key that the section does not have yet and links it behind *prevSlot, which is then
// advanced to the new record. Loading passes the address of keyCursor_, WriteStr that of the
// section's lastKey.
bool CfgClass::InsertKey(const std::string& key, const std::string& value, SectRec* sect,
                         KeyRec** prevSlot, std::optional<LinePos> line, bool addLine) {
  // A key without a line is accepted only in a read-only model. WriteStr relies on this when it
  // dereferences the line of an existing key without a check.
  if ((!line && !addLine && !readOnly_) || !sect || !prevSlot) return Fail(CFG_BADARG);
  std::string upper = LocaleUpperCase(key);
  if (sect->keys.count(upper)) return Fail(CFG_EXISTS);
  if (addLine) {
    std::string text = (GetUpperCaseWriteCache() ? upper : key) + " = " + value;
    LinePos where;
    // The new line goes right behind the section's last key, otherwise behind its header,
    // otherwise to the top of the file. With the lines "[A]", "X = 1", "; note", "[B]", a new key
    // Y of A lands between "X = 1" and "; note".
    if (sect->lastKey && sect->lastKey->line) {
      where = std::next(*sect->lastKey->line);
    } else if (sect->headerLine) {
      where = std::next(*sect->headerLine);
    } else {
      where = lines_.begin();
    }
    line = lines_.insert(where, text);
  }
  KeyRec& rec = sect->keys[upper];
  rec.value = value;
  rec.line = line;
  // prevSlot may be the address of sect->lastKey or of keyCursor_, both of which are overwritten
  // below, so the old value must be read first.
  rec.prevKey = *prevSlot;
  rec.nextKey = nullptr;
  if (rec.prevKey) rec.prevKey->nextKey = &rec;
  sect->lastKey = &rec;
  keyCursor_ = &rec;
  *prevSlot = &rec;
  return Succeed();
}

// Succeeds also when there is no such section; the caller has to look at *found, which is then
// null. It resets the error code, so a failure reported earlier is lost.
bool CfgClass::LocateSection(const std::string& name, SectRec** found) {
  auto it = sections_.find(LocaleUpperCase(name));
  if (found) *found = it == sections_.end() ? nullptr : &it->second;
  return Succeed();
}

// Like LocateSection, reports a missing key by a null *found and not by its return value. Only a
// null section is an error.
bool CfgClass::LocateKey(SectRec* sect, const std::string& key, KeyRec** found) {
  if (!sect) return Fail(CFG_BADARG);
  auto it = sect->keys.find(LocaleUpperCase(key));
  if (found) *found = it == sect->keys.end() ? nullptr : &it->second;
  return Succeed();
}

// The steps stop at the first failure, and the system error is taken from the file object before
// it goes out of scope.
bool CfgClass::WriteWholeFile(const std::string& path, const std::string& content) {
  AtomicFile file;
  if (!file.Open(path, fileMode_) || !file.Write(content) || !file.Commit()) {
    systemError_ = file.GetError();
    return Fail(CFG_IOERROR);
  }
  return Succeed();
}

// With no file open or a read-only one there is nothing to store: the result is true, yet the
// error code says why nothing was written. Callers that need to know must look at the code as
// well.
bool CfgClass::SaveFile() {
  if (fileName_.empty()) {
    errorCode_ = CFG_NOTOPEN;
    return true;
  }
  if (readOnly_) {
    errorCode_ = CFG_READONLY;
    return true;
  }
  if (!modified_) return Succeed();
  // On failure modified_ stays set, so a later flush or Close tries again.
  if (!WriteWholeFile(fileName_, Content())) return false;
  modified_ = false;
  return true;
}

// LFs go between the lines only. A final LF in the file comes from an empty last line, not from
// this function.
std::string CfgClass::Content() const {
  std::string content;
  for (auto it = lines_.begin(); it != lines_.end(); ++it) {
    if (it != lines_.begin()) content += '\n';
    content += *it;
  }
  return content;
}

// Writes the changed content into the caller's file object and stops at Prepare; committing is
// left to the caller. With no changes it returns true without having opened the object.
bool CfgClass::PrepareSave(AtomicFile* file) {
  if (fileName_.empty()) return Fail(CFG_NOTOPEN);
  if (readOnly_) return Fail(CFG_READONLY);
  if (!modified_) return Succeed();
  // From here on SaveFile and Close find nothing to write until the next change, whether or not
  // the steps below succeed.
  modified_ = false;
  if (!file->Open(fileName_, fileMode_) || !file->Write(Content()) || !file->Prepare()) {
    systemError_ = file->GetError();
    return Fail(CFG_IOERROR);
  }
  return Succeed();
}

// The last step of a write or erase. Without caching each change rewrites the whole file, so a
// series of writes is better done with caching on. If saving fails, the change stays in memory and
// false is returned.
bool CfgClass::Changed() {
  modified_ = true;
  if (cached_) return Succeed();
  return SaveFile();
}

// ---------------------------------------------------------------------------
// Files

bool CfgClass::OpenWith(const char* path, bool readOnly) {
  if (!path || !*path) return Fail(CFG_BADARG);
  // Saves and drops the file open so far, even if the new one then fails to open. It also clears
  // the current section, so SetSection has to follow the opening.
  Close();
  fileName_ = path;
  // Must be set before loading, because the insertions consult it to decide whether a record may
  // lack a line.
  readOnly_ = readOnly;
  bool loaded = LoadFile(readOnly);
  // A missing file opens empty for writing; one that exists but cannot be read
  // does not, or the first write would store the empty model over it.
  bool accepted = loaded || errorCode_ == CFG_SYNTAX ||
                  (!readOnly && errorCode_ == CFG_IOERROR && fileMissing_);
  if (!accepted) {
    ClearReadCache();
    ClearWriteCache();
    fileName_.clear();
    readOnly_ = false;
    return false;
  }
  // The error code is left as loading set it: after opening a file with bad lines or a missing
  // one, true is returned while IsFail reports CFG_SYNTAX or CFG_IOERROR. A missing file is
  // created by the first save of a change.
  modified_ = false;
  return true;
}

bool CfgClass::Open(const char* path) { return OpenWith(path, false); }

bool CfgClass::Open(const std::string& path) {
  if (HoldsNul(path)) return Fail(CFG_BADARG);
  return Open(path.c_str());
}

bool CfgClass::OpenReadOnly(const char* path) { return OpenWith(path, true); }

bool CfgClass::OpenReadOnly(const std::string& path) {
  if (HoldsNul(path)) return Fail(CFG_BADARG);
  return OpenReadOnly(path.c_str());
}

// Ends the session even if saving fails; the changes are then gone with the model. Without an open
// file it returns true and leaves CFG_NOTOPEN. The caching mode is kept for the next file.
bool CfgClass::Close() {
  bool saved = SaveFile();
  uint32_t code = errorCode_;
  ClearReadCache();
  ClearWriteCache();
  fileName_.clear();
  curSection_.clear();
  readOnly_ = false;
  modified_ = false;
  errorLine_ = 0;
  errorCode_ = code;
  return saved;
}

// Writes a copy built from the maps and not from the lines: comments are missing, names are in
// upper case and the order is that of the maps. The open file, its name and its pending changes
// are left alone, and a read-only model can be copied too.
bool CfgClass::SaveAs(const char* path) {
  if (!path || !*path) return Fail(CFG_BADARG);
  // The paths are compared as text only.
  if (fileName_ == path) return Fail(CFG_SAMEFILE);
  std::string content;
  for (auto& [name, sect] : sections_) {
    // Keys of the unnamed section carry no header, so they read back correctly only when that
    // section comes first; in an ordered map the empty name does.
    if (!name.empty()) content += "[" + name + "]\n";
    for (auto& [key, rec] : sect.keys) content += key + " = " + rec.value + "\n";
    content += "\n";
  }
  return WriteWholeFile(path, content);
}

bool CfgClass::SaveAs(const std::string& path) {
  if (HoldsNul(path)) return Fail(CFG_BADARG);
  return SaveAs(path.c_str());
}

std::string CfgClass::GetFileName() {
  // Clears the error code, so a failure must be queried before this getter is called.
  errorCode_ = CFG_OK;
  return fileName_;
}

// Switches to a new file and leaves the old one in place. Opening first closes the old file, which
// stores its pending changes there too. The model is then read from the copy, with the comments
// and spellings lost as in SaveAs.
bool CfgClass::Rename(const char* path) {
  if (!SaveAs(path)) return false;
  return Open(path);
}

bool CfgClass::SetFileName(const char* path, bool readOnly) {
  return readOnly ? OpenReadOnly(path) : Open(path);
}

bool CfgClass::FlushCache() { return Flush(); }

// ---------------------------------------------------------------------------
// Sections

void CfgClass::SetSection(const char* name) {
  if (!name) {
    Fail(CFG_BADARG);
    return;
  }
  if (fileName_.empty()) {
    Fail(CFG_NOTOPEN);
    return;
  }
  curSection_ = name;
  Succeed();
}

void CfgClass::SetSection(const std::string& name) { SetSection(name.c_str()); }

std::string CfgClass::GetSection() {
  errorCode_ = CFG_OK;
  return curSection_;
}

bool CfgClass::SectionExists(const char* name) {
  if (!name) return Fail(CFG_BADARG);
  if (fileName_.empty()) return Fail(CFG_NOTOPEN);
  SectRec* sect = nullptr;
  LocateSection(name, &sect);
  return sect != nullptr;
}

bool CfgClass::SectionExists(const std::string& name) { return SectionExists(name.c_str()); }

bool CfgClass::SectionExists() { return SectionExists(curSection_.c_str()); }

// Removes the header, the keys and their lines. Comment lines in between stay in the text. A
// section that does not exist counts as success and causes no save.
bool CfgClass::EraseSection(const char* name) {
  if (!name) return Fail(CFG_BADARG);
  if (fileName_.empty()) return Fail(CFG_NOTOPEN);
  if (readOnly_) return Fail(CFG_READONLY);
  auto it = sections_.find(LocaleUpperCase(name));
  if (it == sections_.end()) return Succeed();
  SectRec& sect = it->second;
  // The lines go first, because the iterators that lead to them are lost with the record.
  for (auto& entry : sect.keys) {
    if (entry.second.line) lines_.erase(*entry.second.line);
  }
  if (sect.headerLine) lines_.erase(*sect.headerLine);
  // Otherwise the cursors would point into the erased record.
  if (sectCursor_ == &sect) {
    sectCursor_ = nullptr;
    keyCursor_ = nullptr;
  }
  sections_.erase(it);
  return Changed();
}

bool CfgClass::EraseSection(const std::string& name) { return EraseSection(name.c_str()); }

bool CfgClass::EraseSection() { return EraseSection(curSection_.c_str()); }

uint32_t CfgClass::GetSectionCount() {
  errorCode_ = CFG_OK;
  return static_cast<uint32_t>(sections_.size());
}

std::string CfgClass::GetSectionName(uint32_t pos) {
  // A position past the end gives "" with no error, the same text as the unnamed section, so
  // callers should stay below GetSectionCount.
  errorCode_ = CFG_OK;
  if (pos >= sections_.size()) return std::string();
  return std::next(sections_.begin(), pos)->first;
}

// ---------------------------------------------------------------------------
// Keys

bool CfgClass::KeyExists(const char* section, const char* key) {
  if (!section || !key || !*key) return Fail(CFG_BADARG);
  if (fileName_.empty()) return Fail(CFG_NOTOPEN);
  SectRec* sect = nullptr;
  LocateSection(section, &sect);
  KeyRec* rec = nullptr;
  if (sect) LocateKey(sect, key, &rec);
  return rec != nullptr;
}

bool CfgClass::KeyExists(const std::string& section, const std::string& key) {
  return KeyExists(section.c_str(), key.c_str());
}

bool CfgClass::KeyExists(const char* key) { return KeyExists(curSection_.c_str(), key); }

bool CfgClass::KeyExists(const std::string& key) { return KeyExists(key.c_str()); }

bool CfgClass::DeleteKey(const char* section, const char* key) {
  if (!section || !key || !*key) return Fail(CFG_BADARG);
  if (fileName_.empty()) return Fail(CFG_NOTOPEN);
  if (readOnly_) return Fail(CFG_READONLY);
  SectRec* sect = nullptr;
  LocateSection(section, &sect);
  if (!sect) return Succeed();
  auto it = sect->keys.find(LocaleUpperCase(key));
  if (it == sect->keys.end()) return Succeed();
  // Before the record is erased, the section's last key, both neighbours and the cursor are moved
  // off it. If the last key goes, its predecessor becomes the place behind which InsertKey puts
  // the next one.
  KeyRec& rec = it->second;
  if (rec.line) lines_.erase(*rec.line);
  if (sect->lastKey == &rec) sect->lastKey = rec.prevKey;
  if (rec.prevKey) rec.prevKey->nextKey = rec.nextKey;
  if (rec.nextKey) rec.nextKey->prevKey = rec.prevKey;
  if (keyCursor_ == &rec) keyCursor_ = rec.prevKey;
  sect->keys.erase(it);
  return Changed();
}

bool CfgClass::DeleteKey(const std::string& section, const std::string& key) {
  return DeleteKey(section.c_str(), key.c_str());
}

bool CfgClass::DeleteKey(const char* key) { return DeleteKey(curSection_.c_str(), key); }

bool CfgClass::DeleteKey(const std::string& key) { return DeleteKey(key.c_str()); }

// Positions close up after a deletion: to empty a section, delete position 0 repeatedly. A
// position out of range gives an empty key name, which is refused with CFG_BADARG.
bool CfgClass::DeleteKey(uint32_t pos) {
  std::string key = GetKeyName(curSection_.c_str(), pos);
  return DeleteKey(curSection_.c_str(), key.c_str());
}

uint32_t CfgClass::GetKeyCount(const char* section) {
  if (!section) {
    Fail(CFG_BADARG);
    return 0;
  }
  SectRec* sect = nullptr;
  LocateSection(section, &sect);
  return sect ? static_cast<uint32_t>(sect->keys.size()) : 0;
}

uint32_t CfgClass::GetKeyCount(const std::string& section) {
  return GetKeyCount(section.c_str());
}

uint32_t CfgClass::GetKeyCount() { return GetKeyCount(curSection_.c_str()); }

// Names come in upper case and in the order of the key container, which need not be that of the
// lines. Adding or deleting a key may shift the positions.
std::string CfgClass::GetKeyName(const char* section, uint32_t pos) {
  if (!section) {
    Fail(CFG_BADARG);
    return std::string();
  }
  SectRec* sect = nullptr;
  LocateSection(section, &sect);
  if (!sect || pos >= sect->keys.size()) return std::string();
  return std::next(sect->keys.begin(), pos)->first;
}

std::string CfgClass::GetKeyName(const std::string& section, uint32_t pos) {
  return GetKeyName(section.c_str(), pos);
}

std::string CfgClass::GetKeyName(uint32_t pos) { return GetKeyName(curSection_.c_str(), pos); }

// ---------------------------------------------------------------------------
// Reading

std::string CfgClass::ReadStr(const char* section, const char* key, const char* def) {
  std::string result = def ? def : "";
  if (!section || !key || !*key) {
    Fail(CFG_BADARG);
    return result;
  }
  if (fileName_.empty()) {
    Fail(CFG_NOTOPEN);
    return result;
  }
  Succeed();
  SectRec* sect = nullptr;
  LocateSection(section, &sect);
  KeyRec* rec = nullptr;
  if (sect) LocateKey(sect, key, &rec);
  return rec ? rec->value : result;
}

std::string CfgClass::ReadStr(const std::string& section, const std::string& key,
                              const std::string& def) {
  return ReadStr(section.c_str(), key.c_str(), def.c_str());
}

std::string CfgClass::ReadStr(const char* key, const char* def) {
  return ReadStr(curSection_.c_str(), key, def);
}

std::string CfgClass::ReadStr(const std::string& key, const std::string& def) {
  return ReadStr(key.c_str(), def.c_str());
}

// A position out of range becomes an empty key, so the default is returned with CFG_BADARG.
std::string CfgClass::ReadStr(const char* section, uint32_t pos, const char* def) {
  std::string key = GetKeyName(section, pos);
  return ReadStr(section, key.c_str(), def);
}

std::string CfgClass::ReadStr(const std::string& section, uint32_t pos, const std::string& def) {
  return ReadStr(section.c_str(), pos, def.c_str());
}

std::string CfgClass::ReadStr(uint32_t pos, const char* def) {
  return ReadStr(curSection_.c_str(), pos, def);
}

std::string CfgClass::ReadStr(uint32_t pos, const std::string& def) {
  return ReadStr(pos, def.c_str());
}

// Reading with "" as the default makes a missing key look like an empty value, and the conversion
// then decides on def for both.
int32_t CfgClass::ReadInt(const char* section, const char* key, int32_t def) {
  return StrToIntDef(ReadStr(section, key, ""), def);
}

int32_t CfgClass::ReadInt(const std::string& section, const std::string& key, int32_t def) {
  return ReadInt(section.c_str(), key.c_str(), def);
}

int32_t CfgClass::ReadInt(const char* key, int32_t def) {
  return ReadInt(curSection_.c_str(), key, def);
}

int32_t CfgClass::ReadInt(const std::string& key, int32_t def) { return ReadInt(key.c_str(), def); }

int32_t CfgClass::ReadInt(const char* section, uint32_t pos, int32_t def) {
  std::string key = GetKeyName(section, pos);
  return ReadInt(section, key.c_str(), def);
}

int32_t CfgClass::ReadInt(const std::string& section, uint32_t pos, int32_t def) {
  return ReadInt(section.c_str(), pos, def);
}

int32_t CfgClass::ReadInt(uint32_t pos, int32_t def) {
  return ReadInt(curSection_.c_str(), pos, def);
}

// Goes through the integer conversion, so any number other than 0 is true, "2" included, and the
// default travels as 1 or 0.
bool CfgClass::ReadBool(const char* section, const char* key, bool def) {
  return StrToIntDef(ReadStr(section, key, ""), def ? 1 : 0) != 0;
}

bool CfgClass::ReadBool(const std::string& section, const std::string& key, bool def) {
  return ReadBool(section.c_str(), key.c_str(), def);
}

bool CfgClass::ReadBool(const char* key, bool def) {
  return ReadBool(curSection_.c_str(), key, def);
}

bool CfgClass::ReadBool(const std::string& key, bool def) { return ReadBool(key.c_str(), def); }

bool CfgClass::ReadBool(const char* section, uint32_t pos, bool def) {
  std::string key = GetKeyName(section, pos);
  return ReadBool(section, key.c_str(), def);
}

bool CfgClass::ReadBool(const std::string& section, uint32_t pos, bool def) {
  return ReadBool(section.c_str(), pos, def);
}

bool CfgClass::ReadBool(uint32_t pos, bool def) { return ReadBool(curSection_.c_str(), pos, def); }

// The format has to match the one given to WriteDateTime, since the file stores only the formatted
// text.
int32_t CfgClass::ReadDateTime(const char* section, const char* key, const char* format,
                               int32_t def) {
  return StrToDateTime(ReadStr(section, key, "").c_str(), format, def);
}

int32_t CfgClass::ReadDateTime(const std::string& section, const std::string& key,
                               const std::string& format, int32_t def) {
  return ReadDateTime(section.c_str(), key.c_str(), format.c_str(), def);
}

int32_t CfgClass::ReadDateTime(const char* key, const char* format, int32_t def) {
  return ReadDateTime(curSection_.c_str(), key, format, def);
}

int32_t CfgClass::ReadDateTime(const std::string& key, const std::string& format, int32_t def) {
  return ReadDateTime(key.c_str(), format.c_str(), def);
}

int32_t CfgClass::ReadDateTime(const char* section, uint32_t pos, const char* format,
                               int32_t def) {
  std::string key = GetKeyName(section, pos);
  return ReadDateTime(section, key.c_str(), format, def);
}

int32_t CfgClass::ReadDateTime(const std::string& section, uint32_t pos,
                               const std::string& format, int32_t def) {
  return ReadDateTime(section.c_str(), pos, format.c_str(), def);
}

int32_t CfgClass::ReadDateTime(uint32_t pos, const char* format, int32_t def) {
  return ReadDateTime(curSection_.c_str(), pos, format, def);
}

int32_t CfgClass::ReadDateTime(uint32_t pos, const std::string& format, int32_t def) {
  return ReadDateTime(pos, format.c_str(), def);
}

double CfgClass::ReadFloat(const char* section, const char* key, double def) {
  return StrToFloatDef(ReadStr(section, key, ""), def);
}

double CfgClass::ReadFloat(const std::string& section, const std::string& key, double def) {
  return ReadFloat(section.c_str(), key.c_str(), def);
}

double CfgClass::ReadFloat(const char* key, double def) {
  return ReadFloat(curSection_.c_str(), key, def);
}

double CfgClass::ReadFloat(const std::string& key, double def) {
  return ReadFloat(key.c_str(), def);
}

double CfgClass::ReadFloat(const char* section, uint32_t pos, double def) {
  std::string key = GetKeyName(section, pos);
  return ReadFloat(section, key.c_str(), def);
}

double CfgClass::ReadFloat(const std::string& section, uint32_t pos, double def) {
  return ReadFloat(section.c_str(), pos, def);
}

double CfgClass::ReadFloat(uint32_t pos, double def) {
  return ReadFloat(curSection_.c_str(), pos, def);
}

// ---------------------------------------------------------------------------
// Writing

bool CfgClass::WriteStr(const char* section, const char* key, const char* value) {
  if (!section || !key || !value || !*key) return Fail(CFG_BADARG);
  if (HoldsLineBreak(section) || HoldsLineBreak(key) || HoldsLineBreak(value)) {
    return Fail(CFG_BADARG);
  }
  if (fileName_.empty()) return Fail(CFG_NOTOPEN);
  if (readOnly_) return Fail(CFG_READONLY);

  SectRec* sect = nullptr;
  LocateSection(section, &sect);
  if (!sect) {
    // The unnamed section gets no header: "[]" would not read back as one,
    // and its keys go to the start of the file where they belong to it.
    bool unnamed = *section == '\0';
    if (!InsertSection(section, std::nullopt, !unnamed)) return false;
    // InsertSection has left the new section in the cursor.
    sect = sectCursor_;
  }
  sectCursor_ = sect;
  KeyRec* rec = nullptr;
  LocateKey(sect, key, &rec);
  if (rec) {
    rec->value = value;
    // Takes the key's spelling from the file and only evens out the blanks: "  Port=80" set to
    // 8080 becomes "Port = 8080", with the indent gone. The line exists, because a read-only model
    // was refused above.
    std::string t = Trim(**rec->line);
    **rec->line = Trim(t.substr(0, t.find('='))) + " = " + value;
    keyCursor_ = rec;
  } else if (!InsertKey(key, value, sect, &sect->lastKey, std::nullopt, true)) {
    return false;
  }
  return Changed();
}

bool CfgClass::WriteStr(const std::string& section, const std::string& key,
                        const std::string& value) {
  if (HoldsNul(section) || HoldsNul(key) || HoldsNul(value)) return Fail(CFG_BADARG);
  return WriteStr(section.c_str(), key.c_str(), value.c_str());
}

bool CfgClass::WriteStr(const char* key, const char* value) {
  return WriteStr(curSection_.c_str(), key, value);
}

bool CfgClass::WriteStr(const std::string& key, const std::string& value) {
  if (HoldsNul(key) || HoldsNul(value)) return Fail(CFG_BADARG);
  return WriteStr(key.c_str(), value.c_str());
}

// Can only overwrite an existing key: a position out of range yields an empty name, which is
// refused instead of adding a key.
bool CfgClass::WriteStr(const char* section, uint32_t pos, const char* value) {
  std::string key = GetKeyName(section, pos);
  return WriteStr(section, key.c_str(), value);
}

bool CfgClass::WriteStr(const std::string& section, uint32_t pos, const std::string& value) {
  if (HoldsNul(section) || HoldsNul(value)) return Fail(CFG_BADARG);
  return WriteStr(section.c_str(), pos, value.c_str());
}

bool CfgClass::WriteStr(uint32_t pos, const char* value) {
  return WriteStr(curSection_.c_str(), pos, value);
}

bool CfgClass::WriteStr(uint32_t pos, const std::string& value) {
  if (HoldsNul(value)) return Fail(CFG_BADARG);
  return WriteStr(pos, value.c_str());
}

bool CfgClass::WriteInt(const char* section, const char* key, int32_t value) {
  return WriteStr(section, key, IntToStr(value, 0, '0').c_str());
}

bool CfgClass::WriteInt(const std::string& section, const std::string& key, int32_t value) {
  return WriteInt(section.c_str(), key.c_str(), value);
}

bool CfgClass::WriteInt(const char* key, int32_t value) {
  return WriteInt(curSection_.c_str(), key, value);
}

bool CfgClass::WriteInt(const std::string& key, int32_t value) {
  return WriteInt(key.c_str(), value);
}

bool CfgClass::WriteInt(const char* section, uint32_t pos, int32_t value) {
  std::string key = GetKeyName(section, pos);
  return WriteInt(section, key.c_str(), value);
}

bool CfgClass::WriteInt(const std::string& section, uint32_t pos, int32_t value) {
  return WriteInt(section.c_str(), pos, value);
}

bool CfgClass::WriteInt(uint32_t pos, int32_t value) {
  return WriteInt(curSection_.c_str(), pos, value);
}

// Kept apart from WriteInt so that values above 2147483647 are not written as negative numbers.
bool CfgClass::WriteUInt(const char* section, const char* key, uint32_t value) {
  return WriteStr(section, key, UIntToStr(value, 0, '0').c_str());
}

bool CfgClass::WriteUInt(const std::string& section, const std::string& key, uint32_t value) {
  return WriteUInt(section.c_str(), key.c_str(), value);
}

bool CfgClass::WriteUInt(const char* key, uint32_t value) {
  return WriteUInt(curSection_.c_str(), key, value);
}

bool CfgClass::WriteUInt(const std::string& key, uint32_t value) {
  return WriteUInt(key.c_str(), value);
}

bool CfgClass::WriteUInt(const char* section, uint32_t pos, uint32_t value) {
  std::string key = GetKeyName(section, pos);
  return WriteUInt(section, key.c_str(), value);
}

bool CfgClass::WriteUInt(const std::string& section, uint32_t pos, uint32_t value) {
  return WriteUInt(section.c_str(), pos, value);
}

bool CfgClass::WriteUInt(uint32_t pos, uint32_t value) {
  return WriteUInt(curSection_.c_str(), pos, value);
}

bool CfgClass::WriteBool(const char* section, const char* key, bool value) {
  return WriteStr(section, key, value ? "1" : "0");
}

bool CfgClass::WriteBool(const std::string& section, const std::string& key, bool value) {
  return WriteBool(section.c_str(), key.c_str(), value);
}

bool CfgClass::WriteBool(const char* key, bool value) {
  return WriteBool(curSection_.c_str(), key, value);
}

bool CfgClass::WriteBool(const std::string& key, bool value) {
  return WriteBool(key.c_str(), value);
}

bool CfgClass::WriteBool(const char* section, uint32_t pos, bool value) {
  std::string key = GetKeyName(section, pos);
  return WriteBool(section, key.c_str(), value);
}

bool CfgClass::WriteBool(const std::string& section, uint32_t pos, bool value) {
  return WriteBool(section.c_str(), pos, value);
}

bool CfgClass::WriteBool(uint32_t pos, bool value) {
  return WriteBool(curSection_.c_str(), pos, value);
}

bool CfgClass::WriteDateTime(const char* section, const char* key, const char* format,
                             int32_t value) {
  return WriteStr(section, key, DateTimeToStr(format, value).c_str());
}

bool CfgClass::WriteDateTime(const std::string& section, const std::string& key,
                             const std::string& format, int32_t value) {
  return WriteDateTime(section.c_str(), key.c_str(), format.c_str(), value);
}

bool CfgClass::WriteDateTime(const char* key, const char* format, int32_t value) {
  return WriteDateTime(curSection_.c_str(), key, format, value);
}

bool CfgClass::WriteDateTime(const std::string& key, const std::string& format, int32_t value) {
  return WriteDateTime(key.c_str(), format.c_str(), value);
}

bool CfgClass::WriteDateTime(const char* section, uint32_t pos, const char* format,
                             int32_t value) {
  std::string key = GetKeyName(section, pos);
  return WriteDateTime(section, key.c_str(), format, value);
}

bool CfgClass::WriteDateTime(const std::string& section, uint32_t pos, const std::string& format,
                             int32_t value) {
  return WriteDateTime(section.c_str(), pos, format.c_str(), value);
}

bool CfgClass::WriteDateTime(uint32_t pos, const char* format, int32_t value) {
  return WriteDateTime(curSection_.c_str(), pos, format, value);
}

bool CfgClass::WriteDateTime(uint32_t pos, const std::string& format, int32_t value) {
  return WriteDateTime(pos, format.c_str(), value);
}

namespace {

// FloatToStr's text in a form that ReadFloat takes back: the general notation always
// writes the point, also with no digit after it ("100.", "1.e+03"), which the reader
// refuses, so such a point is left out; and the blanks that fill the text to its width go
// before a sign instead of after it ("  -1.50", not "-  1.50", which holds a blank).
std::string ReadableFloat(std::string text) {
  const size_t point = text.find('.');
  // Covers a point at the very end and one followed by something other than a digit, such as an
  // exponent. The cast is needed because isdigit is undefined for negative char values.
  if (point != std::string::npos && (point + 1 == text.size() || !isdigit(static_cast<unsigned char>(text[point + 1])))) {
    text.erase(point, 1);
  }
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    const size_t digits = text.find_first_not_of(' ', 1);
    // The width is kept: in "-  1.50" the digits start at index 3, so two blanks, the sign and
    // four characters make seven again. A sign directly before the digits, or one with only blanks
    // behind it, is left as it is.
    if (digits != std::string::npos && digits > 1) text = std::string(digits - 1, ' ') + text[0] + text.substr(digits);
  }
  return text;
}

}  // namespace

// The fill blanks stand at the start of the value in the written line; when the file is loaded
// again, ParseLine trims them off.
bool CfgClass::WriteFloat(const char* section, const char* key, double value, unsigned width,
                          unsigned digits) {
  return WriteStr(section, key, ReadableFloat(FloatToStr(value, static_cast<int>(width), digits, ' ')).c_str());
}

bool CfgClass::WriteFloat(const std::string& section, const std::string& key, double value,
                          unsigned width, unsigned digits) {
  return WriteFloat(section.c_str(), key.c_str(), value, width, digits);
}

bool CfgClass::WriteFloat(const char* key, double value, unsigned width, unsigned digits) {
  return WriteFloat(curSection_.c_str(), key, value, width, digits);
}

bool CfgClass::WriteFloat(const std::string& key, double value, unsigned width,
                          unsigned digits) {
  return WriteFloat(key.c_str(), value, width, digits);
}

bool CfgClass::WriteFloat(const char* section, uint32_t pos, double value, unsigned width,
                          unsigned digits) {
  std::string key = GetKeyName(section, pos);
  return WriteFloat(section, key.c_str(), value, width, digits);
}

bool CfgClass::WriteFloat(const std::string& section, uint32_t pos, double value,
                          unsigned width, unsigned digits) {
  return WriteFloat(section.c_str(), pos, value, width, digits);
}

bool CfgClass::WriteFloat(uint32_t pos, double value, unsigned width, unsigned digits) {
  return WriteFloat(curSection_.c_str(), pos, value, width, digits);
}

// ---------------------------------------------------------------------------
// Caching and errors

void CfgClass::SetCached(bool on) {
  errorCode_ = CFG_OK;
  if (cached_ == on) return;
  cached_ = on;
  if (!on) Flush();
}

bool CfgClass::Flush() { return SaveFile(); }

bool CfgClass::IsFail() { return errorCode_ != CFG_OK; }

uint32_t CfgClass::GetErrorCode() { return errorCode_; }

// Counts from 1 and is 0 when loading met no bad line. It keeps its value through later reads and
// writes until the next load or Close.
uint32_t CfgClass::GetErrorLine() { return errorLine_; }

// ---------------------------------------------------------------------------
// RegCfgClass

RegCfgClass::~RegCfgClass() { Close(); }

// New headers and keys are written in the caller's spelling. Lookups still ignore case, because
// the maps are keyed in upper case either way.
bool RegCfgClass::GetUpperCaseWriteCache() { return false; }

bool RegCfgClass::LoadFile(bool readOnly) { return CfgClass::LoadFile(readOnly); }

bool RegCfgClass::SaveFile() { return CfgClass::SaveFile(); }

// Still writes names in upper case, since the copy is made from the map keys and does not ask
// GetUpperCaseWriteCache.
bool RegCfgClass::SaveAs(const char* path) { return CfgClass::SaveAs(path); }

bool RegCfgClass::SaveAs(const std::string& path) { return CfgClass::SaveAs(path); }
