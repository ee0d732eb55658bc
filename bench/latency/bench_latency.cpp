// bench_latency [--runs N]: how fast a mains failure travels the monitoring road.
//
// A temporary installation runs the real daemons on loopback: korsrv (pwrsrv.so,
// lumoradrv.so over rs232.so) watching a Lumora unit played by upssim on a
// pseudo-terminal, and shutsrv running shutagent.so, which follows that korsrv
// through its own pwrcli.so. The benchmark itself loads pwrcli.so as every client
// program does and follows the same server. Each run the simulated mains fail and
// three arrival times are taken:
//   - event 10 in the UPS directory's logevt.rgt (the monitor's record),
//   - the on-battery bit in the benchmark's pwrcli cache (read every millisecond),
//   - the agent's first announcement: the fake `wall` first on the daemons' PATH
//     stamps its own start.
// Time zero is the instant upssim sent its first answer that carries the new state
// (the UPS "reports mains failure on its serial line"), taken from its frame log and
// put on this process's monotonic clock by a calibration against "note" commands.
// Then the mains return and the road settles before the next run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemonproc.h"
#include "korinst.h"
#include "pwrclidl.h"
#include "rgtlog.h"
#include "upssimproc.h"

namespace {

using namespace korinst;

constexpr int64_t kMs = 1000000;  // nanoseconds
// Longest wait for any step of a run. A working road brings a mains failure everywhere
// within a few seconds, so a step still missing after 30 s has failed, not run slow.
constexpr int64_t kStepLimitNs = 30000 * kMs;
constexpr const char* kAnnounce = "latencia: desligamento em";
constexpr const char* kCancel = "latencia: cancelado";

// Atomic: the client library's threads do not block the signals, so the handler may
// run on one of them.
std::atomic<int> gStop{0};
void OnSignal(int) { gStop = 1; }

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool StartsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

// The complete lines appended to a file since the last call.
class Tail {
 public:
  explicit Tail(std::string path) : path_(std::move(path)) {}
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return lines;
    char buf[8192];
    ssize_t got;
    while ((got = pread(fd, buf, sizeof buf, static_cast<off_t>(offset_))) > 0) {
      offset_ += static_cast<size_t>(got);
      partial_.append(buf, static_cast<size_t>(got));
    }
    close(fd);
    size_t start = 0, end;
    while ((end = partial_.find('\n', start)) != std::string::npos) {
      lines.push_back(partial_.substr(start, end - start));
      start = end + 1;
    }
    partial_.erase(0, start);
    return lines;
  }

 private:
  std::string path_;
  size_t offset_ = 0;
  std::string partial_;
};

// upssim's frame log ("MS DIR HEX NOTE", MS on its own monotonic clock since its
// start) read as it grows, with the offset of that clock on ours.
class SimFrames {
 public:
  explicit SimFrames(const std::string& path) : tail_(path) {}

  // Sends "note" commands and brackets the simulator's start between the instant each
  // was written and the instant its line was seen. False when a note never showed.
  bool Calibrate(UpsSim& sim, int samples, std::mt19937& rng) {
    int64_t lo = INT64_MIN, hi = INT64_MAX;
    for (int i = 0; i < samples && !gStop; ++i) {
      // upssim runs commands when its loop wakes (a request, or 50 ms at most); notes
      // written at random moments meet some wake-ups early, which narrows the bracket.
      Pause(std::uniform_int_distribution<int>(0, 60)(rng));
      const std::string tag = "sync " + std::to_string(i);
      const int64_t written = NowNs();
      if (!sim.Send("note " + tag)) return false;
      std::optional<int64_t> ms;
      while (!ms && !gStop && NowNs() - written < 2000 * kMs) {
        for (const std::string& line : tail_.Lines()) {
          Frame f = Parse(line);
          if (f.dir == '!' && f.rest == tag) ms = f.ms;
        }
        if (!ms) Pause(1);
      }
      const int64_t seen = NowNs();
      if (!ms) return false;
      // The note ran at some t in [written, seen]; its ms is floor((t - start) / 1 ms).
      lo = std::max(lo, written - (*ms + 1) * kMs);
      hi = std::min(hi, seen - *ms * kMs);
    }
    if (lo > hi) return false;
    startNs_ = lo + (hi - lo) / 2;
    // Half the bracket, and half a millisecond for the truncated stamp.
    uncertaintyNs_ = (hi - lo) / 2 + kMs / 2;
    return true;
  }
  int64_t uncertaintyNs() const { return uncertaintyNs_; }

  // Forgets everything logged so far.
  void Skip() { tail_.Lines(); }

  // The instant (our clock) of upssim's first answer to a read after it ran
  // `command`, once it is in the log.
  std::optional<int64_t> FirstAnswerAfter(const std::string& command) {
    for (const std::string& line : tail_.Lines()) {
      const Frame f = Parse(line);
      if (f.dir == '!' && f.rest == "command: " + command) {
        ran_ = true;
      } else if (ran_ && f.dir == '>') {
        lastRequestIsRead_ = f.rest.size() >= 5 && f.rest.compare(f.rest.size() - 5, 5, " read") == 0;
      } else if (ran_ && f.dir == '<' && lastRequestIsRead_ && !answer_) {
        answer_ = startNs_ + f.ms * kMs + kMs / 2;
      }
    }
    return answer_;
  }
  void Reset() {
    ran_ = false;
    lastRequestIsRead_ = false;
    answer_.reset();
  }

 private:
  struct Frame {
    int64_t ms = -1;
    char dir = 0;
    std::string rest;  // bytes and note
  };
  static Frame Parse(const std::string& line) {
    Frame f;
    char* end = nullptr;
    const unsigned long ms = std::strtoul(line.c_str(), &end, 10);
    if (end == line.c_str() || *end != ' ' || end[1] == '\0') return f;
    f.ms = static_cast<int64_t>(ms);
    f.dir = end[1];
    f.rest = end[2] == ' ' ? std::string(end + 3) : std::string();
    return f;
  }

  Tail tail_;
  int64_t startNs_ = 0;
  int64_t uncertaintyNs_ = 0;
  bool ran_ = false;
  bool lastRequestIsRead_ = false;
  std::optional<int64_t> answer_;
};

// The UPS directory's event log: whether an event was written since Mark.
class EventLog {
 public:
  explicit EventLog(std::string path) : path_(std::move(path)) {}
  void Mark() {
    const RgtLog log = ReadRgtLog(path_);
    size_ = log.bytes;
    known_ = log.entries.size();
    if (known_) last_ = log.entries.back();
  }
  bool Written(int event) {
    struct stat st {};
    // A log that has not filled up yet only grows.
    if (stat(path_.c_str(), &st) != 0 || (static_cast<size_t>(st.st_size) == size_ && known_ < kFull)) return false;
    const RgtLog log = ReadRgtLog(path_);
    size_t from = known_;
    if (log.entries.size() <= known_ && known_ > 0) {
      // A full log drops its oldest entries: the new ones follow the last one known.
      from = log.entries.size();
      while (from > 0 && !Same(log.entries[from - 1], last_)) --from;
      if (from == 0) return false;
    }
    for (size_t i = from; i < log.entries.size(); ++i)
      if (log.entries[i].event == event) return true;
    return false;
  }

 private:
  static constexpr size_t kFull = 1024;  // entries the monitor keeps in logevt.rgt
  static bool Same(const RgtEntry& a, const RgtEntry& b) { return a.time == b.time && a.event == b.event; }
  std::string path_;
  size_t size_ = 0;
  size_t known_ = 0;
  RgtEntry last_;
};

// A pwrcli.so client following the monitor server, as client programs bind it.
class Client {
 public:
  bool Start(const std::string& library, int port) {
    if (!dl_.Load(library)) {
      std::fprintf(stderr, "bench_latency: %s: %s\n", library.c_str(), dl_.GetLastErrorStr().c_str());
      return false;
    }
    handle_ = dl_.CliStart2("127.0.0.1", static_cast<uint32_t>(port), "bench");
    return handle_ != nullptr;
  }
  ~Client() {
    if (handle_ != nullptr) dl_.CliStop(handle_);
  }
  struct State {
    bool communicating = false;
    bool onBattery = false;
    int32_t timerId = -1;
  };
  State Read() {
    State s;
    nb_estado_flags state{};
    int32_t id = -1;
    uint32_t ms = 0;
    if (dl_.PWRSrvGetState(handle_, 0, nullptr, nullptr, &state, nullptr, &id, &ms, nullptr) != 1) return s;
    s.communicating = state.connected;
    s.onBattery = state.opBattery;
    s.timerId = id;
    return s;
  }

 private:
  PwrCliDL dl_;
  void* handle_ = nullptr;
};

// The agent's announcements and cancellations, from the fake wall's lines.
class Marks {
 public:
  explicit Marks(const std::string& path) : tail_(path) {}
  struct Mark {
    int64_t ns = 0;
    std::string text;
  };
  // wall's runs since the last call.
  std::vector<Mark> Walls() {
    std::vector<Mark> walls;
    for (const std::string& line : tail_.Lines()) {
      if (!StartsWith(line, "wall ")) continue;
      Mark m;
      char* end = nullptr;
      m.ns = std::strtoll(line.c_str() + 5, &end, 10);
      m.text = *end == ' ' ? std::string(end + 1) : std::string();
      walls.push_back(m);
    }
    return walls;
  }

 private:
  Tail tail_;
};

struct Sample {
  double apply = 0, log = 0, client = 0, agent = 0;  // ms
};

class Bench {
 public:
  explicit Bench(int runs) : runs_(runs), rng_(std::random_device{}()) {}
  int Main();

 private:
  bool SetUp();
  // One mains failure and return; false with a message on failure.
  bool Run(Sample* sample);
  bool Settle();
  void Report() const;
  bool Fail(const std::string& why) {
    std::fprintf(stderr, "bench_latency: %s\n", why.c_str());
    return false;
  }

  int runs_;
  std::mt19937 rng_;
  Installation install_;
  int port_ = 0;
  std::string ups_;
  std::unique_ptr<UpsSim> sim_;
  std::unique_ptr<SimFrames> frames_;
  std::unique_ptr<EventLog> log_;
  std::unique_ptr<Marks> marks_;
  // Declared after what they use, so that they stop first.
  std::unique_ptr<Daemon> korsrv_;
  std::unique_ptr<Daemon> shutsrv_;
  std::unique_ptr<Client> client_;
  std::vector<Sample> samples_;
};

bool Bench::SetUp() {
  if (install_.path().empty() || !LinkStaged(install_)) return Fail("cannot lay out the installation");
  port_ = FreePort();
  ups_ = AddSerialUps(install_, 0, 1, port_);
  auto env = SafeEnv(install_);
  env["KOR_BENCH_MARKS"] = install_.file("marks");
  for (const char* command : {"wall", "notify-send", "shutdown"})
    if (!AddFakeCommand(install_, command, LATMARK_PATH)) return Fail(std::string("cannot install the fake ") + command);
  // Announcements every agent tick, never a shutdown (OPBAT stays 300 s, far beyond a run).
  WriteAgentSettings(install_, port_,
                     "SYSTEMSHUTDOWN=0\nSYSTEMHIBERNATE=0\nPOPUP=1\nMAILSEND=0\nRUNCOMMAND=0\n",
                     std::string("[POPUP]\nINTERVAL=1\nSHUTMESSAGE=") + kAnnounce + " %r s\nCANCELMESSAGE=" + kCancel +
                         "\n");
  // The benchmark's own client reads the same installation.
  for (const auto& [name, value] : env)
    if (name != "PATH") setenv(name.c_str(), value.c_str(), 1);

  sim_ = std::make_unique<UpsSim>(SerialDevice(install_, 1));
  if (!sim_->Ready()) return Fail("upssim did not start: " + sim_->Output());
  frames_ = std::make_unique<SimFrames>(sim_->link() + ".frames");
  log_ = std::make_unique<EventLog>(ups_ + "logevt.rgt");
  marks_ = std::make_unique<Marks>(install_.file("marks"));

  std::string err;
  korsrv_ = std::make_unique<Daemon>(install_, "korsrv");
  if (!korsrv_->Start(env, &err)) return Fail("korsrv did not start: " + err);
  shutsrv_ = std::make_unique<Daemon>(install_, "shutsrv");
  if (!shutsrv_->Start(env, &err)) return Fail("shutsrv did not start: " + err);
  client_ = std::make_unique<Client>();
  if (!client_->Start(install_.file("pwrcli.so"), port_)) return Fail("the pwrcli client did not start");
  if (!WaitUntil([&] { return gStop || client_->Read().communicating; }, 30000) || gStop)
    return Fail("the monitor never reported the UPS communicating:\n" + ReadFile(ups_ + "pwrsrv.log"));
  // The benchmark's client and the agent's (each connects after its 2 s delay).
  if (!WaitUntil([&] { return gStop || ServerConnections(port_) >= 2; }, 30000) || gStop)
    return Fail("the agent never connected to the monitor server");
  if (!frames_->Calibrate(*sim_, 40, rng_)) return Fail("upssim's clock could not be placed on ours");
  return true;
}

bool Bench::Run(Sample* sample) {
  log_->Mark();
  marks_->Walls();
  frames_->Skip();
  frames_->Reset();
  const int64_t written = NowNs();
  if (!sim_->Send("event mains-off")) return Fail("upssim does not take commands");
  std::optional<int64_t> zero, logged, cached, announced;
  while (!(zero && logged && cached && announced)) {
    const int64_t now = NowNs();
    if (gStop) return Fail("interrupted");
    if (now - written > kStepLimitNs)
      return Fail(std::string("a mains failure did not arrive everywhere within 30 s:") + (zero ? "" : " upssim") +
                  (logged ? "" : " event-log") + (cached ? "" : " client") + (announced ? "" : " agent"));
    if (!zero) zero = frames_->FirstAnswerAfter("event mains-off");
    if (!logged && log_->Written(10)) logged = now;
    if (!cached && client_->Read().onBattery) cached = now;
    if (!announced)
      for (const Marks::Mark& m : marks_->Walls())
        if (StartsWith(m.text, kAnnounce) && !announced) announced = m.ns;
    Pause(1);
  }
  sample->apply = static_cast<double>(*zero - written) / kMs;
  sample->log = static_cast<double>(*logged - *zero) / kMs;
  sample->client = static_cast<double>(*cached - *zero) / kMs;
  sample->agent = static_cast<double>(*announced - *zero) / kMs;
  return Settle();
}

// Mains back: event 11 written, the client off battery without countdown, the agent's
// cancel message out; then a random pause so that the next failure meets the loops
// at another phase.
bool Bench::Settle() {
  log_->Mark();
  if (!sim_->Send("event mains-on")) return Fail("upssim does not take commands");
  bool logged = false, cleared = false, cancelled = false;
  const bool settled = WaitUntil(
      [&] {
        if (gStop) return true;
        logged = logged || log_->Written(11);
        const Client::State s = client_->Read();
        cleared = s.communicating && !s.onBattery && s.timerId == -1;
        for (const Marks::Mark& m : marks_->Walls()) cancelled = cancelled || m.text == kCancel;
        return logged && cleared && cancelled;
      },
      static_cast<int>(kStepLimitNs / kMs));
  if (gStop) return Fail("interrupted");
  if (!settled)
    return Fail(std::string("the mains return did not settle within 30 s:") + (logged ? "" : " event-log") +
                (cleared ? "" : " client") + (cancelled ? "" : " agent"));
  Pause(std::uniform_int_distribution<int>(300, 1300)(rng_));
  return true;
}

double Percentile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  // Nearest rank: the smallest value with at least q of the runs at or below it.
  const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

void Bench::Report() const {
  struct Row {
    const char* name;
    double Sample::*field;
  };
  const Row rows[] = {
      {"event 10 in logevt.rgt (korsrv)", &Sample::log},
      {"on-battery bit in a pwrcli cache", &Sample::client},
      {"agent's first announcement (wall)", &Sample::agent},
      {"(upssim: command -> first answer)", &Sample::apply},
  };
  std::printf("%-36s %5s %9s %9s %9s %9s %9s\n", "latency from the UPS's answer", "runs", "min_ms", "mean_ms",
              "p50_ms", "p99_ms", "max_ms");
  for (const Row& row : rows) {
    std::vector<double> values;
    double sum = 0;
    for (const Sample& s : samples_) {
      values.push_back(s.*(row.field));
      sum += s.*(row.field);
    }
    std::printf("%-36s %5zu %9.1f %9.1f %9.1f %9.1f %9.1f\n", row.name, values.size(),
                *std::min_element(values.begin(), values.end()), sum / values.size(), Percentile(values, 0.50),
                Percentile(values, 0.99), Percentile(values, 1.0));
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("time zero: upssim's first answer carrying the new state (+-%.1f ms on this clock); "
              "load average %.2f\n",
              static_cast<double>(frames_->uncertaintyNs()) / kMs, load[0]);
}

int Bench::Main() {
  if (!SetUp()) return 1;
  // One run that is not counted: every connection is up and every path warm.
  Sample warmUp;
  if (!Run(&warmUp)) return 1;
  for (int i = 0; i < runs_; ++i) {
    Sample s;
    if (!Run(&s)) return 1;
    samples_.push_back(s);
  }
  Report();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 50;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: bench_latency [--runs N]   (default 50)\n"
          "A simulated Lumora UPS (upssim) fails its mains N times (plus one warm-up run) under the\n"
          "real korsrv, a pwrcli client and the shutdown agent (shutsrv) in a temporary installation\n"
          "on loopback; prints mean/p50/p99/max in ms from the UPS's first on-battery answer to\n"
          "event 10 in logevt.rgt, the on-battery bit in the client's cache and the agent's first\n"
          "announcement. A run takes about 5 to 8 seconds.\n");
      return 0;
    } else {
      std::fprintf(stderr, "bench_latency: unknown argument %s (see --help)\n", arg.c_str());
      return 2;
    }
  }
  if (runs < 1) runs = 1;
  struct sigaction stop {};
  stop.sa_handler = OnSignal;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Everything started is stopped by the destructors, also after a failure or Ctrl-C.
  return Bench(runs).Main();
}
