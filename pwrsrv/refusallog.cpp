/*
 * Limits how many log lines peers can provoke per window. A peer becomes a share key, empty when
 * it is not counted; Write charges a request's lines to that key and hands them, cut to size, to
 * the log function. Counts and the skipped total persist between calls.
 */
#include "refusallog.h"

#include <arpa/inet.h>

#include "tcpipsrv.h"
#include "thclass.h"

LinePeer LinePeer::Of(const std::string& ip, const PeerOwner& owner, bool authorised) {
  if (IsRootOrOwnUser(owner)) return LinePeer{};
  // The shares of the connection places.
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &peer.sin_addr);
  return LinePeer{std::to_string(TCPIPSrv::ShareKey(peer, owner)), authorised};
}

std::string LineShares::Cut(const std::string& line) {
  if (line.size() <= kMostLineBytes) return line;
  size_t end = kMostLineBytes - 3;
  // Not inside a character of several bytes.
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  return line.substr(0, end) + "...";
}

bool LineShares::Write(const LinePeer& peer, const std::vector<std::string>& lines, const LogFn& log) {
  const uint32_t now = GetMonotonicTick();
  // The unsigned difference stays right when the 32-bit tick wraps past zero.
  if (!started_ || now - windowStart_ >= kWindowMs) {
    started_ = true;
    windowStart_ = now;
    peers_.clear();
    ordinary_ = 0;
  }
  if (!peer.share.empty()) {
    // Authorised and ordinary peers are counted apart, even at one address.
    const std::string key = (peer.authorised ? "+" : "-") + peer.share;
    auto counted = peers_.find(key);
    if (counted == peers_.end()) {
      // With the map full, emplace returns the "..." entry if it already exists.
      counted = peers_.emplace(peers_.size() < kMostPeers ? key : std::string("..."), 0).first;
    }
    // Tested before this request's lines are added: an authorised peer at 49 of 50 still gets
    // three lines written whole and ends at 52.
    if (counted->second >= perPeer_ || (!peer.authorised && ordinary_ >= allOrdinary_)) {
      ++skipped_;
      return false;
    }
    counted->second += static_cast<uint32_t>(lines.size());
    if (!peer.authorised) ordinary_ += static_cast<uint32_t>(lines.size());
  }
  if (log && skipped_ > 0) log(leftOut_ + std::to_string(skipped_));
  skipped_ = 0;
  if (log) {
    for (const std::string& line : lines) log(Cut(line));
  }
  return true;
}

void LineShares::Reset() {
  started_ = false;
  peers_.clear();
  ordinary_ = 0;
  skipped_ = 0;
}
