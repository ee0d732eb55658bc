// UsbCdcPort: the CDC path of hidlink. UPS units with a USB CDC interface (vendor 0x04D8,
// product 0x000A) appear as serial devices "ttyACM<n>" or "ttyUSB<n>"; this class finds
// them, drives them through the serial library "rs232" of the installation directory,
// reads each unit's UPS identifier over the serial stream, opens the unit bound to the
// logical port in section USBCDC of hidlink.cfg, and binds an unbound port to the first
// named unit that no port holds. After the open every operation goes to the serial library.
//
// One object is used by one driver thread at a time; the search runs under the search lock
// that UsbPortWrapper holds (filelocker.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bindings.h"
#include "commdl.h"
#include "usbport.h"

namespace hidlink {

class UsbCdcPort : public UsbPort {
 public:
  static constexpr const char* kVendorProduct = "v04D8p000A";

  UsbCdcPort();
  // Unloads the serial library (closing a device left open).
  ~UsbCdcPort();
  UsbCdcPort(const UsbCdcPort&) = delete;
  UsbCdcPort& operator=(const UsbCdcPort&) = delete;

  // Searches for the unit of port max(port, 1); true with that device open.
  bool openPort(int port) override;
  // The rest return 0/false (or do nothing) while the serial library is not loaded.
  bool configPort(int32_t baud, int dataBits, int stopBits, char parity, int32_t timeout) override;
  bool writePort(const char* data, int32_t n) override;
  // The serial library reads with the time-out of the last configPort; `timeout` is unused.
  int readPort(char* buffer, int32_t n, int32_t timeout) override;
  // True when the library is not loaded, else the serial library's close.
  bool closePort() override;
  bool flushPort() override;
  bool purgePort() override;
  bool getPortCTS() override;
  bool getPortDSR() override;
  bool getPortRI() override;
  bool getPortRLSD() override;
  void setPortDTR(bool on) override;
  void setPortRTS(bool on) override;

  // Bindings (read afresh by readUsbConfig before every use).
  void readUsbConfig();
  bool hasCdcConfig(int port) const;
  bool hasHidConfig(int port) const;
  std::string parseCdcConfig(int port) const;
  uint32_t getUpsIdConfig(int port) const;
  // The port whose USBCDC (else HIDLINK) value is the identifier; -1 when none.
  int getUpsPortNumber(uint32_t id) const;
  bool createCdcConfig(int port, uint32_t id);

  // Discovery.
  std::vector<std::string> enumerateSerialPorts() const;
  std::vector<std::string> enumerateUsbCdcPorts() const;
  void enumerate();
  bool loadSerialLib();
  bool IsSerialLibLoaded() { return serial_.IsLoaded(); }
  const std::vector<std::string>& Candidates() const { return candidates_; }

  // Identifier exchange over the serial stream.
  void waitForNB();
  bool putNB(int family, int command, int count, int address);
  bool getNB(uint8_t* buffer, int count, int* family = nullptr);
  bool getUpsId(uint32_t* id);

 private:
  std::string serialLibPath_;
  CommDL serial_;
  std::vector<std::string> candidates_;
  Bindings bindings_;
};

}  // namespace hidlink
