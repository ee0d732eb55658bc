// UsbPort: the port operations of hidlink, those behind the exports of the comm-port
// interface (commport.h). UsbPortWrapper offers them behind a handle and hands each one to
// the path that opened, UsbCdcPort for a CDC unit; the HID path (UHidSerialPort) keeps its
// own names. Results are true/false (the exports make them 1/0), except readPort's count.
#pragma once

#include <cstdint>

namespace hidlink {

class UsbPort {
 public:
  virtual ~UsbPort() = default;

  // Searches for the unit of logical port max(port, 1); true with it open.
  virtual bool openPort(int port) = 0;
  virtual bool configPort(int32_t baud, int dataBits, int stopBits, char parity, int32_t timeout) = 0;
  // True when all n bytes went out.
  virtual bool writePort(const char* data, int32_t n) = 0;
  // The number of bytes read, at most n.
  virtual int readPort(char* buffer, int32_t n, int32_t timeout) = 0;
  virtual bool closePort() = 0;
  virtual bool flushPort() = 0;
  // Discards the bytes received and not read.
  virtual bool purgePort() = 0;
  // Modem inputs: true while active.
  virtual bool getPortCTS() = 0;
  virtual bool getPortDSR() = 0;
  virtual bool getPortRI() = 0;
  virtual bool getPortRLSD() = 0;
  // Modem outputs.
  virtual void setPortDTR(bool on) = 0;
  virtual void setPortRTS(bool on) = 0;
};

}  // namespace hidlink
