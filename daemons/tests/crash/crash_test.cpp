// Crash safety of the monitor: the real korsrv on one installation is killed
// with SIGKILL at a random instant, again and again, while it writes its logs
// and settings, and after every kill each of those files must read back whole
// and korsrv must start again on the same directory and go on.
//
// The unit is fakeups.so: its state file changes take effect at the next
// 200 ms tick, so a thread can make every kind of event (mains flapping,
// failure bits, low battery, stand-by) several times a second, and the unit
// communicates from the first tick of each of the many starts. The logs are
// kept at their record limits, so that every event and history write also
// rewrites the whole log to trim it. A client uploads pwrsrv.cfg and the two
// power schedules in numbered generations, restarts the monitor (which then
// writes its plan back into pwrsrv.cfg), downloads logs (pausing their
// writes), cancels countdowns and now and then clears the event log.
//
//   daemons_crash_test [--kills=N] [--seed=S] [--min-ms=A] [--max-ms=B]
// N rounds (default 10); the seed is printed so that a failing run can be
// repeated. The kill comes A to B ms (default 200 to 3000) after the writers
// start; in one round of five it comes already during the start-up instead, and
// in three of ten it is aimed: 0 to 12 ms after the next upload begins (an upload takes 6 to 10 ms here), so that
// it often lands inside the replacement of a settings file. Every other round
// the monitor writes its history samples out after 300 ms instead of a minute
// and runs 6 s longer, and the kill may cost only the samples still waiting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crashfiles.h"
#include "daemonproc.h"
#include "korinst.h"
#include "pwrprobe.h"
#include "rgtlog.h"
#include "upssimproc.h"

namespace {

using namespace korinst;
using Clock = std::chrono::steady_clock;

struct Options {
  int kills = 10;
  uint32_t seed = 0;
  int minMs = 200;
  int maxMs = 3000;
};
Options gOptions;

// Record logs of a UPS directory with their record limits.
const std::map<std::string, size_t> kRecordLogs = {
    {"logevt.rgt", 1024}, {"loghora.rgt", 3600}, {"logdia.rgt", 3600}, {"logmes.rgt", 3600}};
const char* const kTextLogs[] = {"pwrsrv.log", "tcpipsrv.log"};
// History write-outs in the rounds that measure what a kill loses: the samples
// may wait kQuickHistoryMs in memory, the round runs kHistoryRunMs longer, and
// the hour log's newest record may be kHistoryLossSlack seconds older than the
// kill (the wait, the stored times' whole seconds, a tick late under load).
constexpr int kQuickHistoryMs = 300;
constexpr int kHistoryRunMs = 6000;
constexpr long kHistoryLossSlack = 5;
const char* const kSchedules[] = {"poweron.rgt", "poweroff.rgt"};

const char* const kFailures[] = {"overTemp",         "internal", "endBattery", "overLoad",
                                 "shortCircuit",     "abnormalVOutput",        "abnormalVBattery",
                                 "inverter",         "lowVInput", "highPOutput", "tiristor"};

// Figures of the whole run.
struct Tally {
  int kills = 0, startupKills = 0, aimedKills = 0;
  long events = 0, historyRecords = 0;
  long cfgUploads = 0, scheduleUploads = 0, restarts = 0, downloads = 0, cancels = 0,
       clears = 0;
  std::map<std::string, int> interrupted;  // leftovers of replacements, by file
  int killsInsideReplacement = 0;
  int transferLeftovers = 0;
  int killsInsideTransfer = 0;
  int partialTextLines = 0;
  int recoveries = 0;
  int cfgRewritten = 0;  // checks that found pwrsrv.cfg as the monitor rewrote it
  int historyBoundChecks = 0;  // rounds that checked how much history a kill lost
  long historyMostLost = 0;    // the most seconds of history samples a kill lost
};

int RandomIn(std::mt19937& rng, int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

class CrashRun {
 public:
  explicit CrashRun(uint32_t seed) : rng_(seed) {}

  // Lays out the installation: the staged deliverables, one UPS directory with
  // generation-0 settings, logs filled to their limits, a shutdown that only
  // leaves a mark.
  void Prepare() {
    ASSERT_TRUE(LinkStaged(install_));
    port_ = FreePort();
    ASSERT_GT(port_, 0);
    ups_ = install_.file("000/");
    work_ = install_.file("work/");
    tmp_ = install_.file("tmp/");
    for (const std::string& dir : {ups_, work_, tmp_}) ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    WriteFile(install_.file("srvlist.cfg"), "[SRVLIST]\n0 = 000\n");
    env_ = SafeEnv(install_);
    env_["TMPDIR"] = tmp_;
    ASSERT_TRUE(AddFakeScript(install_, "shutdown", "echo \"$@\" >> " + work_ + "shutdown.called\n"));

    start_ = LocalDateTime();
    scheduleBase_ = start_ + 10 * 86400;
    WriteFile(ups_ + "pwrsrv.cfg", crash::PwrSrvCfg(0, port_));
    for (const char* schedule : kSchedules) WriteFile(ups_ + schedule, ScheduleOf(schedule, 0));
    for (const auto& [name, limit] : kRecordLogs) TopUp(name, limit);
    WriteUpsState("");

    korsrv_ = install_.host("korsrv");
    ASSERT_FALSE(korsrv_.empty());
    topLevel_ = Listing(install_.path());
  }

  // One round: start, check that the start closed the killed run, write, kill, check.
  void Round(int round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(gOptions.seed));
    for (const auto& [name, limit] : kRecordLogs) TopUp(name, limit);
    const int mode = RandomIn(rng_, 0, 9);
    const bool early = mode < 2;
    const bool aimed = mode >= 2 && mode < 5;
    const int killAfter = early ? RandomIn(rng_, 0, 400)
                                : RandomIn(rng_, gOptions.minMs, gOptions.maxMs);
    const int aimMs = RandomIn(rng_, 0, 12);
    // Every other round the monitor writes its history samples out after
    // kQuickHistoryMs instead of a minute, and runs long enough for the kill
    // to show how much history it loses; the other rounds keep the minute, so
    // that most history writes come from the downloads' write-outs.
    const bool quickHistory = round % 2 == 1;
    if (quickHistory) {
      env_["KOR_HISTLOG_FLUSH_MS"] = std::to_string(kQuickHistoryMs);
    } else {
      env_.erase("KOR_HISTLOG_FLUSH_MS");
    }
    SnapshotLogs();
    const pid_t pid = Start();
    ASSERT_GT(pid, 0);
    int32_t readyAt = 0;
    if (!early) {
      ASSERT_TRUE(Ready()) << ReadFile(ups_ + "pwrsrv.log");
      readyAt = LocalDateTime();
      CheckStartRecords();
    }
    clearAllowed_ = round % 10 == 3;
    // In one round of three pwrsrv.cfg is written by the monitor alone.
    cfgUploadsAllowed_ = RandomIn(rng_, 0, 2) != 0;
    clearSent_ = false;
    StartWriters(rng_());
    std::this_thread::sleep_for(
        std::chrono::milliseconds(killAfter + (quickHistory && !early ? kHistoryRunMs : 0)));
    if (aimed && AwaitUpload()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(aimMs));
      ++tally_.aimedKills;
    }
    const int32_t killAt = LocalDateTime();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    StopWriters();
    const Outcome end = Reap(pid, 10000);
    EXPECT_EQ(end.signal, SIGKILL);
    ++tally_.kills;
    if (early) ++tally_.startupKills;
    CheckFiles(true);
    if (quickHistory && !early) CheckHistoryLoss(readyAt, killAt);
  }

  // The end: korsrv starts once more, answers, and stops in order on SIGTERM.
  void Finish() {
    for (const auto& [name, limit] : kRecordLogs) TopUp(name, limit);
    SnapshotLogs();
    const pid_t pid = Start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Ready()) << ReadFile(ups_ + "pwrsrv.log");
    CheckStartRecords();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(Reap(pid, 30000).status, 0);
    const std::vector<std::string> events = crash::Entries(ReadFile(ups_ + "logevt.rgt"));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(crash::EventOf(events.back()), 1) << "no stop record";
    CheckFiles(false);
    EXPECT_EQ(ReadFile(work_ + "shutdown.called"), "") << "the monitor ran shutdown";
  }

  const Tally& tally() const { return tally_; }

 private:
  std::string ScheduleOf(const std::string& name, int gen) const {
    // The two schedules differ by 30 s so that one can never pass for the other.
    return crash::Schedule(gen, scheduleBase_ + (name == "poweron.rgt" ? 30 : 0));
  }

  static std::set<std::string> Listing(const std::string& dir) {
    crash::DirScan scan = crash::ScanDir(dir, {});
    return std::set<std::string>(scan.strays.begin(), scan.strays.end());
  }

  // Fills a record log up to its limit with older records, so that every write
  // of the monitor trims it (a run that cleared the event log made it short).
  void TopUp(const std::string& name, size_t limit) {
    const std::string path = ups_ + name;
    const std::string bytes = ReadFile(path);
    const size_t have = bytes.size() / kRgtEntrySize;
    if (have >= limit) return;
    int32_t first = have > 0 ? ReadRgtLog(path).entries.front().time : start_;
    std::string filler;
    for (size_t i = limit - have; i > 0; --i)
      filler += MakeRgtEntry(first - static_cast<int32_t>(i), 18);
    WriteFile(path, filler + bytes);
  }

  void SnapshotLogs() {
    for (const auto& entry : kRecordLogs) before_[entry.first] = ReadFile(ups_ + entry.first);
  }

  void WriteUpsState(const std::string& text) {
    const std::string temp = work_ + "fakeups.state";
    WriteFile(temp, text);
    rename(temp.c_str(), (ups_ + "fakeups.state").c_str());
  }

  pid_t Start() {
    const Outcome started = korinst::Run(korsrv_, env_);
    EXPECT_EQ(started.status, 0) << started.err;
    pid_t pid = 0;
    WaitUntil([&] { return Alive(pid = LockPid(install_.lockDir() + "korsrv")); }, 60000);
    return Alive(pid) ? pid : 0;
  }

  // Whether the monitor answers a state request within a minute.
  bool Ready() {
    return WaitUntil(
        [&] {
          PwrProbe probe;
          probe.SetWait(2000);
          tcpipsrv_sendframe reply;
          return probe.Connect("127.0.0.1", static_cast<uint16_t>(port_)) &&
                 probe.GetState("6.3", "crash", &reply) && reply.command == 1;
        },
        60000);
  }

  // The start closed the killed run: after the records that were there comes
  // a copy of the last one with event 1 (unless it was a stop record already),
  // then the start record, event 0.
  void CheckStartRecords() {
    const std::vector<std::string> before = crash::Entries(before_["logevt.rgt"]);
    const bool recovery = !before.empty() && crash::EventOf(before.back()) != 1;
    std::vector<std::string> after;
    long first = -1;
    WaitUntil(
        [&] {
          after = crash::Entries(ReadFile(ups_ + "logevt.rgt"));
          first = crash::FirstNew(before, after, kRecordLogs.at("logevt.rgt"));
          return first >= 0 && after.size() >= static_cast<size_t>(first) + (recovery ? 2 : 1);
        },
        5000);
    ASSERT_GE(first, 0) << "the start lost records of the event log";
    ASSERT_GE(after.size(), static_cast<size_t>(first) + (recovery ? 2 : 1));
    size_t at = static_cast<size_t>(first);
    if (recovery) {
      std::string expected = before.back();
      const int16_t stop = 1;
      std::memcpy(&expected[6], &stop, sizeof stop);
      EXPECT_EQ(after[at], expected) << "no copy of the last record with event 1";
      ++at;
      ++tally_.recoveries;
    }
    EXPECT_EQ(crash::EventOf(after[at]), 0) << "no start record";
  }

  // ---- writers

  // Asks the client to tell when it begins its next upload and waits for that
  // (at most 3 s); whether it came.
  bool AwaitUpload() {
    std::unique_lock<std::mutex> lock(aimMutex_);
    aimWanted_ = true;
    const bool came = aimChanged_.wait_for(lock, std::chrono::seconds(3), [&] { return aimBegun_; });
    aimWanted_ = false;
    return came;
  }

  void StartWriters(uint32_t seed) {
    {
      std::lock_guard<std::mutex> lock(aimMutex_);
      aimWanted_ = aimBegun_ = false;
      historyDownloads_.clear();
    }
    stop_ = false;
    ups_thread_ = std::thread(&CrashRun::UpsLoop, this, seed);
    client_thread_ = std::thread(&CrashRun::ClientLoop, this, seed ^ 0x9e3779b9u);
  }

  void StopWriters() {
    stop_ = true;
    ups_thread_.join();
    client_thread_.join();
  }

  // Changes the unit's state every 50 to 250 ms: mains failures and returns,
  // failure bits, low battery, input anomalies, stand-by.
  void UpsLoop(uint32_t seed) {
    std::mt19937 rng(seed);
    bool battery = false, low = false, standby = false;
    std::set<std::string> failures;
    while (!stop_) {
      const int pick = RandomIn(rng, 0, 99);
      if (pick < 50) {
        battery = !battery;
        if (!battery) low = false;
      } else if (pick < 65) {
        failures.insert(kFailures[RandomIn(rng, 0, 10)]);
      } else if (pick < 80) {
        failures.clear();
      } else if (pick < 90) {
        low = battery && !low;
      } else {
        standby = !standby;
      }
      std::string state;
      if (battery) state += "estado.opBattery=1\nvInput=0\n";
      if (low) state += "estado.lowBattery=1\ncBattery=5\n";
      if (standby) state += "estado.opStandby=1\n";
      if (pick % 7 == 0) state += "estado.highFInput=1\n";
      for (const std::string& f : failures) state += "falha." + f + "=1\n";
      WriteUpsState(state);
      std::this_thread::sleep_for(std::chrono::milliseconds(RandomIn(rng, 50, 250)));
    }
  }

  bool Upload(PwrProbe& probe, const std::string& name, const std::string& content) {
    const std::string local = work_ + "up-" + name;
    WriteFile(local, content);
    {
      std::lock_guard<std::mutex> lock(aimMutex_);
      if (aimWanted_) aimBegun_ = true;
    }
    aimChanged_.notify_all();
    return probe.Upload(local, name);
  }

  // One client connection doing what the configuration tools and the GUI do.
  void ClientLoop(uint32_t seed) {
    std::mt19937 rng(seed);
    PwrProbe probe;
    probe.SetWait(3000);
    tcpipsrv_sendframe reply;
    while (!stop_) {
      if (!probe.IsOpen() && !probe.Connect("127.0.0.1", static_cast<uint16_t>(port_))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      const int pick = RandomIn(rng, 0, 99);
      bool ok = true;
      if (pick < 15 && cfgUploadsAllowed_) {
        const int gen = ++cfgGen_;
        ok = Upload(probe, "pwrsrv.cfg", crash::PwrSrvCfg(gen, port_));
        if (ok) {
          cfgDone_ = gen;
          ++tally_.cfgUploads;
          if (RandomIn(rng, 0, 9) == 0) {
            ok = probe.Command(PWRSRV_CMD_RESTART, &reply) && reply.command == 1;
            if (ok) ++tally_.restarts;
          }
        }
      } else if (pick < 30) {
        const char* name = kSchedules[pick % 2];
        const int gen = ++scheduleGen_[name];
        ok = Upload(probe, name, ScheduleOf(name, gen));
        if (ok) ++tally_.scheduleUploads;
      } else if (pick < 40) {
        const bool history = pick % 2 == 0;
        const int32_t began = LocalDateTime();
        if (history) {
          std::lock_guard<std::mutex> lock(aimMutex_);
          historyDownloads_.push_back({began, 0});
        }
        ok = probe.Download(history ? "//LOGHISTHORA//" : "//LOGEVTFILE//", work_ + "download.rgt");
        if (history) {
          std::lock_guard<std::mutex> lock(aimMutex_);
          historyDownloads_.back().second = LocalDateTime();
        }
        if (ok) ++tally_.downloads;
      } else if (pick < 50) {
        ok = probe.Command(PWRSRV_CMD_CANCELLIMITTIMER, &reply);
        if (ok) ++tally_.cancels;
      } else if (pick < 52 && clearAllowed_ && !clearSent_) {
        clearSent_ = true;
        ok = probe.Command(PWRSRV_CMD_CLEARLOG, &reply);
        if (ok) ++tally_.clears;
      } else {
        ok = probe.GetState("6.3", "crash", &reply);
      }
      if (!ok) probe.Close();
      // A client's pace, not a wait for anything: some ticks between requests.
      std::this_thread::sleep_for(std::chrono::milliseconds(RandomIn(rng, 5, 60)));
    }
  }

  // ---- checks

  // A kill loses at most the samples that were still waiting to be written out
  // (kQuickHistoryMs here, a minute as shipped): the hour log's newest record
  // is no older than that, give or take the one-second resolution of the
  // stored times and a slow tick. A download of the hour log pauses the
  // write-out (its samples wait in memory): the samples since the first of the
  // downloads that reach the kill may be lost too, however long a busy machine
  // made them. Checked when the monitor had run that long.
  void CheckHistoryLoss(int32_t readyAt, int32_t killAt) {
    if (killAt - readyAt < kHistoryLossSlack + 1) return;
    int32_t pausedFrom = killAt;
    for (auto at = historyDownloads_.rbegin(); at != historyDownloads_.rend(); ++at) {
      const int32_t ended = at->second == 0 ? killAt : at->second;
      if (ended < pausedFrom - kHistoryLossSlack) break;
      pausedFrom = std::min(pausedFrom, at->first);
    }
    const RgtLog hour = ReadRgtLog(ups_ + "loghora.rgt");
    ASSERT_FALSE(hour.entries.empty());
    const long lost = killAt - hour.entries.back().time;
    EXPECT_LE(lost, kHistoryLossSlack + (killAt - pausedFrom))
        << "a kill lost more history than waited to be written";
    ++tally_.historyBoundChecks;
    tally_.historyMostLost = std::max(tally_.historyMostLost, lost);
  }

  void CheckFiles(bool afterKill) {
    const int32_t latest = LocalDateTime() + 60;
    // Record logs: whole records in time order, known events, and the records
    // that were there before the run still there, unchanged.
    for (const auto& [name, limit] : kRecordLogs) {
      SCOPED_TRACE(name);
      const std::string bytes = ReadFile(ups_ + name);
      const RgtLog log = ParseRgtLog(bytes);
      // A kill between an append and its trim leaves one record over the limit.
      EXPECT_EQ(RgtLogFault(log, start_ - 20 * 86400, latest, limit + 1), "");
      for (size_t i = 0; i < log.entries.size(); ++i)
        EXPECT_TRUE(crash::KnownEvent(log.entries[i].event))
            << "entry " << i << ": event " << log.entries[i].event;
      if (name == "logevt.rgt" && clearSent_) continue;
      const std::vector<std::string> after = crash::Entries(bytes);
      const long first = crash::FirstNew(crash::Entries(before_[name]), after, limit);
      EXPECT_GE(first, 0) << "records written before the run were lost or changed";
      if (first < 0) continue;
      const long added = static_cast<long>(after.size()) - first;
      if (name == "logevt.rgt") tally_.events += added;
      if (name == "loghora.rgt") tally_.historyRecords += added;
    }
    for (const char* name : kTextLogs) {
      bool partial = false;
      EXPECT_EQ(crash::TextLogFault(ReadFile(ups_ + name), &partial), "") << name;
      if (partial) ++tally_.partialTextLines;
    }
    std::string fault;
    bool rewritten = false;
    const int gen = crash::PwrSrvCfgGeneration(ReadFile(ups_ + "pwrsrv.cfg"), port_, cfgGen_,
                                               start_, latest, &fault, &rewritten);
    EXPECT_GE(gen, 0) << "pwrsrv.cfg: " << fault;
    if (rewritten) ++tally_.cfgRewritten;
    // The old content or the new one: never older than the last upload that
    // completed (the monitor's own rewrites of the file must not put it back).
    if (gen >= 0) {
      EXPECT_GE(gen, cfgDone_) << "pwrsrv.cfg: a completed upload was undone";
    }
    for (const char* name : kSchedules) {
      EXPECT_GE(crash::ScheduleGeneration(ReadFile(ups_ + name),
                                          scheduleBase_ + (std::string(name) == "poweron.rgt" ? 30 : 0),
                                          scheduleGen_[name], &fault),
                0)
          << name << ": " << fault;
    }

    // Beside the real files only leftovers of interrupted replacements, which
    // no reader takes for the real file; nothing new in the installation.
    // pwrsrv.lck: the file whose lock is the monitor's hold of the directory;
    // pwrsrv.log.1 to .9: the earlier runs' monitor logs; shutroad.dat: the shutdown road's
    // record.
    std::set<std::string> expected = {"pwrsrv.cfg", "pwrsrv.lck", "shutroad.dat", "fakeups.state", "fakeups.journal"};
    for (int run = 1; run <= 9; ++run) expected.insert("pwrsrv.log." + std::to_string(run));
    for (const auto& entry : kRecordLogs) expected.insert(entry.first);
    for (const char* name : kTextLogs) expected.insert(name);
    for (const char* name : kSchedules) expected.insert(name);
    crash::DirScan scan = crash::ScanDir(ups_, expected);
    // Temporary files of transfers cut short (and of their packing) lie in the UPS
    // directory until the next start removes them.
    int transfers = 0;
    for (auto it = scan.strays.begin(); it != scan.strays.end();) {
      if (it->rfind(".transfer.", 0) == 0 || it->rfind("..transfer.", 0) == 0) {
        ++transfers;
        it = scan.strays.erase(it);
      } else {
        ++it;
      }
    }
    EXPECT_TRUE(scan.strays.empty()) << "unexpected file " << scan.strays.front();
    int leftovers = 0;
    for (const auto& [name, count] : scan.interrupted) leftovers += count;
    if (afterKill && leftovers > leftovers_) ++tally_.killsInsideReplacement;
    leftovers_ = leftovers;
    tally_.interrupted = scan.interrupted;
    const crash::DirScan top = crash::ScanDir(install_.path(), topLevel_);
    EXPECT_TRUE(top.strays.empty() && top.interrupted.empty())
        << "unexpected file in the installation directory";
    transfers += static_cast<int>(Listing(tmp_).size());
    if (afterKill && transfers > tally_.transferLeftovers) ++tally_.killsInsideTransfer;
    tally_.transferLeftovers = transfers;
  }

  Installation install_;
  std::mt19937 rng_;
  int port_ = 0;
  std::string ups_, work_, tmp_, korsrv_;
  std::map<std::string, std::string> env_;
  std::set<std::string> topLevel_;
  int32_t start_ = 0, scheduleBase_ = 0;
  std::map<std::string, std::string> before_;

  std::atomic<bool> stop_{false};
  // An aimed kill: the main thread wants to hear of the next upload's beginning.
  std::mutex aimMutex_;
  // The round's downloads of the hour log: when each began and ended (0: under
  // way at the kill), by the date-time.
  std::vector<std::pair<int32_t, int32_t>> historyDownloads_;
  std::condition_variable aimChanged_;
  bool aimWanted_ = false, aimBegun_ = false;
  std::thread ups_thread_, client_thread_;
  // Written by the client thread, read after it has been joined.
  int cfgGen_ = 0, cfgDone_ = 0;
  std::map<std::string, int> scheduleGen_;
  bool clearAllowed_ = false, clearSent_ = false, cfgUploadsAllowed_ = true;
  int leftovers_ = 0;
  Tally tally_;
};

void PrintTally(const Tally& t, double seconds) {
  const std::vector<std::pair<std::string, long>> rows = {
      {"kills (SIGKILL)", t.kills},
      {"  of them during the start-up", t.startupKills},
      {"  of them aimed at an upload (0-12 ms after it began)", t.aimedKills},
      {"  of them inside an atomic replacement (left its temp)", t.killsInsideReplacement},
      {"  of them inside a transfer (left its temp file)", t.killsInsideTransfer},
      {"restarts that closed the killed run with event 1", t.recoveries},
      {"event records written", t.events},
      {"hour-log records written", t.historyRecords},
      {"kills checked for the history they lost (write-out after 300 ms)", t.historyBoundChecks},
      {"  most seconds of history a kill lost", t.historyMostLost},
      {"pwrsrv.cfg uploads completed", t.cfgUploads},
      {"monitor restarts requested", t.restarts},
      {"checks that found pwrsrv.cfg rewritten by the monitor", t.cfgRewritten},
      {"schedule uploads completed", t.scheduleUploads},
      {"log downloads completed", t.downloads},
      {"countdown cancels", t.cancels},
      {"event-log clears", t.clears},
      {"torn, mixed or empty files found", 0},
      {"text logs ending in a partial line (allowed)", t.partialTextLines},
  };
  std::printf("\ncrash safety of korsrv (unit: fakeups.so), seed %u\n", gOptions.seed);
  for (const auto& [label, value] : rows) std::printf("%-58s %8ld\n", label.c_str(), value);
  for (const auto& [name, count] : t.interrupted)
    std::printf("%-58s %8d\n", ("leftover ." + name + ".XXXXXX files").c_str(), count);
  std::printf("%-58s %8d\n", "leftover transfer files", t.transferLeftovers);
  std::printf("%-58s %8.1f\n", "seconds", seconds);
}

// The judge itself: a damaged file of each kind must not pass for a whole one.
TEST(CrashFiles, TellDamagedFilesFromWholeOnes) {
  const int32_t now = LocalDateTime();
  const std::string cfg5 = crash::PwrSrvCfg(5, 4375);
  const std::string cfg6 = crash::PwrSrvCfg(6, 4375);
  auto withKey = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  struct CfgCase {
    const char* what;
    std::string text;
    int gen;
    bool rewritten;
  } cfgCases[] = {
      {"whole", cfg5, 5, false},
      {"plan written back", withKey(cfg5, "UPSFULLDISCH = -1", "UPSFULLDISCH = " + std::to_string(now)),
       5, true},
      {"flag cleared", withKey(cfg5, "LOWPOWERTIMERWR = 1", "LOWPOWERTIMERWR = 0"), 5, true},
      {"implausible plan", withKey(cfg5, "UPSFULLDISCH = -1", "UPSFULLDISCH = 12345"), -1, false},
      {"cut short", cfg5.substr(0, cfg5.size() / 2), -1, false},
      {"last byte missing", cfg5.substr(0, cfg5.size() - 2), -1, false},
      {"two writes mixed", cfg5.substr(0, cfg5.size() / 2) + cfg6.substr(cfg6.size() / 2), -1, false},
      {"empty", "", -1, false},
      {"never uploaded", crash::PwrSrvCfg(9, 4375), -1, false},
  };
  for (const CfgCase& c : cfgCases) {
    std::string fault;
    bool rewritten = false;
    EXPECT_EQ(crash::PwrSrvCfgGeneration(c.text, 4375, 8, now - 60, now + 60, &fault, &rewritten),
              c.gen)
        << c.what;
    if (c.gen >= 0) {
      EXPECT_EQ(rewritten, c.rewritten) << c.what;
    }
  }

  const std::string s3 = crash::Schedule(3, now);
  struct ScheduleCase {
    const char* what;
    std::string bytes;
    int gen;
  } scheduleCases[] = {
      {"whole", s3, 3},
      {"cut inside an entry", s3.substr(0, s3.size() - 2), -1},
      {"an entry short", s3.substr(0, s3.size() - 4), -1},
      {"mixed", s3.substr(0, 4) + crash::Schedule(4, now).substr(4, s3.size() - 4), -1},
      {"empty", "", -1},
  };
  for (const ScheduleCase& c : scheduleCases) {
    std::string fault;
    EXPECT_EQ(crash::ScheduleGeneration(c.bytes, now, 8, &fault), c.gen) << c.what;
  }

  const std::string line = "01/02/2026 10:11:12 123 this::Start()\n";
  struct TextCase {
    std::string text;
    bool whole, partial;
  } textCases[] = {
      {line + line, true, false},
      {line + line.substr(0, 15), true, true},
      {line.substr(0, 15) + "\n" + line, false, false},
      {line + std::string("01/02/2026 10:11:12 1\0 x\n", 25), false, false},
  };
  for (const TextCase& c : textCases) {
    bool partial = false;
    EXPECT_EQ(crash::TextLogFault(c.text, &partial).empty(), c.whole) << c.text;
    EXPECT_EQ(partial, c.partial) << c.text;
  }

  const std::vector<std::string> abc = {"a", "b", "c"};
  struct ContinueCase {
    std::vector<std::string> before, after;
    size_t limit;
    long first;
  } continueCases[] = {
      {abc, {"b", "c", "d"}, 3, 2},       // one appended, the oldest trimmed
      {abc, {"a", "b", "c", "d"}, 3, 3},  // killed between the append and its trim
      {abc, {"a", "b", "c"}, 3, 3},       // nothing new
      {{"a", "b"}, {"b", "c", "d"}, 3, 1},
      {abc, {"b", "c", "d"}, 5, -1},      // trimmed below the limit
      {abc, {"a", "c", "d"}, 3, -1},      // a record in the middle lost
      {abc, {"d", "e", "f"}, 3, -1},      // every old record gone
      {abc, {"b", "c"}, 3, -1},           // shrunk
      {{}, {"a"}, 3, 0},
  };
  for (const ContinueCase& c : continueCases)
    EXPECT_EQ(crash::FirstNew(c.before, c.after, c.limit), c.first)
        << c.before.size() << " -> " << c.after.size();

  Installation dir;
  for (const char* name : {"pwrsrv.cfg", ".pwrsrv.cfg.Ab12Cd", "pwrsrv.cfg.tmp", ".logevt.rgt.x"})
    WriteFile(dir.file(name), "x");
  const crash::DirScan scan = crash::ScanDir(dir.path(), {"pwrsrv.cfg", "lock", "korvalent.conf"});
  EXPECT_EQ(scan.interrupted, (std::map<std::string, int>{{"pwrsrv.cfg", 1}}));
  std::set<std::string> strays(scan.strays.begin(), scan.strays.end());
  EXPECT_EQ(strays, (std::set<std::string>{"pwrsrv.cfg.tmp", ".logevt.rgt.x"}));
}

TEST(CrashSafety, EveryLogAndSettingsFileReadsBackWholeAfterEachKill) {
  std::printf("seed %u, %d kills\n", gOptions.seed, gOptions.kills);
  std::fflush(stdout);
  const auto began = Clock::now();
  CrashRun run(gOptions.seed);
  ASSERT_NO_FATAL_FAILURE(run.Prepare());
  for (int round = 1; round <= gOptions.kills; ++round) {
    ASSERT_NO_FATAL_FAILURE(run.Round(round));
    if (::testing::Test::HasFailure()) break;
  }
  ASSERT_NO_FATAL_FAILURE(run.Finish());
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  if (!::testing::Test::HasFailure()) PrintTally(run.tally(), seconds);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  gOptions.seed = std::random_device{}();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) { return arg.substr(std::strlen(name)); };
    if (arg.rfind("--kills=", 0) == 0) {
      gOptions.kills = std::stoi(value("--kills="));
    } else if (arg.rfind("--seed=", 0) == 0) {
      gOptions.seed = static_cast<uint32_t>(std::stoul(value("--seed=")));
    } else if (arg.rfind("--min-ms=", 0) == 0) {
      gOptions.minMs = std::stoi(value("--min-ms="));
    } else if (arg.rfind("--max-ms=", 0) == 0) {
      gOptions.maxMs = std::stoi(value("--max-ms="));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--kills=N] [--seed=S] [--min-ms=A] [--max-ms=B] [gtest flags]\n",
                   argv[0]);
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
