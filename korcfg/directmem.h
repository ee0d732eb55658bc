// Small utilities of the configuration library that nothing in the suite calls
// yet: reading physical memory through "/dev/mem", the texts of the library's
// error codes, and the processor count.
//
// Only reading is offered: a writer would hand every caller of the library a
// raw write to physical memory as root, and no part of the system needs one.
#pragma once

#include <cstdint>
#include <string>

enum mclErrorCode {
  mclSuccess = 0,
  mclInvalidParameter = 1,
  mclInvalidHandle = 2,
  mclMemoryAllocation = 3,
  mclFileOpen = 4,
  mclFileCreate = 5,
  mclFileIO = 6,
  mclOverflow = 7,
  mclInvalidData = 8,
  mclInvalidState = 9,
  mclAccessDenied = 10,
  mclTimeout = 11,
  mclOSError = 12,
  mclExternalLibrary = 13,
  mclLibraryLoaded = 14,
  mclLibrarySymbol = 15,
  mclExternalDriver = 16,
  mclSocketInit = 17,
  mclSocketOpen = 18,
  mclSocketListen = 19,
  mclSocketConnect = 20,
  mclSocketIO = 21,
  mclNotImplemented = 22,
};

// The text of an error code; "Unknown error code." outside 0 to 22.
const char* mclGetErrorDesc(mclErrorCode code);

// How physical memory is reached; the device file is the only way.
enum MemoryAccessMethod { mamDevMem = 0 };

class DirectMemory {
 public:
  // device: the memory device, "/dev/mem" unless a test names a file.
  explicit DirectMemory(std::string device = "/dev/mem");
  virtual ~DirectMemory();
  DirectMemory(const DirectMemory&) = delete;
  DirectMemory& operator=(const DirectMemory&) = delete;

  // Records the method and marks the object initialised; clears the error code.
  virtual bool Initialize(MemoryAccessMethod method);
  // Reads length bytes at the physical address into buffer (initialising first
  // when needed). Error code 1 for a NULL buffer or length 0; 10 when the device
  // cannot be opened or gives fewer bytes; 0 on success.
  virtual bool Read(uint64_t address, void* buffer, uint32_t length);
  virtual bool IsFail();
  virtual mclErrorCode GetErrorCode();

 protected:
  virtual bool __Initialize();
  virtual void __Finalize();
  virtual bool __Read(uint64_t address, void* buffer, uint32_t length);

 private:
  bool initialised_ = false;
  MemoryAccessMethod method_ = mamDevMem;
  mclErrorCode error_ = mclSuccess;
  std::string device_;
};

// The number of configured processors; 1 when the system does not tell.
int GetNumberOfProcessors();
