// CommDL: the binding of one comm-port library ("rs232", "hidlink", ...) for one driver.
// It keeps the port handle and the read time-out, so that a family driver sees one open
// port. Used only by the driver's polling thread (or by Start/Stop while no thread runs);
// it takes no lock. Every port operation on a closed port returns 0 (setters do nothing).
#pragma once

#include <cstdint>

#include "commport.h"
#include "dlclass.h"

class CommDL : public DLClass {
 public:
  CommDL() = default;
  // Closes an open port and unloads the library.
  ~CommDL() override;

  // Resolves the fourteen exports in binding order; false at the first missing one.
  bool GetAllSymbols() override;
  // Closes an open port first (the library is about to go), then empties the table.
  void ClearAllSymbols() override;
  // Copies nothing: a port handle belongs to one binding.
  DLClass& operator=(const DLClass& other) override;

  // Closes an open port first, then opens logical port `port`; the library's result.
  int OpenPort(int port);
  int OpenPortByName(const char* device);
  // Stores the time-out that every later ReadPort passes.
  int ConfigPort(long baud, int dataBits, int stopBits, char parity, long timeout);
  int WritePort(const char* buffer, long count);
  // The number of bytes read within the stored time-out.
  int ReadPort(char* buffer, long count);
  // The library's result; the handle is -1 and the time-out 0 afterwards.
  int ClosePort();
  int FlushPort();
  int PurgePort();
  int GetPortCTS();
  int GetPortDSR();
  int GetPortRI();
  int GetPortRLSD();
  void SetPortDTR(int on);
  void SetPortRTS(int on);

  bool IsPortOpen() const { return portHandle_ != -1; }

 private:
  bool Ready() const { return bound_ && portHandle_ != -1; }

  bool bound_ = false;  // every entry resolved; a half-bound library is never called
  int32_t portHandle_ = -1;
  long readTimeout_ = 0;
  CommOpenPortFn openPort_ = nullptr;
  CommOpenPortByNameFn openPortByName_ = nullptr;
  CommConfigPortFn configPort_ = nullptr;
  CommWritePortFn writePort_ = nullptr;
  CommReadPortFn readPort_ = nullptr;
  CommClosePortFn closePort_ = nullptr;
  CommFlushPortFn flushPort_ = nullptr;
  CommPurgePortFn purgePort_ = nullptr;
  CommGetPortLineFn getPortCTS_ = nullptr;
  CommGetPortLineFn getPortDSR_ = nullptr;
  CommGetPortLineFn getPortRI_ = nullptr;
  CommGetPortLineFn getPortRLSD_ = nullptr;
  CommSetPortLineFn setPortDTR_ = nullptr;
  CommSetPortLineFn setPortRTS_ = nullptr;
};
