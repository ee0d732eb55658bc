// Operating-system and user information: the one-line system description that
// clients and servers exchange in their version records, the kernel family and
// version, and whether the process runs as administrator.
#pragma once

#include <string>

// Filled by GetOSVerInfo.
struct OSTypeInfo {
  int type;           // 12 Linux, 13 BSD, 14 Solaris, 15 macOS, 16 any other
  int family;         // always 3
  bool unixLike;      // always true
  float version;      // kernel release as major.minor
  float buildNumber;  // always 0
};

// Distribution text (lsb_release, else the first release file found), " - ",
// kernel name, release and " in " machine; parts that cannot be found are left out.
std::string GetOSVersion();
// As GetOSVersion with the release files looked up under root (a test seam; "" is "/").
std::string GetOSVersionAt(const std::string& root);
// False for a null record or when the kernel cannot be asked.
bool GetOSVerInfo(OSTypeInfo* info);
// True when the real or the effective user id is 0.
bool CurUserIsAdmin(bool unused = false);
// The calling thread's errno.
int GetOSLastError();

// The version number of a kernel release text ("4.4.0-210-generic" gives 4.4).
float KernelReleaseToVersion(const char* release);
