// PWRSrvProtocol: what the request server of one UPS directory (PWRSrv) does with
// each frame of pwrsrvproto.h: unmask it, run the command against the directory's
// monitor, write the request log tcpipsrv.log and mask the reply back. State and
// version are answered to every peer; commands that change something (restart,
// sample ranges, countdown start and cancel, clearing the log, discharge, autonomy,
// uploads) only to authorised peers: a peer of key ALLOW of section TCPIP of
// pwrsrv.cfg (default "127.0.0.1") that, when it runs on this computer, belongs to
// the administrator or a user of key ALLOWUSERS (peerauth.h). Others get result 0
// and one log line; refusals and unknown commands are logged at a bounded rate, so
// that no peer can fill the disk through the log.
//
// OnRequest runs on the TCP server's connection threads, one call at a time (the
// server's request lock); Open and Close run while no request is served.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "allowlist.h"
#include "filesrv.h"
#include "peerauth.h"
#include "pwrsrvproto.h"

class SrvMonitor;

class PWRSrvProtocol {
 public:
  static constexpr uint32_t kRefusalLines = 20;
  static constexpr uint32_t kRefusalWindowMs = 60000;

  using LogFn = std::function<void(const std::string&)>;
  // Finds who owns the peer's socket (called only when a command needs it).
  using OwnerFn = std::function<PeerOwner()>;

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
  // masked reply in it. ip is the peer's dotted address; owner finds who owns the
  // peer's socket (without it a loopback peer counts as an unknown local user).
  void OnRequest(const char* ip, char* buf, uint32_t len, const OwnerFn& owner = nullptr);

  // True for the commands that change something on the monitor or on disk.
  static bool ChangesSomething(int32_t command);
  FileSrv& GetFileSrv() { return files_; }
  const AllowList& GetAllowList() const { return allow_; }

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
  // Result 0; logged is whether the request's line was logged (rate of refusals).
  void Command_Unknown(tcpipsrv_sendframe& f, bool logged);
  // Result 0 and a log line for a command that the peer may not send.
  void Command_Refused(tcpipsrv_sendframe& f, const char* ip, const PeerOwner& owner);
  // Whether a refusal (or an unknown command) may be logged now: at most
  // kRefusalLines in every kRefusalWindowMs; the number left out is logged with the
  // next one that is.
  bool RefusalLogged();

  void AddToLog(const std::string& line);
  // Reads keys ALLOW and ALLOWUSERS of section TCPIP of the directory's pwrsrv.cfg.
  void ReadAllowList();

  LogFn log_;
  SrvMonitor* monitor_ = nullptr;
  std::string upsDir_;
  // Set after a logged GetState; keeps the once-a-second polls out of the log
  // until another command comes.
  bool logQuiet_ = false;
  AllowList allow_;
  PeerUsers users_;
  // Refusals logged in the current window, its start and those left out.
  uint32_t refusalCount_ = 0;
  uint32_t refusalWindow_ = 0;
  uint32_t refusalsSkipped_ = 0;
  FileSrv files_;
  // The operating-system text of the GetVersion reply.
  std::string osText_;
};
