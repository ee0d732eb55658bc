// The monitor server that a settings value "name;address;port" names: KORSRV of the
// agent's settings, the entries of the server lists (CLILIST). One rule for its readers
// and its writers: the configuration library reads such a value only when it passes
// ServerFault, and every store of one (the library's store calls, the web API's agent
// settings) refuses what would fail it, so that what is stored is what is read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace serverentry {

// Whether text names a host: a dotted address of four groups of 0 to 255, or a host
// name of letters, digits, '-', '_' and '.'. A text of digits and dots is an address or
// nothing: "10.77.0.257" is no host's name either (the client library would take each
// group modulo 256 and reach 10.77.0.1).
bool IsHostText(const std::string& text);

enum class Fault {
  kNone,
  kNameSeparator,    // the name holds ';', which would end it and shift the fields
  kAddressTooLong,   // the address is longer than its field: cut, it would be another host
  kAddressNotAHost,  // the address fails IsHostText
  kPortOutOfRange,   // no TCP port from 1 to 65535
};

// What keeps name, address and port from being stored as a server value that reads back
// as them; the address may hold at most addressRoom bytes. Fault::kNone when nothing.
Fault ServerFault(const std::string& name, const std::string& address, int64_t port, size_t addressRoom);

// Which field a fault is of: "name", "address" or "port" ("" for none).
const char* FaultField(Fault fault);

// The short reason of a fault ("holds ';'", "no address or host name", ...), for a
// refusal that names the member itself.
std::string FaultReason(Fault fault, size_t addressRoom);

// The line that says why a store refused a server: "the server's address
// \"10.0.0.300\" for <where> is refused: no address or host name".
std::string RefusalText(Fault fault, const std::string& name, const std::string& address, int64_t port,
                        size_t addressRoom, const std::string& where);

}  // namespace serverentry
