// RequestAuth: who may do what through the request server of one UPS directory,
// decided in one place for the request handler (PWRSrvProtocol) and for the
// connection places of the frame server (PWRSrv).
//
// Every peer may read state and version. A peer may change things (commands that
// change something, uploads, the files that hold secrets, the reserved connection
// places) when its address lies in key ALLOW of section TCPIP and, when it is on this
// computer, its socket belongs to the administrator, to the server's own user or to a
// user or group of key ALLOWUSERS. A local peer whose owner the kernel cannot name is
// refused (fail closed). Only the administrator or the server's own user on this
// computer may write what the shutdown agent runs as the administrator (its command)
// or where it sends the stored mail password (the mail destination).
//
// Configure runs while no request is served; the rest is const and may be called from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "allowlist.h"
#include "peerauth.h"
#include "peerowner.h"
#include "tcpipsrv.h"

class RequestAuth {
 public:
  enum class Verdict { kAllowed, kOutsideAllow, kUserNotAllowed, kUnknownUser };

  // Replaces the rules with the texts of ALLOW and ALLOWUSERS; entries that cannot be
  // read are returned in the two lists and left out.
  void Configure(const std::string& allow, const std::string& users, std::vector<std::string>* badAllow,
                 std::vector<std::string>* badUsers);

  // Whether the peer at ip (dotted) with that owner may change things.
  Verdict MayChange(const std::string& ip, const PeerOwner& owner) const;
  // Whether it may write the agent's command and mail destination: root or the
  // server's own user on this computer (IsRootOrOwnUser).
  static bool MayNameCommands(const PeerOwner& owner);
  // Its rank for the connection places: root and the server's own user on this
  // computer first, whatever ALLOW says; then the peers that may change things.
  PeerRank RankPeer(const std::string& ip, const PeerOwner& owner) const;
  // The owner of a peer known only by its address: local by the address, owner unknown.
  static PeerOwner OwnerByAddress(const std::string& ip);
  // The log line that refuses command to the peer for verdict.
  static std::string RefusalLine(Verdict verdict, const std::string& ip, const PeerOwner& owner, int32_t command);

  const AllowList& Allow() const { return allow_; }

 private:
  AllowList allow_;
  PeerUsers users_;
};
