// The rate rules of the lines that peers provoke in a request server's text log
// (tcpipsrv.log): refusals (refused commands, unknown commands, refused file names and
// transfers) and the lines of file transfers. Any peer can provoke them, as often as it
// likes, and the log is capped: without a rule a peer's lines would rotate every other
// peer's, root's logged commands among them, out of it within a minute.
//
// Each rule (LineShares) counts the lines written in every window of kWindowMs for each
// peer (LinePeer: a local user, every local peer whose owner is unknown together, or one
// address of another computer, as the connection places count them: TCPIPSrv::ShareKey)
// and writes a request's lines whole or not at all:
// - the server's own peers (root and its user on this computer) are not counted, so
//   their lines, refusals of them included, are always written;
// - an authorised peer (one that may change things) has its own share of the window;
// - an ordinary peer has its share too, and all ordinary peers together one more, so
//   that many ordinary peers cannot take the authorised ones' lines either.
// The number of requests left out is written with the next one that is. Every line is
// cut to kMostLineBytes: a refusal line carries a name the client chose.
//
// Used under the request server's one-request-at-a-time rule; no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "peerowner.h"

// Whom a line of the log counts for.
struct LinePeer {
  // The peer's share: "" for the server's own peers (not counted).
  std::string share;
  bool authorised = false;
  // The peer of a request from ip whose socket owner is owner; authorised when it may
  // change things.
  static LinePeer Of(const std::string& ip, const PeerOwner& owner, bool authorised);
};

class LineShares {
 public:
  static constexpr uint32_t kWindowMs = 60000;
  static constexpr size_t kMostLineBytes = 200;
  // Peers counted apart in one window; the peers beyond share one count.
  static constexpr size_t kMostPeers = 1024;

  using LogFn = std::function<void(const std::string&)>;

  // perPeer lines for each counted peer, allOrdinary for the ordinary ones together;
  // leftOut begins the line that tells how many requests were left out (the number
  // follows it).
  LineShares(uint32_t perPeer, uint32_t allOrdinary, const char* leftOut)
      : perPeer_(perPeer), allOrdinary_(allOrdinary), leftOut_(leftOut) {}
  // Writes the lines of one request of peer through log when the rule allows it;
  // whether it did.
  bool Write(const LinePeer& peer, const std::vector<std::string>& lines, const LogFn& log);
  // Starts a fresh window (the server starts).
  void Reset();
  // line, cut to kMostLineBytes (at a character's start) with "..." at the cut.
  static std::string Cut(const std::string& line);

 private:
  const uint32_t perPeer_, allOrdinary_;
  const char* const leftOut_;
  std::map<std::string, uint32_t> peers_;
  uint32_t ordinary_ = 0;
  uint32_t windowStart_ = 0;
  bool started_ = false;
  uint32_t skipped_ = 0;
};

// Refusals: one line per refused request, 20 a minute for each peer and for the
// ordinary peers together.
class RefusalLog : public LineShares {
 public:
  static constexpr uint32_t kLines = 20;
  RefusalLog() : LineShares(kLines, kLines, "Pedidos recusados sem registro: ") {}
  bool Write(const LinePeer& peer, const std::string& line, const LogFn& log) {
    return LineShares::Write(peer, {line}, log);
  }
};

// Transfers: a download's open and pieces, an upload's pieces and close, the transfers
// closed with their connection.
class TransferLines : public LineShares {
 public:
  static constexpr uint32_t kPeerLines = 50;
  static constexpr uint32_t kAllLines = 100;
  TransferLines() : LineShares(kPeerLines, kAllLines, "Pedidos de transferencia sem registro: ") {}
};
