// Access to the kernel's hiddev character devices: the one place where hidlink touches
// USB HID hardware. Abstract so that tests can put simulated units behind the same calls.
// The real access opens the device nodes and issues the ioctl requests; when the seam
// variable KOR_HIDLINK_HIDDEV names a provider library (hiddevprovider.h), every call goes
// to that library instead.
#pragma once

#include <memory>
#include <string>

namespace hidlink {

class HidDeviceAccess {
 public:
  virtual ~HidDeviceAccess() = default;
  // Whether a device node of that path exists.
  virtual bool Exists(const std::string& path) = 0;
  // Opens the device read-only: a descriptor >= 0, or -1.
  virtual int Open(const std::string& path) = 0;
  virtual void Close(int fd) = 0;
  // One hiddev request with its Linux record; true on success.
  virtual bool Ioctl(int fd, unsigned long request, void* arg) = 0;
};

// The access of this process, chosen at the first call and kept while the library is
// loaded; each user holds a share, so it is freed once the library is unloaded and the
// last port using it is gone. A provider library that does not load gives an access that
// finds no device (never a silent fall-back to the real devices).
std::shared_ptr<HidDeviceAccess> DefaultHidDevice();

}  // namespace hidlink
