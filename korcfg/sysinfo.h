// Facts about the computer and the installation for the configuration
// library's information exports: which serial ports answer, and what
// "/etc/korvalent.conf" (or $KORVALENT_CONF) says about the installation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "korcfgapi.h"

namespace korcfg {

// Whether the serial device at path opens and answers the modem-status request.
using SerialProbe = std::function<bool(const std::string& path)>;

// Replaces the probe of EnumSerialPorts (tests); an empty function restores the
// real one, which opens the device without blocking and asks TIOCMGET.
void SetSerialProbe(SerialProbe probe);

// The device probed for port number (1 to 16): "/dev/ttyS" + (number - 1), or
// the pattern of $KOR_RS232_DEVICE (its first "%d" becomes number - 1, and a
// pattern without one names a single device for every port).
std::string SerialProbePath(int number);

struct SerialPortEntry {
  uint8_t number;      // 1 to 16
  std::string device;  // "/dev/ttyS" + (number - 1), the name callers know it by
};

// The ports 1 to 16 whose device answers the probe, in port order.
std::vector<SerialPortEntry> EnumSerialPorts();

// The installation facts: directory (with '/'), version (default KORVALENT_VERSION),
// product (default "Korvalent " + version) and module bits 0 to 5, each from
// its switch or, for a negative or missing switch, from the presence of one of
// its files in the installation directory. Bits 6 and up of info->modules stay.
// False, info untouched, when no installation directory is known.
bool ReadInstallInfo(korvalent_install_info* info);

}  // namespace korcfg
