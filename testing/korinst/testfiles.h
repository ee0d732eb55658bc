// Small file-system helpers for the base library's tests: a temporary
// directory removed with its content, whole-file read and write, and an
// environment variable set for the scope of a test.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace testfiles {

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kortest.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) path_ = std::string(buf.data()) + "/";
  }
  ~TempDir() {
    if (!path_.empty()) RemoveTree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory, ending with "/".
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

  // Names of the entries of the directory, "." and ".." left out.
  std::set<std::string> List() const {
    std::set<std::string> names;
    if (DIR* dir = ::opendir(path_.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.insert(n);
      }
      ::closedir(dir);
    }
    return names;
  }

 private:
  static void RemoveTree(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      ::chmod(path.c_str(), 0700);
      if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(dir)) {
          std::string n = e->d_name;
          if (n != "." && n != "..") RemoveTree(path + "/" + n);
        }
        ::closedir(dir);
      }
    }
    std::remove(path.c_str());
  }

  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The file's bytes, or nothing when it cannot be read.
inline std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sets (or with a null value unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The command line that runs argv as an ordinary user, as users run the suite: unchanged
// in a process that is not root; for root, under the unprivileged uid and gid 65534
// through setpriv. Empty, with the reason in *why, when root has no way to do that (the
// test then skips with that reason).
inline std::vector<std::string> AsOrdinaryUser(const std::vector<std::string>& argv, std::string* why) {
  if (::geteuid() != 0) return argv;
  const char kSetpriv[] = "/usr/bin/setpriv";
  if (::access(kSetpriv, X_OK) != 0) {
    *why = "running as root without /usr/bin/setpriv: no way to run the case as uid 65534";
    return {};
  }
  std::vector<std::string> line = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
  line.insert(line.end(), argv.begin(), argv.end());
  return line;
}

}  // namespace testfiles
