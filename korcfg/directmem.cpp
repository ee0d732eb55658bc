/*
 * Reads a range of bytes from a memory device and keeps the outcome of the latest call as an error
 * code. Read checks its arguments, initialises the object if that has not happened yet, and passes
 * on to __Read, which opens and closes the device within the one call, so no descriptor is held
 * between reads. IsFail and GetErrorCode report the shared error_, which the next Initialize or
 * Read overwrites.
 */
#include "directmem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Indexed by the value of mclErrorCode, so the order must follow the enum; a new code needs its
// text at the same position.
const char* const kErrorTexts[] = {
    "Success (no errors).",
    "Invalid or NULL parameter.",
    "Invalid or NULL handle.",
    "Memory Allocation error.",
    "File open error (file not exists or access denied).",
    "File create error (invalid filename or access denied).",
    "File Input/Output error.",
    "Overflow error.",
    "Invalid data format (unexpected data).",
    "Invalid state (wrong caller order).",
    "Access denied or not allowed.",
    "Timeout reached.",
    "Operating System error.",
    "Error loading or calling External Library.",
    "Library already loaded.",
    "Error loading a symbol from library.",
    "Error loading or calling External Driver.",
    "Socket System initialization error.",
    "Error opening socket.",
    "Error listening socket.",
    "Socket connection error.",
    "Socket Input/Output error.",
    "Operation not implemented.",
};

}  // namespace

const char* mclGetErrorDesc(mclErrorCode code) {
  const int n = static_cast<int>(sizeof kErrorTexts / sizeof kErrorTexts[0]);
  if (static_cast<int>(code) < 0 || static_cast<int>(code) >= n) return "Unknown error code.";
  return kErrorTexts[code];
}

DirectMemory::DirectMemory(std::string device) : device_(std::move(device)) {}

// In a destructor the virtual call runs this class's own __Finalize, not an override in a derived
// class.
DirectMemory::~DirectMemory() { __Finalize(); }

bool DirectMemory::__Initialize() {
  initialised_ = true;
  error_ = mclSuccess;
  return true;
}

void DirectMemory::__Finalize() { initialised_ = false; }

bool DirectMemory::Initialize(MemoryAccessMethod method) {
  method_ = method;
  return __Initialize();
}

bool DirectMemory::Read(uint64_t address, void* buffer, uint32_t length) {
  if (buffer == nullptr || length == 0) {
    error_ = mclInvalidParameter;
    return false;
  }
  if (!initialised_ && !Initialize(method_)) return false;
  return __Read(address, buffer, length);
}

bool DirectMemory::__Read(uint64_t address, void* buffer, uint32_t length) {
  // Set in advance so that every early return below reports it; only a complete read replaces it
  // with mclSuccess.
  error_ = mclAccessDenied;
  if (address > static_cast<uint64_t>(INT64_MAX)) return false;
  int fd = ::open(device_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto* out = static_cast<unsigned char*>(buffer);
  uint32_t done = 0;
  while (done < length) {
    // pread may give less than asked: if 5 of 8 bytes arrive, the next turn asks for 3 at address
    // + 5. An interrupted call is repeated, while 0 (end of the file) or another error ends the
    // loop, with the bytes read so far left in the buffer.
    ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(address + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  ::close(fd);
  if (done < length) return false;
  error_ = mclSuccess;
  return true;
}

bool DirectMemory::IsFail() { return error_ != mclSuccess; }

mclErrorCode DirectMemory::GetErrorCode() { return error_; }

int GetNumberOfProcessors() {
  long n = ::sysconf(_SC_NPROCESSORS_CONF);
  return n > 0 ? static_cast<int>(n) : 1;
}
