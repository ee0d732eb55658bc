// Reads the line speed of a pseudo-terminal's slave through its master. Kept apart because
// the kernel's termios2 (which carries arbitrary rates such as 2560) clashes with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace upssim {

int32_t SlaveBaudOf(int masterFd) {
  struct termios2 t;
  // On a master, the terminal ioctls act on the slave's settings.
  if (ioctl(masterFd, TCGETS2, &t) != 0) return 0;
  return static_cast<int32_t>(t.c_ospeed);
}

}  // namespace upssim
