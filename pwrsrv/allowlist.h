// The peers that may send commands that change something (key ALLOW of section TCPIP
// of pwrsrv.cfg): IPv4 addresses and CIDR ranges, comma-separated, such as
// "127.0.0.1, 192.168.1.0/24". Every peer may ask for state and version.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class AllowList {
 public:
  // The key's default: only the computer itself.
  static constexpr const char* kDefault = "127.0.0.1";

  // Replaces the list with the entries of text. Entries that are neither an address
  // nor a range are left out and returned in rejected (when given). An empty text
  // allows no peer.
  void Parse(const std::string& text, std::vector<std::string>* rejected = nullptr);
  // True when the dotted address text lies in one of the entries.
  bool Allows(const std::string& ip) const;
  size_t Count() const { return ranges_.size(); }

 private:
  struct Range {
    uint32_t network;  // host byte order
    uint32_t mask;
  };
  std::vector<Range> ranges_;
};
