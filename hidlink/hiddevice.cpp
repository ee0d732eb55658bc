/*
 * Provides the process's one HidDeviceAccess, behind which either Linux system calls or a loaded
 * provider library answers. DefaultHidDevice builds it on the first call through MakeDefault,
 * which reads the seam variable once, so a later change of the environment has no effect. Both
 * classes reduce results to the same convention: a bool, or a descriptor where a negative value
 * means failure. Descriptors belong to the access that opened them and must go back to it for
 * Ioctl and Close.
 */
#include "hiddevice.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dlclass.h"
#include "hiddevprovider.h"
#include "hidenv.h"

namespace hidlink {

namespace {

class KernelHidDevice : public HidDeviceAccess {
 public:
  bool Exists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
  int Open(const std::string& path) override {
    // O_CLOEXEC keeps the descriptor out of programs the host process executes; O_NOCTTY keeps a
    // terminal at this path from becoming the controlling one.
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  }
  void Close(int fd) override {
    if (fd >= 0) ::close(fd);
  }
  bool Ioctl(int fd, unsigned long request, void* arg) override {
    // Some hiddev requests return a positive value on success, so only a negative result counts as
    // failure.
    return ::ioctl(fd, request, arg) >= 0;
  }
};

// A provider library bound by name; a binding that failed answers like an empty bus.
class ProviderHidDevice : public HidDeviceAccess, private DLClass {
 public:
  // Load runs in the constructor's body, after the member initializers, so they cannot reset
  // pointers bound during it.
  explicit ProviderHidDevice(const std::string& path) { Load(path); }
  ~ProviderHidDevice() override = default;

  bool Exists(const std::string& path) override {
    return bound_ && exists_(path.c_str()) != 0;
  }
  int Open(const std::string& path) override { return bound_ ? open_(path.c_str()) : -1; }
  void Close(int fd) override {
    if (bound_ && fd >= 0) close_(fd);
  }
  bool Ioctl(int fd, unsigned long request, void* arg) override {
    return bound_ && ioctl_(fd, request, arg) >= 0;
  }

 private:
  bool GetAllSymbols() override {
    exists_ = reinterpret_cast<HidDevExistsFn>(GetSymbol(KOR_HIDDEV_EXISTS));
    open_ = reinterpret_cast<HidDevOpenFn>(GetSymbol(KOR_HIDDEV_OPEN));
    close_ = reinterpret_cast<HidDevCloseFn>(GetSymbol(KOR_HIDDEV_CLOSE));
    ioctl_ = reinterpret_cast<HidDevIoctlFn>(GetSymbol(KOR_HIDDEV_IOCTL));
    // All four or nothing: with just HidDevIoctl missing, bound_ stays false and no call reaches a
    // null pointer.
    bound_ = exists_ && open_ && close_ && ioctl_;
    return bound_;
  }
  void ClearAllSymbols() override {
    bound_ = false;
    exists_ = nullptr;
    open_ = nullptr;
    close_ = nullptr;
    ioctl_ = nullptr;
  }

  bool bound_ = false;
  HidDevExistsFn exists_ = nullptr;
  HidDevOpenFn open_ = nullptr;
  HidDevCloseFn close_ = nullptr;
  HidDevIoctlFn ioctl_ = nullptr;
};

std::shared_ptr<HidDeviceAccess> MakeDefault() {
  const std::string provider = SeamVariable("KOR_HIDLINK_HIDDEV");
  if (provider.empty()) return std::make_shared<KernelHidDevice>();
  return std::make_shared<ProviderHidDevice>(provider);
}

}  // namespace

std::shared_ptr<HidDeviceAccess> DefaultHidDevice() {
  // Released when hidlink is unloaded (or at exit); ports still open then hold their own
  // share, so the access outlives the last of them whatever the order of destruction.
  static const std::shared_ptr<HidDeviceAccess> access = MakeDefault();
  return access;
}

}  // namespace hidlink
