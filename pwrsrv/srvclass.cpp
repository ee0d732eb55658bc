#include "srvclass.h"
#include "srvclassutil.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <system_error>
#include <limits>
#include <vector>

#include "cfgclass.h"
#include "commerror.h"
#include "config.h"
#include "dateutils.h"
#include "fileutils.h"
#include "runcmd.h"
#include "korcfgdl.h"
#include "notequeue.h"
#include "logvars.h"
#include "thclass.h"

namespace {

constexpr uint32_t Bit(int n) { return 1u << n; }

// The bits that the records carry; the others stay 0 in everything published.
constexpr uint32_t kEstadoMask = Bit(NB_ESTADO_BITS) - 1;
constexpr uint32_t kFalhaMask = Bit(NB_FALHA_BITS) - 1;
// Input anomalies that make the monitor assume the UPS runs on battery.
constexpr uint32_t kInputFaults = Bit(NB_ESTADO_NOVINPUT) | Bit(NB_ESTADO_LOWVINPUT) |
                                  Bit(NB_ESTADO_HIGHVINPUT) | Bit(NB_ESTADO_HIGHFINPUT) |
                                  Bit(NB_ESTADO_LOWFINPUT);
// The input bits remembered while on battery.
constexpr uint32_t kInputBits = kInputFaults | Bit(NB_ESTADO_NOISEINPUT);
// The input bits whose return to normal is event 18.
constexpr uint32_t kInputEventBits = kInputBits | Bit(NB_ESTADO_NOSYNCINPUT);

// An input voltage at or below this counts as absent.
constexpr float kNoInputVolts = 10.0f;
// A remote-control signal counts once it has stayed on longer than this.
constexpr uint32_t kRemoteControlMs = 999;
// The UPS switches off this long after a scheduled power-off time, so that the
// CONTREG countdown (started at 120 s left) can warn the computers first.
constexpr int32_t kPowerOffLeadSeconds = 120;
// A CONTREG countdown starts when the UPS's own power-off countdown is this close.
constexpr int32_t kContregWindowSeconds = 120;
// Records of the history logs and the ticks between two hour-log samples.
constexpr uint32_t kHistoryLines = 3600;
constexpr uint32_t kEventLines = 1024;
constexpr uint32_t kTicksPerSample = 5;
constexpr int32_t kSamplesPerDayRecord = 24;
constexpr int32_t kDayRecordsPerMonthRecord = 30;
// The longest a history sample waits in memory before the logs are written out
// together: a crash loses at most the last minute of samples. Test seam:
// $KOR_HISTLOG_FLUSH_MS, 0 (write every sample at once) to this value.
constexpr uint32_t kHistoryFlushMs = 59000;
// Test seam: $KOR_HISTLOG_WRITE_DELAY_MS (0 to this) delays every history
// write-out, as a slow disk would.
constexpr uint32_t kMaxHistoryWriteDelayMs = 60000;
// pwrsrv.log's earlier files kept (each at most the log's cap): the runs of one road.
constexpr int kMonitorLogFilesKept = 9;
constexpr int16_t kFamilyNoDischargeSchedule = 10;
constexpr int16_t kFamilyContactClosure = 0;
constexpr uint32_t kRecordSize = sizeof(log_struct);
const char kDefaultModelName[] = "AUTO";
// The driver of the "Auto" model, which searches the candidates of probeups.cfg.
const char kAutoDetectDriver[] = "probeups";

// Capability masks while the UPS does not communicate, by configured family;
// entry 16 serves every other family.
constexpr uint32_t kFamilyCaps[17] = {
    0x00184000, 0x03FFFFFF, 0x03BFF7FF, 0x0015D6EF, 0x03BFF7FF, 0x03BFF7FF,
    0x03BF756F, 0x03BFF7FF, 0x03FFFFFF, 0x03FFFFFF, 0x03FFFFFF, 0x03FFFFFF,
    0x0015D7EF, 0x03FFFFFF, 0x0015D7EF, 0x03BFF7FF, 0x03FFFFFF};

uint32_t Bits(const nb_estado_flags& e) { return NBBits(e); }

// Library stems become file names under the installation directory.
bool ValidLibraryStem(const char* stem) {
  size_t n = std::strlen(stem);
  if (n == 0 || n > 32) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = stem[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

namespace srvutil {

// A settings value as it may appear in the log: control characters shown as '?'.
std::string Printable(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) out += (static_cast<unsigned char>(*p) < 0x20) ? '?' : *p;
  return out;
}

// The next entry of a schedule file (plain little-endian int32 date-times): the
// first one later than now in file order. Read only: the monitor never rewrites
// a schedule that the configuration tools may be editing.
bool NextScheduled(const std::string& path, int32_t now, reg_proglist* next) {
  std::ifstream in(path, std::ios::binary);
  uint8_t raw[4];
  while (in.read(reinterpret_cast<char*>(raw), sizeof raw)) {
    int32_t entry = static_cast<int32_t>(static_cast<uint32_t>(raw[0]) |
                                         static_cast<uint32_t>(raw[1]) << 8 |
                                         static_cast<uint32_t>(raw[2]) << 16 |
                                         static_cast<uint32_t>(raw[3]) << 24);
    if (entry > now) {
      *next = entry;
      return true;
    }
  }
  return false;
}

// This computer's boot: the kernel's boot id (test seam: $KOR_BOOT_ID).
std::string BootId() {
  if (const char* seam = std::getenv("KOR_BOOT_ID")) return seam;
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

int32_t BootDateTime() {
  if (const char* seam = std::getenv("KOR_BOOT_TIME")) return static_cast<int32_t>(std::atol(seam));
  struct timespec up {};
  clock_gettime(CLOCK_BOOTTIME, &up);
  return GetDateTime() - static_cast<int32_t>(up.tv_sec);
}

// Copies at most size - 1 characters (from may lack a NUL) and terminates.
void CopyName(char* to, size_t size, const char* from) {
  std::memset(to, 0, size);
  std::memcpy(to, from, strnlen(from, size - 1));
}

}  // namespace srvutil

using namespace srvutil;

const SrvClass::TimerKind SrvClass::kTimerKinds[LIMTIMER_COUNT] = {
    {&korvalent_pwrsrv_config::manual, EVT_EXPIRED_MANUAL, 1},
    {&korvalent_pwrsrv_config::opbat, EVT_EXPIRED_OPBAT, 0},
    {&korvalent_pwrsrv_config::batbaixa, EVT_EXPIRED_BATBAIXA, 0},
    {&korvalent_pwrsrv_config::falha, EVT_EXPIRED_FALHA, 0},
    {&korvalent_pwrsrv_config::contreg, EVT_EXPIRED_CONTREG, 1},
};

SrvClass::SrvClass() { CopyName(pubVars_.name, sizeof pubVars_.name, kDefaultModelName); }

SrvClass::~SrvClass() { Stop(); }

// ---------------------------------------------------------------------------
// Lifecycle

std::string SrvClass::GetUpsDir() const {
  std::lock_guard<std::mutex> lock(dirMutex_);
  return upsDir_;
}

void SrvClass::AddToLog(const char* text) {
  std::lock_guard<std::mutex> lock(logMutex_);
  textLog_.WriteLine(text);
}

void SrvClass::AddToLogF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  AddToLog(text.c_str());
}

int SrvClass::Start(const char* directory) {
  if (directory == nullptr) return 0;
  // A start begins anew: the tries of an earlier one end (they take objects_).
  EndRetry();
  std::unique_lock<std::shared_mutex> lock(objects_);
  if (upsDL_ || started_) {
    AddToLog("Monitoramento ja' iniciado!");
    return 0;
  }
  histGate_.ClearInProgress();
  evtGate_.ClearInProgress();
  cfgGate_.ClearInProgress();

  // A bare id ("000") or a directory found under the installation directory
  // is taken from there; anything else as given.
  std::string dir = ExcludePathDelimiter(directory);
  if (dir.empty()) dir = "000";
  const std::string base = GetKorvalentPath();
  if (ExtractFilePath(dir).empty() || DirExists(base + dir)) dir = base + dir;
  if (!DirExists(dir)) return 0;
  dir = IncludePathDelimiter(dir);
  {
    std::lock_guard<std::mutex> d(dirMutex_);
    upsDir_ = dir;
  }

  {
    std::lock_guard<std::mutex> log(logMutex_);
    textLog_.SetFile((dir + "pwrsrv.log").c_str());
    // The earlier runs' lines (a shutdown road's order, repetitions and end before each
    // restart, kill or the hibernate road's start within it) stay in pwrsrv.log.1 and on.
    textLog_.SetKept(kMonitorLogFilesKept);
    textLog_.StartAnew();
  }
  AddToLog("this::Start()");
  hourCount_ = 0;
  dayCount_ = 0;
  histFlushMs_ = kHistoryFlushMs;
  if (const char* seam = std::getenv("KOR_HISTLOG_FLUSH_MS")) {
    histFlushMs_ = static_cast<uint32_t>(std::clamp<long>(std::strtol(seam, nullptr, 10), 0, kHistoryFlushMs));
  }
  histWriteDelayMs_ = 0;
  if (const char* seam = std::getenv("KOR_HISTLOG_WRITE_DELAY_MS")) {
    histWriteDelayMs_ =
        static_cast<uint32_t>(std::clamp<long>(std::strtol(seam, nullptr, 10), 0, kMaxHistoryWriteDelayMs));
  }

  bool unreached = false;
  if (!ReadSettings() || !StartObjects(&unreached)) {
    DestroyObjs();
    if (unreached) {
      // A monitor left stopped answers no state: a restart that failed during a
      // countdown, or a start while the cable was out, would leave the computer without
      // protection until someone restarts it by hand.
      std::lock_guard<std::mutex> retry(retryMutex_);
      retryEnd_ = false;
      try {
        retry_ = std::thread([this] { RetryDriverStart(); });
        AddToLogF("O driver sera' iniciado de novo a cada %u a %u s ate' alcancar o UPS; ate' la' o monitor nao "
                  "informa o estado.",
                  kRetryFirstMs / 1000, kRetryMostMs / 1000);
      } catch (const std::system_error& e) {
        AddToLogF("Erro ao criar thread do monitor: %s", e.what());
      }
    }
    return 0;
  }
  // Set last: the tick and every operation test it before touching the objects.
  started_ = true;
  return 1;
}

bool SrvClass::ReadSettings() {
  AddToLogF("KorCfgDL::GetPwrSrvConfig(%s)", upsDir_.c_str());
  KorCfgDL korcfg;
  if (!korcfg.Load(KorCfgDL::LibraryPath())) {
    AddToLog(("Erro ao carregar biblioteca: " + KorCfgDL::LibraryPath()).c_str());
    return false;
  }
  const bool read = korcfg.GetPwrSrvConfig(upsDir_.c_str(), &cfg_, 0) != 0;
  // The library's lines on values it did not take (and on a settings file it made anew):
  // once the daemon runs, its standard error goes nowhere, and this log is the place.
  for (const std::string& line : TakeNoteLines(korcfg.TakeSettingsNotes)) AddToLog(line.c_str());
  if (!read) {
    AddToLog("Erro ao abrir/ler arquivo de configuracao.");
    return false;
  }
  korcfg.Unload();
  // The stems name libraries to load: nothing but a plain file name is taken.
  for (const auto& stem : {std::make_pair("UPSDL", cfg_.upsdl), std::make_pair("COMMDL", cfg_.commdl)}) {
    if (!ValidLibraryStem(stem.second)) {
      AddToLogF("Erro: nome de biblioteca invalido em %s: '%s'.", stem.first,
                Printable(stem.second).c_str());
      return false;
    }
  }
  // A UPS switched off at the end of a countdown comes back on at the power-on programmed
  // from poweron.rgt; without one it comes back once the mains have returned (a power-on
  // shortly after its switch-off, which the unit keeps until the mains are there), and
  // this line says so.
  reg_proglist next;
  if (cfg_.nbshutdown != 0 && !NextScheduled(upsDir_ + "poweron.rgt", GetDateTime(), &next)) {
    AddToLog(("NBSHUTDOWN of section UPS in " + upsDir_ + "pwrsrv.cfg is 1 and " + upsDir_ +
              "poweron.rgt holds no power-on ahead: a UPS switched off at the end of a countdown comes back on "
              "when the mains return (see \"Power-on after a shutdown\" in the guide).")
                 .c_str());
  }
  return true;
}

bool SrvClass::StartObjects(bool* unreached) {
  const std::string base = GetKorvalentPath();
  const std::string driverPath = base + cfg_.upsdl + ".so";
  const std::string commPath = base + cfg_.commdl + ".so";
  AddToLogF("UpsDL::Load(%s)", driverPath.c_str());
  upsDL_ = std::make_unique<UpsDL>();
  if (!upsDL_->Load(driverPath)) {
    AddToLog(("Erro ao carregar biblioteca UpsDL: " + upsDL_->GetLastErrorStr()).c_str());
    return false;
  }

  {
    std::lock_guard<std::mutex> state(stateMutex_);
    std::lock_guard<std::mutex> rec(recMutex_);
    curRec_ = log_struct{};
    nb_estado_flags calibrated{};
    calibrated.calibrated = 1;
    std::memcpy(&curRec_.estado, &calibrated, sizeof calibrated);
    curRec_.variaveis.family = -1;
    curRec_.variaveis.model = -1;
    pubCaps_ = nb_capabilities{};
    pubVars_ = nb_variaveis{};
    CopyName(pubVars_.name, sizeof pubVars_.name, kDefaultModelName);
    pubFalha_ = nb_falha_flags{};
    pubEstado_ = nb_estado_flags{};
    inputAnomaly_ = nb_estado_flags{};
  }

  // A driver that fails to start is released and started anew, three times.
  bool running = false;
  for (int attempt = 0; attempt < 3 && !running; ++attempt) {
    AddToLogF("UpsDL::Start(COMMDL = %s, PORT = %d, CONFIGDIR = %s)", commPath.c_str(),
              static_cast<int>(cfg_.commport), upsDir_.c_str());
    if (upsDL_->Start(commPath.c_str(), cfg_.commport, upsDir_.c_str())) {
      running = true;
    } else {
      upsDL_->Stop();
      Delay(2000);
    }
  }
  if (!running) {
    // The driver's settings follow the line: what was tried is the administrator's first question.
    AddToLogF("Erro ao iniciar monitoramento em UpsDL. (UPSDL = %s, COMMDL = %s, COMMPORT = %d: o driver "
              "nao alcancou o UPS; verifique o cabo, a porta e o modelo.)",
              cfg_.upsdl, cfg_.commdl, static_cast<int>(cfg_.commport));
    *unreached = true;
    return false;
  }
  return StartRunning();
}

bool SrvClass::StartRunning() {
  try {
    commands_ = std::make_unique<WorkQueue>();
    histWriter_ = std::make_unique<WorkQueue>();
  } catch (const std::system_error& e) {
    AddToLogF("Erro ao criar thread do monitor: %s", e.what());
    return false;
  }
  histWriteQueued_ = false;
  road_.SetSaver(nullptr);
  road_.End();
  limTimer_ = std::make_unique<LimTimer>();
  limTimer_->SetTimerCount(LIMTIMER_COUNT);
  WriteStartRecords();
  RestoreRoad();
  road_.SetSaver([this](const RoadRecord& record) { SaveRoad(record); });

  rcStart_ = kNoTick;
  fullDischarge_ = 0;
  // Uninitialised again: a restart must not compare the first image with the
  // last one of the previous run (a stale "connected" would reset the timers).
  falhaDetector_.Finalize();
  estadoDetector_.Finalize();
  commLossPending_ = false;
  unreachedSince_ = GetMonotonicTick();
  unreachedLogged_ = false;
  AddToLog("MonTimer::Start()");
  monTimer_ = std::make_unique<UPSMonTimer>(this);
  monTimer_->tickCount = 0;
  monTimer_->Start();
  AddToLog("MonTimer started.");
  return true;
}

void SrvClass::RetryDriverStart() {
  const std::string base = GetKorvalentPath();
  const std::string commPath = base + cfg_.commdl + ".so";
  const std::string dir = GetUpsDir();
  auto driver = std::make_unique<UpsDL>();
  uint32_t wait = kRetryFirstMs;
  // Each try is silent: the failure was told once, the success is told once.
  for (int tries = 1;; ++tries) {
    {
      std::unique_lock<std::mutex> lock(retryMutex_);
      if (retryWake_.wait_for(lock, std::chrono::milliseconds(wait), [this] { return retryEnd_; })) return;
    }
    wait = std::min(wait * 2, kRetryMostMs);
    if (!driver->IsLoaded() && !driver->Load(base + cfg_.upsdl + ".so")) continue;
    if (!driver->Start(commPath.c_str(), cfg_.commport, dir.c_str())) {
      driver->Stop();
      continue;
    }
    std::unique_lock<std::shared_mutex> objects(objects_);
    {
      std::lock_guard<std::mutex> lock(retryMutex_);
      if (retryEnd_) return;  // the driver stops and unloads with its binding
    }
    AddToLogF("O driver alcancou o UPS na tentativa %d apos a falha do inicio (UPSDL = %s, COMMDL = %s, "
              "COMMPORT = %d); o monitoramento comeca.",
              tries, cfg_.upsdl, cfg_.commdl, static_cast<int>(cfg_.commport));
    upsDL_ = std::move(driver);
    if (!StartRunning()) {
      DestroyObjs();
      return;
    }
    started_ = true;
    return;
  }
}

void SrvClass::EndRetry() {
  std::thread ending;
  {
    std::lock_guard<std::mutex> lock(retryMutex_);
    retryEnd_ = true;
    ending = std::move(retry_);
  }
  retryWake_.notify_all();
  if (ending.joinable()) ending.join();
}

int SrvClass::Stop() {
  EndRetry();
  // Cleared first: the tick and the operations stop touching the objects.
  if (!started_.exchange(false)) return 1;
  evtGate_.Wake();
  histGate_.Wake();
  cfgGate_.Wake();
  // Waits for the operations under way; their waits end now that started_ is clear.
  std::unique_lock<std::shared_mutex> lock(objects_);
  AddToLog("this::Stop()");
  AddToLog("MonTimer::Stop()");
  monTimer_->EndThread();
  monTimer_.reset();
  TakeRoadResults();
  // The countdown as it stands once the tick has ended (one cancelled since the last tick
  // included): a start in this boot counts the rest of it.
  KeepRoadRecord(GetMonotonicTick());
  road_.SetSaver(nullptr);
  rcStart_ = kNoTick;
  // A write-out under way ends first; what is left is written here.
  histWriter_.reset();
  WriteOutHistory();
  WriteStopRecord();
  AddToLog("LimitTimer::ResetTimer(-1)");
  limTimer_->ResetTimer(-1);
  AddToLog("UpsDL::Stop(); UpsDL::Unload()");
  // The commands handed over are still given (a stop for the computer's own
  // shutdown must not drop the UPS shutdown order), then the thread ends.
  commands_.reset();
  if (!upsDL_->Stop()) AddToLog("UpsDL::Stop() : Error!");
  if (!upsDL_->Unload()) AddToLog("UpsDL::Unload() : Error!");
  upsDL_.reset();
  DestroyObjs();
  histGate_.ClearInProgress();
  return 1;
}

void SrvClass::DestroyObjs() {
  // The tick's thread goes first: nothing may call into the driver being unloaded.
  monTimer_.reset();
  histWriter_.reset();
  commands_.reset();
  upsDL_.reset();
  limTimer_.reset();
  eventLog_.reset();
  hourLog_.reset();
  dayLog_.reset();
  monthLog_.reset();
}

bool SrvClass::Terminated() { return monTimer_ && monTimer_->GetTerminated(); }

// ---------------------------------------------------------------------------
// Monitor tick

uint32_t SrvClass::FamilyCapabilities(int family) {
  return (family >= 0 && family <= 15) ? kFamilyCaps[family] : kFamilyCaps[16];
}

void SrvClass::OnMonTimer() {
  if (!upsDL_ || !started_) return;
  nb_capabilities caps{};
  nb_variaveis vars{};
  nb_estado_flags state{};
  nb_falha_flags fail{};
  if (!upsDL_->GetNBState(&caps, &vars, &state, &fail)) {
    InitializeCmpBits();
    return;
  }
  if (Terminated()) return;

  // Communication-loss debounce: the published state stays as it was until the
  // loss has lasted 30 s. (The tick is the only writer of the published state,
  // so it reads it here without the lock.)
  const uint32_t now = GetMonotonicTick();
  WatchReach(state.connected, now);
  if (!state.connected) {
    if (pubEstado_.connected && !commLossPending_) {
      commLossPending_ = true;
      commLossStart_ = now;
      HandleExpiry(state);
      return;
    }
    if (commLossPending_) {
      if (now - commLossStart_ <= kCommLossMs) {
        // A countdown ends whether or not the unit answers.
        HandleExpiry(state);
        return;
      }
      commLossPending_ = false;
    }
  } else {
    commLossPending_ = false;
  }

  PublishState(caps, vars, state, fail);
  if (Terminated()) return;
  AddToHistLog();
  DetectChanges();
  if (Terminated()) return;
  if (pubEstado_.connected && !pubEstado_.opStartup && !pubEstado_.opStandby && road_.Counting()) {
    RunStateTimers(caps);
    RunFullDischarge();
    if (Terminated()) return;
  }
  if (RunLowPowerTimer()) return;
  HandleExpiry(state);
}

void SrvClass::PublishState(const nb_capabilities& caps, const nb_variaveis& vars,
                            nb_estado_flags state, const nb_falha_flags& fail) {
  std::unique_lock<std::mutex> lock(stateMutex_);
  nb_variaveis& p = pubVars_;
  p.model = vars.model;
  p.vInput = vars.vInput;
  p.vOutput = vars.vOutput;
  p.iOutput = vars.iOutput;
  p.pOutput = vars.pOutput;
  p.fOutput = vars.fOutput;
  p.vBattery = vars.vBattery;
  p.temperature = vars.temperature;
  p.cBattery = vars.cBattery;
  p.version = vars.version;
  p.icBattery = vars.icBattery;
  p.shutdownTimer = vars.shutdownTimer;
  p.powerOnTimer = vars.powerOnTimer;
  p.powerOffTimer = vars.powerOffTimer;
  p.nominalVBattery = vars.nominalVBattery;
  p.nominalVInput = vars.nominalVInput;
  p.nominalPOutput = vars.nominalPOutput;
  p.nominalVOutput = vars.nominalVOutput;
  p.sampVInput.count = vars.sampVInput.count;
  p.sampVOutput.count = vars.sampVOutput.count;
  p.sampIOutput.count = vars.sampIOutput.count;
  // While the UPS does not communicate, clients see what the configured type can do.
  if (state.connected) {
    p.family = vars.family;
    pubCaps_ = caps;
    CopyName(p.name, 30, vars.name);
  } else {
    p.family = cfg_.family;
    NBSetBits(pubCaps_, FamilyCapabilities(cfg_.family));
    CopyName(p.name, 30, cfg_.name);
  }
  if (Terminated()) return;
  nb_sample_block* const to[3] = {&p.sampVInput, &p.sampVOutput, &p.sampIOutput};
  const nb_sample_block* const from[3] = {&vars.sampVInput, &vars.sampVOutput, &vars.sampIOutput};
  for (int i = 0; i < 3; ++i) {
    int32_t count = from[i]->count;
    if (count > 256) count = 256;
    if (count > 0) std::memcpy(to[i]->samples, from[i]->samples, static_cast<size_t>(count));
    if (Terminated()) return;
  }

  // Derived bits: a UPS that does not say it runs on battery while its input is
  // absent or out of range does.
  if (!state.connected || state.opStartup || state.opStandby || state.opCheckup) {
    inputAnomaly_ = nb_estado_flags{};
  } else {
    const bool contactClosure = vars.family == kFamilyContactClosure;
    const bool noInput = vars.vInput <= kNoInputVolts;
    if (!state.opBattery && (noInput || (Bits(state) & kInputFaults)) && !contactClosure)
      state.opBattery = 1;
    if (state.opBattery && noInput && !(Bits(state) & kInputBits) && !contactClosure)
      state.lowVInput = 1;
    if (state.opBattery) {
      if (Bits(state) & kInputBits) {
        inputAnomaly_ = state;
      } else {
        uint32_t word = Bits(state) | (Bits(inputAnomaly_) & kInputBits);
        NBSetBits(state, word);
        if (!(word & kInputBits)) state.noVInput = 1;
      }
    }
  }

  NBSetBits(pubFalha_, NBBits(fail) & kFalhaMask);
  NBSetBits(pubEstado_, Bits(state) & kEstadoMask);

  nb_estado_flags& e = pubEstado_;
  if (e.connected && !e.opStartup && !e.opStandby && !e.opCheckup && e.opBattery &&
      pubCaps_.cBattery) {
    if (p.cBattery <= static_cast<float>(cfg_.batlevel) && cfg_.batlevel <= 99) e.lowBattery = 1;
  }

  std::lock_guard<std::mutex> rec(recMutex_);
  CopyPublishedBits();
  lock.unlock();
  NBVarToLogVar(&vars, &curRec_.variaveis);
}

int SrvClass::GetNBState(nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
                         nb_falha_flags* fail) {
  if (!caps || !vars || !state || !fail) return 0;
  return WhileStarted(0, [&] {
    std::lock_guard<std::mutex> lock(stateMutex_);
    *caps = pubCaps_;
    *vars = pubVars_;
    if (std::memchr(vars->name, 0, sizeof vars->name) == nullptr) vars->name[29] = '\0';
    *state = pubEstado_;
    *fail = pubFalha_;
    return 1;
  });
}

void SrvClass::SetUpsVar(int varadd, int vaid) {
  WhileStarted([&] {
    // Between two ticks, so the driver's sample ranges never change under a tick.
    monTimer_->Stop();
    AddToLogF("UpsDL::SetVar(varadd = %d, vaid = %d)", varadd, vaid);
    upsDL_->SetVar(varadd, vaid);
    monTimer_->Start();
  });
}

int SrvClass::DischargeBattery() {
  return WhileStarted(0, [&] {
    return commands_->Wait(commands_->Post([this] { return upsDL_->DischargeBattery(); }));
  });
}

int SrvClass::ChangeAutonomy(int mode) {
  return WhileStarted(0, [&] {
    return commands_->Wait(commands_->Post([this, mode] { return upsDL_->ChangeAutonomy(mode); }));
  });
}

int SrvClass::GetFullDischargeStatus(char* status) {
  if (status == nullptr || !started_) return 0;
  *status = static_cast<char>(fullDischarge_.load());
  return 1;
}

// ---------------------------------------------------------------------------
// Change detection and events

void SrvClass::NBVarToLogVar(const nb_variaveis* from, log_nb_variaveis* to) { ::NBVarToLogVar(from, to); }

void SrvClass::CopyNBFalhas(const nb_falha_flags* from, nb_falha_flags* to) {
  NBSetBits(*to, (NBBits(*to) & ~kFalhaMask) | (NBBits(*from) & kFalhaMask));
}

void SrvClass::CopyNBEstados(const nb_estado_flags* from, nb_estado_flags* to) {
  NBSetBits(*to, (NBBits(*to) & ~kEstadoMask) | (NBBits(*from) & kEstadoMask));
}

void SrvClass::CopyPublishedBits() {
  CopyNBFalhas(&pubFalha_, &curRec_.falha);
  // The record's state bits sit off their alignment: copied through a local.
  nb_estado_flags recEstado;
  std::memcpy(&recEstado, &curRec_.estado, sizeof recEstado);
  CopyNBEstados(&pubEstado_, &recEstado);
  std::memcpy(&curRec_.estado, &recEstado, sizeof recEstado);
}

void SrvClass::InitializeCmpBits() {
  nb_falha_flags noFailure{};
  falhaDetector_.Initialize(&noFailure, sizeof noFailure);
  // With opStartup in the reset image, the end of a start-up reads as a clearing
  // of opStartup, which writes no event.
  nb_estado_flags resetImage{};
  resetImage.opStartup = 1;
  resetImage.calibrated = 1;
  estadoDetector_.Initialize(&resetImage, sizeof resetImage);

  std::lock_guard<std::mutex> lock(stateMutex_);
  pubCaps_ = nb_capabilities{};
  pubVars_ = nb_variaveis{};
  pubFalha_ = nb_falha_flags{};
  pubEstado_ = nb_estado_flags{};
  pubVars_.family = 0;
  pubVars_.model = -1;
  CopyName(pubVars_.name, sizeof pubVars_.name, kDefaultModelName);
  pubVars_.shutdownTimer = -1;
  pubVars_.powerOnTimer = -1;
  pubVars_.powerOffTimer = -1;
  pubEstado_.calibrated = 1;
  std::lock_guard<std::mutex> rec(recMutex_);
  CopyPublishedBits();
  NBVarToLogVar(&pubVars_, &curRec_.variaveis);
}

void SrvClass::DetectChanges() {
  // During a start-up the detectors are neither advanced nor consulted.
  if (pubEstado_.opStartup) return;
  nb_falha_flags falha;
  nb_estado_flags estado;
  {
    std::lock_guard<std::mutex> rec(recMutex_);
    falha = curRec_.falha;
    std::memcpy(&estado, &curRec_.estado, sizeof estado);
  }
  falhaDetector_.Update(&falha, sizeof falha);
  estadoDetector_.Update(&estado, sizeof estado);
  if (Terminated()) return;

  nb_estado_flags estadoBits{};
  nb_falha_flags falhaBits{};
  if (estadoDetector_.IsSetBits(&estadoBits)) ProcessEstadosSetBits(&estadoBits);
  if (falhaDetector_.IsSetBits(&falhaBits)) ProcessFalhasSetBits(&falhaBits);
  if (Terminated()) return;
  if (falhaDetector_.IsResetBits(&falhaBits)) ProcessFalhasResetBits(&falhaBits);
  if (estadoDetector_.IsResetBits(&estadoBits)) ProcessEstadosResetBits(&estadoBits);
}

// A UPS that does not answer (missing device, cable, wrong model) leaves one line in
// pwrsrv.log once it has been silent for the debounce time, counted from the start or
// from its last answer, and one more when it answers again; nothing in between.
void SrvClass::WatchReach(bool connected, uint32_t now) {
  if (connected) {
    if (unreachedLogged_) AddToLog("Comunicacao com o UPS restabelecida.");
    unreachedLogged_ = false;
    unreachedSince_ = now;
    return;
  }
  if (unreachedLogged_ || now - unreachedSince_ < kCommLossMs) return;
  unreachedLogged_ = true;
  // A port that does not open is a setting or a device to mend, not a cable.
  const std::string openError = CommPortOpenError(GetKorvalentPath() + cfg_.commdl + ".so", cfg_.commport);
  std::string advice;
  if (!openError.empty()) {
    advice = ": a porta nao abre (" + Printable(openError.c_str()) + "); verifique a porta configurada.";
  } else {
    advice = "; verifique o cabo, a porta e o modelo.";
    // No candidate of the search speaks their protocol: a silent port under it may hold
    // one of them, which only its chosen model reaches.
    if (std::strcmp(cfg_.upsdl, kAutoDetectDriver) == 0)
      advice += " Unidades Orvo e Halvereth nunca sao encontradas pela deteccao automatica: escolha o modelo com o "
                "ckorcfg.";
  }
  AddToLogF("Erro: sem comunicacao com o UPS ha' %u s (UPSDL = %s, COMMDL = %s, COMMPORT = %d)%s",
            static_cast<unsigned>(kCommLossMs / 1000), cfg_.upsdl, cfg_.commdl, static_cast<int>(cfg_.commport),
            advice.c_str());
}

void SrvClass::StartLimitTimer(int32_t id) {
  limTimer_->StartTimer(id, cfg_.*kTimerKinds[id].duration);
}

void SrvClass::AddToLogEstadosSetBits(const nb_estado_flags* set) {
  const nb_estado_flags& e = pubEstado_;
  if (set->connected) WriteEvent(EVT_CONNECTED);
  if (set->opBattery && !e.opStandby) WriteEvent(EVT_ONBATTERY);
  if (set->opStandby) WriteEvent(EVT_STANDBY);
  if (set->lowFInput) WriteEvent(EVT_LOWFINPUT);
  if (set->highFInput) WriteEvent(EVT_HIGHFINPUT);
  if (set->noSyncInput) WriteEvent(EVT_NOSYNCINPUT);
  if (set->lowVInput) WriteEvent(EVT_LOWVINPUT);
  if (set->highVInput) WriteEvent(EVT_HIGHVINPUT);
  if (set->noVInput) WriteEvent(EVT_NOVINPUT);
  if (set->lowBattery) WriteEvent(EVT_LOWBATTERY);
  if (set->noiseInput) WriteEvent(EVT_NOISEINPUT);
  if (set->shutdownTimerActive) WriteEvent(EVT_SHUTDOWNTIMER);
  if (set->opCheckup) WriteEvent(EVT_CHECKUP);
}

void SrvClass::ProcessEstadosSetBits(const nb_estado_flags* set) {
  AddToLogEstadosSetBits(set);
  const nb_estado_flags& e = pubEstado_;
  if (set->connected) {
    rcStart_ = kNoTick;
    MeetUnit();
  }
  if (set->opStandby) {
    limTimer_->ResetTimer(-1);
    rcStart_ = kNoTick;
  }
  const bool mayStart =
      e.connected && !e.opStartup && !e.opStandby && !e.opCheckup && road_.Counting();
  if (set->opBattery && mayStart) StartLimitTimer(LIMTIMER_OPBAT);
  // The low-battery countdown runs only on battery (a low battery on mains is charging), and
  // a battery still low when the mains fail counts it at once.
  if ((set->lowBattery || set->opBattery) && e.lowBattery && e.opBattery && mayStart)
    StartLimitTimer(LIMTIMER_BATBAIXA);
  if (set->remoteControlActive && rcStart_ == kNoTick && e.connected && !e.opStartup)
    rcStart_ = GetMonotonicTick();
}

void SrvClass::AddToLogFalhasSetBits(const nb_falha_flags* set) {
  const uint32_t bits = NBBits(*set);
  for (int bit = NB_FALHA_OVERTEMP; bit <= NB_FALHA_INVERTER; ++bit)
    if (bits & Bit(bit)) WriteEvent(static_cast<int16_t>(EVT_OVERTEMP + bit));
  for (int bit = NB_FALHA_LOWVINPUT; bit <= NB_FALHA_TIRISTOR; ++bit)
    if (bits & Bit(bit)) WriteEvent(static_cast<int16_t>(EVT_FAIL_LOWVINPUT + bit - NB_FALHA_LOWVINPUT));
}

void SrvClass::ProcessFalhasSetBits(const nb_falha_flags* set) {
  AddToLogFalhasSetBits(set);
  const nb_estado_flags& e = pubEstado_;
  if (e.connected && !e.opStartup && !e.opStandby && road_.Counting())
    StartLimitTimer(LIMTIMER_FALHA);
}

void SrvClass::ProcessFalhasResetBits(const nb_falha_flags* cleared) {
  if ((NBBits(pubFalha_) & kFalhaMask) == 0 && road_.Counting()) limTimer_->ResetTimer(LIMTIMER_FALHA);
}

void SrvClass::AddToLogEstadosResetBits(const nb_estado_flags* cleared) {
  const nb_estado_flags& e = pubEstado_;
  if (cleared->opBattery && !e.opStandby && e.connected && !e.opBattery) WriteEvent(EVT_OFFBATTERY);
  if (cleared->opStandby) WriteEvent(EVT_STANDBY_END);
  if ((Bits(*cleared) & kInputEventBits) && !(Bits(e) & kInputEventBits) && !e.opStandby &&
      e.connected && !e.opBattery)
    WriteEvent(EVT_INPUT_NORMAL);
}

void SrvClass::ProcessEstadosResetBits(const nb_estado_flags* cleared) {
  if (cleared->connected) {
    WriteEvent(EVT_DISCONNECTED);
    const uint32_t now = GetMonotonicTick();
    // A countdown that has started is not cancelled because the unit went silent (row 18).
    const RoadStep step = road_.On(RoadFactOf(RoadFactKind::kLost, pubEstado_, now));
    InitializeCmpBits();
    CarryOut(step, now);
    rcStart_ = kNoTick;
    return;
  }
  AddToLogEstadosResetBits(cleared);
  if (cleared->opBattery && road_.Counting()) {
    limTimer_->ResetTimer(LIMTIMER_OPBAT);
    limTimer_->ResetTimer(LIMTIMER_BATBAIXA);
  }
  if (cleared->opStandby) {
    const uint32_t now = GetMonotonicTick();
    CarryOut(road_.On(RoadFactOf(RoadFactKind::kStandbyEnd, pubEstado_, now)), now);
  }
  if (cleared->lowBattery && road_.Counting()) limTimer_->ResetTimer(LIMTIMER_BATBAIXA);
}

void SrvClass::WriteEvent(int16_t event) {
  log_struct record;
  {
    std::lock_guard<std::mutex> rec(recMutex_);
    curRec_.event = event;
    record = curRec_;
  }
  AddToEventLog(&record, -1);
}

void SrvClass::AddToEventLog(log_struct* record, int32_t time) {
  if (!upsDL_ || record == nullptr) return;
  // A paused log holds the write back (the tick waits) until the pause ends or
  // the monitor stops.
  evtGate_.Begin(LogGate::Paused::Wait);
  record->marker = LOG_STRUCT_MARKER;
  record->version = LOG_STRUCT_VERSION;
  if (eventLog_ && eventLog_->Usable()) {
    eventLog_->WriteEvent(time < 0 ? GetDateTime() : time, *record);
  }
  evtGate_.End();
}

void SrvClass::AddToHistLog() {
  // Gathered while a transfer pauses the log too: only the write-out waits for the
  // pause's end (a download loop of the log would otherwise cut its samples).
  log_struct record;
  {
    std::lock_guard<std::mutex> rec(recMutex_);
    curRec_.marker = LOG_STRUCT_MARKER;
    curRec_.version = LOG_STRUCT_VERSION;
    record = curRec_;
  }
  if (++monTimer_->tickCount < kTicksPerSample) return;
  monTimer_->tickCount = 0;
  const int32_t now = GetDateTime();
  bool due;
  {
    std::lock_guard<std::mutex> lock(histMutex_);
    const bool wasPending = (hourLog_ && hourLog_->Pending()) || (dayLog_ && dayLog_->Pending()) ||
                            (monthLog_ && monthLog_->Pending());
    bool gathered = false;
    if (hourLog_) {
      ++hourCount_;
      hourLog_->Gather(now, record);
      gathered = true;
    }
    if (hourCount_ == kSamplesPerDayRecord) {
      if (dayLog_) {
        ++dayCount_;
        dayLog_->Gather(now, record);
        gathered = true;
      }
      hourCount_ = 0;
      if (dayCount_ == kDayRecordsPerMonthRecord) {
        if (monthLog_) {
          monthLog_->Gather(now, record);
          gathered = true;
        }
        dayCount_ = 0;
      }
    }
    if (gathered && !wasPending) histOldest_ = GetMonotonicTick();
    due = (wasPending || gathered) && GetMonotonicTick() - histOldest_ >= histFlushMs_;
  }
  if (due) PostHistoryWriteOut();
}

void SrvClass::PostHistoryWriteOut() {
  if (histWriteQueued_.exchange(true)) return;
  histWriter_->Post([this] {
    histWriteQueued_ = false;
    // While a transfer pauses the log the samples wait: the pause wrote out
    // what came before it.
    if (!histGate_.Begin(LogGate::Paused::Skip)) return 0;
    WriteOutHistory();
    histGate_.End();
    return 1;
  });
}

void SrvClass::WriteOutHistory() {
  MonitorLog* const logs[3] = {hourLog_.get(), dayLog_.get(), monthLog_.get()};
  MonitorLog::Batch batches[3];
  bool any = false;
  {
    std::lock_guard<std::mutex> lock(histMutex_);
    for (int i = 0; i < 3; ++i) {
      if (!logs[i]) continue;
      batches[i] = logs[i]->TakePending();
      any = any || !batches[i].times.empty();
    }
  }
  if (!any) return;
  if (histWriteDelayMs_ > 0) Delay(histWriteDelayMs_);
  for (int i = 0; i < 3; ++i) {
    if (logs[i]) logs[i]->WriteBatch(batches[i]);
  }
}

void SrvClass::FlushHistLog() {
  WhileStarted([&] {
    // On the writer's own thread, behind the write-out queued there. A flush that
    // competed with the writer for the gate could wait for ever: while samples come
    // faster than a slow disk takes them, the writer begins its next write-out the
    // moment it ended the last.
    histWriter_->Wait(histWriter_->Post([this] {
      histGate_.Begin(LogGate::Paused::Ignore);
      WriteOutHistory();
      histGate_.End();
      return 1;
    }));
  });
}

bool SrvClass::RoadFromEventLog(int32_t now, int32_t bootAt, RoadRecord* record) {
  if (!eventLog_ || record == nullptr) return false;
  RoadRecord r{};
  r.cause = LIMTIMER_NONE;
  r.countdown = LIMTIMER_NONE;
  r.savedAt = now;
  bool ordered = false;
  int32_t orderedAt = 0;
  // The first time since the last order that the unit showed its countdown: it took that
  // order.
  int32_t takenAt = 0;
  // The oldest on-battery event since the mains were last seen back: the unit heard again
  // after a silence logs another one, so the failure began at the first of them.
  int32_t failedAt = 0;
  bool lowBattery = false;
  // The mains were seen back since (an event 11 newer, at mainsBackAt), and whether an
  // order came after them.
  bool mainsBack = false, orderedSinceMains = false;
  int32_t mainsBackAt = 0;
  const int32_t orderDelay = OrderDelaySeconds();
  // An order owed when the mains came back still goes to a unit that takes it with its
  // power-on (as far as the driver has read the unit already); to another, it ended there.
  nb_capabilities caps{};
  nb_variaveis vars{};
  nb_estado_flags unit{};
  nb_falha_flags fail{};
  const bool ordersOnMains = upsDL_ && upsDL_->GetNBState(&caps, &vars, &unit, &fail) && caps.manualShutdown &&
                             caps.progPowerOn;
  const auto kept = [&] {
    if (!CheckRoadRecord(r, now, nullptr).empty()) return false;
    *record = r;
    return true;
  };
  // A mains failure still running counts its countdown from the failure's event.
  const auto failure = [&] {
    if (failedAt == 0) return false;
    int32_t id = LIMTIMER_OPBAT;
    if (lowBattery && cfg_.batbaixa < cfg_.opbat) id = LIMTIMER_BATBAIXA;
    const int64_t leftMs = (int64_t{failedAt} - now) * 1000 + cfg_.*kTimerKinds[id].duration;
    r.countdown = id;
    r.countdownEnd = GetMonotonicTick() + static_cast<uint32_t>(leftMs);
    return kept();
  };
  const int count = eventLog_->GetFileRegCount(kRecordSize);
  // Newest first. This start's own records (the stop that closes the last run, the start)
  // say nothing of the road.
  for (int i = count - 1; i >= 0 && i >= count - static_cast<int>(kEventLines); --i) {
    int32_t time = 0;
    log_struct event{};
    if (!eventLog_->ReadFileReg(static_cast<uint32_t>(i), &time, &event, kRecordSize)) break;
    // A clock set back since, as for the record's own times.
    if (event.marker != LOG_STRUCT_MARKER || time > now + kRoadClockSlackSeconds) continue;
    if (now - time > kRoadRecordMaxAgeSeconds) break;
    nb_estado_flags state;
    std::memcpy(&state, &event.estado, sizeof state);
    int32_t cause = LIMTIMER_NONE;
    for (int id = 0; id < LIMTIMER_COUNT; ++id)
      if (kTimerKinds[id].expiryEvent == event.event) cause = id;
    // Ordered before the mains' return and nothing since: the log does not say whether the
    // unit's output went off (a unit waiting for its power-on may show start-up, or nothing)
    // and came back with them, or the unit left its countdown, unless they came back within
    // the order's delay (its output was on then: the road goes on, below) or the unit showed
    // its countdown (it went off at its deadline, before them: the road goes on, and the unit
    // as heard now says whether it still needs its power-on).
    if (cause >= 0 && mainsBack && ordered && !orderedSinceMains && takenAt == 0 &&
        mainsBackAt >= orderedAt + orderDelay)
      return failure();
    if (cause >= 0) {
      // A road was told (of a mains failure, or manual, a UPS failure, the schedule): the
      // order follows as the settings and the unit allow.
      r.stage = static_cast<uint8_t>(ordered && takenAt != 0 ? RoadStage::kTaken
                                     : ordered                   ? RoadStage::kOrdering
                                     : cfg_.nbshutdown != 0      ? RoadStage::kOwed
                                                                 : RoadStage::kTold);
      r.battery = cause == LIMTIMER_OPBAT || cause == LIMTIMER_BATBAIXA ? 1 : 0;
      r.cause = cause;
      r.toldAt = std::min(time, now);
      if (ordered) {
        r.orderedAt = std::min(orderedAt, now);
        r.ordersGiven = 1;
        r.deadlineAt = r.orderedAt + orderDelay;
        if (takenAt != 0) {
          r.takenAt = std::min(takenAt, now);
        } else {
          r.orderResult = kRoadOrderUnknown;
        }
        // The power-on the road gives with its order (recorded as taken: a unit that cannot
        // show it is not taken for one back on before it).
        r.powerOnAt = RoadPowerOnDue(r.orderedAt);
      }
      return kept();
    }
    switch (event.event) {
      case EVT_ONBATTERY:
        // Before the mains' return: the road's failure (or the unit heard again in it), whose
        // countdown's end, if any, comes next. One from before this computer booted, heard
        // again since: the boot's start counted the countdown afresh, as it does another
        // boot's record.
        if (mainsBack || (failedAt > bootAt && time <= bootAt)) break;
        failedAt = time;
        lowBattery = state.lowBattery;
        break;
      case EVT_OFFBATTERY:
        // The mains back: a road told before them goes on where its order was owed then, or
        // came after them (below). Back twice: nothing before counts.
        if (mainsBack || (!ordered && !ordersOnMains)) return failure();
        orderedSinceMains = ordered;
        mainsBack = true;
        mainsBackAt = time;
        break;
      case EVT_STANDBY:
        // The output off: a road's order carried out, or the unit off by itself (the search
        // goes on to what came before).
        break;
      case EVT_STANDBY_END:
      case EVT_CANCELLED:
        // The output back on, a countdown cancelled: only a failure since counts.
        return failure();
      case EVT_UPS_SHUTDOWN:
        if (!ordered) orderedAt = time;
        ordered = true;
        break;
      case EVT_SHUTDOWNTIMER:
        if (!ordered) takenAt = time;
        break;
      default:
        break;
    }
  }
  return failure();
}

std::unique_ptr<MonitorLog> SrvClass::OpenLog(const char* name, uint32_t maxLines) {
  auto log = std::make_unique<MonitorLog>(upsDir_ + name, maxLines,
                                          [this](const std::string& text) { AddToLog(text.c_str()); });
  return log->Usable() ? std::move(log) : nullptr;
}

void SrvClass::WriteStartRecords() {
  eventLog_ = OpenLog("logevt.rgt", kEventLines);
  evtGate_.Begin(LogGate::Paused::Ignore);
  if (eventLog_) eventLog_->LimitFile(kRecordSize);
  evtGate_.End();
  AddToLog("LogClass::ReadReg(); LogClass::WriteReg()");
  // A last record other than a stop record: the previous run ended without
  // stopping. Its copy with event 1 and its own time closes that run.
  const int count = eventLog_ ? eventLog_->GetFileRegCount(kRecordSize) : 0;
  log_struct last{};
  int32_t lastTime = -1;
  if (count >= 1 && eventLog_->ReadFileReg(static_cast<uint32_t>(count - 1), &lastTime, &last, kRecordSize) &&
      last.event != EVT_STOP) {
    last.event = EVT_STOP;
    AddToEventLog(&last, lastTime);
  }
  WriteEvent(EVT_START);

  if (!cfg_.histlog) return;
  std::unique_ptr<MonitorLog>* const logs[3] = {&hourLog_, &dayLog_, &monthLog_};
  const char* const names[3] = {"loghora.rgt", "logdia.rgt", "logmes.rgt"};
  for (int i = 0; i < 3; ++i) {
    *logs[i] = OpenLog(names[i], kHistoryLines);
    if (*logs[i]) (*logs[i])->LimitFile(kRecordSize);
  }
}

void SrvClass::WriteStopRecord() {
  AddToLog("LogClass::WriteReg()");
  log_struct record{};
  record.event = EVT_STOP;
  AddToEventLog(&record, -1);
}

int SrvClass::ClearLog() {
  std::shared_lock<std::shared_mutex> objects(objects_);
  if (!started_ || !eventLog_) return 0;
  AddToLog("LogClass::ClearFile()");
  evtGate_.Begin(LogGate::Paused::Ignore);
  const bool cleared = eventLog_->Usable() && eventLog_->ClearFile();
  evtGate_.End();
  return cleared ? 1 : 0;
}

void SrvClass::DisableWriteHistLog() {
  histGate_.SetEnabled(false);
  histGate_.WaitIdle(false);
  // What follows (a transfer, a local copy) must find every sample taken so far.
  FlushHistLog();
}

void SrvClass::EnableWriteHistLog() { histGate_.SetEnabled(true); }

void SrvClass::WaitForWriteHistLog() { histGate_.WaitIdle(false); }

void SrvClass::DisableWriteEventLog() { evtGate_.WaitIdle(true, true); }

void SrvClass::EnableWriteEventLog() { evtGate_.SetEnabled(true); }

void SrvClass::WaitForWriteEventLog() { evtGate_.WaitIdle(true); }

void SrvClass::DisableWriteSettings() { cfgGate_.WaitIdle(true, true); }

void SrvClass::EnableWriteSettings() { cfgGate_.SetEnabled(true); }

// ---------------------------------------------------------------------------
// Limit timers

int SrvClass::GetLimitTimer(int32_t* id, uint32_t* remaining) {
  if (id == nullptr || remaining == nullptr) return 0;
  *id = LIMTIMER_NONE;
  *remaining = 1;
  std::shared_lock<std::shared_mutex> objects(objects_);
  if (!started_) return 0;
  // Once the road's countdown ended the report holds its cause, whatever the timers do
  // afterwards (another one ending, the mains back): an agent's cause stays the same.
  const int32_t cause = road_.Cause();
  // Once the unit's output went off it will not cut the power again on this road: a
  // computer that boots then is told nothing (an agent that acted forgets the road).
  if (road_.Told() && !road_.CutsPower()) return 1;
  // A unit that answers with its output off cut the power already (the road moves to its off
  // stage at its next row). On mains an order owed to a unit that will not take it (no such
  // command, or no power-on), or nothing owed on a mains failure's road, cuts nobody's
  // power. On battery the unit still cuts it, ordered or at its battery's end.
  if (road_.Told()) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (CutsNobody(road_, UnitFactOf(RoadFactKind::kCountdown, pubEstado_))) return 1;
  }
  // A countdown of the record that ended while the monitor was away is the road's once the
  // unit is heard (or has stayed silent 30 s): held at 1000 ms until then, as a road carried
  // over from the record, so that an agent that acted on it does not take a unit heard
  // with no countdown reported for the road's end, and one that did not acts at its end.
  if (const int32_t ended = endedCountdown_.load(); ended >= 0 && !road_.Told()) {
    *id = ended;
    *remaining = 1000;
    return 1;
  }
  if (road_.Told() && cause >= 0) {
    *id = cause;
    // The told stage is on disk before it is reported: a monitor killed right after its
    // agents acted carries the road on, and does not count it afresh.
    *remaining = road_.Settled() && !toldUnwritten_ ? 0 : 1000;
    return 1;
  }
  int32_t timer;
  uint32_t left;
  limTimer_->GetTimerActive(&timer, &left);
  // Clients shut down below 1000 ms; they must not do so before the monitor
  // has written the expiry and ordered the UPS off.
  if (timer >= 0 && left <= 1999) left = 1000;
  *id = timer;
  *remaining = left;
  return 1;
}

void SrvClass::SetLimitTimerManual() {
  WhileStarted([&] {
    AddToLog("LimitTimer::StartTimer(id = 0)");
    StartLimitTimer(LIMTIMER_MANUAL);
  });
}

void SrvClass::CancelLimitTimer() {
  WhileStarted([&] { DoCancelLimitTimer(); });
}

void SrvClass::DoCancelLimitTimer() {
  int32_t id;
  uint32_t left;
  limTimer_->GetTimerActive(&id, &left);
  // An expired countdown cannot be cancelled.
  if (road_.Told() || (id != LIMTIMER_NONE && left == 0)) return;
  AddToLogF("LimitTimer::CancelTimer(id = %ld)", static_cast<long>(id));
  if (id == LIMTIMER_MANUAL) {
    limTimer_->ResetTimer(LIMTIMER_MANUAL);
    return;
  }
  if (id == LIMTIMER_NONE) return;
  // On a request thread: the client's cancel returns once the UPS's own countdown is
  // reprogrammed, so that a state poll right after it no longer shows that countdown.
  if (id == LIMTIMER_CONTREG) {
    if (auto given = DoSetProgPowerOff()) commands_->Wait(given);
  }
  limTimer_->CancelTimer(id);
  WriteEvent(EVT_CANCELLED);
}

void SrvClass::RunStateTimers(const nb_capabilities& caps) {
  const nb_estado_flags& e = pubEstado_;
  // BATBAIXA ends once the charge is above the configured level again.
  const bool levelLow = pubVars_.cBattery <= static_cast<float>(cfg_.batlevel) &&
                        cfg_.batlevel <= 99 && e.opBattery;
  if (caps.cBattery && !e.opCheckup && !e.lowBattery && !levelLow)
    limTimer_->ResetTimer(LIMTIMER_BATBAIXA);

  // The UPS's own power-off countdown, announced from 120 s before.
  if (caps.powerOffTimer) {
    const int32_t left = pubVars_.powerOffTimer;
    if (left >= 0 && left <= kContregWindowSeconds) {
      int32_t reported;
      limTimer_->GetTimerActive(&reported, nullptr);
      if (reported != LIMTIMER_CONTREG) StartLimitTimer(LIMTIMER_CONTREG);
    } else {
      limTimer_->ResetTimer(LIMTIMER_CONTREG);
    }
  }

  // The remote-control signal counts once it stayed on for more than 999 ms.
  const uint32_t now = GetMonotonicTick();
  uint32_t start = rcStart_;
  if (start != kNoTick && e.remoteControlActive && !e.opStartup && !e.opStandby &&
      now - start > kRemoteControlMs) {
    rcStart_ = kNoTick;
    WriteEvent(EVT_REMOTECONTROL);
    StartLimitTimer(LIMTIMER_MANUAL);
  }
  start = rcStart_;
  if (start != kNoTick && (!e.remoteControlActive || e.opStartup || e.opStandby) &&
      now - start <= kRemoteControlMs)
    rcStart_ = kNoTick;
}


// ---------------------------------------------------------------------------
// Schedules, UPS commands, full discharge

void SrvClass::SetProgPowerOff() {
  WhileStarted([&] {
    // A caller's request: it returns once the command was given, so that the caller's next
    // reading of the UPS shows the new programming.
    if (auto given = DoSetProgPowerOff()) commands_->Wait(given);
  });
}

void SrvClass::SetProgPowerOn() {
  WhileStarted([&] { DoSetProgPowerOn(); });
}

WorkQueue::Ticket SrvClass::DoSetProgPowerOff() {
  reg_proglist next;
  const int32_t now = GetDateTime();
  if (NextScheduled(upsDir_ + "poweroff.rgt", now, &next)) {
    const int32_t seconds = next - now + kPowerOffLeadSeconds;
    AddToLogF("UpsDL::ProgPowerOff(%ld)", static_cast<long>(seconds));
    return UpsCommand("UpsDL::ProgPowerOff(" + std::to_string(seconds) + ")",
                      [seconds](UpsDL& ups) { return ups.ProgPowerOff(seconds); });
  }
  bool standby;
  {
    // Also called on request threads (a cancelled CONTREG countdown).
    std::lock_guard<std::mutex> lock(stateMutex_);
    standby = pubEstado_.opStandby;
  }
  if (standby) return nullptr;
  AddToLog("UpsDL::ProgPowerOff(-1)");
  return UpsCommand("UpsDL::ProgPowerOff(-1)", [](UpsDL& ups) { return ups.ProgPowerOff(-1); });
}

int32_t SrvClass::PowerOnDelay(int32_t now, int32_t withoutEntry, int32_t earliest) const {
  // The first entry `earliest` seconds from now or later: one that comes before the unit's
  // output goes off, or too close after it, would pass unused.
  reg_proglist next;
  return NextScheduled(upsDir_ + "poweron.rgt", now + earliest - 1, &next) ? next - now : withoutEntry;
}

WorkQueue::Ticket SrvClass::DoSetProgPowerOn(int32_t* dueAt, int32_t withoutEntry, int32_t earliest) {
  const int32_t now = GetDateTime();
  const int semrede = cfg_.nbstandby ? 1 : 0;
  if (dueAt) *dueAt = -1;
  const int32_t delay = PowerOnDelay(now, withoutEntry, earliest);
  if (delay >= 0) {
    if (dueAt) *dueAt = now + delay;
    AddToLogF("UpsDL::ProgPowerOn(delay = %ld, semrede = %d)", static_cast<long>(delay), semrede);
    return UpsCommand("UpsDL::ProgPowerOn(" + std::to_string(delay) + ")",
               [delay, semrede](UpsDL& ups) { return ups.ProgPowerOn(delay, semrede); });
  } else {
    AddToLogF("UpsDL::ProgPowerOn(semrede = %d)", semrede);
    return UpsCommand("UpsDL::ProgPowerOn(-1)", [semrede](UpsDL& ups) { return ups.ProgPowerOn(-1, semrede); });
  }
}

int SrvClass::DoShutdown(bool hibernate) {
  AddToLogF("UpsDL::DoShutdown(hibernate = %d)", 0);
  if (!RunDetached({"shutdown", "now"})) AddToLog("Erro ao executar: shutdown now");
  return 1;
}

void SrvClass::StoreSetting(const char* key, int32_t value) {
  // Only this key is rewritten: the rest of pwrsrv.cfg, and the USB bindings of
  // hidlink.cfg, stay as the configuration tools left them.
  // Read and written back in one step that a replacement of the file never crosses.
  cfgGate_.Begin(LogGate::Paused::Wait);
  CfgClass ini;
  const bool stored = ini.Open(upsDir_ + "pwrsrv.cfg") && ini.WriteInt("UPS", key, value);
  cfgGate_.End();
  if (!stored) AddToLog("Erro ao abrir/gravar arquivo de configuracao.");
}

void SrvClass::RunFullDischarge() {
  int32_t due = cfg_.upsfulldisch;
  const int family = pubVars_.family;
  const int32_t now = GetDateTime();
  const nb_estado_flags& e = pubEstado_;
  if (due != 0 && due != -1 && due <= now && family != kFamilyNoDischargeSchedule) {
    // Going on battery is the discharge the schedule asked for.
    nb_estado_flags set{};
    nb_estado_flags cleared{};
    estadoDetector_.IsSetBits(&set);
    estadoDetector_.IsResetBits(&cleared);
    if (set.opBattery && !set.connected && !cleared.opStandby && e.connected && !e.opStandby &&
        !e.opStartup) {
      fullDischarge_ = 0;
      due = -1;
      cfg_.upsfulldisch = -1;
    } else {
      fullDischarge_ = 1;
    }
  }
  if (family == kFamilyNoDischargeSchedule) {
    fullDischarge_ = (e.oldBattery && e.connected && !e.opStandby && !e.opStartup &&
                      !e.opCheckup && !e.opBattery)
                         ? 1
                         : 0;
  }
  if (Terminated()) return;
  const bool plan = family == kFamilyNoDischargeSchedule ? due != -1 : (due == 0 || due == -1);
  if (!plan) return;
  if (due == 0) UpsCommand("UpsDL::DischargeBattery()", [](UpsDL& ups) { return ups.DischargeBattery(); });
  int64_t next = -1;
  if (family != kFamilyNoDischargeSchedule) {
    next = static_cast<int64_t>(now) + static_cast<int64_t>(cfg_.upsdischdelay) * 86400;
    if (next > std::numeric_limits<int32_t>::max()) next = std::numeric_limits<int32_t>::max();
  }
  cfg_.upsfulldisch = static_cast<int32_t>(next);
  StoreSetting("UPSFULLDISCH", cfg_.upsfulldisch);
}

bool SrvClass::RunLowPowerTimer() {
  const nb_estado_flags& e = pubEstado_;
  if (!cfg_.lowpowertimerwr || !e.connected || e.opStandby || e.opStartup) return false;
  const int value = cfg_.lowpowertimer;
  AddToLogF("UpsDL::ProgPowerLookTimer(%d)", value);
  // The computer goes down once the value is in the UPS (on the command thread).
  UpsCommand("UpsDL::ProgPowerLookTimer(" + std::to_string(value) + ")", [this, value](UpsDL& ups) {
    const int done = ups.ProgPowerLookTimer(value);
    if (value != 0) DoShutdown(false);
    return done;
  });
  cfg_.lowpowertimerwr = 0;
  StoreSetting("LOWPOWERTIMERWR", 0);
  return value != 0;
}
