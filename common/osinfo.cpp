/*
 * Builds a one-line description of the distribution and kernel, and classifies the kernel for
 * callers that need numbers. The description takes its distribution part from the lsb_release
 * command and turns to the release files only when that gives no text; uname then supplies the
 * kernel part. The classification asks uname separately and runs the release text through the
 * version parser. No state is kept between calls.
 */
#include "osinfo.h"

#include <errno.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "convutils.h"
#include "fileutils.h"
#include "strutils.h"

namespace {

struct ReleaseFile {
  const char* path;
  const char* prefix;
};

// Looked through in this order; the first readable one names the distribution.
const ReleaseFile kReleaseFiles[] = {
    {"/etc/debian_version", "Debian GNU/Linux "},
    {"/etc/slackware-version", ""},
    {"/etc/redhat_version", "RedHat Linux "},
    {"/etc/redhat-release", ""},
    {"/etc/mandrake-release", ""},
    {"/etc/conectiva-release", ""},
    {"/etc/gentoo-release", ""},
    {"/etc/SuSE-release", ""},
    {"/etc/fedora-release", ""},
    {"/etc/yellowdog-release", ""},
    {"/etc/sun-release", ""},
    {"/etc/release", ""},
    {"/etc/UnitedLinux-release", ""},
    {"/etc/lsb-release", ""},
};

std::string LsbDescription() {
  // A fixed command line: nothing from outside reaches the shell.
  FILE* pipe = ::popen("lsb_release -drcs 2>/dev/null", "r");
  if (!pipe) return std::string();
  char line[1024] = "";
  bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  // Drain the rest so the child never writes into a closed pipe.
  char rest[256];
  while (std::fgets(rest, sizeof rest, pipe)) {
  }
  ::pclose(pipe);
  // With lsb_release not installed, the shell's complaint goes to /dev/null and no line arrives,
  // so the empty result sends the caller on to the release files.
  if (!got) return std::string();
  return RemoveFromStr(Trim(line), "\"", false);
}

}  // namespace

// root affects the release files alone: lsb_release is still asked first, and when it answers,
// nothing under root is read.
std::string GetOSVersionAt(const std::string& root) {
  std::string text = LsbDescription();
  if (text.empty()) {
    for (const ReleaseFile& file : kReleaseFiles) {
      std::string path = root + file.path;
      if (!FilePermToRead(path)) continue;
      std::ifstream in(path);
      std::string first;
      std::getline(in, first);
      text = std::string(file.prefix) + Trim(first);
      // The search ends at the first readable file even if its first line is empty.
      break;
    }
  }
  if (!text.empty()) text += " - ";
  struct utsname uts;
  if (::uname(&uts) == 0) {
    text += std::string(uts.sysname) + " " + uts.release + " in " + uts.machine;
  }
  return text;
}

std::string GetOSVersion() { return GetOSVersionAt(std::string()); }

float KernelReleaseToVersion(const char* release) {
  std::string rest = RemoveFromStr(release ? release : "", "0123456789.", true);
  size_t dot = rest.find('.');
  int32_t major = StrToIntDef(rest.substr(0, dot), 0);
  rest = dot == std::string::npos ? std::string() : rest.substr(dot + 1);
  // The minor runs to the next '.' or to the end, so "5.15" reads as 5.15.
  int32_t minor = StrToIntDef(rest.substr(0, rest.find('.')), 0);
  // Puts the minor's digits right after the decimal point: 4 is divided by 10 to give .4, 15 by
  // 100 to give .15.
  float divisor = minor < 10 ? 10.0f : (minor < 100 ? 100.0f : 1000.0f);
  return static_cast<float>(major) + static_cast<float>(minor) / divisor;
}

bool GetOSVerInfo(OSTypeInfo* info) {
  if (!info) return false;
  info->family = 3;
  info->unixLike = true;
  info->buildNumber = 0;
  struct utsname uts;
  // On this failure type and version keep whatever the caller had in them; the three fields above
  // are already set.
  if (::uname(&uts) != 0) return false;
  std::string name = UpperCase(uts.sysname);
  info->version = KernelReleaseToVersion(uts.release);
  if (name.find("LINUX") != std::string::npos) {
    info->type = 12;
  } else if (name.find("BSD") != std::string::npos) {
    info->type = 13;
  } else if (name.find("SOLARIS") != std::string::npos) {
    info->type = 14;
  } else if (name.find("MACOS") != std::string::npos) {
    info->type = 15;
  } else {
    info->type = 16;
  }
  return true;
}

bool CurUserIsAdmin(bool) { return ::getuid() == 0 || ::geteuid() == 0; }

// Call it straight after the failing call, since later library calls may overwrite errno.
int GetOSLastError() { return errno; }
