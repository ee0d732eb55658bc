// Why a driver's comm port does not open, asked of the comm-port library the driver
// loaded (the monitor server's report of a silent unit names the device and the reason).
#pragma once

#include <string>

// "<device path>: <the system's reason>" when the last open of logical port `port` by
// the comm-port library at libraryPath failed; "" when it opened, when the library is
// not loaded in this process or does not tell ("rs232" and "hidlink" do).
std::string CommPortOpenError(const std::string& libraryPath, int port);
