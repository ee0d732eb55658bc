// A directory that takes no write, as an administrator meets it: on a file system that
// is full, on one mounted read-only, or a directory that the process's user may not
// write. The mounts are made in a private mount namespace (root only), so that nothing
// outside the process that made them sees them; tests of failed saves run their steps,
// or the program under test, inside it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace korinst {

enum class Medium { kFull, kReadOnly, kNotPermitted };

// "full file system", "read-only file system", "no write permission".
const char* MediumName(Medium medium);

// The shell text (for "sh -c", run as root in a private mount namespace) that turns the
// existing directory dir into the medium, keeping the files it holds: a small tmpfs
// mounted over it with copies of them, then filled up or remounted read-only. For
// kNotPermitted the tmpfs stays writable by root only; the caller changes its user.
// Exits non-zero when a step fails.
std::string MediumScript(Medium medium, const std::string& dir);

// Runs body in a child process that has a mount namespace of its own, in which dir is
// the medium, then `after` (may be empty); for kNotPermitted the child runs body as the
// ordinary user 65534 (its effective ids) and `after` as root again. Gives what they
// gave, "SKIP: " and why when this computer allows no such medium (not root, no mount
// namespaces), or "ERROR: " and why when making it failed.
std::string InMedium(Medium medium, const std::string& dir, const std::function<std::string()>& body,
                     const std::function<std::string()>& after = {});

// The argument vector that starts argv in a private mount namespace in which dir is the
// medium (kFull or kReadOnly), through unshare(1) and sh.
std::vector<std::string> InMediumArgv(Medium medium, const std::string& dir, const std::vector<std::string>& argv);

// Whether this process may make mount namespaces (root): the tests skip otherwise.
bool CanMakeMedium(std::string* why);

}  // namespace korinst
