#include "cliclass.h"

#include <algorithm>
#include <cstring>

#include "korcfgdl.h"
#include "notequeue.h"
#include "osinfo.h"
#include "thloadfile.h"

namespace {

// A poll under way ends within one request time-out (30 s); Stop waits a little
// longer than that before it would have to cancel the timer thread.
constexpr uint32_t kPollEndWaitMs = 35000;
// Transfers end within one exchange once asked; the same margin applies.
constexpr uint32_t kTransferEndWaitMs = 35000;
// How long a cancel waits for its transfer thread.
constexpr uint32_t kCancelWaitMs = 200;
// The poll that follows a new connection comes this soon.
constexpr uint32_t kFirstPollDelayMs = 10;

// Copies text into a field of size bytes, NUL-padded, at most size-1 characters.
void CopyField(char* to, size_t size, const std::string& text) {
  memset(to, 0, size);
  memcpy(to, text.data(), std::min(text.size(), size - 1));
}

// Lines told by any connection and not taken yet; a host that never takes them keeps
// the latest this many.
NoteQueue g_notes(32);

}  // namespace

// ---------------------------------------------------------------- ThUpsReq

ThUpsReq::~ThUpsReq() { EndThread(); }

void ThUpsReq::OnTimer() {
  if (owner_ != nullptr) owner_->Poll(this);
}

// ---------------------------------------------------------------- CliClass

PwrSrvLayout CliClass::OlderLayout(PwrSrvLayout a, PwrSrvLayout b) {
  auto age = [](PwrSrvLayout layout) {
    switch (layout) {
      case PWRSRV_LAYOUT_V4: return 0;
      case PWRSRV_LAYOUT_V501: return 1;
      case PWRSRV_LAYOUT_V51: return 2;
      case PWRSRV_LAYOUT_V6: return 3;
    }
    return 3;
  };
  return age(a) <= age(b) ? a : b;
}

CliClass::CliClass() : pollTimer_(this) {
  memset(requestBuffer_, 0, sizeof requestBuffer_);
  ClearUpsVars();
}

CliClass::~CliClass() {
  std::vector<std::shared_ptr<ThLoadFile>> transfers;
  {
    std::lock_guard<std::mutex> guard(transferLock_);
    transfers.swap(transfers_);
  }
  // Ask them all before the connection stops, so they wind down together: a
  // transfer holds the request path for one piece at a time, and one not yet
  // asked would go on to its next pieces while the stop waits for that path.
  for (auto& t : transfers) t->Terminate();
  Stop();
  for (auto& t : transfers) t->EndThread(kTransferEndWaitMs);
}

void CliClass::OnLog(const std::string& text) {
  TCPIPCli::OnLog(text);
  g_notes.Add(text);
}

int CliClass::TakeNotes(char* text, uint32_t size) { return g_notes.TakeInto(text, size); }

void CliClass::OnDisconnect(const std::string& host, uint32_t port) { lost_ = true; }

void CliClass::OnConnect(const std::string& host, uint32_t port) {
  // The first poll follows the connection at once instead of up to a second later.
  std::lock_guard<std::mutex> guard(timerLock_);
  if (polling_) pollTimer_.SetInterval(kFirstPollDelayMs);
}

void CliClass::ClearUpsVarsLocked() {
  memset(&fail_, 0, sizeof fail_);
  memset(&state_, 0, sizeof state_);
  memset(&vars_, 0, sizeof vars_);
  vars_.family = 0;
  vars_.model = -1;
  strcpy(vars_.name, "AUTO");
  vars_.shutdownTimer = -1;
  vars_.powerOnTimer = -1;
  vars_.powerOffTimer = -1;
  // Unknown capabilities count as present, so a caller never hides a value
  // merely because the server has not answered yet.
  NBSetBits(caps_, 0xFFFFFFFFu);
  state_.calibrated = 1;
  timerId_ = -1;
  timerMs_ = 0;
  fullDischarge_ = 0;
  answered_ = false;
}

void CliClass::ClearUpsVars() {
  std::lock_guard<ThLockClass> guard(lock_);
  ClearUpsVarsLocked();
}

void CliClass::SetVersionText(const std::string& text) {
  std::lock_guard<ThLockClass> guard(lock_);
  CopyField(version_, sizeof version_, text);
}

void CliClass::BuildClientInfo() {
  std::string version = kDefaultClientVersion;
  {
    KorCfgDL cfg;
    korvalent_install_info info{};
    if (cfg.Load(KorCfgDL::LibraryPath()) && cfg.GetKorvalentVersionInfo(&info)) {
      version.assign(info.version, strnlen(info.version, sizeof info.version));
    }
  }
  memset(&clientInfo_, 0, sizeof clientInfo_);
  // Seven characters fill the field; the reserved byte after it ends the text.
  memcpy(clientInfo_.version, version.data(), std::min(version.size(), sizeof clientInfo_.version));
  clientInfo_.reserved = 0;
  CopyField(clientInfo_.os, sizeof clientInfo_.os, GetOSVersion());
}

std::string CliClass::GetClientVersion() {
  return std::string(clientInfo_.version, strnlen(clientInfo_.version, sizeof clientInfo_.version));
}

bool CliClass::Start(const char* ip, uint32_t port, const char* name, uint32_t id) {
  Stop();
  SetIPPort(ip, port);
  name_ = name != nullptr ? name : "";
  listId_ = id;
  return Start();
}

bool CliClass::Start() {
  if (started_) return true;
  SetVersionText("");
  ClearUpsVars();
  BuildClientInfo();
  lost_ = false;
  const bool result = TCPIPCli::Start();
  {
    std::lock_guard<std::mutex> guard(timerLock_);
    // Stop first: a timer ended by Stop may still count as started.
    pollTimer_.Stop();
    pollTimer_.Start(kPollIntervalMs);
    polling_ = true;
  }
  {
    std::lock_guard<ThLockClass> guard(lock_);
    failCmp_.Initialize(&fail_, sizeof fail_);
    stateCmp_.Initialize(&state_, sizeof state_);
  }
  started_ = result;
  return result;
}

bool CliClass::Stop() {
  if (!started_) return true;
  // A tick under way finishes first, so no reply lands in the cache after the
  // defaults below.
  {
    std::lock_guard<std::mutex> guard(timerLock_);
    polling_ = false;
    pollTimer_.Stop();
    pollTimer_.EndThread(kPollEndWaitMs);
  }
  bool result;
  {
    // No frame may be on the wire while the socket closes.
    std::lock_guard<std::mutex> guard(requestLock_);
    result = TCPIPCli::Stop();
  }
  SetVersionText("");
  ClearUpsVars();
  started_ = false;
  return result;
}

bool CliClass::SendRequest(tcpipsrv_sendframe* frame) {
  if (frame == nullptr || !IsConnected()) return false;
  std::lock_guard<std::mutex> guard(requestLock_);
  memcpy(requestBuffer_, frame, sizeof requestBuffer_);
  PwrSrvMaskFrame(requestBuffer_, sizeof requestBuffer_);
  // TCPIPCli drops the connection when the exchange fails; its reconnect timer
  // then connects again after its delay.
  const bool result = TCPIPCli::SendRequest(requestBuffer_, sizeof requestBuffer_);
  PwrSrvMaskFrame(requestBuffer_, sizeof requestBuffer_);
  memcpy(frame, requestBuffer_, sizeof requestBuffer_);
  return result;
}

PwrSrvLayout CliClass::ReplyLayout(uint32_t length) {
  char version[sizeof version_];
  {
    std::lock_guard<ThLockClass> guard(lock_);
    memcpy(version, version_, sizeof version);
  }
  const PwrSrvLayout byServer = PwrSrvLayoutForServer(version);
  const PwrSrvLayout byClient = PwrSrvLayoutForClient(GetClientVersion());
  PwrSrvLayout layout = OlderLayout(byServer, byClient);
  // The length the server actually sent has the last word: a reply of the other
  // size would otherwise be read at the wrong offsets.
  if (PwrSrvLayoutSize(layout) != length) {
    if (length == PwrSrvLayoutSize(PWRSRV_LAYOUT_V501)) {
      layout = byServer == PWRSRV_LAYOUT_V4 ? PWRSRV_LAYOUT_V4 : PWRSRV_LAYOUT_V501;
    } else {
      layout = (byServer == PWRSRV_LAYOUT_V51 || byClient == PWRSRV_LAYOUT_V51) ? PWRSRV_LAYOUT_V51
                                                                                 : PWRSRV_LAYOUT_V6;
    }
  }
  return layout;
}

void CliClass::Poll(TmrClass* timer) {
  // Back to the regular period after the early poll of a new connection.
  if (timer != nullptr && timer->GetInterval() != kPollIntervalMs) timer->SetInterval(kPollIntervalMs);
  const bool lost = lost_.exchange(false);
  if (lost || !IsConnected()) {
    ClearUpsVars();
    SetVersionText("");
    if (!IsConnected()) return;
  }
  if (timer != nullptr && timer->GetTerminated()) return;

  bool versionKnown;
  {
    std::lock_guard<ThLockClass> guard(lock_);
    versionKnown = version_[0] != '\0';
  }
  if (!versionKnown) {
    tcpipsrv_sendframe frame;
    memset(&frame, 0, sizeof frame);
    frame.command = PWRSRV_CMD_GETVERSION;
    std::string version = kNoVersionServer;
    if (SendRequest(&frame)) {
      Replied();
      if (frame.command == 1) version.assign(frame.data, strnlen(frame.data, 6));
    }
    SetVersionText(version);
    if (timer != nullptr && timer->GetTerminated()) return;
  }

  tcpipsrv_sendframe frame;
  memset(&frame, 0, sizeof frame);
  frame.command = PWRSRV_CMD_GETSTATE;
  frame.length = sizeof clientInfo_;
  memcpy(frame.data, &clientInfo_, sizeof clientInfo_);
  if (!SendRequest(&frame)) return;  // the connection drops; the next poll brings the defaults
  Replied();
  // A server that answers without its state (its monitor stopped, or starting again) has
  // none to give: what the cache held is no longer known, and a client that kept showing
  // it would show a countdown frozen at its last value.
  if (frame.command != 1) {
    ClearUpsVars();
    return;
  }
  // Only the two reply sizes exist; anything else would be read past its end.
  const uint32_t length = static_cast<uint32_t>(frame.length);
  if (length != PwrSrvLayoutSize(PWRSRV_LAYOUT_V6) && length != PwrSrvLayoutSize(PWRSRV_LAYOUT_V501)) {
    return;
  }
  const PwrSrvLayout layout = ReplyLayout(length);
  std::lock_guard<ThLockClass> guard(lock_);
  Decode(layout, frame.data, &caps_, &vars_, &state_, &fail_, &timerId_, &timerMs_, &fullDischarge_);
  answered_ = true;
}

// ---------------------------------------------------------------- decoders

void CliClass::Decode(PwrSrvLayout layout, const void* data, nb_capabilities* caps,
                      nb_variaveis* vars, nb_estado_flags* state, nb_falha_flags* fail,
                      int32_t* timerId, uint32_t* timerMs, char* fullDischarge) {
  if (data == nullptr) return;
  // Start from the caller's records, so bits the layout does not carry keep their value.
  PwrSrvState s;
  memset(&s, 0, sizeof s);
  if (caps != nullptr) s.caps = *caps;
  if (vars != nullptr) s.vars = *vars;
  if (state != nullptr) s.state = *state;
  if (fail != nullptr) s.fail = *fail;
  PwrSrvDecodeState(layout, data, &s);
  if (caps != nullptr) *caps = s.caps;
  if (vars != nullptr) *vars = s.vars;
  if (state != nullptr) *state = s.state;
  if (fail != nullptr) *fail = s.fail;
  if (timerId != nullptr) *timerId = s.timerId;
  if (timerMs != nullptr) *timerMs = s.remaining;
  if (fullDischarge != nullptr) *fullDischarge = static_cast<char>(s.fullDischarge);
}

// The four decoders differ only in the layout they read.
#define KOR_STATE_DECODER(name, layout)                                                             \
  void CliClass::name(const void* data, nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state, \
                      nb_falha_flags* fail, int32_t* timerId, uint32_t* timerMs, char* fullDischarge) {    \
    Decode(layout, data, caps, vars, state, fail, timerId, timerMs, fullDischarge);                 \
  }
KOR_STATE_DECODER(GetStateResponse_To_NBStruct, PWRSRV_LAYOUT_V6)
KOR_STATE_DECODER(GetStateResponse_v51_To_NBStruct, PWRSRV_LAYOUT_V51)
KOR_STATE_DECODER(GetStateResponse_v501_To_NBStruct, PWRSRV_LAYOUT_V501)
KOR_STATE_DECODER(GetStateResponse_v4_To_NBStruct, PWRSRV_LAYOUT_V4)
#undef KOR_STATE_DECODER

void CliClass::GetVersionResponse_v4_To_VersionInfo(korvalent_version_info* info,
                                                    const void* data) {
  if (info == nullptr || data == nullptr) return;
  static_assert(sizeof(korvalent_version_info) == sizeof(getversion_v4_response),
                "the caller's record has the reply's layout");
  memcpy(info, data, sizeof *info);
  info->version[sizeof info->version - 1] = '\0';
  info->os[sizeof info->os - 1] = '\0';
}

void CliClass::GetVersionResponse_To_VersionInfo(korvalent_version_info* info, const void* data) {
  GetVersionResponse_v4_To_VersionInfo(info, data);
}

// ---------------------------------------------------------------- cache

bool CliClass::PWRSrvGetState(nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
                              nb_falha_flags* fail, int32_t* timerId, uint32_t* timerMs,
                              char* fullDischarge) {
  bool answered = false;
  return CopyState(caps, vars, state, fail, timerId, timerMs, fullDischarge, &answered);
}

bool CliClass::PWRSrvGetAnsweredState(nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
                                      nb_falha_flags* fail, int32_t* timerId, uint32_t* timerMs,
                                      char* fullDischarge) {
  bool answered = false;
  return CopyState(caps, vars, state, fail, timerId, timerMs, fullDischarge, &answered) && answered;
}

void CliClass::Replied() {
  replyTick_ = GetMonotonicTick();
  replied_ = true;
}

bool CliClass::PWRSrvGetReplyAge(uint32_t* ms) {
  if (ms == nullptr || !started_ || !replied_) return false;
  *ms = GetMonotonicTick() - replyTick_;
  return true;
}

bool CliClass::CopyState(nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state, nb_falha_flags* fail,
                         int32_t* timerId, uint32_t* timerMs, char* fullDischarge, bool* answered) {
  if (!started_) return false;
  std::lock_guard<ThLockClass> guard(lock_);
  *answered = answered_;
  if (caps != nullptr) *caps = caps_;
  if (vars != nullptr) {
    *vars = vars_;
    vars->name[sizeof vars->name - 1] = '\0';
  }
  if (state != nullptr) *state = state_;
  if (fail != nullptr) *fail = fail_;
  if (timerId != nullptr) *timerId = timerId_;
  if (timerMs != nullptr) *timerMs = timerMs_;
  if (fullDischarge != nullptr) *fullDischarge = fullDischarge_;
  return true;
}

bool CliClass::PWRSrvUpdateFlags() {
  std::lock_guard<ThLockClass> guard(lock_);
  failCmp_.Update(&fail_);
  return stateCmp_.Update(&state_) != 0;
}

bool CliClass::PWRSrvGetSetFlags(nb_estado_flags* state, nb_falha_flags* fail) {
  if (state == nullptr || fail == nullptr) return false;
  memset(state, 0, sizeof *state);
  memset(fail, 0, sizeof *fail);
  std::lock_guard<ThLockClass> guard(lock_);
  const int failSet = failCmp_.IsSetBits(fail);
  const int stateSet = stateCmp_.IsSetBits(state);
  return failSet != 0 || stateSet != 0;
}

bool CliClass::PWRSrvGetResetFlags(nb_estado_flags* state, nb_falha_flags* fail) {
  if (state == nullptr || fail == nullptr) return false;
  memset(state, 0, sizeof *state);
  memset(fail, 0, sizeof *fail);
  std::lock_guard<ThLockClass> guard(lock_);
  const int failCleared = failCmp_.IsResetBits(fail);
  const int stateCleared = stateCmp_.IsResetBits(state);
  return failCleared != 0 || stateCleared != 0;
}

const char* CliClass::PWRSrvGetVersion() { return version_; }

bool CliClass::GetServerInfo(kor_srv_struct* srv) { return GetServerInfo(srv, nullptr); }

bool CliClass::GetServerInfo(kor_srv_struct* srv, uint32_t* id) {
  if (srv != nullptr) {
    std::string host;
    uint32_t port = 0;
    GetIPPort(host, &port);
    CopyField(srv->ip, sizeof srv->ip, host);
    CopyField(srv->name, sizeof srv->name, name_);
    srv->port = port;
  }
  if (id != nullptr) *id = listId_;
  return srv != nullptr || id != nullptr;
}

// ---------------------------------------------------------------- commands

bool CliClass::Command(int32_t code, const void* data, uint32_t length, tcpipsrv_sendframe* reply) {
  if (!started_ || length > PWRSRV_FRAME_DATA) return false;
  tcpipsrv_sendframe frame;
  memset(&frame, 0, sizeof frame);
  frame.command = code;
  frame.length = static_cast<int32_t>(length);
  if (length > 0) memcpy(frame.data, data, length);
  const bool done = SendRequest(&frame) && frame.command == 1;
  if (reply != nullptr) *reply = frame;
  return done;
}

bool CliClass::PWRSrvRestart() { return Command(PWRSRV_CMD_RESTART); }

bool CliClass::PWRSrvSetUpsVar(int add, int variable) {
  const int32_t data[2] = {add, variable};
  return Command(PWRSRV_CMD_SETUPSVAR, data, sizeof data);
}

bool CliClass::PWRSrvSetLimitTimerManual() { return Command(PWRSRV_CMD_SETLIMITTIMERMANUAL); }

bool CliClass::PWRSrvCancelLimitTimer() { return Command(PWRSRV_CMD_CANCELLIMITTIMER); }

bool CliClass::PWRSrvClearLog() { return Command(PWRSRV_CMD_CLEARLOG); }

bool CliClass::PWRSrvGetVersionInfo(korvalent_version_info* info) {
  if (info == nullptr) return false;
  tcpipsrv_sendframe reply;
  if (!Command(PWRSRV_CMD_GETVERSION, nullptr, 0, &reply)) return false;
  GetVersionResponse_v4_To_VersionInfo(info, reply.data);
  return true;
}

bool CliClass::PWRSrvDischargeBattery() { return Command(PWRSRV_CMD_DISCHARGEBAT); }

bool CliClass::PWRSrvChangeAutonomy(int value) {
  const int32_t data = value;
  return Command(PWRSRV_CMD_CHANGEAUT, &data, sizeof data);
}

// ---------------------------------------------------------------- transfers

bool CliClass::FileDownload(const char* remote, const char* local, int32_t* id) {
  if (!started_) return false;
  return StartFileThread(true, remote, local, id);
}

bool CliClass::FileUpload(const char* local, const char* remote, int32_t* id) {
  if (!started_) return false;
  return StartFileThread(false, local, remote, id);
}

bool CliClass::FileCancelDownload(int32_t id) { return started_ && StopFileThread(id); }

bool CliClass::FileCancelUpload(int32_t id) { return started_ && StopFileThread(id); }

bool CliClass::StartFileThread(bool download, const char* first, const char* second, int32_t* id) {
  if (first == nullptr || second == nullptr) return false;
  ClearThLoadFileTerminated();
  std::lock_guard<std::mutex> guard(transferLock_);
  const int32_t newId = nextTransferId_++;
  auto transfer = std::make_shared<ThLoadFile>(this, download, newId, first, second);
  if (id != nullptr) *id = newId;
  transfers_.push_back(transfer);
  transfer->Resume();
  return true;
}

std::shared_ptr<ThLoadFile> CliClass::FindTransfer(int32_t id) {
  std::lock_guard<std::mutex> guard(transferLock_);
  for (auto& t : transfers_) {
    if (t->GetId() == id) return t;
  }
  return nullptr;
}

bool CliClass::StopFileThread(int32_t id) {
  std::shared_ptr<ThLoadFile> transfer = FindTransfer(id);
  if (!transfer) return false;
  transfer->Terminate();
  transfer->WaitFor(kCancelWaitMs);
  ClearThLoadFileTerminated();
  return true;
}

void CliClass::ClearThLoadFileTerminated() {
  std::vector<std::shared_ptr<ThLoadFile>> finished;
  {
    std::lock_guard<std::mutex> guard(transferLock_);
    auto split = std::stable_partition(transfers_.begin(), transfers_.end(),
                                       [](const std::shared_ptr<ThLoadFile>& t) { return !t->IsFinished(); });
    finished.assign(split, transfers_.end());
    transfers_.erase(split, transfers_.end());
  }
  // Joined outside the lock: a thread that has just set its flag is ending.
}

bool CliClass::Progress(int32_t id, int32_t* done, int32_t* total, int* percent, int* finished) {
  std::shared_ptr<ThLoadFile> transfer = FindTransfer(id);
  if (!transfer) return false;
  // The flag first: once it is seen set, done and total are final.
  const bool over = transfer->IsFinished();
  const int32_t d = transfer->GetDone();
  const int32_t t = transfer->GetTotal();
  if (done != nullptr) *done = d;
  if (total != nullptr) *total = t;
  if (percent != nullptr) *percent = t == 0 ? 0 : static_cast<int>(static_cast<double>(d) / t * 100.0);
  if (finished != nullptr) *finished = over ? 1 : 0;
  return true;
}

bool CliClass::FileDownloadProgress(int32_t id, int32_t* done, int32_t* total, int* percent,
                                    int* finished) {
  return Progress(id, done, total, percent, finished);
}

bool CliClass::FileUploadProgress(int32_t id, int32_t* done, int32_t* total, int* percent,
                                  int* finished) {
  return Progress(id, done, total, percent, finished);
}
