// PWRSrvProtocol: what the request server of one UPS directory (PWRSrv) does with
// each frame of pwrsrvproto.h: unmask it, run the command against the directory's
// monitor, write the request log tcpipsrv.log and mask the reply back. State and
// version are answered to every peer; commands that change something (restart,
// sample ranges, countdown start and cancel, clearing the log, discharge, autonomy,
// uploads) only to authorised peers (requestauth.h: keys ALLOW and ALLOWUSERS of
// section TCPIP of pwrsrv.cfg and the owner of a local peer's socket). Others get
// result 0. A request that ends refused (a refused or unknown command, a refused
// file name or transfer) leaves exactly one line in the log, written under the rate
// rule of refusals, and the lines of file transfers under that of transfers
// (refusallog.h: shares per peer, root's lines never counted), so that no peer can fill
// the disk or rotate root's or the other peers' lines out of the log.
//
// OnRequest runs on the TCP server's connection threads, one call at a time (the
// server's request lock); Open and Close run while no request is served. A command
// that waits for the unit (discharge, autonomy, the cancel of the UPS's own
// countdown) lends the lock to state and version polls meanwhile (SetUnitWait), so
// that no client's poll waits for another's UPS command; requests that change
// something still run one at a time. ConnectionEnded may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "filesrv.h"
#include "pwrsrvproto.h"
#include "refusallog.h"
#include "requestauth.h"

class SrvMonitor;

class PWRSrvProtocol {
 public:
  using LogFn = std::function<void(const std::string&)>;

  PWRSrvProtocol();
  ~PWRSrvProtocol();
  PWRSrvProtocol(const PWRSrvProtocol&) = delete;
  PWRSrvProtocol& operator=(const PWRSrvProtocol&) = delete;

  // Binds the protocol to a UPS directory (ending with "/"), its monitor (may be
  // null: every monitor command then fails) and the text log's writer; reads the
  // ALLOW and ALLOWUSERS keys, clears the log-quiet flag and drops any open transfer.
  void Open(const std::string& upsDir, SrvMonitor* monitor, LogFn log);
  // Closes the open transfers and forgets the monitor.
  void Close();

  // Handles one request frame in buf (len bytes, the frame size) and leaves the
  // masked reply in it. ip is the peer's dotted address; owner is who owns the
  // peer's socket, as the frame server found it when it accepted the connection
  // (without it a local peer counts as an unknown local user).
  // conn: the number of the connection it came on (ThConn::GetId), which owns the
  // transfers the request opens; 0 without connections.
  void OnRequest(const char* ip, char* buf, uint32_t len, const PeerOwner* owner = nullptr, uint64_t conn = 0);
  // The transfers of connection conn are closed before the next request is handled.
  void ConnectionEnded(uint64_t conn);

  // How a command's wait for the unit runs: lend(wait) runs wait with the request lock
  // lent to polls (TCPIPSrv::LendRequestLock) and returns its result. Without one the
  // wait simply runs. Set before the server starts.
  using LendFn = std::function<int(const std::function<int()>&)>;
  void SetUnitWait(LendFn lend) { lend_ = std::move(lend); }

  // True for the commands that change something on the monitor or on disk.
  static bool ChangesSomething(int32_t command);
  // Whether the masked request frame in buf (len bytes) is a state or version poll.
  static bool IsPoll(const char* buf, uint32_t len);
  FileSrv& GetFileSrv() { return files_; }
  const AllowList& GetAllowList() const { return auth_.Allow(); }
  // The rules of the directory; unchanged between Open and Close.
  const RequestAuth& GetAuth() const { return auth_; }
  // The lines on the entries of ALLOW and ALLOWUSERS that the last Open did not take,
  // each naming the file, the section, the key and the entry, for the monitor's own log
  // (pwrsrv.log), which the administrator reads; tcpipsrv.log has its own line on each.
  const std::vector<std::string>& SettingsLines() const { return settingsLines_; }

 private:
  // The command table.
  void PwrSrv_GetState(tcpipsrv_sendframe& f);
  void PwrSrv_Restart(tcpipsrv_sendframe& f);
  void PwrSrv_SetUpsVar(tcpipsrv_sendframe& f);
  void PwrSrv_SetLimitTimerManual(tcpipsrv_sendframe& f);
  void PwrSrv_CancelLimitTimer(tcpipsrv_sendframe& f);
  void PwrSrv_ClearLog(tcpipsrv_sendframe& f);
  void PwrSrv_GetVersion(tcpipsrv_sendframe& f);
  void PwrSrv_DischargeBat(tcpipsrv_sendframe& f);
  void PwrSrv_ChangeAut(tcpipsrv_sendframe& f);
  // Result 0 and the refusal line of an unknown command.
  void Command_Unknown(tcpipsrv_sendframe& f);
  // Result 0 and the refusal line of a command that the peer may not send.
  void Command_Refused(tcpipsrv_sendframe& f, RequestAuth::Verdict verdict, const char* ip, const PeerOwner& owner);

  // A line of the request under way (kept until the request ends) or, outside a
  // request, of the log at once.
  void AddToLog(const std::string& line);
  // Marks the request under way as refused with line; its other lines are dropped.
  void Refuse(const std::string& line);
  // Writes the lines the request has logged so far and forgets them.
  void FlushRequestLines();
  // Writes the lines of the request that ended: its one refusal line under the rate
  // rule of refusals, or all its lines (a transfer request's under the rate rule of
  // transfers), counted for the request's peer; whether they were left out (refused, or
  // over the transfers' rate).
  bool EndRequestLog(bool transfer = false);
  // Reads keys ALLOW and ALLOWUSERS of section TCPIP of the directory's pwrsrv.cfg.
  void ReadAllowList();
  // Runs call, a monitor command that waits for the unit, with the request lock lent
  // to polls: the request's lines so far are written first, since polls answered
  // meanwhile write theirs.
  int WaitForUnit(const std::function<int()>& call);
  // Closes the transfers of the connections that ended.
  void CloseEndedConnections();
  // Closes the transfers left idle too long.
  void ExpireIdleTransfers();
  // Runs close, which closes transfers of connection conn, with their lines counted as
  // transfer lines of the connection's peer.
  void TransferLinesOf(uint64_t conn, const std::function<void()>& close);

  LogFn log_;
  std::vector<std::string> settingsLines_;
  SrvMonitor* monitor_ = nullptr;
  std::string upsDir_;
  // Set after a logged GetState; keeps the once-a-second polls out of the log
  // until another command comes.
  bool logQuiet_ = false;
  RequestAuth auth_;
  RefusalLog refusals_;
  TransferLines transferLines_;
  // Whom the lines of the request under way (or of the last one) count for.
  LinePeer linePeer_;
  // The request under way: its lines and its refusal line.
  bool inRequest_ = false;
  std::vector<std::string> requestLines_;
  std::string refusal_;
  FileSrv files_;
  LendFn lend_;
  std::mutex endedMutex_;
  std::vector<uint64_t> ended_;
  // The peer of each connection that asked for a transfer, so that the lines of its
  // transfers closed with it count for that peer.
  std::map<uint64_t, LinePeer> transferPeers_;
  // The operating-system text of the GetVersion reply.
  std::string osText_;
};
