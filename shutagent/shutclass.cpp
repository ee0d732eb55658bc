#include "shutclass.h"

#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "config.h"
#include "convutils.h"
#include "dateutils.h"
#include "fileutils.h"
#include "logclass.h"
#include "notequeue.h"
#include "roadrule.h"
#include "strutils.h"

namespace {

// How long the server may stay unreachable before the agent says so: longer right after
// the start, when the server may still be starting itself.
constexpr uint32_t kLinkLossMs = 30000;
constexpr uint32_t kFirstLinkMs = 180000;
constexpr uint32_t kTickMs = 1000;
// The language text of the link-loss message.
constexpr int kLangServerUnreachable = 407;
// The record of the road acted on, in the installation directory beside shutagent.log;
// saved again this often while the road is reported, and taken at a start only while
// younger than the bound (an agent stopped longer than that joins the road anew).
constexpr const char* kRoadRecord = "shutagent.road";
constexpr uint32_t kRoadRecordRefreshMs = 60000;
constexpr int64_t kRoadRecordMaxAgeS = 300;
// While the unit is heard on battery since the agent acted (the same road), the record's
// last reading on battery is written at least this often: an agent started again takes
// the road told again as the one acted on only when no link loss's time passed between
// that reading and its own first one.
constexpr uint32_t kSameRoadRefreshMs = 10000;

// This boot of the computer ("" when the system does not tell) and the seconds since it,
// suspended time included: a record of an earlier boot is no memory of this one.
std::string BootId() {
  std::FILE* file = std::fopen("/proc/sys/kernel/random/boot_id", "re");
  if (file == nullptr) return "";
  char text[64] = {};
  const bool read = std::fgets(text, sizeof text, file) != nullptr;
  std::fclose(file);
  std::string id = read ? text : "";
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

int64_t MillisSinceBoot() {
  timespec now {};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t SecondsSinceBoot() { return MillisSinceBoot() / 1000; }

}  // namespace

// ---------------------------------------------------------------- ShutMonTimer

ShutMonTimer::~ShutMonTimer() { EndThread(); }

void ShutMonTimer::OnTimer() {
  if (owner) owner->OnMonTimer();
}

// ---------------------------------------------------------------- ShutClass

ShutClass::ShutClass() {
  std::memset(&settings_, 0, sizeof settings_);
  std::memset(&caps_, 0, sizeof caps_);
  std::memset(&vars_, 0, sizeof vars_);
  std::memset(&state_, 0, sizeof state_);
  std::memset(&fail_, 0, sizeof fail_);
}

ShutClass::~ShutClass() {
  // No tick may run while the members it uses are destroyed.
  timer_.EndThread();
  if (lang_ != nullptr && cfg_.IsLoaded()) cfg_.CloseLang(lang_);
  for (const int end : commandEnds_) close(end);
}

void ShutClass::Log(const std::string& text) {
  const std::string dir = GetKorvalentPath();
  if (dir.empty()) return;
  TextLogClass log((dir + "shutagent.log").c_str());
  if (log.WriteLine(text)) return;
  // A log that takes no line (a full or read-only file system) must not swallow what
  // the agent did at the end of a countdown: the line goes to standard error (the
  // journal under systemd) and to the system log (the only trace for a daemon started
  // by an init script, whose standard error is gone).
  const int err = errno;
  std::fprintf(stderr, "shutagent: %s\n", text.c_str());
  syslog(LOG_DAEMON | LOG_WARNING, "%s (not written to %sshutagent.log: %s)", text.c_str(), dir.c_str(),
         std::strerror(err));
}

bool ShutClass::LoadSettings() {
  if (!cfg_.IsLoaded() && !cfg_.Load(KorCfgDL::LibraryPath())) return false;
  // A failed read (a malformed KORSRV) keeps the defaults: the agent then follows the
  // local server.
  korvalent_shutsrv_config settings;
  cfg_.GetShutSrvDefConfig(&settings);
  cfg_.GetShutSrvConfig(nullptr, &settings);
  settings_ = settings;
  LogSettingsNotes();
  WarnOfSettings();
  // A failed start leaves its language open; it is not opened twice.
  if (lang_ != nullptr) cfg_.CloseLang(lang_);
  lang_ = cfg_.OpenLang(settings_.langid);
  return true;
}

void ShutClass::WarnOfSettings() {
  if (Flag(KOR_SHUT_SYSTEMHIBERNATE) && !Flag(KOR_SHUT_SYSTEMSHUTDOWN)) {
    Log("ShutClass::SrvStart: warning: SYSTEMHIBERNATE = 1 with SYSTEMSHUTDOWN = 0: at the end of a countdown "
        "the local monitor service korsrv is stopped and left stopped.");
  }
}

void ShutClass::LogSettingsNotes() { LogNotes("ShutClass::LoadSettings: ", cfg_.TakeSettingsNotes); }

void ShutClass::LogClientNotes() {
  // Absent from a client library with nothing of its own to say (localcli).
  if (cli_.TakeClientNotes != nullptr) LogNotes("ShutClass::WatchLink: ", cli_.TakeClientNotes);
}

void ShutClass::LogNotes(const std::string& prefix, int (*take)(char* text, uint32_t size)) {
  // The daemon's standard error goes nowhere once it has started, nor that of the
  // libraries it loads; its log is the place.
  for (const std::string& line : TakeNoteLines(take)) Log(prefix + line);
}

bool ShutClass::SrvStart() {
  SrvStop();
  armed_ = ownCount_ = popupSent_ = popupStarted_ = mailSent_ = mailStarted_ = false;
  const std::string dir = GetKorvalentPath();
  if (!dir.empty()) TextLogClass((dir + "shutagent.log").c_str()).ClearFile();
  const RoadMemory memory = LoadRoadRecord();
  acted_ = memory == RoadMemory::kActed;
  // A start that fails says why in the log and on the host's standard error.
  const auto fail = [this](const std::string& why) {
    Log("ShutClass::SrvStart: " + why);
    std::fprintf(stderr, "shutagent: %s\n", why.c_str());
    return false;
  };
  if (!LoadSettings()) return fail("cannot load " + KorCfgDL::LibraryPath() + ": " + cfg_.GetLastErrorStr() + ".");
  if (memory == RoadMemory::kInterrupted) ResumeInterruptedRoad();
  const std::string client = GetKorvalentPath() + "pwrcli.so";
  if (!cli_.IsLoaded() && !cli_.Load(client)) return fail("cannot load " + client + ": " + cli_.GetLastErrorStr() + ".");
  client_ = cli_.CliStart2(settings_.ip, settings_.port, settings_.name);
  if (client_ == nullptr) return fail("the client library did not start for " + std::string(settings_.ip) + ":" +
                                      UIntToStr(settings_.port) + ".");
  std::lock_guard<std::mutex> lock(tickLock_);
  everConnected_ = false;
  StartTicks();
  return true;
}

bool ShutClass::CustomSrvStart(const PwrCliDL* table, void* handle) {
  if (table == nullptr || handle == nullptr) return false;
  CustomSrvStop();
  armed_ = ownCount_ = popupSent_ = popupStarted_ = mailSent_ = mailStarted_ = false;
  const RoadMemory memory = LoadRoadRecord();
  acted_ = memory == RoadMemory::kActed;
  if (!LoadSettings()) return false;
  if (memory == RoadMemory::kInterrupted) ResumeInterruptedRoad();
  std::lock_guard<std::mutex> lock(tickLock_);
  cli_ = *table;
  client_ = handle;
  StartTicks();
  return true;
}

void ShutClass::StartTicks() {
  linkDownSince_ = GetMonotonicTick();
  linkDownLogged_ = false;
  timer_.owner = this;
  timer_.SetInterval(kTickMs);
  running_ = true;
  timer_.Start();
}

std::unique_lock<std::mutex> ShutClass::EndTicks() {
  timer_.Stop();
  // Waits for a tick under way; later ticks see running_ false and do nothing.
  std::unique_lock<std::mutex> lock(tickLock_);
  running_ = false;
  // The last reading on battery as it stands: a start that follows soon takes a road
  // told again as the one acted on.
  if (acted_) SaveRoadRecord(true);
  acted_ = false;
  sameRoad_ = false;
  if (lang_ != nullptr) cfg_.CloseLang(lang_);
  lang_ = nullptr;
  return lock;
}

int ShutClass::SrvStop() {
  if (!running_) return 1;
  const auto lock = EndTicks();
  const int result = client_ != nullptr ? cli_.CliStop(client_) : 0;
  cfg_.Unload();
  if (cli_.IsLoaded()) cli_.Unload();
  client_ = nullptr;
  return result;
}

bool ShutClass::CustomSrvStop() {
  if (!running_) return true;
  const auto lock = EndTicks();
  // The client and its library belong to the caller.
  cli_.ClearAllSymbols();
  client_ = nullptr;
  return cfg_.Unload();
}

// ---------------------------------------------------------------- the tick

const char* ShutClass::LangText(int id) { return lang_ != nullptr ? cfg_.GetLangStr(lang_, id) : nullptr; }

void ShutClass::OnMonTimer() {
  std::lock_guard<std::mutex> lock(tickLock_);
  CollectCommandEnd(0);
  if (!running_ || client_ == nullptr || cli_.GetServerCount(client_) == 0) return;
  LogClientNotes();
  WatchLink();
  WatchCountdown();
}

void ShutClass::WatchLink() {
  char ip[16] = {};
  char name[21] = {};
  uint32_t port = 0;
  int16_t connected = 0;
  if (cli_.GetServerInfoByIndex(client_, 0, ip, &port, &connected, name) == 0) return;
  // A server that accepts the connection but does not serve it (one whose places are
  // all taken, which closes it at once or leaves it waiting in its queue) is as
  // unreachable as one that refuses it: the link counts as up only once the server
  // has answered on this connection, which the client shows by knowing its version.
  const char* version = cli_.PWRSrvGetVersion(client_, 0);
  if (version == nullptr || version[0] == '\0') connected = 0;
  // A server gone silent (a cable cut, a stopped host) keeps its connection until the
  // library's reply time-out: the time out of reach counts from its last answer, so the
  // line comes the link-loss time after it, also for a cut shorter than time-out and
  // link-loss time together. Without the export, from the loss of the connection.
  uint32_t replyAge = 0;
  const bool ageKnown = cli_.PWRSrvGetReplyAge != nullptr && cli_.PWRSrvGetReplyAge(client_, 0, &replyAge) == 1;
  if (ageKnown && replyAge >= kLinkLossMs) connected = 0;
  // The log says when the server has been out of reach for the link-loss time (from
  // the start or from the last contact) and when it is back; nothing in between.
  const uint32_t now = GetMonotonicTick();
  const uint32_t outOfReach = std::max(now - linkDownSince_, ageKnown ? replyAge : 0u);
  if (connected != 0) {
    if (linkDownLogged_)
      Log(std::string("ShutClass::WatchLink: monitor server ") + ip + ":" + UIntToStr(port) + " reached again.");
    linkDownLogged_ = false;
    linkDownSince_ = now;
  } else if (!linkDownLogged_ && outOfReach >= kLinkLossMs) {
    linkDownLogged_ = true;
    Log(std::string("ShutClass::WatchLink: no connection to the monitor server ") + name + " at " + ip + ":" +
        UIntToStr(port) + " for " + UIntToStr(kLinkLossMs / 1000) +
        " s (KORSRV of section SHUTSRV in pwrcli.cfg); a countdown there cannot be followed.");
  }
  if (connected != 0) {
    linkState_ = 0;
    everConnected_ = true;
  } else if (linkState_ == 0) {
    linkTimeOut_.Start(everConnected_ ? kLinkLossMs : kFirstLinkMs);
    linkState_ = 1;
  } else if (linkState_ == 1 && linkTimeOut_.IsTimeOut()) {
    linkState_ = 2;
    const char* text = LangText(kLangServerUnreachable);
    // Without a language the address alone would read oddly.
    const std::string lead = text != nullptr ? text : "Sem conexao com o servidor";
    ShowPopup(lead + " " + ip + ":" + UIntToStr(port));
  }
}

void ShutClass::SaveRoadRecord(bool done) {
  recordSavedAt_ = GetMonotonicTick();
  const std::string dir = GetKorvalentPath();
  const std::string boot = BootId();
  if (dir.empty() || boot.empty()) return;
  AtomicFile file;
  std::string text = "boot=" + boot + "\nseen=" + std::to_string(SecondsSinceBoot()) +
                     "\nactions=" + (done ? "done" : "begun") + "\n";
  // The same road: the last reading of the unit on battery, on the clock since boot.
  if (sameRoad_)
    text += "battery=" +
            std::to_string(MillisSinceBoot() - static_cast<int32_t>(recordSavedAt_ - heardAt_)) + "\n";
  // The name itself is replaced: a link planted in its place does not lead the write to
  // the file it names, and a FIFO there is replaced, not written into.
  if (!file.Open(dir + kRoadRecord, 0644, AtomicFile::Link::kReplaceName) || !file.Write(text) || !file.Commit()) {
    // Said once a road: the refresh tries again every minute.
    if (recordUnwritable_) return;
    recordUnwritable_ = true;
    Log(std::string("ShutClass::SaveRoadRecord: cannot write ") + dir + kRoadRecord + ": " +
        std::strerror(file.GetError()) + "; a restart of the agent within this road would act again.");
    return;
  }
  recordUnwritable_ = false;
}

void ShutClass::RemoveRoadRecord() {
  const std::string dir = GetKorvalentPath();
  // unlink, never rmdir: a directory in its place is not the agent's to remove.
  if (!dir.empty()) ::unlink((dir + kRoadRecord).c_str());
}

ShutClass::RoadMemory ShutClass::LoadRoadRecord() {
  recordUnwritable_ = false;
  sameRoad_ = false;
  const std::string dir = GetKorvalentPath();
  if (dir.empty()) return RoadMemory::kNone;
  const std::string path = dir + kRoadRecord;
  // Data from a disk: neither a FIFO nor a link in its place holds the start up or leads
  // it to another file.
  const OwnRecordFile own = OpenOwnRecord(path);
  if (own.fd < 0) {
    if (own.refusal == OwnRecordFile::Refusal::kNone) return RoadMemory::kNone;
    const bool directory = own.refusal == OwnRecordFile::Refusal::kDirectory;
    Log(std::string("ShutClass::SrvStart: ") + path + " is " + OwnRecordRefusalText(own.refusal) +
        (own.refusal == OwnRecordFile::Refusal::kError ? std::string(" (") + std::strerror(own.error) + ")" : "") +
        ", not a record of the road acted on; the agent starts without it" +
        (directory ? " and cannot keep one there (a restart within a road would act again)." : "."));
    if (!directory) RemoveRoadRecord();
    return RoadMemory::kNone;
  }
  // A record is four short lines at most: what is longer is no record.
  char bytes[512];
  ssize_t got = 0;
  for (ssize_t n = 1; n > 0 && got < static_cast<ssize_t>(sizeof bytes);) {
    n = ::read(own.fd, bytes + got, sizeof bytes - got);
    if (n > 0) got += n;
  }
  ::close(own.fd);
  std::string boot;
  // A record without the line is of an earlier agent, which wrote it before its actions.
  bool done = true;
  int64_t seen = -1;
  // The last reading on battery of the same road (-1: none; a record of an earlier agent
  // has none, and a road told again after its start is a new one).
  int64_t battery = -1;
  size_t lines = 0;
  std::istringstream in(std::string(bytes, static_cast<size_t>(got)));
  for (std::string text; std::getline(in, text);) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) continue;
    ++lines;
    if (text.compare(0, 5, "boot=") == 0) boot = text.substr(5);
    if (text.compare(0, 5, "seen=") == 0) {
      char* end = nullptr;
      seen = std::strtoll(text.c_str() + 5, &end, 10);
      if (end == text.c_str() + 5 || *end != '\0') seen = -1;
    }
    if (text.compare(0, 8, "actions=") == 0) done = text.substr(8) != "begun";
    if (text.compare(0, 8, "battery=") == 0) {
      char* end = nullptr;
      battery = std::strtoll(text.c_str() + 8, &end, 10);
      if (end == text.c_str() + 8 || *end != '\0') battery = -1;
    }
  }
  if (got >= static_cast<ssize_t>(sizeof bytes) || boot.empty() || seen < 0 || lines > 4) {
    Log("ShutClass::SrvStart: " + path + " is no record the agent wrote (" + std::to_string(got) +
        " bytes); the agent starts without it.");
    RemoveRoadRecord();
    return RoadMemory::kNone;
  }
  const int64_t age = SecondsSinceBoot() - seen;
  const bool young = boot == BootId() && age >= 0 && age <= kRoadRecordMaxAgeS;
  if (young && !done) {
    // Killed or stopped amid its actions: it still owes them, and acts at the road's end.
    Log("ShutClass::SrvStart: the agent was stopped amid its actions at the end of the road the monitor server "
        "reported " + std::to_string(age) + " s ago (" + path + "); it acts at that road's end again.");
    RemoveRoadRecord();
    return RoadMemory::kInterrupted;
  }
  if (young) {
    Log("ShutClass::SrvStart: the agent acted on the road the monitor server reported " + std::to_string(age) +
        " s ago (" + path + "); it does not act on that road's end again.");
    recordSavedAt_ = GetMonotonicTick() - static_cast<uint32_t>(age * 1000);
    // The same road goes on while the unit is heard on battery with no link loss's
    // silence since the record's last reading (NoteSameRoad checks the first one).
    const int64_t since = MillisSinceBoot() - battery;
    if (battery >= 0 && since >= 0 && since < kLinkLossMs) {
      sameRoad_ = true;
      heardAt_ = GetMonotonicTick() - static_cast<uint32_t>(since);
    }
    return RoadMemory::kActed;
  }
  RemoveRoadRecord();
  return RoadMemory::kNone;
}

bool ShutClass::ReadState() {
  nb_capabilities caps = caps_;
  nb_variaveis vars = vars_;
  nb_estado_flags state = state_;
  nb_falha_flags fail = fail_;
  int32_t id = -1;
  uint32_t ms = 0;
  char discharge = 0;
  // Without the export (localcli, whose monitor runs in this process) a state that it
  // gives is the monitor's own.
  const bool answered =
      cli_.PWRSrvGetAnsweredState != nullptr
          ? cli_.PWRSrvGetAnsweredState(client_, 0, &caps, &vars, &state, &fail, &id, &ms, &discharge) == 1
          : cli_.PWRSrvGetState(client_, 0, &caps, &vars, &state, &fail, &id, &ms, &discharge) != 0;
  if (!answered) return false;
  caps_ = caps;
  vars_ = vars;
  state_ = state;
  fail_ = fail;
  timerId_ = id;
  timerMs_ = ms;
  fullDischarge_ = discharge;
  return true;
}

void ShutClass::CountItself(uint32_t now) {
  const int32_t left = static_cast<int32_t>(deadline_ - now);
  timerId_ = followId_;
  timerMs_ = left > 0 ? static_cast<uint32_t>(left) : 0;
  if (ownCount_) return;
  ownCount_ = true;
  Log("ShutClass::WatchCountdown: the monitor server no longer reports its countdown (cause " + IntToStr(timerId_) +
      "); the agent counts the remaining " + UIntToStr(timerMs_ / 1000) + " s itself and acts at its end.");
}

void ShutClass::ActOnRoad() {
  // Remembered at once: the monitor that the hibernate road starts again reports the
  // road's end again, and that is no second end. On disk as done only once the actions
  // ran: an agent killed amid them (before its shutdown) still owes them and, started
  // again, acts at the road's end (starting the monitor that its hibernate road may have
  // stopped); a kill between the shutdown and the record repeats them once, which costs a
  // second message where the other order cost the shutdown.
  acted_ = true;
  // The road is the one acted on for as long as its unit is heard on battery (the state
  // last read, also when the agent counted the rest itself).
  sameRoad_ = state_.connected != 0 && state_.opBattery != 0;
  retoldSaid_ = false;
  heardAt_ = GetMonotonicTick();
  SaveRoadRecord(false);
  SystemShutdown();
  // The shutdown's own time is no silence of the unit.
  heardAt_ = GetMonotonicTick();
  SaveRoadRecord(true);
}

void ShutClass::NoteSameRoad(uint32_t now) {
  if (!acted_ || !sameRoad_ || state_.connected == 0) return;
  // The mains back, or a silence in which they may have come back and failed again.
  const bool ended =
      state_.opBattery == 0 || static_cast<int32_t>(now - heardAt_) >= static_cast<int32_t>(kLinkLossMs);
  heardAt_ = now;
  if (!ended) return;
  sameRoad_ = false;
  // At once: a start must not take a later road for this one.
  SaveRoadRecord(true);
}

void ShutClass::ForgetRoad() {
  acted_ = false;
  sameRoad_ = false;
  // No cancel message for a road whose end was acted on.
  popupSent_ = mailSent_ = false;
  RemoveRoadRecord();
}

void ShutClass::WatchCountdown() {
  const uint32_t now = GetMonotonicTick();
  if (ReadState()) {
    ownCount_ = false;
    NoteSameRoad(now);
  } else {
    // A countdown followed and not yet acted on is counted on by the agent itself: a
    // monitor that stopped answering, or whose unit could not be started again, must not
    // leave it without a shutdown. Nothing else happens without an answer.
    if (!armed_ || acted_) return;
    CountItself(now);
  }
  const AgentMove move = AgentRoadRule(acted_, timerId_, timerMs_, state_.connected != 0, sameRoad_);
  if (timerId_ < 0) {
    armed_ = false;
    // The road acted on is over once the monitor, hearing its unit, reports no countdown
    // (a monitor just started reports none until it has heard the unit).
    if (move == AgentMove::kForget) ForgetRoad();
    if (move != AgentMove::kNone) return;
    popupStarted_ = mailStarted_ = false;
    if (popupSent_ && Flag(KOR_SHUT_POPUP)) {
      SendPopupMessage(false);
      popupSent_ = false;
    }
    if (mailSent_ && Flag(KOR_SHUT_MAILSEND)) {
      SendMailMessage(false);
      mailSent_ = false;
    }
    return;
  }
  // Switches, intervals and texts changed during a countdown take effect at once.
  korvalent_shutsrv_config settings = settings_;
  if (cfg_.GetShutSrvConfig(nullptr, &settings) != 0) settings_ = settings;
  LogSettingsNotes();
  if (move == AgentMove::kActed || move == AgentMove::kHeld) {
    // Still the road acted on: its record stays young while it is reported, and holds a
    // recent reading on battery while it is the same road. A signed difference: a record
    // saved after this tick began is not due again.
    const uint32_t refresh = sameRoad_ ? kSameRoadRefreshMs : kRoadRecordRefreshMs;
    if (static_cast<int32_t>(now - recordSavedAt_) >= static_cast<int32_t>(refresh)) SaveRoadRecord(true);
  }
  if (move == AgentMove::kActed || move == AgentMove::kAct) {
    if (move == AgentMove::kActed) return;
    if (ownCount_) {
      Log("ShutClass::WatchCountdown: the countdown the agent counted itself has ended.");
    } else if (!armed_) {
      // It joined late: the unit will still cut the power.
      Log("ShutClass::WatchCountdown: the countdown (cause " + IntToStr(timerId_) +
          ") had ended when the agent first saw it.");
    }
    ActOnRoad();
    return;
  }
  // The road acted on, held at 1000 ms (the monitor's hold between its end and its order),
  // or told again while its unit stayed on battery.
  if (move == AgentMove::kHeld) {
    if (timerMs_ > 1000 && !retoldSaid_) {
      retoldSaid_ = true;
      Log("ShutClass::WatchCountdown: the monitor server counts down again (cause " + IntToStr(timerId_) + ", " +
          UIntToStr(timerMs_ / 1000) + " s) while its unit has stayed on battery since the agent acted: the same "
          "road, not acted on again.");
    }
    return;
  }
  // A countdown with more time left begins a new road.
  if (acted_) ForgetRoad();
  // The end of the countdown followed, kept by the earliest report of it, so that a
  // report frozen before the server stopped answering does not put it off.
  const uint32_t end = now + timerMs_;
  if (!armed_ || timerId_ != followId_ || static_cast<int32_t>(end - deadline_) < 0) deadline_ = end;
  armed_ = true;
  followId_ = timerId_;
  const uint32_t seconds = timerMs_ / 1000;
  // Nothing on the first tick of a countdown; afterwards on every tick whose whole
  // remaining seconds are a multiple of the interval.
  if (settings_.popup_interval != 0 && Flag(KOR_SHUT_POPUP)) {
    if (seconds % settings_.popup_interval == 0 && popupStarted_) {
      SendPopupMessage(true);
      popupSent_ = true;
    }
    popupStarted_ = true;
  }
  if (settings_.mail_interval != 0 && Flag(KOR_SHUT_MAILSEND)) {
    if (seconds % settings_.mail_interval == 0 && mailStarted_) {
      // An announcement ends by the end of the countdown, whose own mail and shutdown
      // must not wait behind it.
      SendMail(true, std::min(kMailDeadlineMs, timerMs_));
      mailSent_ = true;
    }
    mailStarted_ = true;
  }
}

std::string ShutClass::GenerateFileName() {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  DecodeDateTime(GetDateTime(), &year, &month, &day, &hour, &minute, &second);
  char text[64];
  std::snprintf(text, sizeof text, "%4.4d-%2.2d-%2.2d_%2.2d%2.2d%2.2d_%lu", year, month, day, hour, minute, second,
                static_cast<unsigned long>(GetSystemTick()));
  return text;
}

void ShutClass::CloseAndSaveApp() {}

void ShutClass::CloseKorvalentApps() { CloseOrKillProc(nullptr); }

void ShutClass::CloseOrKillProc(const char* name) {}
