/*
 * Checks a server entry's name, address and port, and words the refusal. ServerFault returns the
 * first fault it meets; RefusalText joins what FaultField and FaultReason make of it into one
 * sentence. Pass both the same addressRoom, or the text states a limit that was not applied.
 */
#include "serverentry.h"

#include "convutils.h"

namespace serverentry {

bool IsHostText(const std::string& text) {
  if (text.empty()) return false;
  if (text.find_first_not_of("0123456789.") == std::string::npos) return StrIsIPNumber(text);
  for (const char c : text) {
    // Plain ASCII ranges, whatever the locale: a UTF-8 letter or the ':' of an IPv6 address is
    // refused.
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

Fault ServerFault(const std::string& name, const std::string& address, int64_t port, size_t addressRoom) {
  if (name.find(';') != std::string::npos) return Fault::kNameSeparator;
  // An address of exactly addressRoom bytes still passes.
  if (address.size() > addressRoom) return Fault::kAddressTooLong;
  if (!IsHostText(address)) return Fault::kAddressNotAHost;
  if (port < 1 || port > 65535) return Fault::kPortOutOfRange;
  return Fault::kNone;
}

const char* FaultField(Fault fault) {
  switch (fault) {
    case Fault::kNameSeparator:
      return "name";
    case Fault::kAddressTooLong:
    case Fault::kAddressNotAHost:
      return "address";
    case Fault::kPortOutOfRange:
      return "port";
    case Fault::kNone:
      break;
  }
  return "";
}

std::string FaultReason(Fault fault, size_t addressRoom) {
  switch (fault) {
    case Fault::kNameSeparator:
      return "holds ';'";
    case Fault::kAddressTooLong:
      return "longer than " + std::to_string(addressRoom) + " bytes";
    case Fault::kAddressNotAHost:
      return "no address or host name";
    case Fault::kPortOutOfRange:
      return "out of range 1..65535";
    case Fault::kNone:
      break;
  }
  return std::string();
}

std::string RefusalText(Fault fault, const std::string& name, const std::string& address, int64_t port,
                        size_t addressRoom, const std::string& where) {
  const std::string field = FaultField(fault);
  // Both address faults end in the last branch, but so does kNone, whose field is empty: call this
  // only with a real fault.
  const std::string value = field == "name" ? name : field == "port" ? std::to_string(port) : address;
  return "the server's " + field + " \"" + value + "\" for " + where + " is refused: " +
         FaultReason(fault, addressRoom);
}

}  // namespace serverentry
