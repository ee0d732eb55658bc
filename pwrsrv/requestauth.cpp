/*
 * Judges a peer by its address and socket owner. Configure fills the address and user rules;
 * MayChange applies them and returns the reason for a refusal, which RefusalLine words for the
 * log, while RankPeer reduces the same verdict to a rank.
 */
#include "requestauth.h"

#include <arpa/inet.h>

#include "logtext.h"

void RequestAuth::Configure(const std::string& allow, const std::string& users, std::vector<std::string>* badAllow,
                            std::vector<std::string>* badUsers) {
  allow_.Parse(allow, badAllow);
  users_.Parse(users, badUsers);
}

RequestAuth::Verdict RequestAuth::MayChange(const std::string& ip, const PeerOwner& owner) const {
  // The address comes first: a remote peer is decided by it alone, and a local one outside ALLOW
  // is refused whatever its user.
  if (!allow_.Allows(ip)) return Verdict::kOutsideAllow;
  if (!owner.local) return Verdict::kAllowed;
  if (!owner.known) return Verdict::kUnknownUser;
  return users_.Allows(owner.uid) ? Verdict::kAllowed : Verdict::kUserNotAllowed;
}

bool RequestAuth::MayNameCommands(const PeerOwner& owner) { return IsRootOrOwnUser(owner); }

PeerRank RequestAuth::RankPeer(const std::string& ip, const PeerOwner& owner) const {
  // Tested before MayChange, so an ALLOW list without this computer does not lower root's rank.
  if (IsRootOrOwnUser(owner)) return PeerRank::kOwn;
  return MayChange(ip, owner) == Verdict::kAllowed ? PeerRank::kAuthorised : PeerRank::kOrdinary;
}

PeerOwner RequestAuth::OwnerByAddress(const std::string& ip) {
  PeerOwner owner;
  owner.local = IsLocalAddress(ip);
  return owner;
}

std::string RequestAuth::RefusalLine(Verdict verdict, const std::string& ip, const PeerOwner& owner,
                                     int32_t command) {
  switch (verdict) {
    case Verdict::kOutsideAllow:
      return LogPrintf("Comando recusado (ip: %s, command: %d): endereco fora de ALLOW.", ip.c_str(), command);
    case Verdict::kUserNotAllowed:
      return LogPrintf("Comando recusado (ip: %s, uid: %u, command: %d): usuario nao autorizado.", ip.c_str(),
                       static_cast<unsigned>(owner.uid), command);
    // Meant for kUnknownUser; kAllowed would get this text too, so pass only refusals.
    default:
      return LogPrintf("Comando recusado (ip: %s, command: %d): usuario desconhecido.", ip.c_str(), command);
  }
}
