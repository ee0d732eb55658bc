// Where hidlink looks for its devices and its lock. The defaults are the system's places;
// each can be moved by an environment variable so that tests and staged installations run
// against directories of their own. The variables are ignored in set-user-id programs.
//   KOR_HIDLINK_DEVROOT  replaces "/dev/" (hiddev names and the "ttyACM"/"ttyUSB" scan)
//   KOR_HIDLINK_SYSROOT  replaces "/sys/class/tty/" (the modalias files of the tty devices)
//   KOR_HIDLINK_LOCKDIR  replaces the shared lock directory ("/var/lock/", else "/tmp/")
//   KOR_HIDLINK_ROOTLOCKDIR  replaces root's lock directory ("/run/", else "/var/run/")
//   KOR_HIDLINK_HIDDEV   names a library that provides the hiddev calls (see hiddevice.h)
#pragma once

#include <string>

namespace hidlink {

// The device directory, ending with "/".
std::string DevRoot();
// The directory of the tty class in sysfs, ending with "/".
std::string SysTtyRoot();
// The directory of the ordinary users' lock file, ending with "/": one that every user
// may create files in and none may remove another's ("/var/lock/", else "/tmp/"); empty
// when none is.
std::string LockDir();
// The directory of root's lock file, ending with "/": one owned by root that no other
// user may write ("/run/", else "/var/run/"); empty when none is (the seam's directory
// is held to the same rule).
std::string RootLockDir();
// The value of a seam variable; empty when unset or in a set-user-id program.
std::string SeamVariable(const char* name);

}  // namespace hidlink
