/*
 * Turns one masked request frame into its masked reply, running the command against the monitor or
 * the file server. OnRequest unmasks a copy, closes transfers that ended or went idle, settles the
 * peer's rights, then refuses the command or passes the frame to a handler that overwrites it with
 * the result. Lines logged meanwhile are held until EndRequestLog writes them, replaces them with
 * one refusal line or leaves them out by rate. This request state is shared, so requests must run
 * one at a time, except where WaitForUnit lends the turn to polls.
 */
#include "pwrsrvprotocol.h"

#include <cstring>
#include <vector>

#include "cfgclass.h"
#include "fileutils.h"
#include "logtext.h"
#include "osinfo.h"
#include "srvmonitor.h"
#include "thclass.h"

namespace {

// Text of a fixed field: up to its first NUL, at most size bytes.
std::string FieldText(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

// offset counts from the start of the data, not of the frame; memcpy lets it be any offset,
// aligned or not.
int32_t ReadInt32(const tcpipsrv_sendframe& f, size_t offset) {
  int32_t v;
  std::memcpy(&v, f.data + offset, sizeof v);
  return v;
}

// Sets the length to 0 but leaves the data bytes alone, so a handler that returns data must set
// its length after this call.
void SetResult(tcpipsrv_sendframe& f, bool ok) {
  f.command = ok ? 1 : 0;
  f.length = 0;
}

const char* LayoutLine(PwrSrvLayout layout) {
  switch (layout) {
    case PWRSRV_LAYOUT_V6: return "PWRSrv::GetState(>= 6.1)";
    case PWRSRV_LAYOUT_V51: return "PWRSrv::GetState(5.1 a 6.0)";
    default: return "PWRSrv::GetState(< 5.1)";
  }
}

}  // namespace

// Both callbacks hold this object's address and lead file-transfer lines into the same request
// buffer and refusal slot that the commands use.
PWRSrvProtocol::PWRSrvProtocol() {
  files_.SetLog([this](const std::string& line) { AddToLog(line); });
  files_.SetRefusal([this](const std::string& line) { Refuse(line); });
}

PWRSrvProtocol::~PWRSrvProtocol() { Close(); }

// Inside a request the line only waits in requestLines_, because a later refusal may still drop
// it. Outside one it goes straight out, or nowhere if no writer is set.
void PWRSrvProtocol::AddToLog(const std::string& line) {
  if (inRequest_) {
    requestLines_.push_back(line);
  } else if (log_) {
    log_(line);
  }
}

// The first refusal of a request wins and later ones are ignored, which keeps a refused request to
// a single line.
void PWRSrvProtocol::Refuse(const std::string& line) {
  if (!inRequest_) {
    refusals_.Write(linePeer_, line, log_);
  } else if (refusal_.empty()) {
    refusal_ = line;
  }
}

void PWRSrvProtocol::FlushRequestLines() {
  if (log_) {
    for (const std::string& line : requestLines_) log_(line);
  }
  requestLines_.clear();
}

// A refusal takes precedence over the transfer rule: a refused upload logs its refusal line and
// loses the lines it had buffered. The result tells OnRequest whether to put the quiet flag back
// as it was.
bool PWRSrvProtocol::EndRequestLog(bool transfer) {
  inRequest_ = false;
  bool leftOut = !refusal_.empty();
  if (leftOut) {
    refusals_.Write(linePeer_, refusal_, log_);
    requestLines_.clear();
  } else if (transfer) {
    leftOut = !transferLines_.Write(linePeer_, requestLines_, log_);
    requestLines_.clear();
  } else {
    FlushRequestLines();
  }
  refusal_.clear();
  return leftOut;
}

void PWRSrvProtocol::Open(const std::string& upsDir, SrvMonitor* monitor, LogFn log) {
  // Must come first: it closes the old transfers while the previous log writer is still in place,
  // and it also clears monitor_, which is set below.
  Close();
  upsDir_ = upsDir;
  monitor_ = monitor;
  log_ = std::move(log);
  logQuiet_ = false;
  files_.SetUpsDir(upsDir_);
  files_.SetMonitor(monitor_);
  // Needs upsDir_ for the file's path and log_ for the lines on ignored entries, so both are set
  // before it.
  ReadAllowList();
  // The system text does not change while the server runs; finding it runs
  // programs, which must not happen inside a request.
  static const std::string os = GetOSVersion();
  osText_ = os;
}

// Also run by Open and the destructor, so it has to work with nothing open. Transfers are closed
// before the file server loses its monitor.
void PWRSrvProtocol::Close() {
  {
    std::lock_guard<std::mutex> lock(endedMutex_);
    ended_.clear();
  }
  files_.CloseAll();
  transferPeers_.clear();
  files_.SetMonitor(nullptr);
  monitor_ = nullptr;
}

void PWRSrvProtocol::ReadAllowList() {
  // These starting values stay in force when pwrsrv.cfg cannot be opened: the default address list
  // and no users.
  std::string text = AllowList::kDefault;
  std::string users;
  {
    CfgClass cfg;
    if (cfg.OpenReadOnly(upsDir_ + "pwrsrv.cfg")) {
      cfg.SetSection("TCPIP");
      text = cfg.ReadStr("ALLOW", AllowList::kDefault);
      users = cfg.ReadStr("ALLOWUSERS", "");
    }
  }
  std::vector<std::string> badAllow, badUsers;
  auth_.Configure(text, users, &badAllow, &badUsers);
  settingsLines_.clear();
  const std::string where = " of section TCPIP in " + upsDir_ + "pwrsrv.cfg holds \"";
  for (const std::string& entry : badAllow) {
    AddToLog(LogPrintf("ALLOW: entrada ignorada: %s", CleanLogText(entry).c_str()));
    settingsLines_.push_back("ALLOW" + where + CleanLogText(entry) +
                             "\", which is neither an address nor a range: it is not used.");
  }
  for (const std::string& entry : badUsers) {
    AddToLog(LogPrintf("ALLOWUSERS: entrada ignorada: %s", CleanLogText(entry).c_str()));
    settingsLines_.push_back("ALLOWUSERS" + where + CleanLogText(entry) +
                             "\", which is no user or group of this computer: it is not used.");
  }
  refusals_.Reset();
  transferLines_.Reset();
}

// --- Dispatch ----------------------------------------------------------------------------

bool PWRSrvProtocol::ChangesSomething(int32_t command) {
  switch (command) {
    case PWRSRV_CMD_RESTART:
    case PWRSRV_CMD_SETUPSVAR:
    case PWRSRV_CMD_SETLIMITTIMERMANUAL:
    case PWRSRV_CMD_CANCELLIMITTIMER:
    case PWRSRV_CMD_CLEARLOG:
    case PWRSRV_CMD_DISCHARGEBAT:
    case PWRSRV_CMD_CHANGEAUT:
    case PWRSRV_CMD_WRITEUPLOAD:
    case PWRSRV_CMD_CLOSEUPLOAD:
      return true;
    default:
      return false;
  }
}

// Unmasks only a copy of the first four bytes, so buf stays masked for OnRequest. For example,
// GetVersion (8) arrives as AF A7 A7 A7, since 08 xor A7 is AF.
bool PWRSrvProtocol::IsPoll(const char* buf, uint32_t len) {
  int32_t command;
  if (len < sizeof command) return false;
  std::memcpy(&command, buf, sizeof command);
  PwrSrvMaskFrame(&command, sizeof command);
  return command == PWRSRV_CMD_GETSTATE || command == PWRSRV_CMD_GETVERSION;
}

// Only queues the number, since it may run on another thread while a request is using files_ and
// transferPeers_.
void PWRSrvProtocol::ConnectionEnded(uint64_t conn) {
  std::lock_guard<std::mutex> lock(endedMutex_);
  ended_.push_back(conn);
}

void PWRSrvProtocol::CloseEndedConnections() {
  std::vector<uint64_t> ended;
  {
    std::lock_guard<std::mutex> lock(endedMutex_);
    // Taking the whole list at once frees the mutex before files are closed, so ConnectionEnded
    // never waits for that work.
    ended.swap(ended_);
  }
  for (uint64_t conn : ended) {
    // Its transfers' last lines, under the rate of its peer's transfers.
    TransferLinesOf(conn, [&] { files_.CloseConnection(conn); });
    // Erased only after the closing above, which still looks up the peer here.
    transferPeers_.erase(conn);
  }
}

// Called from OnRequest, so this sweep happens when some request arrives, a poll included, and not
// on a timer.
void PWRSrvProtocol::ExpireIdleTransfers() {
  for (uint64_t conn : files_.IdleConnections()) TransferLinesOf(conn, [&] { files_.ExpireIdle(conn); });
}

// Must run outside a request: it borrows inRequest_ and requestLines_ to collect what close logs,
// then leaves both reset.
void PWRSrvProtocol::TransferLinesOf(uint64_t conn, const std::function<void()>& close) {
  const auto peer = transferPeers_.find(conn);
  inRequest_ = true;
  close();
  inRequest_ = false;
  // A connection that opened its transfers through this protocol has its peer; the
  // lines of any other count as an ordinary peer's.
  const LinePeer of = peer != transferPeers_.end() ? peer->second : LinePeer{"connection " + std::to_string(conn)};
  if (!requestLines_.empty()) transferLines_.Write(of, requestLines_, log_);
  requestLines_.clear();
}

// Without lend_ the call runs directly and the buffered lines stay buffered.
int PWRSrvProtocol::WaitForUnit(const std::function<int()>& call) {
  if (!lend_) return call();
  FlushRequestLines();
  // Polls served during the wait go through OnRequest and use the same flag and buffer, so this
  // request must have left both before lending. Afterwards the flag is set again, so that later
  // lines are buffered as before.
  inRequest_ = false;
  const int result = lend_(call);
  inRequest_ = true;
  return result;
}

void PWRSrvProtocol::OnRequest(const char* ip, char* buf, uint32_t len, const PeerOwner* owner, uint64_t conn) {
  // A short buffer is left untouched, with no reply written into it.
  if (len < sizeof(tcpipsrv_sendframe)) return;
  tcpipsrv_sendframe f;
  std::memcpy(&f, buf, sizeof f);
  PwrSrvMaskFrame(&f, sizeof f);

  // Both clean-ups come before inRequest_ is set and linePeer_ changes, so their lines are not
  // mixed with this request's.
  CloseEndedConnections();
  ExpireIdleTransfers();
  // Kept apart because the handlers replace f.command with the result, while the transfer test
  // after the switch still needs the code.
  const int32_t command = f.command;
  const PeerOwner peer = owner ? *owner : RequestAuth::OwnerByAddress(ip);
  const RequestAuth::Verdict verdict = auth_.MayChange(ip, peer);
  const bool authorised = verdict == RequestAuth::Verdict::kAllowed;
  const bool mayNameCommands = RequestAuth::MayNameCommands(peer);
  linePeer_ = LinePeer::Of(ip, peer, authorised);

  // A refused request, or one whose lines the rate of transfers left out, leaves the
  // polls as quiet as they were: neither may buy a peer the state lines of the log.
  const bool quietBefore = logQuiet_;
  inRequest_ = true;
  if (ChangesSomething(command) && !authorised) {
    Command_Refused(f, verdict, ip, peer);
  } else {
    const bool poll = command == PWRSRV_CMD_GETSTATE || command == PWRSRV_CMD_GETVERSION;
    // Starting with the flag clear, the sequence GetState, GetState, ClearLog, GetState logs this
    // line for the first, third and fourth request: GetState sets the flag and any command other
    // than a poll clears it.
    if (!(logQuiet_ && poll)) {
      AddToLog(LogPrintf("this::OnRequest(ip: %s)", ip));
      logQuiet_ = false;
    }
    switch (command) {
      case PWRSRV_CMD_GETSTATE: PwrSrv_GetState(f); break;
      case PWRSRV_CMD_RESTART: PwrSrv_Restart(f); break;
      case PWRSRV_CMD_SETUPSVAR: PwrSrv_SetUpsVar(f); break;
      case PWRSRV_CMD_SETLIMITTIMERMANUAL: PwrSrv_SetLimitTimerManual(f); break;
      case PWRSRV_CMD_CANCELLIMITTIMER: PwrSrv_CancelLimitTimer(f); break;
      case PWRSRV_CMD_CLEARLOG: PwrSrv_ClearLog(f); break;
      case PWRSRV_CMD_GETVERSION: PwrSrv_GetVersion(f); break;
      case PWRSRV_CMD_DISCHARGEBAT: PwrSrv_DischargeBat(f); break;
      case PWRSRV_CMD_CHANGEAUT: PwrSrv_ChangeAut(f); break;
      // Opening a download is not stopped by the gate above, so the file server is told whether
      // the peer is authorised. Uploads get here only when it is.
      case PWRSRV_CMD_OPENDOWNLOAD: files_.OpenDownload(f, authorised, mayNameCommands, conn); break;
      case PWRSRV_CMD_READDOWNLOAD: files_.ReadDownload(f, conn); break;
      case PWRSRV_CMD_WRITEUPLOAD: files_.WriteUpload(f, mayNameCommands, conn); break;
      case PWRSRV_CMD_CLOSEUPLOAD: files_.CloseUpload(f, mayNameCommands, conn); break;
      default: Command_Unknown(f); break;
    }
  }
  // A transfer's lines go under the rate rule of transfers, counted for the peer: every
  // transfer request, an upload's close too (it decompresses a whole file).
  const bool transfer = command == PWRSRV_CMD_OPENDOWNLOAD || command == PWRSRV_CMD_READDOWNLOAD ||
                        command == PWRSRV_CMD_WRITEUPLOAD || command == PWRSRV_CMD_CLOSEUPLOAD;
  // Remembered so that TransferLinesOf can charge the closing lines to this peer; 0 means no
  // connection, so there is nothing to remember.
  if (transfer && conn != 0) transferPeers_[conn] = linePeer_;
  if (EndRequestLog(transfer)) logQuiet_ = quietBefore;

  PwrSrvMaskFrame(&f, sizeof f);
  std::memcpy(buf, &f, sizeof f);
}

void PWRSrvProtocol::Command_Refused(tcpipsrv_sendframe& f, RequestAuth::Verdict verdict, const char* ip,
                                     const PeerOwner& owner) {
  // Has to precede SetResult, which overwrites the command code that the line names.
  Refuse(RequestAuth::RefusalLine(verdict, ip, owner, f.command));
  const bool upload = f.command == PWRSRV_CMD_WRITEUPLOAD;
  SetResult(f, false);
  // An upload reply always carries the handle block it was sent.
  if (upload) f.length = sizeof(filesrv_handle);
}

void PWRSrvProtocol::Command_Unknown(tcpipsrv_sendframe& f) {
  Refuse(LogPrintf("this::Command_Unknown(command: %d)", f.command));
  SetResult(f, false);
}

// --- Handlers -----------------------------------------------------------------------------

void PWRSrvProtocol::PwrSrv_GetState(tcpipsrv_sendframe& f) {
  // These stand when the request does not carry exactly the 264-byte block; "5.0" then selects the
  // 904-byte v501 layout.
  std::string version = "5.0";
  std::string os = "Unknown";
  if (f.length == static_cast<int32_t>(sizeof(getstate_request))) {
    getstate_request req;
    std::memcpy(&req, f.data, sizeof req);
    version = FieldText(req.version, sizeof req.version);
    os = FieldText(req.os, sizeof req.os - 1);
  }
  const PwrSrvLayout layout = PwrSrvLayoutForClient(version);
  if (!logQuiet_) {
    AddToLog("PWRSrv::GetState:: Client version: " + CleanLogText(version) +
             " OS: " + CleanLogText(os));
  }
  // The reply starts as a failure with no data, and only the complete set of monitor answers below
  // turns it into a success.
  SetResult(f, false);

  PwrSrvState st;
  std::memset(&st, 0, sizeof st);
  // Each step runs only if the ones before it succeeded, so a null monitor is never called and a
  // partial state is never sent.
  bool ok = monitor_ != nullptr;
  if (!logQuiet_) AddToLog("SrvClass::GetNBState()");
  ok = ok && monitor_->GetNBState(&st.caps, &st.vars, &st.state, &st.fail) != 0;
  if (!logQuiet_) AddToLog("SrvClass::GetLimitTimer()");
  ok = ok && monitor_->GetLimitTimer(&st.timerId, &st.remaining) != 0;
  char discharge = 0;
  ok = ok && monitor_->GetFullDischargeStatus(&discharge) != 0;
  if (ok) {
    st.fullDischarge = static_cast<uint8_t>(discharge);
    f.length = static_cast<int32_t>(PwrSrvEncodeState(layout, st, f.data));
    f.command = 1;
    if (!logQuiet_) AddToLog(LayoutLine(layout));
  }
  // Also after a failure: a monitor that cannot answer would otherwise add four
  // lines to the log every second for every client.
  logQuiet_ = true;
}

void PWRSrvProtocol::PwrSrv_Restart(tcpipsrv_sendframe& f) {
  AddToLog("SrvClass::Stop()");
  AddToLog(LogPrintf("SrvClass::Start(%s)", upsDir_.c_str()));
  // Start is attempted only after Stop reports success; otherwise the reply is 0 and the monitor
  // is not started here.
  bool ok = monitor_ && monitor_->Stop() != 0;
  ok = ok && monitor_->Start(upsDir_.c_str()) != 0;
  SetResult(f, ok);
}

void PWRSrvProtocol::PwrSrv_SetUpsVar(tcpipsrv_sendframe& f) {
  const int32_t add = ReadInt32(f, 0);
  const int32_t var = ReadInt32(f, 4);
  AddToLog(LogPrintf("SrvClass::SetUpsVar(varadd: %d, varid: %d)", add, var));
  // The result says only that a monitor was there to take the call, not what became of it. The
  // same holds for the limit-timer and log-clearing commands.
  if (monitor_) monitor_->SetUpsVar(add, var);
  SetResult(f, monitor_ != nullptr);
}

void PWRSrvProtocol::PwrSrv_SetLimitTimerManual(tcpipsrv_sendframe& f) {
  AddToLog("SrvClass::SetLimitTimerManual()");
  if (monitor_) monitor_->SetLimitTimerManual();
  SetResult(f, monitor_ != nullptr);
}

void PWRSrvProtocol::PwrSrv_CancelLimitTimer(tcpipsrv_sendframe& f) {
  AddToLog("SrvClass::CancelLimitTimer()");
  // Cancelling the UPS's own countdown reprograms the unit and waits for it.
  if (monitor_) WaitForUnit([this] {
    monitor_->CancelLimitTimer();
    // WaitForUnit needs an int from its call; this one is not used.
    return 1;
  });
  SetResult(f, monitor_ != nullptr);
}

void PWRSrvProtocol::PwrSrv_ClearLog(tcpipsrv_sendframe& f) {
  AddToLog("SrvClass::ClearLog()");
  if (monitor_) monitor_->ClearLog();
  SetResult(f, monitor_ != nullptr);
}

// Needs no monitor. It respects the quiet flag but does not set it, so version polls alone keep
// being logged.
void PWRSrvProtocol::PwrSrv_GetVersion(tcpipsrv_sendframe& f) {
  if (!logQuiet_) AddToLog("SrvClass::GetVersion()");
  getversion_v4_response r;
  // With the block zeroed and each copy one byte short of its field, both texts end in a NUL: at
  // most 6 characters of version and 255 of system text.
  std::memset(&r, 0, sizeof r);
  std::strncpy(r.version, PWRSRV_VERSION, sizeof r.version - 1);
  std::strncpy(r.os, osText_.c_str(), sizeof r.os - 1);
  std::memcpy(f.data, &r, sizeof r);
  f.command = 1;
  f.length = sizeof r;
}

void PWRSrvProtocol::PwrSrv_DischargeBat(tcpipsrv_sendframe& f) {
  AddToLog("SrvClass::DischargeBat()");
  // With no monitor the wait is skipped and the result is 0; otherwise any nonzero answer from the
  // monitor counts as success.
  SetResult(f, monitor_ && WaitForUnit([this] { return monitor_->DischargeBattery(); }) != 0);
}

void PWRSrvProtocol::PwrSrv_ChangeAut(tcpipsrv_sendframe& f) {
  // Read before the wait and captured by value, so the call does not depend on the frame.
  const int32_t value = ReadInt32(f, 0);
  AddToLog(LogPrintf("SrvClass::ChangeAut(expand: %d)", value));
  SetResult(f, monitor_ && WaitForUnit([this, value] { return monitor_->ChangeAutonomy(value); }) != 0);
}
