// Who owns the other end of a TCP connection, and whether that end is on this
// computer. A peer is local when its address is one of this computer's (any
// loopback address, any interface address, or the IPv4-mapped IPv6 form of one):
// an ordinary user can connect from every one of them, so the address alone says
// nothing about which local account it is. The owner comes from the kernel's
// socket diagnostics, asked for the socket with the connection's exact address
// pair: a lookup costs the same however many sockets the computer holds. A socket
// bound to a device (SO_BINDTODEVICE, which an ordinary user may set on loopback; a
// VRF's socket under `ip vrf exec`) answers only an ask that names its device: when the
// ask without a device finds nothing for a peer at one of this computer's addresses,
// the devices that carry that address (loopback's for 127.0.0.0/8) and their VRFs are
// asked, a few at most whatever the number of interfaces; a socket bound to a device
// other than these is not found. The
// kernel's answer counts only when it is that connection: its address pair is the
// one asked for; it is connected to our end (established, or closing its own way:
// half-closed, FIN_WAIT1/2), so neither a listener, which the kernel names on the
// peer's port when the connection is gone or on another computer (root's as likely
// as not), nor a socket still connecting from the peer's old port once the peer's
// end has gone; and our own end of the connection is still in the kernel's tables
// after the lookup (established or closed by the peer only): a reset connection's
// pair is free at once, and another user's socket can hand it to a connection that
// root's service accepts. Anything else is "not found", and a peer at one of this
// computer's addresses then stays local with its owner unknown.
//
// A socket the kernel shows without an inode (in TIME_WAIT, or closed by its process
// on kernels that then forget its creator) has no owner the kernel can name: the
// owner is then unknown, never the administrator. Callers refuse a local peer whose
// owner is unknown.
//
// The list of this computer's addresses is read again only once the kernel has told
// of a change of an address or a link since it was last read.
//
// Thread-safe; each thread asks on a diagnostics socket of its own.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>

struct PeerOwner {
  // The uid of an owner that is not known: no account has it.
  static constexpr uid_t kUnknownUid = static_cast<uid_t>(-1);
  // The peer's address is one of this computer's (or its socket was found here).
  bool local = false;
  // The owning user was found (the socket is held by a process).
  bool known = false;
  uid_t uid = kUnknownUid;
};

// Whether the IPv4 address (network byte order) is one of this computer's: 127.0.0.0/8
// or an address of one of its interfaces, as they are at the call (the kernel tells of
// each change before the call that made it returns). When the list of
// interfaces cannot be read, every address counts as this computer's: its peer's
// owner must then be found, or the peer is refused.
bool IsLocalAddress(in_addr_t address);
// The same for a dotted text ("" or an unreadable text: false).
bool IsLocalAddress(const std::string& ip);

// The owner of the peer of connection, a TCP socket of this process (accepted, or
// connected) whose other end is peer, as accept or connect gave it: the reset
// connection's peer can no longer be asked of the socket. peer is the address
// test's; the owner is asked of the kernel for IPv4 sockets and for IPv6 sockets
// that connected through the IPv4-mapped form. Every server and client that judges
// a peer by its owner asks here, after which the answer holds for the connection.
PeerOwner FindPeerOwner(int connection, const sockaddr_in& peer);

// The accounts a process trusts as itself: root, and the user it runs as (effective
// uid). The second form holds for a peer on this computer whose owner is known to
// be one of them.
bool IsRootOrOwnUser(uid_t uid);
bool IsRootOrOwnUser(const PeerOwner& owner);
