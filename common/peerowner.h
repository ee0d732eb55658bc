// Who owns the other end of a TCP connection on this computer. The kernel's
// socket tables (/proc/net/tcp and tcp6) name the user of every socket; a peer
// whose end is found there runs on this computer, whatever address it connected
// from, and an address alone says nothing about which local account it is.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>

// The owner of a connection's peer socket.
struct PeerOwner {
  // The peer runs on this computer (found in the socket table, or a loopback address).
  bool local = false;
  // The owning user is known (found in the socket table).
  bool known = false;
  uid_t uid = 0;
};

// Looks the peer end (peer -> local) up in procNet's tcp and tcp6 tables; only an
// established socket that a process holds counts (a socket in TIME_WAIT or one
// already closed is shown as the administrator's). procNet is "/proc/net" but for tests.
PeerOwner FindPeerOwner(const sockaddr_in& peer, const sockaddr_in& local,
                        const std::string& procNet = "/proc/net");
