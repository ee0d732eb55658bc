/*
 * Routes port calls to a CDC or a HID object according to mode_. openPort sets the mode under the
 * search lock, from the port's binding or, for an unbound port, from the path that opens. Later
 * operations hand Route one lambda per path and a fallback result. closePort resets the mode, so
 * calls after it get the fallback.
 */
#include "usbportwrapper.h"

#include "bindings.h"

namespace hidlink {

bool UsbPortWrapper::openPort(int port) {
  if (mode_ == kCdc) cdc_.closePort();
  if (mode_ == kHid) hid_.ClosePort();
  if (!locker_.lock(kSearchLockTimeoutMs)) return false;
  // Read under the lock, because another search may have bound a port while this one waited, and
  // the choice below must see that.
  Bindings bindings;
  bindings.Load();
  if (bindings.Id(kCdcSection, port) != 0) {
    mode_ = kCdc;
  } else if (bindings.Id(kHidSection, port) != 0) {
    mode_ = kHid;
  } else {
    mode_ = kNone;
  }
  bool opened = false;
  // A port bound to one kind never tries the other; an unbound port tries CDC units first.
  if (mode_ != kHid && cdc_.openPort(port)) {
    mode_ = kCdc;
    opened = true;
  }
  // mode_ is still kNone when an unbound port found no CDC unit, so HID gets its turn; a CDC-bound
  // port stops here with false.
  if (!opened && mode_ != kCdc && hid_.OpenPort(port)) {
    mode_ = kHid;
    opened = true;
  }
  locker_.unLock();
  return opened;
}

bool UsbPortWrapper::configPort(int32_t baud, int dataBits, int stopBits, char parity,
                                int32_t timeout) {
  return Route(
      false, [&](UsbCdcPort& p) { return p.configPort(baud, dataBits, stopBits, parity, timeout); },
      [&](UHidSerialPort& p) { return p.ConfigPort(baud, dataBits, stopBits, parity, timeout); });
}

bool UsbPortWrapper::writePort(const char* data, int32_t n) {
  return Route(
      false, [&](UsbCdcPort& p) { return p.writePort(data, n); },
      [&](UHidSerialPort& p) { return p.WritePort(data, n); });
}

int UsbPortWrapper::readPort(char* buffer, int32_t n, int32_t timeout) {
  return Route(
      0, [&](UsbCdcPort& p) { return p.readPort(buffer, n, timeout); },
      [&](UHidSerialPort& p) { return p.ReadPort(buffer, n, timeout); });
}

bool UsbPortWrapper::closePort() {
  // The close must run before mode_ is reset, since Route picks the path from it. A second close
  // finds kNone and returns false.
  const bool closed = Route(
      false, [](UsbCdcPort& p) { return p.closePort(); },
      [](UHidSerialPort& p) { return p.ClosePort(); });
  mode_ = kNone;
  return closed;
}

bool UsbPortWrapper::flushPort() {
  return Route(
      false, [](UsbCdcPort& p) { return p.flushPort(); },
      [](UHidSerialPort& p) { return p.FlushPort(); });
}

bool UsbPortWrapper::purgePort() {
  return Route(
      false, [](UsbCdcPort& p) { return p.purgePort(); },
      [](UHidSerialPort& p) { return p.PurgePort(); });
}

bool UsbPortWrapper::getPortCTS() {
  return Route(
      false, [](UsbCdcPort& p) { return p.getPortCTS(); },
      [](UHidSerialPort& p) { return p.GetPortCTS(); });
}

bool UsbPortWrapper::getPortDSR() {
  return Route(
      false, [](UsbCdcPort& p) { return p.getPortDSR(); },
      [](UHidSerialPort& p) { return p.GetPortDSR(); });
}

bool UsbPortWrapper::getPortRI() {
  return Route(
      false, [](UsbCdcPort& p) { return p.getPortRI(); },
      [](UHidSerialPort& p) { return p.GetPortRI(); });
}

bool UsbPortWrapper::getPortRLSD() {
  return Route(
      false, [](UsbCdcPort& p) { return p.getPortRLSD(); },
      [](UHidSerialPort& p) { return p.GetPortRLSD(); });
}

void UsbPortWrapper::setPortDTR(bool on) {
  // The setters return nothing while Route needs a bool from each lambda, so the comma expression
  // supplies true, which is then dropped.
  Route(
      false, [&](UsbCdcPort& p) { return p.setPortDTR(on), true; },
      [&](UHidSerialPort& p) { return p.SetPortDTR(on), true; });
}

void UsbPortWrapper::setPortRTS(bool on) {
  Route(
      false, [&](UsbCdcPort& p) { return p.setPortRTS(on), true; },
      [&](UHidSerialPort& p) { return p.SetPortRTS(on), true; });
}

}  // namespace hidlink
