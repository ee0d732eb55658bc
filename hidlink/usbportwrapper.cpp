#include "usbportwrapper.h"

#include "bindings.h"

namespace hidlink {

bool UsbPortWrapper::openPort(int port) {
  if (mode_ == kCdc) cdc_.closePort();
  if (mode_ == kHid) hid_.ClosePort();
  if (!locker_.lock(kSearchLockTimeoutMs)) return false;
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
  if (!opened && mode_ != kCdc && hid_.OpenPort(port)) {
    mode_ = kHid;
    opened = true;
  }
  locker_.unLock();
  return opened;
}

bool UsbPortWrapper::configPort(int32_t baud, int dataBits, int stopBits, char parity,
                                int32_t timeout) {
  switch (mode_) {
    case kCdc: return cdc_.configPort(baud, dataBits, stopBits, parity, timeout);
    case kHid: return hid_.ConfigPort(baud, dataBits, stopBits, parity, timeout);
    default: return false;
  }
}

bool UsbPortWrapper::writePort(const char* data, int32_t n) {
  switch (mode_) {
    case kCdc: return cdc_.writePort(data, n);
    case kHid: return hid_.WritePort(data, n);
    default: return false;
  }
}

int UsbPortWrapper::readPort(char* buffer, int32_t n, int32_t timeout) {
  switch (mode_) {
    case kCdc: return cdc_.readPort(buffer, n, timeout);
    case kHid: return hid_.ReadPort(buffer, n, timeout);
    default: return 0;
  }
}

bool UsbPortWrapper::closePort() {
  bool closed = false;
  if (mode_ == kCdc) closed = cdc_.closePort();
  if (mode_ == kHid) closed = hid_.ClosePort();
  mode_ = kNone;
  return closed;
}

bool UsbPortWrapper::flushPort() {
  switch (mode_) {
    case kCdc: return cdc_.flushPort();
    case kHid: return hid_.FlushPort();
    default: return false;
  }
}

bool UsbPortWrapper::purgePort() {
  switch (mode_) {
    case kCdc: return cdc_.purgePort();
    case kHid: return hid_.PurgePort();
    default: return false;
  }
}

bool UsbPortWrapper::getPortCTS() {
  switch (mode_) {
    case kCdc: return cdc_.getPortCTS();
    case kHid: return hid_.GetPortCTS();
    default: return false;
  }
}

bool UsbPortWrapper::getPortDSR() {
  switch (mode_) {
    case kCdc: return cdc_.getPortDSR();
    case kHid: return hid_.GetPortDSR();
    default: return false;
  }
}

bool UsbPortWrapper::getPortRI() {
  switch (mode_) {
    case kCdc: return cdc_.getPortRI();
    case kHid: return hid_.GetPortRI();
    default: return false;
  }
}

bool UsbPortWrapper::getPortRLSD() {
  switch (mode_) {
    case kCdc: return cdc_.getPortRLSD();
    case kHid: return hid_.GetPortRLSD();
    default: return false;
  }
}

void UsbPortWrapper::setPortDTR(bool on) {
  if (mode_ == kCdc) cdc_.setPortDTR(on);
  if (mode_ == kHid) hid_.SetPortDTR(on);
}

void UsbPortWrapper::setPortRTS(bool on) {
  if (mode_ == kCdc) cdc_.setPortRTS(on);
  if (mode_ == kHid) hid_.SetPortRTS(on);
}

}  // namespace hidlink
