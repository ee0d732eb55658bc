// hidlink: the comm-port library over USB HID and USB CDC UPS units. It exports the same
// fourteen functions as the serial library "rs232", so a driver reaches a USB unit by
// being given this library's path. A handle is a 1-based index into a table of open
// ports (0 and -1 are never valid); OpenPort stores one even when the open fails, and the
// caller closes it in either case. No exception leaves the library.
//
// GetPortOpenError, the optional export of commport.h, tells why the last search for a
// bound HID unit failed when another unit was attached in its place (bindings.h).
#include <algorithm>
#include <memory>
#include <string>

#include "bindings.h"

#include "commport.h"
#include "handletable.h"
#include "usbportwrapper.h"

KOR_COMMPORT_DECLARE_EXPORTS
extern "C" int GetPortOpenError(int port, char* text, int length);

namespace {

using hidlink::UsbPortWrapper;

constexpr int kMaxPorts = 256;

HandleTable<UsbPortWrapper, kMaxPorts> g_ports;

// Runs op on the handle's port; `none` for an unknown handle or an exception.
template <class R, class Op>
R WithPort(int handle, R none, Op op) {
  try {
    auto port = g_ports.Find(handle);
    return port ? op(*port) : none;
  } catch (...) {
    return none;
  }
}

}  // namespace

int OpenPort(int* handle, int port) {
  if (!handle) return 0;
  try {
    auto wrapper = std::make_shared<UsbPortWrapper>();
    const int h = g_ports.Insert(wrapper);
    if (h < 0) return 0;
    *handle = h;
    return wrapper->openPort(port) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int OpenPortByName(int*, const char*) { return 0; }

int GetPortOpenError(int port, char* text, int length) {
  if (!text || length <= 0) return 0;
  try {
    const std::string reason = hidlink::SearchFailure(port);
    if (reason.empty()) return 0;
    const size_t n = std::min(reason.size(), static_cast<size_t>(length) - 1);
    reason.copy(text, n);
    text[n] = '\0';
    return 1;
  } catch (...) {
    return 0;
  }
}

int ConfigPort(int handle, long baud, int dataBits, int stopBits, char parity, long timeout) {
  if (!commport::Fits32(baud) || !commport::Fits32(timeout)) return 0;
  return WithPort(handle, 0, [&](UsbPortWrapper& p) {
    return p.configPort(static_cast<int32_t>(baud), dataBits, stopBits, parity, static_cast<int32_t>(timeout)) ? 1
                                                                                                               : 0;
  });
}

int WritePort(int handle, const char* buffer, long count) {
  if (!commport::Fits32(count)) return 0;
  return WithPort(handle, 0,
                  [&](UsbPortWrapper& p) { return p.writePort(buffer, static_cast<int32_t>(count)) ? 1 : 0; });
}

int ReadPort(int handle, char* buffer, long count, long timeout) {
  return WithPort(handle, 0, [&](UsbPortWrapper& p) {
    return p.readPort(buffer, commport::Clamp32(count), commport::Clamp32(timeout));
  });
}

int ClosePort(int* handle) {
  if (!handle) return 0;
  try {
    auto port = g_ports.Remove(*handle);
    if (!port) return 0;
    port->closePort();
    *handle = -1;
    return 1;
  } catch (...) {
    return 0;
  }
}

int FlushPort(int handle) {
  return WithPort(handle, 0, [](UsbPortWrapper& p) { return p.flushPort() ? 1 : 0; });
}

int PurgePort(int handle) {
  return WithPort(handle, 0, [](UsbPortWrapper& p) { return p.purgePort() ? 1 : 0; });
}

int GetPortCTS(int handle) {
  return WithPort(handle, 0, [](UsbPortWrapper& p) { return p.getPortCTS() ? 1 : 0; });
}

int GetPortDSR(int handle) {
  return WithPort(handle, 0, [](UsbPortWrapper& p) { return p.getPortDSR() ? 1 : 0; });
}

int GetPortRI(int handle) {
  return WithPort(handle, 0, [](UsbPortWrapper& p) { return p.getPortRI() ? 1 : 0; });
}

int GetPortRLSD(int handle) {
  return WithPort(handle, 0, [](UsbPortWrapper& p) { return p.getPortRLSD() ? 1 : 0; });
}

void SetPortDTR(int handle, int on) {
  WithPort(handle, 0, [&](UsbPortWrapper& p) {
    p.setPortDTR(on != 0);
    return 0;
  });
}

void SetPortRTS(int handle, int on) {
  WithPort(handle, 0, [&](UsbPortWrapper& p) {
    p.setPortRTS(on != 0);
    return 0;
  });
}
