/*
 * Decides whether an IPv4 address belongs to a comma-separated list of addresses and CIDR ranges.
 * Parse() replaces the stored ranges and hands back malformed entries without stopping at them;
 * Allows() then tests an address against each range.
 */
#include "allowlist.h"

#include <arpa/inet.h>

#include "convutils.h"
#include "strutils.h"

namespace {

// A strict dotted quad (inet_pton's IPv4 form) in host byte order.
bool ParseAddress(const std::string& text, uint32_t* address) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *address = ntohl(a.s_addr);
  return true;
}

}  // namespace

void AllowList::Parse(const std::string& text, std::vector<std::string>* rejected) {
  ranges_.clear();
  std::vector<std::string> entries;
  Tokenize(entries, text.c_str(), ',');
  for (const std::string& raw : entries) {
    const std::string entry = Trim(raw);
    if (entry.empty()) continue;
    const size_t slash = entry.find('/');
    uint32_t address = 0;
    int32_t bits = 32;
    bool ok = ParseAddress(entry.substr(0, slash), &address);
    if (ok && slash != std::string::npos) {
      bits = StrToIntDef(entry.substr(slash + 1), -1);
      ok = bits >= 0 && bits <= 32 && entry.size() > slash + 1;
    }
    if (!ok) {
      if (rejected) rejected->push_back(entry);
      continue;
    }
    const uint32_t mask = bits == 0 ? 0 : (0xFFFFFFFFu << (32 - bits));
    ranges_.push_back({address & mask, mask});
  }
}

// An empty list allows nothing, and text that is not a dotted quad is refused.
bool AllowList::Allows(const std::string& ip) const {
  uint32_t address = 0;
  if (!ParseAddress(ip, &address)) return false;
  for (const Range& r : ranges_) {
    if ((address & r.mask) == r.network) return true;
  }
  return false;
}
