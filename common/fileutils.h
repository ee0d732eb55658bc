// File and path helpers of the base library: splitting paths, the places the
// suite keeps its files (current, program, home and temporary directories),
// permission checks, block copies, and the atomic writer every settings and
// record file goes through so that a crash never leaves a half-written file.
// Every helper taking paths comes as a pair: a worker on NUL-terminated
// pointers (a null pointer gives the empty result) and a std::string wrapper.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Splitting and joining. Directory paths handed out end with '/' unless empty.
std::string ChangeFileExt(const char* path, const char* ext);
std::string ChangeFileExt(const std::string& path, const std::string& ext);
// The path up to and including its last '/'; empty when it has none.
std::string ExtractFilePath(const char* path);
std::string ExtractFilePath(const std::string& path);
// The text after the last '/'; the whole path when it has none.
std::string ExtractFileName(const char* path);
std::string ExtractFileName(const std::string& path);
// The text after the last '.', without the dot; empty when that dot belongs to a directory.
std::string ExtractFileExt(const char* path);
std::string ExtractFileExt(const std::string& path);
char GetPathDelimiter();
// "/" for an empty path; otherwise the path ending with one '/'.
std::string IncludePathDelimiter(const char* path);
std::string IncludePathDelimiter(const std::string& path);
// The path without one trailing '/'.
std::string ExcludePathDelimiter(const char* path);
std::string ExcludePathDelimiter(const std::string& path);

// System locations; the bool arguments are kept for callers and not used.
enum UserPathKind { UserPathHome = 1 };
// The current directory with a trailing '/'; empty when unknown.
std::string GetCurDir(bool unused = false);
// Full path of the running program (of the loading program inside a library); empty when unknown.
std::string GetExeName(bool unused = false);
// $HOME with a trailing '/'; "~" when HOME is not set.
std::string GetUserPath(UserPathKind kind = UserPathHome, bool unused = false);
// $TMP, $TEMP or $TMPDIR (the first one set), else "/tmp/"; the program's
// directory when that directory does not exist.
std::string GetTmpPath(bool unused = false);
// Creates a new empty file (mode 0600) named tmpXXXXXX in GetTmpPath and returns its path.
std::string GetTmpFileName(bool unused = false);

// Permission checks; none of them creates or changes anything.
bool FilePermToRead(const char* path);
bool FilePermToRead(const std::string& path);
bool FilePermToWrite(const char* path);
bool FilePermToWrite(const std::string& path);
// True for a directory the process may enter.
bool DirExists(const char* path);
bool DirExists(const std::string& path);

// Progress of CpFile: sender (always null), bytes done, bytes total, percent, finished.
typedef void (*CopyProgressFunc)(const void* sender, uint32_t done, uint32_t total,
                                 uint16_t percent, bool finished);

// Copies src from byte offset on into dst in 64 KiB blocks. Without overwrite
// a readable dst is left alone and the copy fails. The new content replaces
// dst only once it is completely on disk: a failed copy leaves dst as it was.
bool CpFile(CopyProgressFunc progress, const char* src, const char* dst, uint32_t offset,
            bool overwrite);
bool CpFile(CopyProgressFunc progress, const std::string& src, const std::string& dst,
            uint32_t offset, bool overwrite);
bool CpFile(const char* src, const char* dst, uint32_t offset, bool overwrite);
bool CpFile(const std::string& src, const std::string& dst, uint32_t offset, bool overwrite);

// Replaces a file as a whole: the new content goes to a temporary file in the
// target's directory, is flushed to disk and renamed over the target, so
// readers and a crash see either the old file or the new one. A symbolic link
// as target is followed (unless kReplaceName); the target keeps its mode and
// owner. Use one object per replacement; dropping it before Commit discards the
// temporary file.
class AtomicFile {
 public:
  // What a symbolic link in the target's place means: the file it names is replaced
  // (settings an administrator keeps elsewhere), or the name itself is, whatever is
  // there (a record of the program's own, where a link planted in its place must not
  // lead the write to another file).
  enum class Link : uint8_t { kFollow, kReplaceName };

  AtomicFile() = default;
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file for target. mode is the mode of the new file;
  // -1 keeps the mode of an existing target, or gives 0666 less the umask. With
  // kReplaceName only a regular file in the target's place hands on its mode and owner,
  // and nothing is opened or followed through the name.
  bool Open(const std::string& target, int mode = -1, Link link = Link::kFollow);
  bool Write(const void* data, size_t length);
  bool Write(const std::string& text) { return Write(text.data(), text.size()); }
  // Flushes and closes the temporary file, which then waits beside the target for
  // Commit: a caller that replaces several files prepares them all before it renames any.
  bool Prepare();
  // Prepares (unless done), renames over the target and flushes the directory entry.
  bool Commit();
  // Removes the temporary file; the target is untouched.
  void Discard();
  // errno of the first failure, 0 when none.
  int GetError() const { return error_; }
  // Whether a temporary file waits for Commit (opened, neither committed nor discarded).
  bool Pending() const { return !tmpName_.empty(); }

 private:
  bool Fail(int err);

  int fd_ = -1;
  int error_ = 0;
  std::string target_;
  std::string tmpName_;
};

// A record of the program's own, opened for reading as data from a disk: no symbolic link
// in its place is followed, no FIFO or device there is waited for, and only a regular file
// is taken. fd is the open file (blocking again, close-on-exec) or -1; what is in the way
// says why not, for the caller's line; a name with nothing there is kNone with fd -1.
struct OwnRecordFile {
  enum class Refusal : uint8_t { kNone, kLink, kFifo, kDirectory, kNotRegular, kError };
  int fd = -1;
  Refusal refusal = Refusal::kNone;
  int error = 0;  // errno of kError
};
OwnRecordFile OpenOwnRecord(const std::string& path);
// The words for a refusal of OpenOwnRecord ("a symbolic link", "a FIFO", ...), English.
const char* OwnRecordRefusalText(OwnRecordFile::Refusal refusal);

// The temporary files that replacements of this process's user left in dir when
// they were cut short (a crash): entries named "." + name + ".XXXXXX" as mkstemp
// makes them (for the given name, or any name when it is empty), owned by the
// effective user and older than two seconds (a younger one may be a replacement
// under way in another program). Full paths, files and directories alike.
std::vector<std::string> StaleTmpEntries(const std::string& dir, const std::string& name = "");
// Removes the regular files among them; returns how many went.
int RemoveStaleTmpFiles(const std::string& dir, const std::string& name = "");
