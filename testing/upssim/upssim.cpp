/*
 * Simulates a serial unit on one background thread: Loop polls the terminal and hands arriving
 * bytes to the mode, which answers through Reply, where line faults are applied before WriteOut
 * sends the bytes. Commands from Execute, Schedule and LoadScript wait in steps_ until RunDue
 * carries them out between polls, the same place where ramps advance. Registers, fault settings,
 * the step queue and the frame log share mutex_. That mutex is not recursive, so it is released
 * before calling the mode or a method that takes it. changed_ tells waiting threads about new
 * frames and finished commands.
 */
#include "upssim.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace upssim {

namespace {

constexpr size_t kMaxFrames = 100000;  // memory bound of the in-process frame log

// The whole text must be a number, so "12x" fails, as does a value out of range for long. Base 0
// takes the base from the prefix: "0x10" gives 16, "16" gives 16 and "010" gives 8. *value is
// untouched on failure.
bool ParseNumber(const std::string& text, long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 0);
  if (errno != 0 || !end || *end != '\0') return false;
  *value = v;
  return true;
}

std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  // Without a '#', find returns npos and substr keeps the whole line. A '#' inside a word cuts
  // there too: "note a#b" yields "note" and "a".
  std::istringstream in(line.substr(0, line.find('#')));
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

}  // namespace

std::string ModeOptions::Param(const std::string& key, const std::string& def) const {
  auto it = params.find(key);
  return it == params.end() ? def : it->second;
}

long ModeOptions::ParamInt(const std::string& key, long def) const {
  long v;
  // A missing key gives an empty string, which ParseNumber rejects, so missing and malformed
  // values both fall back to def.
  return ParseNumber(Param(key), &v) ? v : def;
}

Sim::Sim(std::unique_ptr<Mode> mode) : mode_(std::move(mode)), regs_(65536, 0) {
  // The clock must be set before Reset, so that a mode may already call NowMs there. It is not set
  // again in Start, so times run on across a Stop and a new Start.
  start_ = std::chrono::steady_clock::now();
  if (mode_) mode_->Reset(*this);
}

Sim::~Sim() {
  // The thread has to end first, because it writes to log_ through AddFrame.
  Stop();
  if (log_) fclose(log_);
}

bool Sim::Start(std::string* error) {
  if (!mode_) {
    if (error) *error = "no mode";
    return false;
  }
  if (!pty_.ok()) {
    if (error) *error = pty_.error();
    return false;
  }
  // Starting a running simulator succeeds without a second thread. stop_ is cleared before the
  // thread is made, or Loop could see the old value after an earlier Stop and return at once.
  if (thread_.joinable()) return true;
  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

// Must not be called from a mode callback, since the simulator's thread would then join itself.
// The final notify wakes a caller waiting in Execute, which then sees stop_ and gives up.
void Sim::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  changed_.notify_all();
}

// The 32-bit count wraps after about 49.7 days, so times are compared by the sign of their
// difference: with a due time of 0xFFFFFFF0 and now at 0x10, the difference is 32 and the time
// counts as reached.
uint32_t Sim::NowMs() const {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start_)
                                   .count());
}

uint8_t Sim::Reg(uint32_t addr) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return regs_[addr & 0xFFFF];
}

// One lock covers the whole copy, so a multi-byte value is not seen half changed by SetRegs.
// Addresses wrap at 64 KiB: two bytes from 0xFFFF are registers 0xFFFF and 0x0000.
std::vector<uint8_t> Sim::Regs(uint32_t addr, size_t n) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = regs_[(addr + i) & 0xFFFF];
  return out;
}

void Sim::SetReg(uint32_t addr, uint8_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  regs_[addr & 0xFFFF] = value;
}

void Sim::SetRegs(uint32_t addr, const std::vector<uint8_t>& values) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < values.size(); ++i) regs_[(addr + i) & 0xFFFF] = values[i];
}

// Clearing silentUntil_ drops the end time of an earlier timed silence, which would otherwise end
// this one.
void Sim::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = silent;
  silentUntil_ = 0;
}

void Sim::Mute(uint32_t ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mute_ = true;
    // 0 is reserved for "no end time", so a sum that wraps to exactly 0 is moved to 1.
    muteUntil_ = ms == 0 ? 0 : std::max<uint32_t>(1, NowMs() + ms);
  }
  // Runs after the lock is released, because Note takes mutex_ again in AddFrame.
  Note("muted: replies lost" + (ms ? " for " + std::to_string(ms) + " ms" : std::string()));
}

bool Sim::silent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return silent_;
}

// The count replaces what was left from an earlier call and is not added to it. A negative count
// means none.
void Sim::CorruptNext(int replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  corrupt_ = std::max(0, replies);
}

void Sim::TruncateNext(int replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  truncate_ = std::max(0, replies);
}

void Sim::SetRealBaud(int32_t baud) {
  std::lock_guard<std::mutex> lock(mutex_);
  realBaud_ = std::max<int32_t>(0, baud);
}

void Sim::SetPace(bool pace) {
  std::lock_guard<std::mutex> lock(mutex_);
  pace_ = pace;
}

std::string Sim::CommandHelp() {
  return
      "  set ADDR VALUE...        write bytes into the registers from ADDR on\n"
      "  setbits ADDR MASK        register |= MASK\n"
      "  clearbits ADDR MASK      register &= ~MASK\n"
      "  ramp ADDR STEP EVERY LIMIT  every EVERY ms add STEP (negative drains) until LIMIT\n"
      "  hold ADDR                stop the ramp of ADDR\n"
      "  silent [MS]              cut the link: requests are lost, nothing is answered\n"
      "                           (for MS ms, else until 'talk')\n"
      "  mute [MS]                the unit hears and acts on every request, but its replies\n"
      "                           are lost (for MS ms, else until 'talk')\n"
      "  talk                     answer again (ends 'silent' and 'mute')\n"
      "  corrupt [N]              invert the first byte of the next N replies (default 1)\n"
      "  truncate [N]             drop the last byte of the next N replies (default 1)\n"
      "  baud RATE                the unit's real rate: bytes sent at another rate are lost\n"
      "                           as line noise (0: answer at any rate)\n"
      "  pace on|off              send replies byte by byte at the line rate\n"
      "  event NAME [ARGS]        a family event of the mode (see the mode list)\n"
      "  note TEXT                a line in the frame log\n"
      "Numbers are decimal or 0x-hexadecimal.\n";
}

// Checks a command and, with `apply`, carries it out. Runs on the simulator's thread when
// applying, so mode events stay single-threaded.
bool Sim::RunStep(const std::vector<std::string>& w, std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  if (w.empty()) return fail("empty command");
  const std::string& cmd = w[0];
  std::vector<long> n;
  // The limits count every word after the command name. On success n holds the parsed values, so
  // n[0] is the address in the register commands.
  auto numbers = [&](size_t from, size_t minCount, size_t maxCount) {
    if (w.size() - 1 < minCount || w.size() - 1 > maxCount) return false;
    n.clear();
    for (size_t i = from; i < w.size(); ++i) {
      long v;
      if (!ParseNumber(w[i], &v)) return false;
      n.push_back(v);
    }
    return true;
  };
  const uint32_t now = NowMs();
  if (cmd == "set") {
    if (!numbers(1, 2, 4096)) return fail("usage: set ADDR VALUE...");
    std::vector<uint8_t> bytes;
    // Values keep their low eight bits, so 0x1FF is stored as 0xFF and -1 also as 0xFF.
    for (size_t i = 1; i < n.size(); ++i) bytes.push_back(static_cast<uint8_t>(n[i]));
    SetRegs(static_cast<uint32_t>(n[0]), bytes);
  } else if (cmd == "setbits" || cmd == "clearbits") {
    if (!numbers(1, 2, 2)) return fail("usage: " + cmd + " ADDR MASK");
    std::lock_guard<std::mutex> lock(mutex_);
    uint8_t& r = regs_[n[0] & 0xFFFF];
    // With the register at 0x0F, "setbits" with mask 0x30 gives 0x3F, and "clearbits" with mask
    // 0x05 then gives 0x3A.
    r = cmd == "setbits" ? (r | n[1]) : (r & ~n[1]);
  } else if (cmd == "ramp") {
    if (!numbers(1, 4, 4) || n[2] <= 0) return fail("usage: ramp ADDR STEP EVERY_MS LIMIT");
    std::lock_guard<std::mutex> lock(mutex_);
    Ramp r;
    r.addr = static_cast<uint32_t>(n[0] & 0xFFFF);
    r.step = static_cast<int>(n[1]);
    r.every = static_cast<uint32_t>(n[2]);
    r.limit = static_cast<int>(std::clamp<long>(n[3], 0, 255));
    // The first change comes one full interval after the command. Storing by address means a new
    // ramp replaces the one already running on that register.
    r.next = now + r.every;
    ramps_[r.addr] = r;
  } else if (cmd == "hold") {
    if (!numbers(1, 1, 1)) return fail("usage: hold ADDR");
    std::lock_guard<std::mutex> lock(mutex_);
    ramps_.erase(static_cast<uint32_t>(n[0] & 0xFFFF));
  } else if (cmd == "silent") {
    if (!numbers(1, 0, 1)) return fail("usage: silent [MS]");
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = true;
    // "silent 0" gets an end time of now and is over at the next RunDue, while "mute 0" lasts
    // until "talk".
    silentUntil_ = n.empty() ? 0 : std::max<uint32_t>(1, now + static_cast<uint32_t>(n[0]));
  } else if (cmd == "mute") {
    if (!numbers(1, 0, 1)) return fail("usage: mute [MS]");
    Mute(n.empty() ? 0 : static_cast<uint32_t>(std::max(1L, n[0])));
  } else if (cmd == "talk") {
    // SetSilent takes and releases mutex_ itself, so the lock for the mute fields must come after
    // it.
    SetSilent(false);
    std::lock_guard<std::mutex> lock(mutex_);
    mute_ = false;
    muteUntil_ = 0;
  } else if (cmd == "corrupt" || cmd == "truncate") {
    if (!numbers(1, 0, 1)) return fail("usage: " + cmd + " [N]");
    int count = n.empty() ? 1 : static_cast<int>(n[0]);
    cmd == "corrupt" ? CorruptNext(count) : TruncateNext(count);
  } else if (cmd == "baud") {
    if (!numbers(1, 1, 1)) return fail("usage: baud RATE");
    SetRealBaud(static_cast<int32_t>(n[0]));
  } else if (cmd == "pace") {
    if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return fail("usage: pace on|off");
    SetPace(w[1] == "on");
  } else if (cmd == "event") {
    if (w.size() < 2) return fail("usage: event NAME [ARGS]");
    std::vector<std::string> args(w.begin() + 2, w.end());
    // Called without holding mutex_, so the event handler is free to use the register, reply and
    // note methods of the Sim.
    if (!mode_->OnEvent(*this, w[1], args)) return fail("unknown event '" + w[1] + "' for mode " + mode_->Name());
  } else if (cmd == "note") {
    std::string text;
    for (size_t i = 1; i < w.size(); ++i) text += (i > 1 ? " " : "") + w[i];
    Note(text);
    // Returns early so that the text is logged once and not again as a "command:" line.
    return true;
  } else {
    return fail("unknown command '" + cmd + "'");
  }
  std::string text;
  for (const auto& word : w) text += (text.empty() ? "" : " ") + word;
  Note("command: " + text);
  return true;
}

// Commands only checked here (their arguments); "event" names are checked when they run.
static bool SyntaxOk(const std::vector<std::string>& w, std::string* error) {
  static const char* known[] = {"set",  "setbits", "clearbits", "ramp", "hold", "silent", "mute", "talk",
                                "corrupt", "truncate", "baud", "pace", "event", "note"};
  if (w.empty()) {
    if (error) *error = "empty command";
    return false;
  }
  for (const char* k : known)
    if (w[0] == k) return true;
  if (error) *error = "unknown command '" + w[0] + "'";
  return false;
}

// Adding a step does not wake the poll in Loop; its 50 ms limit bounds how long a new step can go
// unnoticed there.
bool Sim::Schedule(uint32_t afterMs, const std::string& line, std::string* error) {
  auto words = SplitWords(line);
  if (!SyntaxOk(words, error)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  Step s;
  s.due = NowMs() + afterMs;
  s.seq = nextSeq_++;
  s.words = std::move(words);
  steps_.push_back(std::move(s));
  return true;
}

// Without a running thread the command runs directly on the caller's. Otherwise it is queued, and
// the caller waits for a result under its sequence number. A mode callback must not call this: it
// would block the very thread that has to run the step until the wait times out. A step that timed
// out stays queued and may still run.
bool Sim::Execute(const std::string& line, std::string* error) {
  auto words = SplitWords(line);
  if (!SyntaxOk(words, error)) return false;
  if (!thread_.joinable()) return RunStep(words, error);
  std::unique_lock<std::mutex> lock(mutex_);
  Step s;
  s.due = NowMs();
  s.seq = nextSeq_++;
  s.words = std::move(words);
  const uint64_t seq = s.seq;
  steps_.push_back(std::move(s));
  bool ran = changed_.wait_for(lock, std::chrono::seconds(2),
                               [&] { return stepErrors_.count(seq) > 0 || stop_; });
  if (!ran || stop_) {
    if (error) *error = "simulator did not run the command";
    return false;
  }
  std::string err = stepErrors_[seq];
  stepErrors_.erase(seq);
  if (!err.empty()) {
    if (error) *error = err;
    return false;
  }
  return true;
}

// All lines are parsed before the first is scheduled, so a bad line leaves the queue unchanged.
// For "500 set 0x10 1", at is 500 and rest is "set 0x10 1 ". Blank and comment lines are skipped
// but still counted, which keeps the reported number equal to the line in the text.
bool Sim::LoadScript(const std::string& text, std::string* error) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  std::vector<std::pair<uint32_t, std::string>> parsed;
  while (std::getline(in, line)) {
    ++number;
    auto words = SplitWords(line);
    if (words.empty()) continue;
    long at;
    std::string why;
    if (!ParseNumber(words[0], &at) || at < 0) why = "a step starts with its time in ms";
    std::string rest;
    for (size_t i = 1; i < words.size(); ++i) rest += words[i] + " ";
    // The return value is not needed: a failed check fills why, and a line with only a time fails
    // as an empty command.
    if (why.empty()) SyntaxOk(SplitWords(rest), &why);
    if (!why.empty()) {
      if (error) *error = "line " + std::to_string(number) + ": " + why;
      return false;
    }
    parsed.emplace_back(static_cast<uint32_t>(at), rest);
  }
  for (auto& p : parsed) Schedule(p.first, p.second);
  return true;
}

void Sim::RunDue() {
  const uint32_t now = NowMs();
  std::vector<Step> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (silent_ && silentUntil_ != 0 && static_cast<int32_t>(now - silentUntil_) >= 0) {
      silent_ = false;
      silentUntil_ = 0;
      // Pushed directly because mutex_ is held here and AddFrame would lock it again; the note
      // therefore goes to the frame list but not to the log file.
      frames_.push_back(Frame{now, '!', {}, "talking again"});
    }
    if (mute_ && muteUntil_ != 0 && static_cast<int32_t>(now - muteUntil_) >= 0) {
      mute_ = false;
      muteUntil_ = 0;
      frames_.push_back(Frame{now, '!', {}, "replies again"});
    }
    for (auto& [addr, r] : ramps_) {
      // Catches up on every interval missed since the last pass. From 100 with step -5, every 1000
      // ms and limit 20, a delay of 3000 ms gives 85. A ramp at its limit stays active, so a
      // register set above 20 later drains again until "hold". A value already beyond the limit is
      // pulled back to it.
      while (static_cast<int32_t>(now - r.next) >= 0) {
        int v = regs_[addr] + r.step;
        v = r.step < 0 ? std::max(v, r.limit) : std::min(v, r.limit);
        regs_[addr] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        r.next += r.every;
      }
    }
    // Steps not yet due move to the front and stay queued; the due ones at the back are moved out,
    // so they can run after the lock is released.
    auto it = std::stable_partition(steps_.begin(), steps_.end(), [&](const Step& s) {
      return static_cast<int32_t>(now - s.due) < 0;
    });
    due.assign(std::make_move_iterator(it), std::make_move_iterator(steps_.end()));
    steps_.erase(it, steps_.end());
  }
  // Steps with the same due time run in the order they were added.
  std::stable_sort(due.begin(), due.end(), [](const Step& a, const Step& b) {
    return a.due != b.due ? static_cast<int32_t>(a.due - b.due) < 0 : a.seq < b.seq;
  });
  for (auto& s : due) {
    std::string err;
    if (!RunStep(s.words, &err)) Note("command failed: " + err);
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored on success too, as an empty string: Execute takes the presence of the entry as "it
    // ran" and its text as the result. The map is ordered by sequence number, so the trimming
    // below drops the oldest results first.
    stepErrors_[s.seq] = err;
    // Results nobody waits for (scheduled steps) must not pile up.
    while (stepErrors_.size() > 64) stepErrors_.erase(stepErrors_.begin());
  }
  if (!due.empty()) changed_.notify_all();
}

void Sim::Loop() {
  // The simulated unit stands for hardware, which a busy machine does not slow down: where
  // the process may (root), its thread goes ahead of ordinary work, so that a loaded test
  // machine does not make a unit that misses the driver's reply time. It spends its time
  // waiting in poll. Elsewhere it runs as any thread.
  sched_param realtime{};
  realtime.sched_priority = 1;
  pthread_setschedparam(pthread_self(), SCHED_RR, &realtime);
  std::vector<uint8_t> buf(4096);
  while (!stop_) {
    const uint32_t now = NowMs();
    // Upper limit of one poll in ms. It also bounds how long Stop waits for an idle loop to see
    // stop_.
    int32_t wait = 50;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& s : steps_) wait = std::min<int32_t>(wait, static_cast<int32_t>(s.due - now));
      for (const auto& [a, r] : ramps_) wait = std::min<int32_t>(wait, static_cast<int32_t>(r.next - now));
      if (silent_ && silentUntil_) wait = std::min<int32_t>(wait, static_cast<int32_t>(silentUntil_ - now));
      if (mute_ && muteUntil_) wait = std::min<int32_t>(wait, static_cast<int32_t>(muteUntil_ - now));
    }
    if (mode_->TickMs()) wait = std::min<int32_t>(wait, static_cast<int32_t>(nextTick_ - now));
    struct pollfd p = {pty_.master(), POLLIN, 0};
    // An overdue time makes wait negative, and poll would take a negative timeout as "wait
    // forever".
    int r = poll(&p, 1, std::max<int32_t>(wait, 0));
    if (r > 0 && (p.revents & POLLIN)) {
      ssize_t got = read(pty_.master(), buf.data(), buf.size());
      if (got > 0) {
        int32_t unitBaud;
        bool deaf;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          unitBaud = realBaud_;
          deaf = silent_;
        }
        int32_t lineBaud = LineBaud();
        if (deaf) {
          // A silent link carries nothing either way: the unit never hears the request.
          AddFrame(Frame{NowMs(), '!', std::vector<uint8_t>(buf.begin(), buf.begin() + got),
                         "lost: link silent"});
        } else if (unitBaud != 0 && lineBaud != unitBaud) {
          // A real unit would read garbage at the wrong rate: the request is lost.
          AddFrame(Frame{NowMs(), '!', std::vector<uint8_t>(buf.begin(), buf.begin() + got),
                         "lost: line at " + std::to_string(lineBaud) + " baud, unit at " +
                             std::to_string(unitBaud)});
        } else {
          // mutex_ is not held here, as the mode calls back into methods that lock it. The bytes
          // are handled before RunDue, so a request read in this pass still sees the state from
          // before the steps now due.
          mode_->OnBytes(*this, buf.data(), static_cast<size_t>(got));
        }
      }
    } else if (r > 0 && (p.revents & (POLLHUP | POLLERR))) {
      usleep(1000);  // transient while the far side reopens; we hold the slave open
    }
    RunDue();
    // nextTick_ starts at 0, so the first tick comes in the first pass. The next one is counted
    // from the end of OnTick, so missed ticks are not made up, unlike ramp steps.
    if (mode_->TickMs() && static_cast<int32_t>(NowMs() - nextTick_) >= 0) {
      mode_->OnTick(*this);
      nextTick_ = NowMs() + mode_->TickMs();
    }
  }
}

// A log line is time, direction, hex bytes and note, such as "1250 < A1 05 ok", or "1250 !
// command: talk" for a frame without bytes. The flush lets another program follow the file as it
// grows. Above kMaxFrames the oldest frames are dropped from memory.
void Sim::AddFrame(Frame f) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (log_) {
    fprintf(log_, "%u %c %s%s%s\n", f.ms, f.dir, Hex(f.bytes).c_str(),
            (!f.bytes.empty() && !f.note.empty()) ? " " : "", f.note.c_str());
    fflush(log_);
  }
  frames_.push_back(std::move(f));
  while (frames_.size() > kMaxFrames) frames_.pop_front();
  changed_.notify_all();
}

void Sim::Note(const std::string& text) { AddFrame(Frame{NowMs(), '!', {}, text}); }

void Sim::LogRequest(const std::vector<uint8_t>& bytes, const std::string& note) {
  AddFrame(Frame{NowMs(), '>', bytes, note});
}

void Sim::WriteOut(const std::vector<uint8_t>& bytes) {
  bool pace;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pace = pace_;
  }
  const int32_t baud = LineBaud();
  // Ten bit times per byte, in microseconds: 9600 baud gives 10000000 / 9600 = 1041. An unknown
  // rate of 0 or less means no delay.
  const useconds_t charUs = baud > 0 ? static_cast<useconds_t>(10000000 / baud) : 0;
  size_t done = 0;
  // Successful passes count as well, so a paced reply carries at most 1000 bytes. Failing writes
  // wait up to 10 ms each, which ends the attempt after about 10 s.
  for (int spins = 0; done < bytes.size() && spins < 1000; ++spins) {
    size_t chunk = pace ? 1 : bytes.size() - done;
    ssize_t n = write(pty_.master(), bytes.data() + done, chunk);
    if (n > 0) {
      done += static_cast<size_t>(n);
      if (pace && charUs) usleep(charUs);
    } else {
      struct pollfd p = {pty_.master(), POLLOUT, 0};
      poll(&p, 1, 10);
    }
  }
}

void Sim::Reply(std::vector<uint8_t> bytes, const std::string& note) {
  std::string what = note;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Loop already drops requests while silent, so the silent case here covers unrequested sends
    // and a silence that begins while a request is being handled. Returning now leaves the corrupt
    // and truncate counts for replies that are really sent.
    if (silent_ || mute_) {
      frames_.push_back(Frame{NowMs(), '!', bytes, silent_ ? "silent: reply not sent" : "muted: reply lost"});
      changed_.notify_all();
      return;
    }
    // Both faults can hit the same reply: A1 05 without a note becomes 5E 05, then 5E, and is
    // logged as "corrupted (truncated)".
    if (corrupt_ > 0 && !bytes.empty()) {
      --corrupt_;
      bytes[0] = static_cast<uint8_t>(~bytes[0]);
      what += what.empty() ? "corrupted" : " (corrupted)";
    }
    if (truncate_ > 0 && !bytes.empty()) {
      --truncate_;
      bytes.pop_back();
      what += what.empty() ? "truncated" : " (truncated)";
    }
  }
  WriteOut(bytes);
  // Logged after writing, with the bytes as altered, so a test that sees the '<' frame knows that
  // sending has ended.
  AddFrame(Frame{NowMs(), '<', std::move(bytes), what});
}

// Shares the path of Reply, so unrequested bytes use up pending corruptions and truncations too.
void Sim::Send(const std::vector<uint8_t>& bytes, const std::string& note) { Reply(bytes, note); }

// Returns a copy, which the caller can examine while the simulator keeps logging.
std::vector<Frame> Sim::Frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<Frame>(frames_.begin(), frames_.end());
}

void Sim::ClearFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.clear();
}

// Replaces a file opened earlier. If opening fails, log_ is null and frames are kept in memory
// only.
bool Sim::OpenLog(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (log_) fclose(log_);
  log_ = fopen(path.c_str(), "a");
  return log_ != nullptr;
}

// Frames already in the log count, so an old match returns at once; call ClearFrames first to wait
// for a new one. pred runs with mutex_ held and must not call Sim methods that lock it.
bool Sim::WaitForFrame(const std::function<bool(const Frame&)>& pred, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return std::any_of(frames_.begin(), frames_.end(), pred);
  });
}

// Two upper-case digits per byte with single spaces between: {0xA0, 0x05} gives "A0 05", and no
// bytes give an empty string.
std::string Sim::Hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace upssim
