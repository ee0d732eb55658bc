// The file helpers of every area's tests: a temporary directory removed with its content,
// whole-file reads and writes, an environment variable set for a scope, the command line
// that runs a program as an ordinary user, and a scratch btrfs. Header-only, so that a
// test uses them without linking the rest of korinst (korinst.h includes this file).
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace korinst {

// Removes a file, or a directory with everything in it (directories are first made
// accessible, so that what a test left unreadable goes too).
inline void RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    if (DIR* dir = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") RemoveTree(path + "/" + name);
      }
      ::closedir(dir);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// A fresh directory under $TMPDIR (or /tmp), named <stem>.XXXXXX, removed with
// everything in it. The test program stops when it cannot be made.
class TempDir {
 public:
  explicit TempDir(const std::string& stem = "kortest") {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + stem + ".XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror(("mkdtemp " + pattern).c_str());
      std::abort();
    }
    path_ = pattern;
    dir_ = path_ + "/";
  }
  ~TempDir() { RemoveTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Without a trailing "/".
  const std::string& path() const { return path_; }
  // Ending with "/", as the suite writes its directories (PATH=, UPS directories).
  const std::string& dir() const { return dir_; }
  // The path of an entry: dir.file("a") or dir / "a".
  std::string file(const std::string& name) const { return dir_ + name; }
  std::string operator/(const std::string& name) const { return file(name); }

  // Names of the entries of the directory, "." and ".." left out.
  std::set<std::string> List() const {
    std::set<std::string> names;
    if (DIR* d = ::opendir(path_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.insert(n);
      }
      ::closedir(d);
    }
    return names;
  }

 private:
  std::string path_;
  std::string dir_;
};

// Creates or replaces the file with text; with a mode (e.g. 0755 for a script), the file
// gets that mode afterwards.
inline void WriteFile(const std::string& path, const std::string& text, std::optional<mode_t> mode = std::nullopt) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (mode) ::chmod(path.c_str(), *mode);
}

// The file's bytes, or nothing when it cannot be read.
inline std::optional<std::string> TryReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The file's bytes, "" when it cannot be read.
inline std::string ReadFile(const std::string& path) { return TryReadFile(path).value_or(""); }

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

// A small btrfs file system in an image file, loop-mounted on a temporary directory for
// the life of the object. btrfs is where stat()'s device of a file differs from the one
// the kernel's lock lists print (a device per subvolume), so code that matches the two
// is tried there. Needs root (best in a mount namespace of its own), a loop device,
// mkfs.btrfs and btrfs in the kernel; Why() says which was missing.
class ScratchBtrfs {
 public:
  ScratchBtrfs() {
    if (::geteuid() != 0) {
      why_ = "mounting a btrfs image needs root";
      return;
    }
    if (::access("/dev/loop-control", F_OK) != 0) {
      why_ = "no loop devices (/dev/loop-control)";
      return;
    }
    const std::string image = dir_ / "btrfs.img";
    const std::string mountPoint = dir_ / "mnt";
    ::mkdir(mountPoint.c_str(), 0755);
    ::chmod(dir_.dir().c_str(), 0755);  // other users of a test reach the files too
    // Sparse: the image costs what mkfs and the test write, not its size.
    if (std::system(("truncate -s 128M '" + image + "' && mkfs.btrfs -q '" + image + "' >/dev/null 2>&1").c_str()) !=
        0) {
      why_ = "mkfs.btrfs is not installed or failed";
      return;
    }
    if (std::system(("mount -o loop '" + image + "' '" + mountPoint + "' 2>/dev/null").c_str()) != 0) {
      why_ = "the btrfs image cannot be loop-mounted (no free loop device or no btrfs in the kernel)";
      return;
    }
    path_ = mountPoint + "/";
    ::chmod(path_.c_str(), 0755);
  }
  ~ScratchBtrfs() {
    if (!path_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
  }
  ScratchBtrfs(const ScratchBtrfs&) = delete;
  ScratchBtrfs& operator=(const ScratchBtrfs&) = delete;

  // The mounted file system's root, ending with "/"; empty when there is none.
  const std::string& Path() const { return path_; }
  const std::string& Why() const { return why_; }

 private:
  TempDir dir_;
  std::string path_;
  std::string why_;
};

}  // namespace korinst
