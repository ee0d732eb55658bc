// RefusalLog: the one rate rule of every refusal line in a request server's text log
// (refused commands, unknown commands, refused file names and transfers): at most
// kLines lines in every kWindowMs; the number left out is written with the next line
// that is. Any peer can provoke refusals, so without the rule a flood would rotate
// the record of earlier refusals out of the capped log.
//
// Used under the request server's one-request-at-a-time rule; no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "peerowner.h"

class RefusalLog {
 public:
  static constexpr uint32_t kLines = 20;
  static constexpr uint32_t kWindowMs = 60000;

  using LogFn = std::function<void(const std::string&)>;

  // Writes line through log when the rate allows it; whether it did.
  bool Write(const std::string& line, const LogFn& log);
  // Starts a fresh window (the server starts).
  void Reset();

 private:
  uint32_t count_ = 0;
  uint32_t windowStart_ = 0;
  bool started_ = false;
  uint32_t skipped_ = 0;
};

// TransferLines: the rate rule of the lines of file transfer requests (a download's
// open and pieces, an upload's pieces) in the same log. Anyone may download, as often as
// it likes, and each transfer request leaves several lines: a loop of downloads would
// rotate every other peer's lines (root's commands among them) out of the capped log
// within a minute. So each peer (a local user, every local peer whose owner is unknown
// together, or one address of another computer: Key) has the lines of at most kPeerLines
// written in every kWindowMs, and all of them together kAllLines; a request's lines are
// written whole or not at all, and the number of requests left out is written with the
// next transfer request that is ("Pedidos de transferencia sem registro: %u"). The
// server's own peers (root and its user on this computer) are not counted: theirs are
// always written.
//
// Used under the request server's one-request-at-a-time rule; no lock of its own.
class TransferLines {
 public:
  static constexpr uint32_t kPeerLines = 100;
  static constexpr uint32_t kAllLines = 400;
  static constexpr uint32_t kWindowMs = 60000;
  // Peers counted apart in one window; the peers beyond share one count.
  static constexpr size_t kMostPeers = 1024;

  using LogFn = RefusalLog::LogFn;

  // The peer a request counts for: key of a local user, of the local peers of unknown
  // owner, or of the address ip of another computer; "" for the server's own peers.
  static std::string Key(const std::string& ip, const PeerOwner& owner);
  // Writes the lines of one transfer request of peer (Key) through log when the rule
  // allows it; whether it did.
  bool Write(const std::string& peer, const std::vector<std::string>& lines, const LogFn& log);
  // Starts a fresh window (the server starts).
  void Reset();

 private:
  std::map<std::string, uint32_t> peers_;
  uint32_t all_ = 0;
  uint32_t windowStart_ = 0;
  bool started_ = false;
  uint32_t skipped_ = 0;
};
