/*
 * Makes a directory refuse writes by mounting a small tmpfs over it inside a private mount
 * namespace. MediumScript builds the shell text for this; InMedium runs it in a forked child,
 * calls the given functions there and brings their text back through a pipe, while InMediumArgv
 * wraps it around another program. The script must not run outside such a namespace, or the mount
 * would cover the directory for other processes too.
 */
#include "brokenmedium.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korinst {
namespace {

// Single-quoted for sh.
std::string Quoted(const std::string& text) {
  // A quote inside the text closes the string, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

const char* MediumName(Medium medium) {
  switch (medium) {
    case Medium::kFull: return "full file system";
    case Medium::kReadOnly: return "read-only file system";
    case Medium::kNotPermitted: return "no write permission";
  }
  return "?";
}

std::string MediumScript(Medium medium, const std::string& dir) {
  const std::string d = Quoted(dir);
  // The files are copied aside and back, since the mount hides what lies below it. The
  // tmpfs is the size of what it holds and 16 MiB more (a sanitizer build's libraries are
  // large), so filling it up costs little.
  std::string script = "set -e; keep=$(mktemp -d); cp -a " + d + "/. \"$keep\"/; " +
                       "size=$(( $(du -sk \"$keep\" | cut -f1) + 16384 ))k; " +
                       "mount -t tmpfs -o size=$size,mode=0755 kortest-medium " + d + "; cp -a \"$keep\"/. " + d +
                       "/; rm -rf \"$keep\"; ";
  switch (medium) {
    // dd fails by design when space runs out, and without "|| true" the script's set -e would stop
    // there.
    case Medium::kFull:
      // dd ends with "No space left on device" once the file system is full.
      script += "dd if=/dev/zero of=" + d + "/.fill bs=1024 2>/dev/null || true; ";
      break;
    case Medium::kReadOnly:
      // Comes after the files are copied back, which a read-only mount would refuse.
      script += "mount -o remount,ro " + d + "; ";
      break;
    case Medium::kNotPermitted:
      break;
  }
  return script;
}

bool CanMakeMedium(std::string* why) {
  if (geteuid() != 0) {
    *why = "mounting a file system needs root";
    return false;
  }
  return true;
}

std::string InMedium(Medium medium, const std::string& dir, const std::function<std::string()>& body,
                     const std::function<std::string()>& after) {
  std::string why;
  if (!CanMakeMedium(&why)) return "SKIP: " + why;
  int out[2];
  if (pipe(out) != 0) return "SKIP: no pipe";
  const pid_t child = fork();
  if (child < 0) return "SKIP: no fork";
  if (child == 0) {
    close(out[0]);
    std::string text;
    // A new namespace may still share mount events with the old one, so propagation is made
    // private before the script mounts anything. The shell started by system inherits the
    // namespace.
    if (unshare(CLONE_NEWNS) != 0) {
      text = std::string("SKIP: no mount namespace: ") + std::strerror(errno);
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      text = std::string("SKIP: mounts cannot be made private: ") + std::strerror(errno);
    } else if (std::system(("sh -c " + Quoted(MediumScript(medium, dir))).c_str()) != 0) {
      text = "ERROR: the medium could not be made (see the standard error)";
    } else if (medium == Medium::kNotPermitted &&
               (setgroups(0, nullptr) != 0 || setegid(65534) != 0 || seteuid(65534) != 0)) {
      text = "ERROR: the ordinary user cannot be taken";
    } else {
      text = body();
      // The user id comes back first, because changing the group needs root again. Dropping goes
      // the other way round: groups and group id while still root, user id last.
      if (medium == Medium::kNotPermitted && (seteuid(0) != 0 || setegid(0) != 0)) {
        text += "ERROR: root cannot be taken back";
      } else if (after) {
        text += after();
      }
    }
    size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = write(out[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    // Skips the exit handlers and stdio buffers inherited from the parent, which would otherwise
    // run or be flushed twice.
    _exit(0);
  }
  // While the parent held its own copy of the write end, the read loop would never see end of
  // file.
  close(out[1]);
  std::string text;
  char buf[4096];
  // Reads to the end before waiting for the child: a child with more text than the pipe holds
  // would block in write and never exit.
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return text;
}

std::vector<std::string> InMediumArgv(Medium medium, const std::string& dir, const std::vector<std::string>& argv) {
  // exec replaces the shell, so the program keeps its process id and its exit status reaches the
  // caller; set -e keeps it from starting if the medium could not be made.
  std::string command = MediumScript(medium, dir) + "exec";
  for (const std::string& arg : argv) command += " " + Quoted(arg);
  return {"unshare", "--mount", "--propagation", "private", "sh", "-c", command};
}

}  // namespace korinst
