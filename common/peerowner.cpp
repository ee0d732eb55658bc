#include "peerowner.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The longest wait for the kernel's answer; it answers at once, so this only
// bounds a broken system.
constexpr int kAnswerWaitMs = 1000;
// The most answers read for one ask (the others: late answers to earlier asks).
constexpr int kMostReads = 4;

enum class Lookup { kFound, kNotFound, kFailed };

// The IPv4 address of a diagnostics address field of family: the address itself, or
// the IPv4 part of an IPv4-mapped IPv6 one; false for any other IPv6 address.
bool Ipv4Of(uint8_t family, const __be32 (&field)[4], in_addr_t* address) {
  if (family == AF_INET) {
    *address = field[0];
    return true;
  }
  in6_addr a6{};
  std::memcpy(&a6, field, sizeof a6);
  if (family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&a6)) return false;
  std::memcpy(address, &a6.s6_addr[12], 4);
  return true;
}

// Whether a socket in state can be the peer end of a connection whose own end has sent
// no FIN (established, or closed by the peer only): connected, and at most closing its
// own way. A socket still connecting (SYN_SENT) was never connected to our end: once
// the peer's end has gone (its FIN sent and its FIN_WAIT2 expired), a socket of anyone
// connecting from the peer's old address and port to ours is in the kernel's tables
// before its SYN reaches our end, and while that SYN is lost it stays there. A
// listener, or a socket that has had a FIN of our end (CLOSE_WAIT, CLOSING, LAST_ACK,
// TIME_WAIT), is not our peer either.
bool IsConnectedPeerState(uint8_t state) {
  return state == TCP_ESTABLISHED || state == TCP_FIN_WAIT1 || state == TCP_FIN_WAIT2;
}

// Whether the kernel's answer is the connection asked for. For an exact request the
// kernel answers with what it would deliver a packet to: with no such connection (it
// was reset, or it lives on another computer) that is a listener on the same address
// and port, or on that port at the wildcard address, whoever runs it. Only a socket
// with the very address pair that is connected to our end is the peer's.
bool IsTheConnection(const inet_diag_msg& found, const sockaddr_in& peer, const sockaddr_in& local) {
  if (!IsConnectedPeerState(found.idiag_state)) return false;
  in_addr_t own = 0, other = 0;
  return Ipv4Of(found.idiag_family, found.id.idiag_src, &own) && Ipv4Of(found.idiag_family, found.id.idiag_dst, &other) &&
         own == peer.sin_addr.s_addr && found.id.idiag_sport == peer.sin_port && other == local.sin_addr.s_addr &&
         found.id.idiag_dport == local.sin_port;
}

// Whether our end of the connection is still in the kernel's tables: established, or
// closed by the peer only. Reset (or never connected), it is in state CLOSE and out
// of them, and the pair it had is free for any socket to take at once: the peer's
// port to a listener, our own to a socket that connects to it from there.
bool StillConnected(int connection) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(connection, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  return info.tcpi_state == TCP_ESTABLISHED || info.tcpi_state == TCP_CLOSE_WAIT;
}

// Asks for the one TCP socket of family whose own end is src:sport and whose other
// end is dst:dport (addresses of alen bytes, ports in network byte order). Whatever
// the kernel answers is returned as found: the caller checks that it is the one.
// A socket bound to a device (SO_BINDTODEVICE, which ordinary users may set on loopback,
// or a VRF's under `ip vrf exec`) matches only an ask that names that device (ifindex);
// 0 names none, which matches every socket that is bound to none. fd is the diagnostics
// socket (DiagSocket).
Lookup AskKernel(int fd, uint8_t family, const void* src, uint16_t sport, const void* dst, uint16_t dport,
                 size_t alen, uint32_t ifindex, inet_diag_msg* found) {
  // Each ask on the socket has its number: an answer that came too late for an earlier
  // ask is passed over.
  static std::atomic<uint32_t> lastSeq{0};
  const uint32_t seq = ++lastSeq;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No dump: an exact lookup, which the kernel answers from its connection hash.
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = seq;
  ask.request.sdiag_family = family;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;  // whatever state the socket is in
  ask.request.id.idiag_sport = sport;
  ask.request.id.idiag_dport = dport;
  std::memcpy(ask.request.id.idiag_src, src, alen);
  std::memcpy(ask.request.id.idiag_dst, dst, alen);
  ask.request.id.idiag_if = ifindex;
  ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  Lookup result = Lookup::kFailed;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof ask)) {
    alignas(nlmsghdr) char answer[8192];
    bool answered = false;
    for (int reads = 0; reads < kMostReads && !answered; ++reads) {
      const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
      if (n <= 0) break;
      size_t left = static_cast<size_t>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, left) && !answered; h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq) continue;
        answered = true;
        if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
          const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          result = error->error == -ENOENT ? Lookup::kNotFound : Lookup::kFailed;
          break;
        }
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          std::memcpy(found, NLMSG_DATA(h), sizeof *found);
          result = Lookup::kFound;
          break;
        }
      }
    }
  }
  return result;
}

// A socket for the kernel's socket diagnostics, with its answer wait bounded; -1 when
// none can be made.
int DiagSocket() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  const timeval wait{kAnswerWaitMs / 1000, (kAnswerWaitMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

// The diagnostics socket of the calling thread, made at its first lookup and closed
// when the thread ends: a server's accept loops look up every peer, and a socket made
// and closed per lookup cost more than the ask itself.
int ThreadDiagSocket() {
  struct Held {
    int fd = DiagSocket();
    ~Held() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local Held held;
  if (held.fd < 0) held.fd = DiagSocket();
  return held.fd;
}

// This computer's IPv4 addresses (and the IPv4 addresses its interfaces carry in mapped
// IPv6 form), each with its interface and the VRF (master device) of that interface.
struct Interfaces {
  struct Address {
    in_addr_t address;
    uint32_t device;
    uint32_t master;  // 0: none
    bool loopback;
  };
  bool readable = false;
  std::vector<Address> addresses;

  // The devices a socket with address as its own may be bound to and still reach a
  // listener here: the interfaces that carry it (loopback's for 127.0.0.0/8) and their
  // VRFs; at most kMostDevices.
  std::vector<uint32_t> DevicesOf(in_addr_t address) const {
    constexpr size_t kMostDevices = 8;
    const bool loop = (ntohl(address) >> 24) == 127;
    std::vector<uint32_t> devices;
    const auto add = [&](uint32_t device) {
      if (device != 0 && devices.size() < kMostDevices &&
          std::find(devices.begin(), devices.end(), device) == devices.end()) {
        devices.push_back(device);
      }
    };
    for (const Address& a : addresses) {
      if (a.address == address || (loop && a.loopback)) {
        add(a.device);
        add(a.master);
      }
    }
    return devices;
  }
};

// The VRF (master device) of interface name, 0 when it has none.
uint32_t MasterOf(const char* name) {
  char target[PATH_MAX];
  const std::string link = std::string("/sys/class/net/") + name + "/master";
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = 0;
  const char* slash = std::strrchr(target, '/');
  return ::if_nametoindex(slash ? slash + 1 : target);
}

std::shared_ptr<const Interfaces> ReadInterfaces() {
  auto list = std::make_shared<Interfaces>();
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return list;
  list->readable = true;
  for (const ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name) continue;
    in_addr_t address = 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      // An interface may carry an IPv4 address in its mapped form.
      const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&a6)) continue;
      std::memcpy(&address, &a6.s6_addr[12], 4);
    } else {
      continue;
    }
    list->addresses.push_back({address, ::if_nametoindex(i->ifa_name), MasterOf(i->ifa_name),
                               (i->ifa_flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(all);
  return list;
}

// The interface list, read again only when the kernel has told of a change of an
// address or a link since it was read (a routing socket that listens for them), so a
// lookup costs the same however many interfaces there are. Without that socket, or
// when the kernel dropped some of its messages, the list is read at every call.
class InterfaceCache {
 public:
  InterfaceCache() {
    ::pthread_atfork([] { Instance().mutex_.lock(); }, [] { Instance().mutex_.unlock(); },
                     [] {
                       // The child shares the parent's routing socket: reading it would
                       // take the parent's messages, so the child keeps none.
                       InterfaceCache& cache = Instance();
                       if (cache.watch_ >= 0) ::close(cache.watch_);
                       cache.watch_ = -1;
                       cache.opened_ = false;
                       cache.list_.reset();
                       cache.mutex_.unlock();
                     });
  }
  static InterfaceCache& Instance() {
    static InterfaceCache cache;
    return cache;
  }
  std::shared_ptr<const Interfaces> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!opened_) {
      opened_ = true;
      watch_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
      sockaddr_nl groups{};
      groups.nl_family = AF_NETLINK;
      groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
      if (watch_ >= 0 && ::bind(watch_, reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) {
        ::close(watch_);
        watch_ = -1;
      }
    }
    // Read before the list: a change after this read leaves a message for the next call.
    bool changed = watch_ < 0 || !list_ || !list_->readable;
    alignas(nlmsghdr) char message[8192];
    for (;;) {
      const ssize_t n = watch_ < 0 ? -1 : ::recv(watch_, message, sizeof message, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == ENOBUFS)) {
        changed = true;
      } else if (!(n < 0 && errno == EINTR)) {
        break;
      }
    }
    if (changed) list_ = ReadInterfaces();
    return list_;
  }

 private:
  std::mutex mutex_;
  bool opened_ = false;
  int watch_ = -1;
  std::shared_ptr<const Interfaces> list_;
};

std::shared_ptr<const Interfaces> CurrentInterfaces() { return InterfaceCache::Instance().Get(); }

// Asks for the peer's end of the connection peer -> local (IPv4, and the IPv4-mapped form
// of an IPv6 socket) as bound to device ifindex (0: to none). kFound only when the answer
// is that connection (IsTheConnection), with *found the kernel's answer.
Lookup AskForPeer(int fd, const sockaddr_in& peer, const sockaddr_in& local, uint32_t ifindex, inet_diag_msg* found) {
  Lookup lookup = AskKernel(fd, AF_INET, &peer.sin_addr, peer.sin_port, &local.sin_addr, local.sin_port,
                            sizeof(in_addr), ifindex, found);
  if (lookup == Lookup::kFound && !IsTheConnection(*found, peer, local)) lookup = Lookup::kNotFound;
  if (lookup == Lookup::kNotFound) {
    // An IPv6 socket that reached us over IPv4 has the mapped form ::ffff:a.b.c.d.
    in6_addr src{}, dst{};
    src.s6_addr[10] = src.s6_addr[11] = dst.s6_addr[10] = dst.s6_addr[11] = 0xFF;
    std::memcpy(&src.s6_addr[12], &peer.sin_addr, 4);
    std::memcpy(&dst.s6_addr[12], &local.sin_addr, 4);
    lookup = AskKernel(fd, AF_INET6, &src, peer.sin_port, &dst, local.sin_port, sizeof(in6_addr), ifindex, found);
    if (lookup == Lookup::kFound && !IsTheConnection(*found, peer, local)) lookup = Lookup::kNotFound;
  }
  return lookup;
}

}  // namespace

bool IsLocalAddress(in_addr_t address) {
  if ((ntohl(address) >> 24) == 127) return true;
  const std::shared_ptr<const Interfaces> list = CurrentInterfaces();
  // Unreadable, the list cannot show the address to be another computer's: taken as
  // this computer's, a peer whose owner is not found is then refused, never judged by
  // its address alone.
  if (!list->readable) return true;
  for (const Interfaces::Address& a : list->addresses) {
    if (a.address == address) return true;
  }
  return false;
}

bool IsLocalAddress(const std::string& ip) {
  in_addr a{};
  return ::inet_pton(AF_INET, ip.c_str(), &a) == 1 && IsLocalAddress(a.s_addr);
}

PeerOwner FindPeerOwner(int connection, const sockaddr_in& peer) {
  PeerOwner owner;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  inet_diag_msg found{};
  Lookup lookup = Lookup::kFailed;
  // Asked only when the socket is not found at once: it reads the interfaces' list.
  int localAddress = -1;
  const auto isLocal = [&] {
    if (localAddress < 0) localAddress = IsLocalAddress(peer.sin_addr.s_addr) ? 1 : 0;
    return localAddress == 1;
  };
  const int fd = ThreadDiagSocket();
  if (fd >= 0 && ::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      local.sin_family == AF_INET) {
    lookup = AskForPeer(fd, peer, local, 0, &found);
    if (lookup == Lookup::kNotFound && StillConnected(connection) && isLocal()) {
      // A socket bound to a device is found only by its device. The devices asked are
      // those that carry the peer's address (loopback's for 127.0.0.0/8) and the VRFs
      // they belong to: a bound socket takes its address from its device, and a few asks
      // bound the lookup however many interfaces this computer has.
      for (uint32_t device : CurrentInterfaces()->DevicesOf(peer.sin_addr.s_addr)) {
        if (AskForPeer(fd, peer, local, device, &found) == Lookup::kFound) {
          lookup = Lookup::kFound;
          break;
        }
      }
    }
  }
  // Asked after the lookup: while our end stays in the kernel's tables, no other
  // socket can take the pair, so the socket found was the peer's all along.
  if (lookup == Lookup::kFound && !StillConnected(connection)) lookup = Lookup::kNotFound;
  // Found, the connection's socket is on this computer. A socket without an inode is held
  // by no process (closed, or in TIME_WAIT); the kernel shows the administrator's
  // uid for it, which says nothing about who made it.
  owner.local = lookup == Lookup::kFound || isLocal();
  if (lookup == Lookup::kFound && found.idiag_inode != 0) {
    owner.known = true;
    owner.uid = static_cast<uid_t>(found.idiag_uid);
  }
  return owner;
}

bool IsRootOrOwnUser(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

bool IsRootOrOwnUser(const PeerOwner& owner) { return owner.local && owner.known && IsRootOrOwnUser(owner.uid); }
