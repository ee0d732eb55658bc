#include "refusallog.h"

#include "logtext.h"
#include "thclass.h"

bool RefusalLog::Write(const std::string& line, const LogFn& log) {
  const uint32_t now = GetMonotonicTick();
  if (!started_ || now - windowStart_ >= kWindowMs) {
    started_ = true;
    windowStart_ = now;
    count_ = 0;
  }
  if (count_ >= kLines) {
    ++skipped_;
    return false;
  }
  ++count_;
  if (log && skipped_ > 0) log(LogPrintf("Pedidos recusados sem registro: %u", skipped_));
  skipped_ = 0;
  if (log) log(line);
  return true;
}

void RefusalLog::Reset() {
  started_ = false;
  count_ = 0;
  skipped_ = 0;
}

std::string TransferLines::Key(const std::string& ip, const PeerOwner& owner) {
  if (IsRootOrOwnUser(owner)) return "";
  if (!owner.local) return "ip " + ip;
  return owner.known ? "uid " + std::to_string(owner.uid) : "local";
}

bool TransferLines::Write(const std::string& peer, const std::vector<std::string>& lines, const LogFn& log) {
  const uint32_t now = GetMonotonicTick();
  if (!started_ || now - windowStart_ >= kWindowMs) {
    started_ = true;
    windowStart_ = now;
    peers_.clear();
    all_ = 0;
  }
  if (!peer.empty()) {
    auto counted = peers_.find(peer);
    if (counted == peers_.end()) {
      counted = peers_.emplace(peers_.size() < kMostPeers ? peer : std::string("..."), 0).first;
    }
    if (counted->second >= kPeerLines || all_ >= kAllLines) {
      ++skipped_;
      return false;
    }
    counted->second += static_cast<uint32_t>(lines.size());
    all_ += static_cast<uint32_t>(lines.size());
  }
  if (log && skipped_ > 0) log(LogPrintf("Pedidos de transferencia sem registro: %u", skipped_));
  skipped_ = 0;
  if (log) {
    for (const std::string& line : lines) log(line);
  }
  return true;
}

void TransferLines::Reset() {
  started_ = false;
  peers_.clear();
  all_ = 0;
  skipped_ = 0;
}
