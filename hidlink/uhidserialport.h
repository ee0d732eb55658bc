// UHidSerialPort: the HID path of hidlink. It carries the byte stream of a UPS's serial
// protocol through 9-byte HID reports to and from a USB HID unit (vendor 0x0425, product
// 0x0301) on the Linux hiddev devices, finds the unit bound to a logical port by the UPS
// identifier stored in the unit, names new units, and after an I/O error searches again by
// itself. A driver above it sees an ordinary comm port.
//
// Reports: byte 0 is the report ID (0), bytes 1-8 the report's values in usage order.
//   output (host to unit): bytes 1-7 stream bytes, byte 8 their count (1-7), or 0xFF for a
//     poll that asks the unit for its next input report;
//   input (unit to host): bytes 1-7 stream bytes, byte 8 bits 4-7 a sequence number that
//     changes with every new input report and bits 0-2 the count of valid bytes;
//   feature: bytes 1-4 the UPS identifier (least significant first), bytes 5-8 the marker
//     0x12 0x34 0x56 0x78 (the same eight bytes as registers 0xFFE0-0xFFE7).
//
// One object is used by one driver thread at a time; it takes no lock of its own except
// around a search that an I/O error started (filelocker.h).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "hiddevice.h"

namespace hidlink {

class UHidSerialPort {
 public:
  static constexpr int kReportSize = 9;
  static constexpr int kVendor = 0x0425;
  static constexpr int kProduct = 0x0301;

  // Uses the process's hiddev access (hiddevice.h) and keeps it alive while it lives.
  UHidSerialPort();
  // Uses `access`, which the caller keeps alive for the port's life.
  explicit UHidSerialPort(HidDeviceAccess& access);
  ~UHidSerialPort();
  UHidSerialPort(const UHidSerialPort&) = delete;
  UHidSerialPort& operator=(const UHidSerialPort&) = delete;

  // Port operations. OpenPort closes, then searches for the unit of port max(port, 1);
  // the caller holds the search lock.
  bool OpenPort(int port);
  // The tunnel has no line settings: always true.
  bool ConfigPort(int32_t baud, int dataBits, int stopBits, char parity, int32_t timeout);
  // True when all n bytes went out (7 per report).
  bool WritePort(const char* data, int32_t n);
  // Reads up to n bytes: the unit has timeout x 20 ms to answer each poll, and the read
  // ends timeout + 40 ms after the last byte. Bytes beyond n wait for the next read.
  int ReadPort(char* buffer, int32_t n, int32_t timeout);
  // Closes the device; the receive queue is kept (only PurgePort empties it).
  bool ClosePort();
  bool FlushPort() { return true; }
  // Discards queued bytes and whatever the unit still has to send.
  bool PurgePort();
  bool GetPortCTS() { return false; }
  bool GetPortDSR() { return false; }
  bool GetPortRI() { return false; }
  bool GetPortRLSD() { return false; }
  void SetPortDTR(bool) {}
  void SetPortRTS(bool) {}

  // The search: opens the first unit that fits the port's binding in section HIDLINK,
  // naming and binding a new unit on an unbound port. Reads and writes hidlink.cfg.
  bool Reconnect();
  // Reads the unit's identifier through its registers, else its feature report.
  bool GetUPSID(uint32_t* id, bool* viaFeature);
  // Writes the identifier into the unit's feature report and reads it back; true when the
  // unit now holds it.
  bool SetUPSID(uint32_t id, bool viaFeature);
  // Sends a 6-byte register request.
  bool PutNB(int family, int command, int count, int address);
  // Reads a register reply of count data bytes; *family (when given) gets the status
  // byte's low nibble, -1 when nothing came.
  bool GetNB(uint8_t* buffer, int count, int* family = nullptr);

  // hiddev access.
  void uhidEnumerate();
  bool uhidOpenDevice(size_t index);
  void uhidCloseDevice();
  bool uhidMatchesVidPid(int vendor, int product);
  bool uhidReadReport(uint8_t* buffer, int length, int type);
  bool uhidWriteReport(const uint8_t* buffer, int length, int type);
  bool uhidRead(uint8_t* report);
  bool uhidWrite(const uint8_t* report);
  bool uhidReadFeature(uint8_t* report);
  bool uhidWriteFeature(const uint8_t* report);
  bool uhidFlush() { return descriptor_ >= 0; }

  bool IsConnected() const { return connected_; }
  const std::vector<std::string>& DeviceList() const { return devices_; }

 private:
  // A search after an I/O error, under the search lock like an open.
  bool ReconnectLocked();
  // Reads the input report the unit sent last and remembers its sequence number.
  bool TakeCurrentInput();
  // Sends a poll and waits for the input report whose sequence number differs from seq_.
  // 1: answered (report in lastInput_), 0: no answer in time, -1: device failure.
  int PollAnswer(uint32_t answerLimitMs);
  // A fresh identifier for a new unit: random, no byte 0xFF, not 0, bound to no port.
  uint32_t NewIdentifier();

  std::shared_ptr<HidDeviceAccess> owner_;  // the default access; empty for a given one
  HidDeviceAccess& access_;
  std::vector<std::string> devices_;
  int portNumber_ = -1;
  bool connected_ = false;
  bool connecting_ = false;
  std::deque<uint8_t> queue_;
  bool purged_ = false;
  int descriptor_ = -1;
  uint8_t lastInput_[kReportSize] = {};
  int seq_ = -1;
};

}  // namespace hidlink
