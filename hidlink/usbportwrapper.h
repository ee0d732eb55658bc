// UsbPortWrapper: one open USB port of hidlink, behind one handle of the comm-port
// interface. openPort decides from the port's bindings in hidlink.cfg whether it is a CDC
// unit, a HID unit or (unbound) whichever is found first, CDC before HID, and every other
// operation goes to the path that opened. Used by one driver thread at a time.
#pragma once

#include <cstdint>

#include "filelocker.h"
#include "uhidserialport.h"
#include "usbcdcport.h"
#include "usbport.h"

namespace hidlink {

class UsbPortWrapper : public UsbPort {
 public:
  enum Mode { kNone = 0, kHid = 1, kCdc = 2 };

  UsbPortWrapper() = default;
  UsbPortWrapper(const UsbPortWrapper&) = delete;
  UsbPortWrapper& operator=(const UsbPortWrapper&) = delete;

  // Closes what is open, then searches under the search lock (at most 20 s of waiting for
  // another search). True when a unit of the port is open.
  bool openPort(int port) override;
  bool configPort(int32_t baud, int dataBits, int stopBits, char parity, int32_t timeout) override;
  bool writePort(const char* data, int32_t n) override;
  int readPort(char* buffer, int32_t n, int32_t timeout) override;
  // Closes the open path; the mode is none afterwards.
  bool closePort() override;
  bool flushPort() override;
  bool purgePort() override;
  bool getPortCTS() override;
  bool getPortDSR() override;
  bool getPortRI() override;
  bool getPortRLSD() override;
  void setPortDTR(bool on) override;
  void setPortRTS(bool on) override;

  int mode() const { return mode_; }

 private:
  // The CDC operation in CDC mode, the HID one in HID mode, `none` while nothing is open.
  template <class R, class OnCdc, class OnHid>
  R Route(R none, OnCdc onCdc, OnHid onHid) {
    if (mode_ == kCdc) return onCdc(cdc_);
    if (mode_ == kHid) return onHid(hid_);
    return none;
  }

  UHidSerialPort hid_;
  UsbCdcPort cdc_;
  int mode_ = kNone;
  FileLocker locker_;
};

}  // namespace hidlink
