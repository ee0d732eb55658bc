// What an idle installation costs, beside Network UPS Tools doing the same job in the
// same run. Ours: the real korsrv daemon monitoring 1 and then 10 simulated Lumora units
// (each an upssim process on a pseudo-terminal of its own, reached through rs232.so, each
// unit a UPS directory with its own serial port and request port), and the real shutdown
// agent (shutsrv running shutagent.so) following the first UPS directory. NUT: Debian's
// nut-server and nut-client, one nutdrv_qx driver per unit against a simulated Megatec
// unit on a pseudo-terminal (served by this benchmark), one upsd, and upsmon following the
// first unit, all with their default timings. Both stacks run at the same time, so that
// they share the machine's load; each scenario runs with fresh history logs and with
// history logs at their limit (every sample then trims the hour log).
//
// Per process: processor time and context switches (summed over its threads from
// /proc/<pid>/task/*/schedstat and status), resident memory at the end. The simulators
// are not counted. NUT is installed from Debian's packages when it is missing and this
// runs as root, with service starts refused, so that nothing outlives the benchmark.
//
// usage: bench_idle [--seconds N] [--units 1,10] [--logs fresh,full] [--no-nut]
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemonproc.h"
#include "korinst.h"
#include "pwrprobe.h"
#include "rgtlog.h"
#include "upssimproc.h"

namespace {

constexpr const char* kNutDriver = "/lib/nut/nutdrv_qx";
constexpr const char* kNutUpsd = "/lib/nut/upsd";
constexpr const char* kNutUpsmon = "/lib/nut/upsmon";
// Where Debian's upsmon records its process id, whatever NUT_ALTPIDPATH says.
constexpr const char* kUpsmonPidFile = "/run/nut/upsmon.pid";
// The hour, day and month logs keep this many records; a full log trims at every write.
constexpr int kHistoryRecords = 3600;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ------------------------------------------------------------------ process figures

struct Cost {
  double cpuSeconds = 0;  // run time of every thread alive at the reading
  long switches = 0;      // voluntary + involuntary context switches of those threads
  long rssKb = 0;
  bool ok = false;
};

long StatusField(const std::string& status, const char* key) {
  const auto at = status.find(key);
  return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + std::strlen(key), nullptr, 10);
}

Cost ReadCost(pid_t pid) {
  Cost cost;
  const std::string base = "/proc/" + std::to_string(pid) + "/";
  DIR* dir = opendir((base + "task").c_str());
  if (!dir) return cost;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = base + "task/" + e->d_name + "/";
    // schedstat: nanoseconds on the processor, nanoseconds waiting, time slices.
    const std::string sched = korinst::ReadFile(task + "schedstat");
    cost.cpuSeconds += std::strtod(sched.c_str(), nullptr) / 1e9;
    const std::string status = korinst::ReadFile(task + "status");
    cost.switches += StatusField(status, "\nvoluntary_ctxt_switches:") +
                     StatusField(status, "\nnonvoluntary_ctxt_switches:");
  }
  closedir(dir);
  cost.rssKb = StatusField(korinst::ReadFile(base + "status"), "\nVmRSS:");
  cost.ok = true;
  return cost;
}

struct Watched {
  std::string stack;  // "ours" or "NUT"
  std::string name;
  pid_t pid;
  Cost first;
  Cost last;
};

// ------------------------------------------------------------------ Megatec units for NUT

// Simulated Megatec (Q1) units on pseudo-terminals, all served by one thread: every
// command ends with CR; Q1 gives the status line of a healthy unit on mains, F its
// ratings, I its name, anything else is echoed as such units do.
class MegatecSims {
 public:
  ~MegatecSims() { Stop(); }

  // A new unit whose device is the link `path`; false when no terminal could be made.
  bool Add(const std::string& path) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    const char* name = ptsname(master);
    if (!name) return false;
    // The simulator keeps the terminal's other end open too, so that a driver that
    // closes and reopens it never leaves the master hung up.
    const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return false;
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    unlink(path.c_str());
    if (symlink(name, path.c_str()) != 0) return false;
    units_.push_back({master, slave, ""});
    return true;
  }

  void Start() {
    running_ = true;
    thread_ = std::thread([this] { Serve(); });
  }

  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    for (auto& u : units_) {
      close(u.master);
      close(u.slave);
    }
    units_.clear();
  }

 private:
  struct Unit {
    int master;
    int slave;
    std::string input;
  };

  void Serve() {
    while (running_) {
      std::vector<pollfd> fds;
      for (auto& u : units_) fds.push_back({u.master, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 200) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        char buf[256];
        const ssize_t n = read(units_[i].master, buf, sizeof buf);
        if (n <= 0) continue;
        Unit& u = units_[i];
        u.input.append(buf, static_cast<size_t>(n));
        for (size_t cr; (cr = u.input.find('\r')) != std::string::npos;) {
          const std::string command = u.input.substr(0, cr);
          u.input.erase(0, cr + 1);
          std::string reply;
          if (command == "Q1")
            reply = "(230.0 230.0 230.0 010 50.0 13.6 25.0 00001000\r";
          else if (command == "F")
            reply = "#230.0 004 12.00 50.0\r";
          else if (command == "I")
            reply = "#BenchSim        BenchUPS   1.0       \r";
          else
            reply = command + "\r";
          if (write(u.master, reply.data(), reply.size()) < 0) continue;
        }
      }
    }
  }

  std::vector<Unit> units_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// ------------------------------------------------------------------ NUT

bool NutPresent() {
  return access(kNutDriver, X_OK) == 0 && access(kNutUpsd, X_OK) == 0 && access(kNutUpsmon, X_OK) == 0;
}

// Installs nut-server and nut-client from Debian's packages when they are missing. The
// packages would start their services; a policy-rc.d that refuses every start (put in
// place only when there is none) keeps them from doing so.
bool EnsureNut() {
  if (NutPresent()) return true;
  if (geteuid() != 0) {
    std::printf("NUT is not installed and this is not root: apt-get install nut-server nut-client\n");
    return false;
  }
  const char* policy = "/usr/sbin/policy-rc.d";
  const bool ownPolicy = access(policy, F_OK) != 0;
  if (ownPolicy) {
    korinst::WriteFile(policy, "#!/bin/sh\n# put here by bench_idle while it installs NUT\nexit 101\n");
    chmod(policy, 0755);
  }
  std::printf("installing nut-server and nut-client from Debian's packages ...\n");
  std::fflush(stdout);
  const int rc = std::system(
      "DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nut-server nut-client"
      " >/tmp/bench_idle_apt.log 2>&1");
  if (ownPolicy) unlink(policy);
  if (rc != 0 || !NutPresent()) {
    std::printf("NUT could not be installed (see /tmp/bench_idle_apt.log)\n");
    return false;
  }
  return true;
}

// The direct children of pid (upsmon's unprivileged half).
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* dir = opendir("/proc");
  if (!dir) return children;
  while (dirent* e = readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = korinst::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      children.push_back(pid);
  }
  closedir(dir);
  return children;
}

// One exchange with upsd: whether the unit's status reads "OL" (on line).
bool NutOnLine(int port, const std::string& ups) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string ask = "GET VAR " + ups + " ups.status\n";
    if (send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size())) {
      char buf[256];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) reply.assign(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply.find("\"OL") != std::string::npos;
}

// Debian's NUT stack in a directory of its own: drivers, upsd and upsmon as processes
// of this benchmark, stopped with it.
class NutStack {
 public:
  explicit NutStack(int units) : units_(units) {
    char pattern[] = "/tmp/bench_idle_nut.XXXXXX";
    dir_ = mkdtemp(pattern) ? std::string(pattern) + "/" : "";
  }
  ~NutStack() { Stop(); }

  bool Start(std::string* err) {
    if (dir_.empty()) return Fail(err, "no directory");
    for (const char* sub : {"etc", "state", "dev"}) mkdir((dir_ + sub).c_str(), 0700);
    // upsd's binding options are its own: the port is not held for it.
    port_ = korinst::FreePort(false);
    std::string ups;
    for (int i = 0; i < units_; ++i) {
      const std::string name = UpsName(i);
      if (!sims_.Add(dir_ + "dev/" + name)) return Fail(err, "no pseudo-terminal");
      ups += "[" + name + "]\n  driver = nutdrv_qx\n  port = " + dir_ + "dev/" + name +
             "\n  protocol = megatec\n";
    }
    sims_.Start();
    Write("etc/ups.conf", ups);
    Write("etc/upsd.conf", "LISTEN 127.0.0.1 " + std::to_string(port_) + "\n");
    Write("etc/upsd.users", "[bench]\n  password = bench\n  upsmon primary\n");
    // The shutdown command does nothing: the benchmark must never reach the computer.
    Write("etc/upsmon.conf", "MONITOR " + UpsName(0) + "@127.0.0.1:" + std::to_string(port_) +
                                 " 1 bench bench primary\nSHUTDOWNCMD \"/bin/true\"\nPOWERDOWNFLAG " +
                                 dir_ + "state/killpower\nRUN_AS_USER root\n");
    Write("etc/nut.conf", "MODE=netserver\n");
    const std::map<std::string, std::string> env = {
        {"NUT_CONFPATH", dir_ + "etc"}, {"NUT_STATEPATH", dir_ + "state"}, {"NUT_ALTPIDPATH", dir_ + "state"}};
    for (int i = 0; i < units_; ++i) {
      const std::string name = UpsName(i);
      drivers_.push_back(korinst::Spawn(std::vector<std::string>{kNutDriver, "-a", name, "-u", "root", "-F"}, env,
                                        dir_ + name + ".log"));
    }
    // upsd finds the drivers by their sockets.
    for (int i = 0; i < units_; ++i) {
      const std::string socket = dir_ + "state/nutdrv_qx-" + UpsName(i);
      if (!korinst::WaitUntil([&] { return access(socket.c_str(), F_OK) == 0; }, 30000))
        return Fail(err, "driver " + UpsName(i) + ": " + korinst::ReadFile(dir_ + UpsName(i) + ".log"));
    }
    upsd_ = korinst::Spawn(std::vector<std::string>{kNutUpsd, "-F", "-u", "root"}, env, dir_ + "upsd.log");
    for (int i = 0; i < units_; ++i) {
      if (!korinst::WaitUntil([&] { return NutOnLine(port_, UpsName(i)); }, 30000))
        return Fail(err, "upsd: " + korinst::ReadFile(dir_ + "upsd.log"));
    }
    upsmon_ = korinst::Spawn(std::vector<std::string>{kNutUpsmon, "-F"}, env, dir_ + "upsmon.log");
    // upsmon splits into a privileged parent and the monitoring child; then it logs in.
    if (!korinst::WaitUntil([&] { return !ChildrenOf(upsmon_).empty(); }, 15000))
      return Fail(err, "upsmon: " + korinst::ReadFile(dir_ + "upsmon.log"));
    upsmonChild_ = ChildrenOf(upsmon_).front();
    korinst::WaitUntil([&] { return korinst::ServerConnections(port_) >= 1; }, 15000);
    return true;
  }

  void Watch(std::vector<Watched>* out) const {
    for (size_t i = 0; i < drivers_.size(); ++i) out->push_back({"NUT", "nutdrv_qx", drivers_[i], {}, {}});
    out->push_back({"NUT", "upsd", upsd_, {}, {}});
    out->push_back({"NUT", "upsmon", upsmon_, {}, {}});
    out->push_back({"NUT", "upsmon(2)", upsmonChild_, {}, {}});
  }

  void Stop() {
    // upsmon's two halves are both the program started here, and its monitoring half
    // does not end with the other one: each gets its own request to stop. (This process
    // reaps orphans, so it can wait for the half it did not fork itself.)
    std::vector<pid_t> started;
    if (upsmonChild_ > 0) started.push_back(upsmonChild_);
    if (upsmon_ > 0) started.push_back(upsmon_);
    if (upsd_ > 0) started.push_back(upsd_);
    started.insert(started.end(), drivers_.begin(), drivers_.end());
    for (pid_t pid : started) kill(pid, SIGTERM);
    for (pid_t pid : started) korinst::Reap(pid, 10000);
    // upsmon keeps its process id in a fixed place; ours goes with it.
    const pid_t recorded = static_cast<pid_t>(std::atol(korinst::ReadFile(kUpsmonPidFile).c_str()));
    if (recorded > 0 && (recorded == upsmon_ || recorded == upsmonChild_)) unlink(kUpsmonPidFile);
    upsmon_ = upsd_ = upsmonChild_ = -1;
    drivers_.clear();
    sims_.Stop();
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    dir_.clear();
  }

 private:
  static std::string UpsName(int i) { return "ups" + std::to_string(i + 1); }
  void Write(const std::string& name, const std::string& text) {
    korinst::WriteFile(dir_ + name, text);
    chmod((dir_ + name).c_str(), 0600);
  }
  static bool Fail(std::string* err, const std::string& why) {
    if (err) *err = why;
    return false;
  }

  int units_;
  std::string dir_;
  int port_ = 0;
  MegatecSims sims_;
  std::vector<pid_t> drivers_;
  pid_t upsd_ = -1;
  pid_t upsmon_ = -1;
  pid_t upsmonChild_ = -1;
};

// ------------------------------------------------------------------ ours

// Whether the monitor behind port publishes its unit as communicating.
bool Communicates(int port) {
  PwrProbe probe;
  probe.SetWait(2000);
  tcpipsrv_sendframe reply;
  if (!probe.Connect("127.0.0.1", static_cast<uint16_t>(port)) ||
      !probe.GetState("6.3", "bench", &reply) || reply.command != 1)
    return false;
  // The version 6 reply: the state bits at offset 888, bit 0 "connected".
  return (reply.data[offsetof(getstate_v6_response, state)] & 1) != 0;
}

// History logs at their limit, so that every sample trims the hour log.
void FillHistoryLogs(const korinst::Installation& install, int index) {
  char dir[16];
  std::snprintf(dir, sizeof dir, "%03d/", index);
  const int32_t now = korinst::LocalDateTime();
  std::string log;
  log.reserve(static_cast<size_t>(kHistoryRecords) * korinst::kRgtEntrySize);
  for (int i = 0; i < kHistoryRecords; ++i) log += korinst::MakeRgtEntry(now - kHistoryRecords + i, 0);
  for (const char* name : {"loghora.rgt", "logdia.rgt", "logmes.rgt"})
    korinst::WriteFile(install.file(std::string(dir) + name), log);
}

// ------------------------------------------------------------------ one scenario

void PrintRow(const char* stack, const char* process, int units, const char* logs, double seconds,
              double cpuS, long switches, long rssKb) {
  std::printf("%-5s %-10s %5d %-5s %9.1f %9.3f %9ld %8.1f %8ld\n", stack, process, units, logs, cpuS * 1000.0,
              cpuS / seconds * 100.0, switches, switches / seconds, rssKb);
}

void Scenario(int units, bool fullLogs, int seconds, bool withNut) {
  const char* logs = fullLogs ? "full" : "fresh";
  korinst::Installation install;
  if (!korinst::LinkStaged(install)) {
    std::printf("the staged build could not be linked into %s\n", install.path().c_str());
    return;
  }
  std::vector<std::unique_ptr<korinst::UpsSim>> sims;
  std::vector<int> ports;
  for (int i = 0; i < units; ++i) {
    sims.push_back(std::make_unique<korinst::UpsSim>(korinst::SerialDevice(install, i + 1)));
    if (!sims.back()->Ready()) {
      std::printf("upssim %d did not start: %s\n", i, sims.back()->Output().c_str());
      return;
    }
    ports.push_back(korinst::FreePort());
    korinst::AddSerialUps(install, i, i + 1, ports.back());
    if (fullLogs) FillHistoryLogs(install, i);
  }
  // Fake commands first on PATH and no init scripts: nothing reaches the computer.
  auto env = korinst::SafeEnv(install);
  env["KOR_TCPIPSRV_BIND"] = "127.0.0.1";
  korinst::Daemon korsrv(install, "korsrv");
  std::string err;
  if (!korsrv.Start(env, &err)) {
    std::printf("korsrv did not start: %s\n", err.c_str());
    return;
  }
  for (int i = 0; i < units; ++i) {
    if (!korinst::WaitUntil([&] { return Communicates(ports[i]); }, 60000)) {
      char dir[8];
      std::snprintf(dir, sizeof dir, "%03d", i);
      std::printf("unit %d does not communicate:\n%s\n", i,
                  korinst::ReadFile(install.file(std::string(dir) + "/pwrsrv.log")).c_str());
      return;
    }
  }
  // The agent follows the first UPS directory; nothing it could do to the computer is on.
  korinst::WriteAgentSettings(install, ports[0],
                              "SYSTEMSHUTDOWN=0\nSYSTEMHIBERNATE=0\nPOPUP=0\nMAILSEND=0\nRUNCOMMAND=0\n");
  korinst::Daemon shutsrv(install, "shutsrv");
  if (!shutsrv.Start(env, &err)) {
    std::printf("shutsrv did not start: %s\n", err.c_str());
    return;
  }
  korinst::WaitUntil([&] { return korinst::ServerConnections(ports[0]) >= 1; }, 15000);

  NutStack nut(units);
  if (withNut && !nut.Start(&err)) {
    std::printf("NUT did not start (%s); ours alone\n", err.c_str());
    nut.Stop();
    withNut = false;
  }
  // Settling: the agent's and upsmon's connections, the monitors' next history records.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  std::vector<Watched> watched = {{"ours", "korsrv", korsrv.pid(), {}, {}},
                                  {"ours", "shutsrv", shutsrv.pid(), {}, {}}};
  if (withNut) nut.Watch(&watched);
  const double start = Now();
  for (auto& w : watched) w.first = ReadCost(w.pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (auto& w : watched) w.last = ReadCost(w.pid);
  const double wall = Now() - start;

  std::map<std::string, Cost> totals;
  for (const auto& w : watched) {
    if (!w.first.ok || !w.last.ok) {
      std::printf("%-5s %-10s could not be read\n", w.stack.c_str(), w.name.c_str());
      continue;
    }
    const double cpu = w.last.cpuSeconds - w.first.cpuSeconds;
    const long switches = w.last.switches - w.first.switches;
    // Ten drivers print as one row.
    if (w.name != "nutdrv_qx" || units == 1)
      PrintRow(w.stack.c_str(), w.name.c_str(), units, logs, wall, cpu, switches, w.last.rssKb);
    Cost& t = totals[w.stack];
    t.cpuSeconds += cpu;
    t.switches += switches;
    t.rssKb += w.last.rssKb;
    if (w.name == "nutdrv_qx" && units > 1) {
      Cost& d = totals["drivers"];
      d.cpuSeconds += cpu;
      d.switches += switches;
      d.rssKb += w.last.rssKb;
    }
  }
  if (totals.count("drivers"))
    PrintRow("NUT", "drivers", units, logs, wall, totals["drivers"].cpuSeconds, totals["drivers"].switches,
             totals["drivers"].rssKb);
  PrintRow("ours", "total", units, logs, wall, totals["ours"].cpuSeconds, totals["ours"].switches,
           totals["ours"].rssKb);
  if (withNut) {
    PrintRow("NUT", "total", units, logs, wall, totals["NUT"].cpuSeconds, totals["NUT"].switches,
             totals["NUT"].rssKb);
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("ours/NUT   %5d %-5s       cpu %5.2fx   switches %5.2fx   rss %5.2fx\n", units, logs,
                ratio(totals["ours"].cpuSeconds, totals["NUT"].cpuSeconds),
                ratio(static_cast<double>(totals["ours"].switches), static_cast<double>(totals["NUT"].switches)),
                ratio(static_cast<double>(totals["ours"].rssKb), static_cast<double>(totals["NUT"].rssKb)));
  }
  std::fflush(stdout);
}

std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> items;
  for (size_t at = 0; at < list.size();) {
    const size_t comma = list.find(',', at);
    items.push_back(list.substr(at, comma - at));
    at = comma == std::string::npos ? list.size() : comma + 1;
  }
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  std::vector<int> counts = {1, 10};
  std::vector<bool> logModes = {false, true};
  bool withNut = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--units" && i + 1 < argc) {
      counts.clear();
      for (const auto& item : SplitList(argv[++i])) {
        const int n = std::atoi(item.c_str());
        if (n >= 1 && n <= 100) counts.push_back(n);
      }
    } else if (a == "--logs" && i + 1 < argc) {
      logModes.clear();
      for (const auto& item : SplitList(argv[++i])) {
        if (item == "fresh") logModes.push_back(false);
        if (item == "full") logModes.push_back(true);
      }
    } else if (a == "--no-nut") {
      withNut = false;
    } else {
      std::printf("usage: bench_idle [--seconds N] [--units 1,10] [--logs fresh,full] [--no-nut]\n");
      return 0;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  if (withNut) withNut = EnsureNut();
  std::printf("%d s per scenario, both stacks at once; simulators not counted\n", seconds);
  std::printf("%-5s %-10s %5s %-5s %9s %9s %9s %8s %8s\n", "stack", "process", "units", "logs", "cpu_ms",
              "cpu_%core", "switches", "sw_per_s", "rss_kb");
  for (int units : counts)
    for (bool full : logModes) Scenario(units, full, seconds, withNut);
  std::printf("load average: %s", korinst::ReadFile("/proc/loadavg").c_str());
  return 0;
}
