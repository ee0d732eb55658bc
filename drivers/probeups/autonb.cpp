#include "autonb.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "cfgclass.h"
#include "commdl.h"
#include "config.h"
#include "convutils.h"
#include "dateutils.h"
#include "fileutils.h"
#include "settingsread.h"
#include "strutils.h"
#include "upsclass.h"

namespace {

const char* const kSection = "UPSCFG";
// Rows beyond this are never read, however many keys the section has.
constexpr uint32_t kMaxRows = 1000;
// The default candidates: the family-3, family-1 and family-0 drivers.
const char* const kDefaultRows[] = {"movups03;5000", "movups01;5000", "movups00;500"};

// The contact-closure family (family 0) reports a unit only after a fifth of its
// disconnection time (DCONNTIME of its description, whole seconds) of normal readings, and
// after its start and the first poll periods, which this covers.
constexpr uint32_t kContactStartMs = 3000;
constexpr int64_t kMaxDconnSeconds = 2000000;

// A started candidate names its family once its port opens (the contact-closure driver) or
// at the unit's first answer. Until it has, even a row of 0 ms waits this long for it, so
// that its family's own time counts whatever the row says.
constexpr uint32_t kFamilyNameWaitMs = 2000;

// Longest wait for the probe thread at Stop: a forwarded command (a driver gives up on
// its own after a minute) and the stop of the candidate it runs in.
constexpr uint32_t kProbeStopWaitMs = 120000;

// A stem as it may appear in a log line: printable bytes only, cut short.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 64)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  return out;
}

}  // namespace

AutoNBThread::~AutoNBThread() { EndThread(kProbeStopWaitMs); }

void AutoNBThread::Execute() { owner_->ThreadProc(); }

AutoNB::AutoNB() = default;

AutoNB::~AutoNB() { AutoNB::Stop(); }

bool AutoNB::ValidStem(const std::string& stem) {
  if (stem.empty() || stem.size() > 32) return false;
  return std::all_of(stem.begin(), stem.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

std::string AutoNB::CfgFileName() const {
  return (configDir.empty() ? GetKorvalentPath() : configDir) + "probeups.cfg";
}

void AutoNB::Log(const std::string& text) {
  // The monitor server's text log of this UPS directory, in its line format.
  const std::string path = (configDir.empty() ? GetKorvalentPath() : configDir) + "pwrsrv.log";
  const std::string line = DateTimeToStr(GetDateTime()) + " " + std::to_string(GetSystemTick()) +
                           " " + text + "\n";
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

void AutoNB::ReadCfg() {
  candidates_.clear();
  CfgClass cfg;
  cfg.Open(CfgFileName());
  std::vector<std::string> rows;
  const uint32_t keys = cfg.GetKeyCount(kSection);
  if (keys == 0) {
    // Used as written, also when the file cannot be written.
    for (uint32_t k = 0; k < 3; ++k) {
      cfg.WriteStr(kSection, std::to_string(k).c_str(), kDefaultRows[k]);
      rows.push_back(kDefaultRows[k]);
    }
  } else {
    for (uint32_t k = 0; k < std::min(keys, kMaxRows); ++k)
      rows.push_back(cfg.ReadStr(kSection, std::to_string(k).c_str(), ""));
  }
  cfg.Close();

  for (size_t k = 0; k < rows.size(); ++k) {
    if (rows[k].empty()) continue;
    std::vector<std::string> fields;
    Tokenize(fields, rows[k].c_str(), ';', 2);
    const std::string& stem = fields[0];
    if (!ValidStem(stem)) {
      Log("probeups: driver '" + Printable(stem) + "' of probeups.cfg key " + std::to_string(k) +
          " refused: a driver name has 1 to 32 letters, digits, '_' or '-'");
      continue;
    }
    // A negative time-out would read as some 49 days of waiting for a silent candidate.
    // A row without one waits 0 ms; one that is no such number is said, and waits 0 ms too.
    int64_t timeout = 0;
    if (!fields[1].empty() && !settingsread::RangedNumber(fields[1], 0, INT32_MAX, &timeout)) {
      Log("probeups: the time-out '" + Printable(fields[1]) + "' of probeups.cfg key " + std::to_string(k) +
          " is not a whole number of milliseconds from 0 to 2147483647: it is not used, 0 is");
      timeout = 0;
    }
    candidates_.push_back({stem, "hidlink", static_cast<int32_t>(timeout)});
    candidates_.push_back({stem, "rs232", static_cast<int32_t>(timeout)});
  }
}

int AutoNB::Start(const char* commdl, int port, const char* configdir) {
  Initialize();
  ClearUpsData();
  configDir = (configdir && *configdir) ? IncludePathDelimiter(configdir) : "";
  if (probe_) return 1;
  commLibPath_ = commdl ? commdl : "";
  port_ = port;
  portNumber = port;
  ReadCfg();
  probe_ = std::make_unique<AutoNBThread>(this);
  probe_->Resume();
  if (probe_->GetHandle() != 0) {  // the thread could not be created
    probe_.reset();
    return 0;
  }
  return 1;
}

int AutoNB::Stop() {
  if (probe_) {
    // The probe thread stops every candidate on its way out.
    probe_->EndThread(kProbeStopWaitMs);
    probe_.reset();
  }
  std::vector<std::unique_ptr<UpsDL>> gone;
  {
    DriverGuard guard(*this);
    currentIndex_ = -1;
    gone.swap(bindings_);
  }
  WaitForwards();
  gone.clear();  // each binding stops what still runs in it and unloads its library
  return 1;
}

bool AutoNB::ProbeTerminated() { return !probe_ || probe_->GetTerminated(); }

int AutoNB::CurrentIndex() {
  DriverGuard guard(*this);
  return currentIndex_;
}

void AutoNB::WaitForwards() {
  std::unique_lock<std::mutex> lock(forwardMutex_);
  forwardDone_.wait(lock, [&] { return forwards_ == 0; });
}

void AutoNB::StopCandidates() {
  for (auto& b : bindings_) b->Stop();
}

template <class F>
int AutoNB::Forward(F call) {
  UpsDL* binding = nullptr;
  {
    DriverGuard guard(*this);
    if (currentIndex_ < 0 || currentIndex_ >= static_cast<int>(bindings_.size())) return 0;
    binding = bindings_[static_cast<size_t>(currentIndex_)].get();
    if (!binding->IsLoaded()) return 0;
    std::lock_guard<std::mutex> lock(forwardMutex_);
    ++forwards_;
  }
  const int result = call(*binding);
  std::lock_guard<std::mutex> lock(forwardMutex_);
  --forwards_;
  // Under the mutex: once the waiter sees 0 this call touches nothing of the object.
  forwardDone_.notify_all();
  return result;
}

int AutoNB::ShutdownNoBreak(int32_t delay, int mode) {
  return Forward([&](UpsDL& b) { return b.ShutdownNoBreak(delay, mode); });
}

int AutoNB::ProgPowerOff(int32_t delay) {
  return Forward([&](UpsDL& b) { return b.ProgPowerOff(delay); });
}

int AutoNB::ProgPowerOn(int32_t delay, int semrede) {
  return Forward([&](UpsDL& b) { return b.ProgPowerOn(delay, semrede); });
}

int AutoNB::DischargeBattery() {
  return Forward([](UpsDL& b) { return b.DischargeBattery(); });
}

int AutoNB::ChangeAutonomy(int expand) {
  return Forward([&](UpsDL& b) { return b.ChangeAutonomy(expand); });
}

int AutoNB::ProgPowerLookTimer(int value) {
  return Forward([&](UpsDL& b) { return b.ProgPowerLookTimer(value); });
}

void AutoNB::SetVar(int varadd, int vaid) {
  Forward([&](UpsDL& b) {
    b.SetVar(varadd, vaid);
    return 0;
  });
}

uint32_t AutoNB::ConnectAllowance(int family) const {
  if (family != 0) return 0;  // the other families report at their first reading
  UpsClass description;
  description.LoadUpsCfg(0, 0, configDir.c_str());
  const const_ups* dconn = description.GetConstByName("DCONNTIME");
  const double seconds = dconn ? static_cast<double>(dconn->value) : 0.0;
  // Whole seconds as the driver takes them: truncated, negative as 0, at most its limit.
  const int64_t whole =
      std::isfinite(seconds) ? static_cast<int64_t>(std::clamp(seconds, 0.0, double(kMaxDconnSeconds))) : 0;
  return kContactStartMs + static_cast<uint32_t>(whole * 1000 / 5);
}

int AutoNB::NBMonitoring(int i, uint32_t timeout) {
  if (i < 0 || i >= static_cast<int>(candidates_.size()) ||
      i >= static_cast<int>(bindings_.size()))
    return 0;
  const autonb_cfg& c = candidates_[static_cast<size_t>(i)];
  UpsDL& binding = *bindings_[static_cast<size_t>(i)];
  const std::string installDir = GetKorvalentPath();
  int started = 0;
  {
    DriverGuard guard(*this);
    StopCandidates();
    // hidlink.cfg is left as it stands: a port bound to a unit stays bound to it, and an
    // unbound port is bound by the USB library to the first free unit it finds.
    if (!binding.IsLoaded()) return 0;
    started = binding.Start((installDir + c.commLib + ".so").c_str(), port_, configDir.c_str());
  }
  if (!started) return 0;

  const uint32_t t0 = GetMonotonicTick();
  bool communicated = false;
  // The row's time, raised once the candidate names its family to what that family needs.
  uint32_t limit = timeout;
  bool familyKnown = false;
  nb_capabilities caps;
  nb_variaveis vars;
  nb_estado_flags state;
  nb_falha_flags fail;
  while (!ProbeTerminated()) {
    bool now = false;
    int family = -1;
    {
      DriverGuard guard(*this);
      const bool read = binding.GetNBState(&caps, &vars, &state, &fail) != 0;
      if (read) family = vars.family;
      if (read && state.connected) {
        nbCaps = caps;
        nbVars = vars;
        nbVars.name[sizeof nbVars.name - 1] = '\0';
        nbEstado = state;
        nbFalha = fail;
        currentIndex_ = i;
        now = true;
      } else {
        ClearUpsData();
      }
    }
    if (!familyKnown && family >= 0) {
      familyKnown = true;
      limit = std::max(limit, ConnectAllowance(family));
    }
    if (probe_->SleepUnlessTerminated(1)) break;
    const uint32_t elapsed = GetMonotonicTick() - t0;
    if (now) {
      // One line for the administrator: which driver auto-detection settled on.
      if (!communicated)
        Log("probeups: UPS found by driver " + c.driver + " over " + c.commLib + " (port " + std::to_string(port_) +
            ")");
      communicated = true;
      continue;
    }
    if (elapsed > limit && (familyKnown || elapsed > kFamilyNameWaitMs)) break;
  }
  {
    DriverGuard guard(*this);
    currentIndex_ = -1;
  }
  WaitForwards();
  DriverGuard guard(*this);
  binding.Stop();
  return communicated ? 1 : 0;
}

void AutoNB::ThreadProc() {
  const std::string driverDir = ExtractFilePath(commLibPath_);
  // The USB library stays loaded while the probe runs, so that what its last search of
  // this port found (a unit in place of the bound one) outlives the candidate that
  // searched: the monitor server asks the library for it when the unit stays silent,
  // whichever candidate runs then. Released after the candidates at the end.
  CommDL usbLibrary;
  const std::string installDir = GetKorvalentPath();
  if (!installDir.empty()) usbLibrary.Load(installDir + "hidlink.so");
  std::vector<std::unique_ptr<UpsDL>> loaded;
  for (const autonb_cfg& c : candidates_) {
    auto b = std::make_unique<UpsDL>();
    b->Load(driverDir + c.driver + ".so");  // a library that does not load counts as silent
    loaded.push_back(std::move(b));
  }
  {
    DriverGuard guard(*this);
    bindings_.swap(loaded);
  }
  bool toldRound = false;
  while (!ProbeTerminated()) {
    bool found = false;
    size_t tried = 0;
    for (size_t i = 0; i < candidates_.size() && !ProbeTerminated(); ++i) {
      ++tried;
      if (NBMonitoring(static_cast<int>(i), static_cast<uint32_t>(candidates_[i].timeout))) {
        DriverGuard guard(*this);
        ClearUpsData();
        currentIndex_ = -1;
        found = true;
        break;  // start over at the first candidate
      }
      if (probe_->SleepUnlessTerminated(1)) break;
    }
    // Once, after the first whole round that found nothing: the families that no candidate
    // can find are the administrator's to name.
    if (!found && !toldRound && tried == candidates_.size() && !ProbeTerminated()) {
      toldRound = true;
      Log("probeups: no unit answered a whole round of the candidates of probeups.cfg; the search goes on. "
          "Orvo and Halvereth units are never found by auto-detection: choose their model with ckorcfg.");
    }
    if (probe_->SleepUnlessTerminated(1)) break;
  }
  {
    DriverGuard guard(*this);
    currentIndex_ = -1;
  }
  WaitForwards();
  DriverGuard guard(*this);
  for (auto& b : bindings_) {
    b->Stop();
    b->Unload();
  }
}
