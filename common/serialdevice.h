// The serial device of a port number, one rule for the serial port library (which
// carries no base library and includes this header alone), the port probes and the
// console configurator.
#pragma once

#include <cstdlib>
#include <string>

// The device of port number port (COMMPORT 1 to 100): "/dev/ttyS" + (port - 1), or the
// pattern of $KOR_RS232_DEVICE when set and not empty (its first "%d" stands for
// port - 1; a pattern without one names a single device for every port).
inline std::string SerialDevicePath(int port) {
  const char* env = std::getenv("KOR_RS232_DEVICE");
  const std::string pattern = env != nullptr && env[0] != '\0' ? env : "/dev/ttyS%d";
  const size_t at = pattern.find("%d");
  if (at == std::string::npos) return pattern;
  return pattern.substr(0, at) + std::to_string(port - 1) + pattern.substr(at + 2);
}
