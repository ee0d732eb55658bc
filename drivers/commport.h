// The comm-port interface: fourteen C functions through which a driver reaches its UPS,
// offered alike by the serial library "rs232", the USB library "hidlink" and the test
// library "simcomm". Drivers bind them at run time through CommDL and always pass the
// handle that OpenPort stored; -1 means "no port open". A baud rate, a count or a time-out
// is a `long`, as every library and caller declares it; a library narrows it to its own
// fields with a range check.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens logical port `port`, stores its handle in *handle; non-zero when open, 0 for NULL.
typedef int (*CommOpenPortFn)(int* handle, int port);
// Opens a device by path; 0 when unsupported.
typedef int (*CommOpenPortByNameFn)(int* handle, const char* device);
// Line parameters and the read time-out in milliseconds; non-zero on success.
typedef int (*CommConfigPortFn)(int handle, long baud, int dataBits, int stopBits, char parity,
                                long timeout);
// Writes count bytes; non-zero when all were written.
typedef int (*CommWritePortFn)(int handle, const char* buffer, long count);
// Reads up to count bytes waiting at most timeout ms; the number of bytes read.
typedef int (*CommReadPortFn)(int handle, char* buffer, long count, long timeout);
// Closes the port and sets *handle to -1; 1 on success.
typedef int (*CommClosePortFn)(int* handle);
// Completes pending output.
typedef int (*CommFlushPortFn)(int handle);
// Discards pending input.
typedef int (*CommPurgePortFn)(int handle);
// Modem inputs: 1 while active.
typedef int (*CommGetPortLineFn)(int handle);
// Modem outputs: any non-zero `on` switches the line on.
typedef void (*CommSetPortLineFn)(int handle, int on);

// Optional, offered by "rs232" and "hidlink": why the last OpenPort of logical port `port`
// failed, as "<device path>: <the system's reason>" (hidlink, for a replaced unit:
// "<hidlink.cfg path>: <the binding and the identifiers found>"), cut to length - 1
// characters and a NUL; 1 with the text, 0 when that open succeeded or none was made. Looked up by name (not bound by
// CommDL), so a library without it is still a comm-port library.
typedef int (*CommGetPortOpenErrorFn)(int port, char* text, int length);
#define KOR_COMMPORT_OPEN_ERROR_EXPORT "GetPortOpenError"

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
// The range checks of the `long` arguments, for the libraries that keep 32-bit values.
namespace commport {
// Whether a baud rate or a count to write fits 32 bits (the libraries fail the call if not).
inline bool Fits32(long value) { return value >= INT32_MIN && value <= INT32_MAX; }
// A read count or a time-out in 0 to INT32_MAX: a negative time-out waits not at all, and a
// read never asks for more bytes than its int result can count.
inline int32_t Clamp32(long value) {
  return value < 0 ? 0 : value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}
}  // namespace commport
#endif

// Declares the fourteen exports with C linkage; a comm-port library includes this in its
// implementation file so that its definitions are checked against the interface.
#define KOR_COMMPORT_DECLARE_EXPORTS                                                        \
  extern "C" {                                                                              \
  int OpenPort(int* handle, int port);                                                      \
  int OpenPortByName(int* handle, const char* device);                                      \
  int ConfigPort(int handle, long baud, int dataBits, int stopBits, char parity,            \
                 long timeout);                                                             \
  int WritePort(int handle, const char* buffer, long count);                                \
  int ReadPort(int handle, char* buffer, long count, long timeout);                         \
  int ClosePort(int* handle);                                                               \
  int FlushPort(int handle);                                                                \
  int PurgePort(int handle);                                                                \
  int GetPortCTS(int handle);                                                               \
  int GetPortDSR(int handle);                                                               \
  int GetPortRI(int handle);                                                                \
  int GetPortRLSD(int handle);                                                              \
  void SetPortDTR(int handle, int on);                                                      \
  void SetPortRTS(int handle, int on);                                                      \
  }
