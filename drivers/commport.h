// The comm-port interface: fourteen C functions through which a driver reaches its UPS,
// offered alike by the serial library "rs232", the USB library "hidlink" and the test
// library "simcomm". Drivers bind them at run time through CommDL and always pass the
// handle that OpenPort stored; -1 means "no port open". Integers that carry a baud rate,
// a count or a time-out are 32 bits wide on every platform.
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
typedef int (*CommConfigPortFn)(int handle, int32_t baud, int dataBits, int stopBits, char parity,
                                int32_t timeout);
// Writes count bytes; non-zero when all were written.
typedef int (*CommWritePortFn)(int handle, const char* buffer, int32_t count);
// Reads up to count bytes waiting at most timeout ms; the number of bytes read.
typedef int (*CommReadPortFn)(int handle, char* buffer, int32_t count, int32_t timeout);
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

#ifdef __cplusplus
}  // extern "C"
#endif

// Declares the fourteen exports with C linkage; a comm-port library includes this in its
// implementation file so that its definitions are checked against the interface.
#define KOR_COMMPORT_DECLARE_EXPORTS                                                        \
  extern "C" {                                                                              \
  int OpenPort(int* handle, int port);                                                      \
  int OpenPortByName(int* handle, const char* device);                                      \
  int ConfigPort(int handle, int32_t baud, int dataBits, int stopBits, char parity,         \
                 int32_t timeout);                                                          \
  int WritePort(int handle, const char* buffer, int32_t count);                             \
  int ReadPort(int handle, char* buffer, int32_t count, int32_t timeout);                   \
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
