// The monitoring daemon under a long, rough life: korsrv in a temporary
// installation follows a Lumora unit played by upssim while 200 clients poll
// GetState once a second and now and then drop their connections in every
// way a network can (clean close, reset, half a frame and gone, half a frame
// and silence), the unit falls silent, garbles its replies and loses and
// regains the mains, and the record logs roll over, are cleared, downloaded and
// replaced. At checkpoints, with every client connected and the unit quiet,
// the daemon must answer with a sound state and its threads, descriptors and
// memory must stay where they were after the warm-up; every record log must be
// whole, in time order and within its limit, during the run and after the stop.
//
// Options (also from the environment): --seconds N (KOR_SOAK_SECONDS, default
// 1800), --seed N (KOR_SOAK_SEED, default random; printed), --clients N
// (KOR_SOAK_CLIENTS, default 200).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korinst.h"
#include "procstat.h"
#include "pwrclidl.h"
#include "pwrprobe.h"
#include "rgtlog.h"
#include "upssimproc.h"

namespace {

using namespace korinst;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Options {
  int seconds = 1800;
  uint64_t seed = 0;
  int clients = 200;
};
Options gOptions;

// Under a sanitizer (the daemon is built like this test) freed memory is held
// back on purpose, so resident memory says nothing about leaks there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr size_t kEventLimit = 1024;
constexpr size_t kHistoryLimit = 3600;
constexpr int kPwrCliClients = 4;
constexpr int kMaxStalls = 3;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sleeps ms in short steps; false when stop was raised meanwhile.
bool Nap(int ms, const std::atomic<bool>& stop) {
  const auto until = Clock::now() + milliseconds(ms);
  while (Clock::now() < until) {
    if (stop) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(milliseconds(50), until - Clock::now()));
  }
  return !stop;
}

// Everything the clients, the pwrcli thread and the director share.
struct Shared {
  int port = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> chaos{false};
  std::atomic<Clock::rep> chaosUntil{0};       // end of the current rough phase
  std::atomic<Clock::rep> restartWindow{0};    // result 0 is fair until then
  std::atomic<int> connected{0};               // probe clients with an open connection
  std::atomic<int> stalls{0};                  // half frames waiting for the server's time-out
  std::atomic<int> cliUp{0};                   // pwrcli clients started and connected

  std::atomic<long> polls{0}, pollOk{0}, pollZeroInRestart{0}, pollUnsound{0}, pollFailed{0};
  std::atomic<long> maxLatencyMs{0};
  std::atomic<long> connects{0}, connectFailed{0};
  std::atomic<long> closes{0}, resets{0}, halfCloses{0}, halfResets{0}, unknownCommands{0};
  std::atomic<long> stallsCut{0}, stallsKept{0};
  std::atomic<long> cliPolls{0}, cliPollsConnected{0}, cliRestarts{0};

  std::mutex faultsMutex;
  std::vector<std::string> faults;
  long faultCount = 0;

  void Fault(const std::string& what) {
    std::lock_guard<std::mutex> lock(faultsMutex);
    ++faultCount;
    if (faults.size() < 30) faults.push_back(what);
  }
  bool InRestart() const { return Clock::now().time_since_epoch().count() < restartWindow; }
  double ChaosLeft() const {
    return std::chrono::duration<double>(Clock::duration(chaosUntil.load()) -
                                         Clock::now().time_since_epoch())
        .count();
  }
};

void Max(std::atomic<long>& value, long candidate) {
  long seen = value;
  while (candidate > seen && !value.compare_exchange_weak(seen, candidate)) {
  }
}

// What is wrong with a GetState reply of a 6.3 client, "" when it is sound.
std::string Unsound(const tcpipsrv_sendframe& reply) {
  if (reply.command != 1) return "result " + std::to_string(reply.command);
  if (reply.length != 908) return "data length " + std::to_string(reply.length);
  getstate_v6_response state;
  std::memcpy(&state, reply.data, sizeof state);
  const getstate_common& c = state.common;
  if (c.name[29] != '\0') return "model name not ended";
  for (int32_t count : {c.sampVInput.count, c.sampVOutput.count, c.sampIOutput.count})
    if (count < 0 || count > 256) return "sample count " + std::to_string(count);
  if (state.timerId < -1 || state.timerId > 4) return "timer id " + std::to_string(state.timerId);
  if (state.timerId == -1 && state.remaining != 0xFFFFFFFFu)
    return "remaining " + std::to_string(state.remaining) + " without a timer";
  const bool communicating = state.state[0] & 1;
  if (communicating ? c.family != 1 : (c.family != 0 && c.family != 1))
    return "family " + std::to_string(c.family);
  return "";
}

getstate_v6_response Decode(const tcpipsrv_sendframe& reply) {
  getstate_v6_response state;
  std::memcpy(&state, reply.data, sizeof state);
  return state;
}

// One polling client: GetState once a second; while the phase is rough it now
// and then leaves in one of the ways below and comes back a little later.
void ProbeClient(Shared& s, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> chance(0, 1);
  PwrProbe probe;
  probe.SetWait(30000);
  auto next = Clock::now() + milliseconds(rng() % 2000);
  while (!s.stop) {
    if (!probe.IsOpen()) {
      if (!Nap(static_cast<int>(std::max<Clock::rep>(
                   0, std::chrono::duration_cast<milliseconds>(next - Clock::now()).count())),
               s.stop))
        break;
      if (!probe.Connect("127.0.0.1", static_cast<uint16_t>(s.port))) {
        ++s.connectFailed;
        next = Clock::now() + milliseconds(500);
        continue;
      }
      ++s.connects;
      ++s.connected;
    }
    if (!Nap(static_cast<int>(std::max<Clock::rep>(
                 0, std::chrono::duration_cast<milliseconds>(next - Clock::now()).count())),
             s.stop))
      break;
    next += seconds(1);
    if (next < Clock::now()) next = Clock::now() + seconds(1);

    tcpipsrv_sendframe reply;
    const auto asked = Clock::now();
    ++s.polls;
    if (!probe.GetState("6.3", "soak", &reply)) {
      ++s.pollFailed;
      s.Fault("GetState failed (time-out or connection closed by the server)");
      probe.Close();
      --s.connected;
      continue;
    }
    Max(s.maxLatencyMs, std::chrono::duration_cast<milliseconds>(Clock::now() - asked).count());
    const std::string unsound = Unsound(reply);
    if (unsound.empty()) {
      ++s.pollOk;
    } else if (reply.command == 0 && s.InRestart()) {
      ++s.pollZeroInRestart;
    } else {
      ++s.pollUnsound;
      s.Fault("unsound GetState reply: " + unsound);
    }

    if (!s.chaos || chance(rng) >= 1.0 / 60) continue;
    const tcpipsrv_sendframe frame = MakeFrame(0);
    const size_t part = 1 + rng() % (sizeof frame - 1);
    switch (rng() % 6) {
      case 0:
        probe.Close();
        ++s.closes;
        break;
      case 1:
        probe.CloseWithReset();
        ++s.resets;
        break;
      case 2:
        probe.SendRaw(&frame, part);
        probe.Close();
        ++s.halfCloses;
        break;
      case 3:
        probe.SendRaw(&frame, part);
        probe.CloseWithReset();
        ++s.halfResets;
        break;
      case 4: {
        // Half a frame, then silence: the server gives up on it after its
        // mid-frame time-out and closes, without a reply.
        bool stall = false;
        if (s.ChaosLeft() > 25) {
          stall = ++s.stalls <= kMaxStalls;
          if (!stall) --s.stalls;
        }
        if (stall) {
          probe.SendRaw(&frame, part);
          if (probe.WaitClosed(35000)) {
            ++s.stallsCut;
          } else {
            ++s.stallsKept;
            s.Fault("a half frame kept its connection open for 35 s");
          }
          probe.Close();
          --s.stalls;
        } else {
          probe.Close();
          ++s.closes;
        }
        break;
      }
      default: {
        // A command the server does not know: answered with result 0, the
        // connection stays.
        tcpipsrv_sendframe answer;
        ++s.unknownCommands;
        if (!probe.Command(7, &answer) || answer.command != 0 || answer.length != 0)
          s.Fault("unknown command 7 not answered with result 0");
        continue;
      }
    }
    --s.connected;
    next = Clock::now() + milliseconds(rng() % 3000);
  }
  if (probe.IsOpen()) {
    probe.Close();
    --s.connected;
  }
}

// A few real client libraries: each handle follows the server through its own
// polling connection; while rough, a handle is now and then stopped and started.
void PwrCliClients(Shared& s, const std::string& library, uint64_t seed) {
  std::mt19937_64 rng(seed);
  PwrCliDL cli;
  if (!cli.Load(library)) {
    s.Fault("pwrcli.so does not load");
    return;
  }
  std::vector<void*> handles(kPwrCliClients, nullptr);
  auto start = [&](int i) {
    handles[i] = cli.CliStart2("127.0.0.1", static_cast<uint32_t>(s.port),
                               ("soak" + std::to_string(i)).c_str());
    if (!handles[i]) s.Fault("CliStart2 failed");
  };
  for (int i = 0; i < kPwrCliClients; ++i) start(i);
  while (Nap(1000, s.stop)) {
    int up = 0;
    for (int i = 0; i < kPwrCliClients; ++i) {
      if (!handles[i]) {
        start(i);
        continue;
      }
      int16_t connected = 0;
      nb_estado_flags state{};
      ++s.cliPolls;
      if (cli.GetServerInfoByIndex(handles[i], 0, nullptr, nullptr, &connected, nullptr) &&
          connected && cli.PWRSrvGetState(handles[i], 0, nullptr, nullptr, &state, nullptr,
                                          nullptr, nullptr, nullptr)) {
        ++s.cliPollsConnected;
        ++up;
      }
      if (s.chaos && rng() % 120 == 0) {
        cli.CliStop(handles[i]);
        handles[i] = nullptr;
        ++s.cliRestarts;
      }
    }
    s.cliUp = up;
  }
  for (void* h : handles)
    if (h) cli.CliStop(h);
  s.cliUp = 0;
}

// A record log made for the test: count entries one second apart ending
// before `last`, oldest first.
std::string MadeLog(size_t count, int32_t last, int16_t event) {
  std::string log;
  for (size_t i = 0; i < count; ++i)
    log += MakeRgtEntry(last - static_cast<int32_t>(count - i), event);
  return log;
}

struct Checkpoint {
  double at = 0;
  int clients = 0;
  ProcStat stat;
  double cpuShare = 0;
  size_t eventRecords = 0, hourRecords = 0;
  long polls = 0;
};

// The whole run: the installation, the daemon, the clients and the director
// that brings the faults and takes the checkpoints.
class Soak {
 public:
  Soak() : rng_(gOptions.seed) {}
  ~Soak() { StopAll(); }

  void Run();

 private:
  std::string Ups(const std::string& name) const { return ups_ + name; }
  void Prepare();
  void StopAll();

  // The director's own connection; reopened when lost.
  bool Ask(int32_t code, tcpipsrv_sendframe* reply);
  bool UnitSound(getstate_v6_response* state = nullptr);
  bool WaitUnitSound(int ms);

  void RoughPhase(double length, bool opening = false);
  // One fault of the unit or one log operation; kind 0 to 99 picks which.
  void OneFault(int kind);
  void MainsFlap();
  void TakeCheckpoint(const char* name);
  void CheckLog(const std::string& name, const std::string& when, bool running);
  void CheckLogs(const char* when, bool running);
  void CheckOneLog(const std::string& name, const std::string& bytes, size_t limit,
                   const std::string& when);
  void Summary();

  std::mt19937_64 rng_;
  Installation install_;
  std::string ups_;
  std::unique_ptr<UpsSim> sim_;
  pid_t pid_ = 0;
  int32_t earliest_ = 0;
  Clock::time_point begin_;
  Shared s_;
  std::vector<std::thread> threads_;
  PwrProbe admin_;
  Clock::time_point adminUsed_;
  PwrProbe& Admin();
  std::unique_ptr<CpuMeter> cpuMeter_;
  std::vector<Checkpoint> checkpoints_;
  std::vector<std::string> logFaults_;
  std::map<std::string, size_t> most_;  // most entries seen in each log file

  long silences_ = 0, longSilences_ = 0, corrupts_ = 0, truncates_ = 0, flaps_ = 0,
       flapsLogged_ = 0, lowBatteries_ = 0, clears_ = 0, downloads_ = 0, uploads_ = 0,
       restarts_ = 0, manuals_ = 0, directorFaults_ = 0, eventUploads_ = 0,
       hourUploads_ = 0;
  bool mainsOff_ = false;
};

PwrProbe& Soak::Admin() {
  // The server drops a connection that stays idle for its request time-out
  // (30 s); the director, busy with the unit meanwhile, comes back on a new one.
  if (admin_.IsOpen() && Clock::now() - adminUsed_ > seconds(20)) admin_.Close();
  if (!admin_.IsOpen()) admin_.Connect("127.0.0.1", static_cast<uint16_t>(s_.port));
  adminUsed_ = Clock::now();
  return admin_;
}

bool Soak::Ask(int32_t code, tcpipsrv_sendframe* reply) {
  PwrProbe& admin = Admin();
  const bool done =
      code == 0 ? admin.GetState("6.3", "soak director", reply) : admin.Command(code, reply);
  adminUsed_ = Clock::now();
  if (!done) admin.Close();
  return done;
}

bool Soak::UnitSound(getstate_v6_response* out) {
  tcpipsrv_sendframe reply;
  if (!Ask(0, &reply) || !Unsound(reply).empty()) return false;
  const getstate_v6_response state = Decode(reply);
  if (out) *out = state;
  const bool communicating = state.state[0] & 1;
  const bool onBattery = state.state[0] & 2;
  return communicating && state.common.family == 1 && onBattery == mainsOff_;
}

bool Soak::WaitUnitSound(int ms) {
  return WaitUntil([&] { return UnitSound(); }, ms);
}

void Soak::Prepare() {
  ASSERT_TRUE(LinkStaged(install_));
  s_.port = FreePort();
  ASSERT_GT(s_.port, 0);
  ups_ = AddSerialUps(install_, 0, 1, s_.port);
  // Countdowns long enough never to run out, and no UPS shutdown: the unit
  // must stay on for the whole run whatever the faults.
  for (const char* timer : {"MANUAL", "OPBAT", "BATBAIXA", "FALHA", "CONTREG"})
    ASSERT_TRUE(SetUpsKey(ups_, timer, "3600")) << timer;
  ASSERT_TRUE(SetUpsKey(ups_, "NBSHUTDOWN", "0"));
  ASSERT_TRUE(SetUpsKey(ups_, "HISTLOG", "1"));

  // Logs that start just below their limits, so that they roll over soon.
  const int32_t now = LocalDateTime();
  earliest_ = now - 4000000;
  WriteFile(Ups("logevt.rgt"), MadeLog(kEventLimit - 20, now - 3000000, 0));
  WriteFile(Ups("loghora.rgt"), MadeLog(kHistoryLimit - 10, now - 10, 0));
  WriteFile(Ups("logdia.rgt"), MadeLog(kHistoryLimit - 1, now - 10, 0));
  WriteFile(Ups("logmes.rgt"), MadeLog(kHistoryLimit - 1, now - 10, 0));

  sim_ = std::make_unique<UpsSim>(SerialDevice(install_, 1));
  ASSERT_TRUE(sim_->Ready()) << sim_->Output();
  const Outcome started = korinst::Run(install_.host("korsrv"), SerialEnv(install_));
  ASSERT_EQ(started.status, 0) << started.err;
  pid_ = LockPid(install_.lockDir() + "korsrv");
  ASSERT_TRUE(Alive(pid_));
  ASSERT_TRUE(WaitUntil([&] { return admin_.Connect("127.0.0.1", static_cast<uint16_t>(s_.port)); },
                        20000));
  adminUsed_ = Clock::now();
  admin_.SetWait(30000);
  ASSERT_TRUE(WaitUnitSound(60000)) << ReadFile(Ups("pwrsrv.log"));
  cpuMeter_ = std::make_unique<CpuMeter>(pid_);
  cpuMeter_->Start();
}

void Soak::StopAll() {
  s_.chaos = false;
  s_.stop = true;
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  admin_.Close();
}

void Soak::MainsFlap() {
  if (!WaitUnitSound(60000)) {
    ++directorFaults_;
    s_.Fault("unit not communicating before a mains failure");
    return;
  }
  ++flaps_;
  const int32_t off = LocalDateTime();
  mainsOff_ = true;
  sim_->Send("event mains-off");
  const bool low = rng_() % 3 == 0;
  Nap(1000 + static_cast<int>(rng_() % 3000), s_.stop);
  if (low) {
    ++lowBatteries_;
    sim_->Send("event low-battery");
  }
  // The failure reaches the event log and the clients' state.
  const bool logged = WaitUntil([&] {
    for (const RgtEntry& e : ReadRgtLog(Ups("logevt.rgt")).entries)
      if (e.event == 10 && e.time >= off - 1) return true;
    return false;
  }, 20000);
  if (logged) {
    ++flapsLogged_;
    CheckLog("logevt.rgt", "after a mains failure", true);
  } else {
    ++directorFaults_;
    s_.Fault("mains failure at " + std::to_string(off) + " not in logevt.rgt within 20 s");
  }
  if (!WaitUnitSound(20000)) {
    ++directorFaults_;
    s_.Fault("on-battery state not reported within 20 s");
  }
  Nap(static_cast<int>(rng_() % 10000), s_.stop);
  if (low) sim_->Send("event battery-ok");
  sim_->Send("event mains-on");
  mainsOff_ = false;
}

void Soak::OneFault(int kind) {
  tcpipsrv_sendframe reply;
  std::printf("[soak] %7.1f s  fault kind %d\n", Since(begin_), kind);
  std::fflush(stdout);
  if (kind < 15) {
    // Mostly shorter than the monitor's 30 s grace for a silent unit; now and
    // then longer, so that communication is lost and found again.
    const bool longOne = s_.ChaosLeft() > 90 && rng_() % 5 == 0;
    const int ms = longOne ? 35000 + static_cast<int>(rng_() % 10000)
                           : 1000 + static_cast<int>(rng_() % 7000);
    ++(longOne ? longSilences_ : silences_);
    sim_->Send("silent " + std::to_string(ms));
    Nap(ms, s_.stop);
  } else if (kind < 27) {
    ++corrupts_;
    sim_->Send("corrupt " + std::to_string(1 + rng_() % 5));
  } else if (kind < 39) {
    ++truncates_;
    sim_->Send("truncate " + std::to_string(1 + rng_() % 5));
  } else if (kind < 57) {
    MainsFlap();
  } else if (kind < 60) {
    ++clears_;
    if (!Ask(5, &reply) || reply.command != 1) s_.Fault("ClearLog refused");
  } else if (kind < 75) {
    // Downloads pause the monitor's writes to the log while it is copied; the
    // copy must be whole and in order.
    ++downloads_;
    const char* remote = kind < 68 ? "//LOGEVTFILE//" : "//LOGHISTHORA//";
    const std::string local = install_.file("download.rgt");
    std::string error;
    if (!Admin().Download(remote, local, &error)) {
      s_.Fault(std::string("download of ") + remote + " failed: " + error);
      admin_.Close();
    } else {
      adminUsed_ = Clock::now();
      CheckOneLog(remote, ReadFile(local),
                  remote[5] == 'E' ? kEventLimit : kHistoryLimit, "downloaded copy");
    }
  } else if (kind < 85) {
    // A client replaces a log: a long event log (soon rolling over) or a
    // nearly full hour log. The first event log lacks one entry only: the
    // mains failure that follows it in the opening fills it, and the check
    // after that failure sees the limit reached whatever else the run brings.
    // The hour log gains a sample a second but is written out only now and
    // then (a transfer, a restart, the stop, or after a minute), so its roll-
    // over is seen at the stop: the first hour log lacks two entries only, and
    // no later one replaces it in the run's last 30 s (an event log instead).
    ++uploads_;
    const bool event =
        kind < 80 || (hourUploads_ > 0 && gOptions.seconds - Since(begin_) < 30);
    const size_t missing = event ? (eventUploads_++ == 0 ? 1 : 2 + rng_() % 8)
                                 : (hourUploads_++ == 0 ? 2 : 2 + rng_() % 8);
    const std::string local = install_.file("upload.rgt");
    const int32_t now = LocalDateTime();
    WriteFile(local, event ? MadeLog(kEventLimit - missing, now - 1, 0)
                           : MadeLog(kHistoryLimit - missing, now - 1, 0));
    std::string error;
    if (!Admin().Upload(local, event ? "//LOGEVTFILE//" : "//LOGHISTHORA//", &error)) {
      s_.Fault("upload failed: " + error);
      admin_.Close();
    }
    adminUsed_ = Clock::now();
  } else if (kind < 93) {
    ++manuals_;
    if (!Ask(3, &reply) || reply.command != 1) s_.Fault("manual countdown refused");
    Nap(1000 + static_cast<int>(rng_() % 4000), s_.stop);
    if (!Ask(4, &reply) || reply.command != 1) s_.Fault("countdown cancel refused");
  } else if (kind < 96) {
    // A restart stops and starts the monitor (its logs are trimmed and its
    // text log emptied); a state asked meanwhile may fail with result 0.
    ++restarts_;
    s_.restartWindow = (Clock::now() + seconds(20)).time_since_epoch().count();
    if (!Ask(1, &reply) || reply.command != 1) s_.Fault("Restart failed");
    s_.restartWindow = (Clock::now() + seconds(3)).time_since_epoch().count();
  }
}

void Soak::RoughPhase(double length, bool opening) {
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(length));
  s_.chaosUntil = until.time_since_epoch().count();
  s_.chaos = true;
  const int gap = gOptions.seconds < 300 ? 2000 : 5000;
  // The first phase begins with one of each kind, so that even a short run
  // meets them all: clear, upload of a nearly full event log, mains failure
  // (which rolls it over), downloads, upload of the hour log, garbled replies,
  // manual countdown, restart, silence.
  std::vector<int> kinds;
  if (opening) kinds = {57, 75, 40, 60, 68, 80, 15, 27, 85, 93, 0};
  while ((Clock::now() < until || !kinds.empty()) && !::testing::Test::HasFatalFailure()) {
    int kind = static_cast<int>(rng_() % 100);
    if (!kinds.empty()) {
      kind = kinds.front();
      kinds.erase(kinds.begin());
    }
    OneFault(kind);
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    Nap(static_cast<int>(std::min<long>(std::max<long>(left, 0), gap + rng_() % gap)), s_.stop);
  }
  s_.chaos = false;
}

void Soak::CheckOneLog(const std::string& name, const std::string& bytes, size_t limit,
                       const std::string& when) {
  const RgtLog log = ParseRgtLog(bytes);
  const std::string fault = RgtLogFault(log, earliest_, LocalDateTime() + 2, limit);
  if (!fault.empty()) logFaults_.push_back(when + ", " + name + ": " + fault);
  if (log.whole()) most_[name] = std::max(most_[name], log.entries.size());
}

void Soak::CheckLog(const std::string& name, const std::string& when, bool running) {
  const size_t limit = name == "logevt.rgt" ? kEventLimit : kHistoryLimit;
  std::string bytes = ReadFile(Ups(name));
  // A running monitor may be appending just now: an entry in the middle of its
  // write is not a torn log, nor is one record over the limit between the append
  // and the trim that follows it; either staying so is.
  const auto settling = [&] {
    return bytes.size() % kRgtEntrySize != 0 || bytes.size() / kRgtEntrySize == limit + 1;
  };
  for (int i = 0; running && i < 50 && settling(); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    bytes = ReadFile(Ups(name));
  }
  CheckOneLog(name, bytes, limit, when);
}

void Soak::CheckLogs(const char* when, bool running) {
  for (const char* name : {"logevt.rgt", "loghora.rgt", "logdia.rgt", "logmes.rgt"})
    CheckLog(name, when, running);
}

void Soak::TakeCheckpoint(const char* name) {
  s_.chaos = false;
  sim_->Send("talk");
  const int total = gOptions.clients;
  const bool settled = WaitUntil([&] {
    return s_.connected == total && s_.stalls == 0 && s_.cliUp == kPwrCliClients;
  }, 90000);
  if (!settled)
    s_.Fault(std::string(name) + ": clients not all connected (" +
             std::to_string(s_.connected.load()) + " of " + std::to_string(total) + ", pwrcli " +
             std::to_string(s_.cliUp.load()) + ")");
  if (!WaitUnitSound(90000)) s_.Fault(std::string(name) + ": unit state not sound");
  // Ended connections are reaped every 2 s: wait for the count to hold still.
  ProcStat stat = ReadProcStat(pid_);
  Nap(3000, s_.stop);
  for (int i = 0; i < 20; ++i) {
    Nap(1000, s_.stop);
    const ProcStat again = ReadProcStat(pid_);
    const bool still = again.threads == stat.threads && again.fds == stat.fds;
    stat = again;
    if (still) break;
  }
  Checkpoint c;
  c.at = Since(begin_);
  c.clients = s_.connected + s_.cliUp;
  c.stat = stat;
  c.cpuShare = cpuMeter_->Sample();
  c.eventRecords = ReadRgtLog(Ups("logevt.rgt")).entries.size();
  c.hourRecords = ReadRgtLog(Ups("loghora.rgt")).entries.size();
  c.polls = s_.polls;
  checkpoints_.push_back(c);
  CheckLogs(name, true);
  std::printf("[soak] %-9s %7.0f s  clients %3d  %s  cpu %.1f%%  polls %ld\n", name, c.at,
              c.clients, Describe(stat).c_str(), 100 * c.cpuShare, c.polls);
  std::fflush(stdout);
}

void Soak::Summary() {
  std::printf("\nsoak summary (seed %" PRIu64 ", %d s, %d probe clients + %d pwrcli clients)\n",
              gOptions.seed, gOptions.seconds, gOptions.clients, kPwrCliClients);
  std::printf("%-10s %8s %8s %8s %6s %9s %7s %8s %8s\n", "checkpoint", "time_s", "clients",
              "threads", "fds", "rss_kB", "cpu_%", "logevt", "loghora");
  for (size_t i = 0; i < checkpoints_.size(); ++i) {
    const Checkpoint& c = checkpoints_[i];
    std::printf("%-10s %8.0f %8d %8d %6d %9ld %7.1f %8zu %8zu\n",
                i == 0 ? "warm-up" : (i + 1 == checkpoints_.size() ? "final" : "middle"), c.at,
                c.clients, c.stat.threads, c.stat.fds, c.stat.rssKb, 100 * c.cpuShare,
                c.eventRecords, c.hourRecords);
  }
  std::printf("polls %ld: sound %ld, result 0 during restarts %ld, unsound %ld, failed %ld; "
              "slowest reply %ld ms\n",
              s_.polls.load(), s_.pollOk.load(), s_.pollZeroInRestart.load(),
              s_.pollUnsound.load(), s_.pollFailed.load(), s_.maxLatencyMs.load());
  std::printf("connections %ld (refused %ld); left by close %ld, reset %ld, half frame+close "
              "%ld, half frame+reset %ld, half frame cut by the server %ld (kept %ld); "
              "unknown commands %ld\n",
              s_.connects.load(), s_.connectFailed.load(), s_.closes.load(), s_.resets.load(),
              s_.halfCloses.load(), s_.halfResets.load(), s_.stallsCut.load(),
              s_.stallsKept.load(), s_.unknownCommands.load());
  std::printf("pwrcli: %ld polls, %ld connected, %ld stop/start\n", s_.cliPolls.load(),
              s_.cliPollsConnected.load(), s_.cliRestarts.load());
  std::printf("unit faults: silences %ld (beyond 30 s: %ld), corrupt %ld, truncate %ld, mains "
              "failures %ld (logged %ld, low battery %ld)\n",
              silences_, longSilences_, corrupts_, truncates_, flaps_, flapsLogged_,
              lowBatteries_);
  std::printf("log traffic: clears %ld, downloads %ld, uploads %ld, restarts %ld, manual "
              "countdowns %ld\n",
              clears_, downloads_, uploads_, restarts_, manuals_);
  for (const char* name : {"logevt.rgt", "loghora.rgt", "logdia.rgt", "logmes.rgt",
                           "pwrsrv.log", "tcpipsrv.log"}) {
    struct stat st {};
    stat(Ups(name).c_str(), &st);
    if (most_.count(name))
      std::printf("  %-13s %9lld bytes, %6lld entries; most seen %zu\n", name,
                  static_cast<long long>(st.st_size),
                  static_cast<long long>(st.st_size / kRgtEntrySize), most_[name]);
    else
      std::printf("  %-13s %9lld bytes\n", name, static_cast<long long>(st.st_size));
  }
  std::fflush(stdout);
}

void Soak::Run() {
  std::printf("[soak] seed %" PRIu64 ", %d s, %d clients\n", gOptions.seed, gOptions.seconds,
              gOptions.clients);
  std::fflush(stdout);
  Prepare();
  if (::testing::Test::HasFatalFailure()) return;
  begin_ = Clock::now();

  std::seed_seq seq{gOptions.seed};
  std::vector<uint64_t> seeds(gOptions.clients + 1);
  {
    std::vector<uint32_t> words(seeds.size() * 2);
    seq.generate(words.begin(), words.end());
    for (size_t i = 0; i < seeds.size(); ++i)
      seeds[i] = (uint64_t{words[2 * i]} << 32) | words[2 * i + 1];
  }
  for (int i = 0; i < gOptions.clients; ++i)
    threads_.emplace_back(ProbeClient, std::ref(s_), seeds[i]);
  threads_.emplace_back(PwrCliClients, std::ref(s_), install_.file("pwrcli.so"),
                        seeds[gOptions.clients]);

  // Warm-up (rough already, so that whatever the daemon allocates once is
  // allocated), then rough phases between checkpoints, then the last one.
  const double total = gOptions.seconds;
  const double warmup = std::min(120.0, std::max(8.0, total / 10));
  RoughPhase(warmup, true);
  TakeCheckpoint("warm-up");
  const int middles = static_cast<int>(total / 300);
  const double phase = (total - Since(begin_)) / (middles + 1);
  for (int i = 0; i <= middles && !::testing::Test::HasFatalFailure(); ++i) {
    RoughPhase(std::max(1.0, i == middles ? total - Since(begin_) : phase));
    TakeCheckpoint(i == middles ? "final" : "middle");
  }

  // The daemon still answers every client: one last round from the director.
  getstate_v6_response state;
  EXPECT_TRUE(UnitSound(&state)) << "no sound state at the end";

  StopAll();
  kill(pid_, SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(pid_); }, 30000)) << "korsrv did not stop";
  CheckLogs("after the stop", false);
  const RgtLog events = ReadRgtLog(Ups("logevt.rgt"));
  ASSERT_FALSE(events.entries.empty());
  EXPECT_EQ(events.entries.back().event, 1) << "the stop record ends the event log";
  Summary();

  // Verdicts.
  EXPECT_EQ(logFaults_, std::vector<std::string>{});
  {
    std::lock_guard<std::mutex> lock(s_.faultsMutex);
    EXPECT_EQ(s_.faultCount, 0);
    for (const auto& f : s_.faults) ADD_FAILURE() << f;
  }
  EXPECT_GT(s_.pollOk, s_.polls / 2);
  EXPECT_GT(flapsLogged_, 0);
  ASSERT_GE(checkpoints_.size(), 2u);
  const Checkpoint& first = checkpoints_.front();
  for (const Checkpoint& c : checkpoints_) {
    // Like with like: every client connected, the unit quiet. A connection is
    // one thread and one descriptor; nothing else may pile up.
    EXPECT_EQ(c.clients, first.clients) << "at " << c.at << " s";
    EXPECT_LE(std::abs(c.stat.threads - first.stat.threads), 2) << "threads at " << c.at << " s";
    EXPECT_LE(std::abs(c.stat.fds - first.stat.fds), 4) << "descriptors at " << c.at << " s";
    // Memory: a quarter or 4 MB more, whichever is larger; an allocator that kept
    // the freed memory of every short-lived connection thread grew by 5 MB here.
    if (!kSanitized) {
      EXPECT_LE(c.stat.rssKb, first.stat.rssKb + std::max(4096L, first.stat.rssKb / 4))
          << "resident memory at " << c.at << " s";
    }
  }
  // The event and hour logs reached their limits and rolled over.
  EXPECT_EQ(most_["logevt.rgt"], kEventLimit);
  EXPECT_EQ(most_["loghora.rgt"], kHistoryLimit);
}

TEST(Soak, KorsrvStaysSoundUnderClientsFaultsAndLogTrims) {
  Soak soak;
  soak.Run();
}

// Connections that come and go, each doing the work that allocates most on a
// connection thread (a compressed download), must not swell the daemon: once
// warmed up, its resident memory stays put.
TEST(KorsrvMemory, StaysPutWhileShortConnectionsComeAndGo) {
  Installation install;
  ASSERT_TRUE(LinkStaged(install));
  const int port = FreePort();
  const std::string ups = AddSerialUps(install, 0, 1, port);
  WriteFile(ups + "loghora.rgt", MadeLog(kHistoryLimit - 10, LocalDateTime() - 10, 0));
  UpsSim sim(SerialDevice(install, 1));
  ASSERT_TRUE(sim.Ready()) << sim.Output();
  ASSERT_EQ(korinst::Run(install.host("korsrv"), SerialEnv(install)).status, 0);
  const pid_t pid = LockPid(install.lockDir() + "korsrv");
  ASSERT_TRUE(Alive(pid));
  PwrProbe first;
  ASSERT_TRUE(WaitUntil([&] { return first.Connect("127.0.0.1", static_cast<uint16_t>(port)); },
                        20000));
  first.Close();

  std::atomic<int> failed{0};
  auto round = [&](int r) {
    std::vector<std::thread> clients;
    for (int i = 0; i < 24; ++i)
      clients.emplace_back([&, i] {
        PwrProbe probe;
        // Requests queue for the server's one request lock: on a busy machine an answer
        // may take long, and a client that gave up would leave its transfer open
        // until the server drops it as abandoned.
        probe.SetWait(120000);
        tcpipsrv_sendframe reply;
        const std::string local = install.file("copy" + std::to_string(i));
        std::string error;
        const char* step = !probe.Connect("127.0.0.1", static_cast<uint16_t>(port)) ? "connect"
                           : !probe.GetState("6.3", "memory", &reply)             ? "state"
                           : (r + i) % 3 == 0 && !probe.Download("//LOGHISTHORA//", local, &error)
                               ? "download"
                               : nullptr;
        if (step && ++failed <= 3) std::printf("[memory] %s failed %s\n", step, error.c_str());
      });
    for (auto& c : clients) c.join();
    // The server counts ended connections until its reaper (every 2 s) removes
    // them, and refuses new ones beyond its limit: pace the rounds.
    if (r % 8 == 7) std::this_thread::sleep_for(milliseconds(2500));
  };
  // Ended connections are reaped every 2 s: the server is settled once it is back
  // to the threads and descriptors it had before the rounds (a leak never gets there).
  ProcStat idle = ReadProcStat(pid);
  for (int i = 0; i < 20; ++i) {  // the first probe's connection goes within a few reaper rounds
    std::this_thread::sleep_for(milliseconds(250));
    const ProcStat now = ReadProcStat(pid);
    idle.threads = std::min(idle.threads, now.threads);
    idle.fds = std::min(idle.fds, now.fds);
  }
  auto settled = [&] {
    WaitUntil(
        [&] {
          const ProcStat now = ReadProcStat(pid);
          return now.threads <= idle.threads && now.fds <= idle.fds;
        },
        60000);
    return ReadProcStat(pid);
  };
  for (int r = 0; r < 16; ++r) round(r);
  const ProcStat warm = settled();
  for (int r = 16; r < 96; ++r) round(r);
  const ProcStat after = settled();
  std::printf("[memory] after warm-up: %s\n[memory] 80 rounds later: %s\n",
              Describe(warm).c_str(), Describe(after).c_str());
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(after.threads, warm.threads);
  EXPECT_EQ(after.fds, warm.fds);
  if (!kSanitized) {
    EXPECT_LE(after.rssKb, warm.rssKb + 1024);
  }
  kill(pid, SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(pid); }, 30000));
}

long Number(const char* text, long fallback) {
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' && value > 0 ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  gOptions.seconds = static_cast<int>(Number(std::getenv("KOR_SOAK_SECONDS"), 1800));
  gOptions.clients = static_cast<int>(Number(std::getenv("KOR_SOAK_CLIENTS"), 200));
  const char* seed = std::getenv("KOR_SOAK_SEED");
  gOptions.seed = seed && *seed ? std::strtoull(seed, nullptr, 10) : std::random_device{}();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--seconds") {
      gOptions.seconds = static_cast<int>(Number(value, gOptions.seconds));
      ++i;
    } else if (arg == "--clients") {
      gOptions.clients = static_cast<int>(Number(value, gOptions.clients));
      ++i;
    } else if (arg == "--seed") {
      gOptions.seed = std::strtoull(value, nullptr, 10);
      ++i;
    } else if (arg == "--help") {
      std::printf("%s [--seconds N] [--seed N] [--clients N] [gtest options]\n"
                  "  N also from KOR_SOAK_SECONDS (1800), KOR_SOAK_SEED (random), "
                  "KOR_SOAK_CLIENTS (200)\n",
                  argv[0]);
      return 0;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
