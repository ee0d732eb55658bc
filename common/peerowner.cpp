#include "peerowner.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>

namespace {

// The kernel's "established" state in its socket tables.
constexpr unsigned kEstablished = 0x01;

// An address as the table writes it: each 32-bit word of the address as it lies in
// memory, in hexadecimal.
std::string Word(uint32_t raw) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", raw);
  return text;
}

struct Row {
  std::string localAddress, remoteAddress;
  unsigned localPort = 0, remotePort = 0, state = 0;
  unsigned long inode = 0;
  uid_t uid = 0;
};

bool ParseRow(const char* line, Row* row) {
  char local[33], remote[33];
  unsigned uid = 0;
  if (std::sscanf(line, " %*u: %32[0-9A-Fa-f]:%x %32[0-9A-Fa-f]:%x %x %*s %*s %*s %u %*u %lu", local,
                  &row->localPort, remote, &row->remotePort, &row->state, &uid, &row->inode) != 7) {
    return false;
  }
  row->localAddress = local;
  row->remoteAddress = remote;
  for (std::string* text : {&row->localAddress, &row->remoteAddress}) {
    for (char& c : *text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  row->uid = uid;
  return true;
}

// Searches one table for the socket whose own end is (address, port) and whose other
// end is (otherAddress, otherPort).
bool Search(const std::string& file, const std::string& address, unsigned port,
            const std::string& otherAddress, unsigned otherPort, uid_t* uid) {
  FILE* f = std::fopen(file.c_str(), "re");
  if (!f) return false;
  char line[512];
  bool found = false;
  Row row;
  while (!found && std::fgets(line, sizeof line, f)) {
    if (!ParseRow(line, &row)) continue;
    found = row.localPort == port && row.remotePort == otherPort && row.localAddress == address &&
            row.remoteAddress == otherAddress && row.state == kEstablished && row.inode != 0;
  }
  std::fclose(f);
  if (found) *uid = row.uid;
  return found;
}

bool IsLoopback(const sockaddr_in& a) { return (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

}  // namespace

PeerOwner FindPeerOwner(const sockaddr_in& peer, const sockaddr_in& local, const std::string& procNet) {
  PeerOwner owner;
  const unsigned peerPort = ntohs(peer.sin_port);
  const unsigned localPort = ntohs(local.sin_port);
  // A client's socket may be an IPv6 one that reached us over IPv4: its table shows
  // the addresses in the mapped form ::ffff:a.b.c.d.
  const std::string mapped = Word(0) + Word(0) + Word(htonl(0xFFFF));
  const std::string peer4 = Word(peer.sin_addr.s_addr);
  const std::string local4 = Word(local.sin_addr.s_addr);
  owner.known = Search(procNet + "/tcp", peer4, peerPort, local4, localPort, &owner.uid) ||
                Search(procNet + "/tcp6", mapped + peer4, peerPort, mapped + local4, localPort, &owner.uid);
  owner.local = owner.known || IsLoopback(peer);
  return owner;
}
