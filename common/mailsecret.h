// The shutdown agent's mail password file, pwrcli.pwd beside pwrcli.cfg: the
// server list and the client settings of pwrcli.cfg are read by every user, the
// password only by the agent's user. The file holds, on one line, the Base64 text
// that older versions kept in PASSWORD of section MAILSEND. The configuration
// library reads and stores it; the request server stores an uploaded PASSWORD in it
// and never serves it.
#pragma once

#include <string>

namespace mailsecret {

constexpr const char kFileName[] = "pwrcli.pwd";

enum class Found { kMissing, kRead, kUnreadable, kRefused };

// Reads the password file at path: only a regular file (no link followed) of root or
// of this process's user that nobody else may read or write; any other is refused
// with a line on standard error (the content never shown). A file this user may not
// open or read gives kUnreadable, errno telling why (the configuration library says so
// once). stored: the first line.
Found ReadFile(const std::string& path, std::string* stored);

// Replaces the file at path with a new one of this user, mode 0600, holding stored:
// written beside it and renamed over the name, so no link at the name is followed
// and no earlier mode carries over. Written by root in a directory of another user
// (an installation of its owner), the new file is that owner's when the old one was
// or there was none; no other owner carries over. False when it could not (the old
// file is then unchanged), with errno telling the system's reason.
bool WriteFile(const std::string& path, const std::string& stored);

// WriteFile in two steps, so that the replacement can be the last step of a larger
// change: Write prepares the new file beside path, Commit renames it over the name.
// A file written and not committed is removed with the object.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // False when the new file could not be written (nothing is left behind), with errno
  // telling the system's reason.
  bool Write(const std::string& path, const std::string& stored);
  // False when nothing was written or the rename failed (the old file unchanged).
  bool Commit();

 private:
  std::string path_;
  std::string tmp_;
};

// Whether path names the password file, by its name or as the same file.
bool IsPasswordFile(const std::string& path, const std::string& passwordFile);

}  // namespace mailsecret
