// The shutdown road walked over the parties' choices: a model of the unit (Lumora, which
// shows its countdown and its output off, or Orvo, which shows neither; dark or answering
// while its output is off; cancelling its countdown when the mains return or not; on again
// at the mains' return, at its programmed power-on only, or only when told; silent for a
// window at any step), the installation (with or without an entry in poweron.rgt), the
// mains, monitor starts (stop and start as a restart request or SIGTERM and the service
// manager do; kill -9, its road record as last written or torn; a start whose device is
// missing for a while), the road record unwritable, the monitor's computer booting with
// another boot id and agents starting at any step. The real road (ShutdownRoad) and the monitor's real
// carry-out (SrvClass over fakeups, on a clock the walk moves) are driven; the agents
// follow the monitor's report by the agent's rule. Every walk of choices up to the bound is
// taken depth-first and the outcomes of the shutdown road are checked after every step;
// a walk that breaks one prints its choices, which RoadExplorer.Replay takes again
// ($KOR_ROAD_WALK="<behaviour>:<choices>", e.g. "Ld:FTTRW"; with $KOR_ROAD_WALK_SHOW set it
// prints the trace of a walk that passes too). A trace line gives the monitor's readings of
// the unit so far ("r12").
//
// The bound: $KOR_ROAD_EXPLORER_DEPTH choices after the mains' first failure (default 1,
// a few minutes in all; 2 and 3 are the larger bounds, run by hand). Every walk ends with
// the mains back, time for the road to end, and the next failure. Each case of RoadExplorer.Walks takes one
// behaviour of the unit, so that ctest runs them side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dateutils.h"
#include "limtimer.h"
#include "roadagent_helper.h"
#include "shutroad.h"
#include "srvclass.h"
#include "srvtest_helper.h"

namespace srvtest {
namespace {

// Both readings of the real clocks, moved ahead together on request: a road's times are
// monotonic ticks and date-times of its record alike.
class WalkClock : public TickClock {
 public:
  uint64_t WallMicros() override { return RealTickClock().WallMicros() + offset_; }
  uint64_t SteadyMicros() override { return RealTickClock().SteadyMicros() + offset_; }
  void JumpMs(uint64_t ms) { offset_ += ms * 1000; }

 private:
  std::atomic<uint64_t> offset_{0};
};

// An agent of the walk: its name and its shutdowns on the walk's current road. While the
// monitor does not answer it counts the countdown it followed itself (to the earliest end
// reported) and acts at its end, as the agent does.
struct Agent {
  explicit Agent(std::string n) : name(std::move(n)) {}
  std::string name;
  RoadAgent rule;
  int acts = 0;
  bool armed = false;
  uint64_t deadline = 0;  // ms of the walk's clock
  void See(int32_t cause, uint32_t ms, bool heard, uint64_t now, const std::function<void()>& onAct) {
    if (cause < 0) {
      armed = false;
    } else if (AgentRoadRule(rule.acted, cause, ms, heard) == AgentMove::kFollow) {
      if (!armed || now + ms < deadline) deadline = now + ms;
      armed = true;
    }
    if (!rule.See(cause, ms, heard)) return;
    ++acts;
    onAct();
  }
  void Unanswered(uint64_t now, const std::function<void()>& onAct) {
    if (!armed || rule.acted || now < deadline) return;
    rule.acted = true;
    ++rule.shutdowns;
    ++acts;
    onAct();
  }
};

struct Behaviour {
  char kind;     // 'L' Lumora (family 1), 'O' Orvo (family 10)
  bool dark;     // its interface goes dark while its output is off
  bool cancels;  // it cancels its countdown when the mains return (else it goes on)
  // When its output, off with the mains present, comes on again: 'r' at the mains' return
  // (before its programmed power-on), 'p' at its programmed power-on only (at the mains'
  // return when none is programmed), 't' only when told (a power-on programmed, "at the
  // mains' return" or at a time; never without one).
  char powerOn = 'r';
  bool entry = false;  // the installation's poweron.rgt holds power-ons ahead
};

// "Lac", "Ldpe": the kind, a(nswering) or d(ark), then c(ancels), the power-on ('p' or 't';
// none for 'r') and e(ntry) where they apply.
std::string BehaviourName(const Behaviour& b) {
  std::string name = std::string(1, b.kind) + (b.dark ? "d" : "a") + (b.cancels ? "c" : "");
  if (b.powerOn != 'r') name += b.powerOn;
  if (b.entry) name += 'e';
  return name;
}

// The cases walked by default, one a test case: each kind answering and dark, cancelling or
// not, and among them every power-on with and without an entry in poweron.rgt.
std::vector<Behaviour> AllBehaviours() {
  return {{'L', false, false, 'r', false}, {'L', false, true, 't', true}, {'L', true, false, 'p', true},
          {'L', true, true, 't', false},   {'O', false, false, 'r', true}, {'O', false, true, 'p', true},
          {'O', true, false, 't', true},   {'O', true, true, 'r', false}};
}

// The choices, one letter each.
//   F the mains fail; R the mains return; T 21 s pass (a countdown of the monitor, or the
//   unit's order delay, ends); W 6 s pass (the road's 5 s spacing); S the monitor stops and
//   starts; B the monitor's computer goes down and boots (another boot id, its agent anew);
//   A a remote agent starts; Q the unit is silent for 10 s (shorter than the 30 s loss);
//   X the unit is silent for 40 s (longer); K the monitor is killed (no orderly stop: its
//   road record and event log as last written) and starts; J as K with the record torn;
//   D the monitor stops and its device is missing at its start for 21 s; U the road record
//   becomes unwritable (a directory in its place) for the rest of the walk.
constexpr const char* kChoices = "FRTWSBAQXKJDU";
constexpr uint32_t kOrderDelayS = 20;  // NBSHUTDOWNDELAY
constexpr uint32_t kCountdownS = 20;   // TIMERS.OPBAT
constexpr uint32_t kBackAfterMs = 5000;  // a unit whose output went off with the mains present
constexpr int32_t kEntryEveryS = 20;    // poweron.rgt: a power-on every 20 s of the date-time
// The unit's programmed power-on follows the date-time (the monitor's), which the walk's
// jumps do not move: a walk ends once a power-on programmed at a time has come, waiting for
// it at most this long. Without an entry, an order given with the mains back takes a
// power-on 20 s after the order's delay.
constexpr int kPowerOnWaitS = std::max<int>(kEntryEveryS, kOrderDelayS + 20) + 10;

class Walk {
 public:
  Walk(const Behaviour& b, std::string* why) : b_(b), why_(why) {}

  // Plays the choices; false with *why set at the first outcome broken.
  bool Play(const std::string& choices) {
    ScopedClock use(&clock_);
    setenv("KOR_BOOT_ID", ("walk-boot-" + std::to_string(boot_)).c_str(), 1);
    ups_ = inst_.AddUps("000", {{"TIMERS.OPBAT", std::to_string(kCountdownS)},
                                {"UPS.NBSHUTDOWNDELAY", std::to_string(kOrderDelayS)},
                                {"UPS.UPSTYPE", b_.kind == 'O' ? "10" : "3"}});
    if (b_.entry) {
      std::vector<int32_t> times;
      for (int32_t at = GetDateTime() + kEntryEveryS; times.size() < 720; at += kEntryEveryS) times.push_back(at);
      WriteSchedule(ups_ + "poweron.rgt", times);
    }
    agents_ = {Agent{"local"}, Agent{"remote"}};
    Write();
    if (monitor_.Start("000") != 1) return Fail("the monitor did not start");
    Settle(6);
    if (!ok_) return false;
    for (size_t i = 0; i < choices.size() && ok_; ++i) {
      step_ = choices.substr(0, i + 1);
      Apply(choices[i]);
    }
    // The walk ends with the mains back and time for the road to end: it ends, the unit is
    // on, and the next failure counts down.
    if (ok_) {
      step_ = choices + "|end";
      if (!mains_) Apply('R');
      for (char c : std::string("TTWW")) if (ok_) Apply(c);
      // A power-on programmed at a date-time comes in real time; then the monitor hears the
      // unit back.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(kPowerOnWaitS);
      bool waited = false;
      while (ok_ && !output_ && programmed_ == Programmed::kAtTime && std::chrono::steady_clock::now() < limit) {
        waited = true;
        Settle(2);
      }
      // The monitor hears a unit back only at its next readings: one whose output came on at
      // the last look of a step is given them too.
      if (ok_ && (waited || !output_ || Reads() < backAt_ + 6)) Settle(6);
      if (ok_ && !output_) Fail("the unit's output stays off with the mains present");
      int32_t id;
      uint32_t ms;
      if (ok_ && monitor_.GetLimitTimer(&id, &ms) == 1 && id >= 0)
        Fail("the road does not end with the unit back on mains (report " + std::to_string(id) + ", " +
             std::to_string(ms) + " ms)");
      if (ok_) Apply('F');
    }
    // A walk replayed with $KOR_ROAD_WALK_SHOW set prints its trace whatever its outcome.
    if (ok_ && std::getenv("KOR_ROAD_WALK_SHOW")) {
      Fail("passes (shown)");
      std::printf("%s\n", why_->c_str());
      ok_ = true;
    }
    monitor_.Stop();
    unsetenv("KOR_BOOT_ID");
    return ok_;
  }
  int checks() const { return checks_; }

  // Whether a choice changes anything now (pruned walks are not taken).
  static bool Enabled(const std::string& done, char c) {
    bool mains = true;
    for (char d : done) {
      if (d == 'F') mains = false;
      if (d == 'R') mains = true;
    }
    if (c == 'F') return mains;
    if (c == 'R') return !mains;
    // The record is made unwritable once.
    if (c == 'U') return done.find('U') == std::string::npos;
    // Two starts of the same kind in a row, or a remote agent twice, add nothing.
    if (!done.empty() && done.back() == c && std::string("SBAKJD").find(c) != std::string::npos) return false;
    return true;
  }

 private:
  bool Fail(const std::string& what) {
    if (ok_) {
      ok_ = false;
      std::ostringstream text;
      text << "walk " << BehaviourName(b_) << ":" << step_ << ": " << what << "\npwrsrv.log:\n"
           << ReadFile(ups_ + "pwrsrv.log") << "the road's record: " << RecordText() << "\n"
           << "the walk (report; the unit):\n" << trace_ << "journal:\n";
      for (const std::string& line : Journal(ups_)) text << "  " << line << "\n";
      *why_ = text.str();
    }
    return false;
  }

  // The road's record as it stands on disk (what a failure's road was at).
  std::string RecordText() const {
    RoadRecord r{};
    std::string refusal;
    if (!ReadRoadRecord(ups_ + kRoadRecordFile, &r, &refusal)) return refusal.empty() ? "none" : refusal;
    const int32_t now = GetDateTime();
    std::ostringstream text;
    text << "stage " << int{r.stage} << ", battery " << int{r.battery} << ", cycled " << int{r.cycled} << ", cause "
         << r.cause << ", orders " << r.ordersGiven << ", order's result " << r.orderResult << ", deadline "
         << (r.deadlineAt ? r.deadlineAt - now : 0) << " s, power-on "
         << (r.powerOnAt > 0 ? r.powerOnAt - now : r.powerOnAt) << " s (from now)";
    return text.str();
  }

  void Apply(char c) {
    switch (c) {
      case 'F':
        mains_ = false;
        if (!roadOpen_) {
          // A new road: the agents' shutdowns count afresh, and the failure must count down.
          roadOpen_ = true;
          told_ = cycled_ = cancelled_ = metOnMains_ = false;
          for (Agent& a : agents_) a.acts = 0;
          mustCount_ = answers_ && output_;
          counted_ = false;
        }
        Write();
        Settle(4);
        if (mustCount_ && !counted_) Fail("the next failure does not count down");
        mustCount_ = false;
        break;
      case 'R':
        mains_ = true;
        if (counting_ && b_.cancels) {
          counting_ = false;
          cancelled_ = true;
        }
        Write();
        Settle(4);
        break;
      case 'T':
        Jump(21000);
        break;
      case 'W':
        Jump(6000);
        break;
      case 'Q':
      case 'X':
        silentUntil_ = Now() + (c == 'Q' ? 10000 : 40000);
        Advance();
        Jump(c == 'Q' ? 12000 : 42000);
        break;
      case 'U': {
        // Whatever is there goes; a directory of the record's name takes its place.
        std::error_code ec;
        std::filesystem::remove_all(ups_ + kRoadRecordFile, ec);
        std::filesystem::create_directory(ups_ + kRoadRecordFile, ec);
        Settle(2);
        break;
      }
      case 'D':
        StartWithoutDevice();
        break;
      case 'S':
      case 'B':
      case 'K':
      case 'J': {
        // A kill leaves the files as the monitor last wrote them: its orderly stop's own
        // writes (the record as it stands, the stop in the event log) are undone.
        const std::string record = ups_ + kRoadRecordFile, events = ups_ + "logevt.rgt";
        std::optional<std::string> savedRecord, savedEvents;
        if (!std::filesystem::is_directory(record)) savedRecord = korinst::TryReadFile(record);
        savedEvents = korinst::TryReadFile(events);
        monitor_.Stop();
        if (c == 'K' || c == 'J') {
          if (savedRecord && c == 'J') savedRecord->resize(savedRecord->size() / 2);
          if (savedRecord) {
            WriteFile(record, *savedRecord);
          } else if (!std::filesystem::is_directory(record)) {
            std::remove(record.c_str());
          }
          if (savedEvents) WriteFile(events, *savedEvents);
        }
        std::remove((ups_ + "fakeups.reads").c_str());
        MeetOnStart();
        if (c == 'B') {
          // The computer was down: its agent starts anew, with no memory of the road.
          ++boot_;
          setenv("KOR_BOOT_ID", ("walk-boot-" + std::to_string(boot_)).c_str(), 1);
          agents_[0] = Agent{"local (booted)"};
        }
        if (monitor_.Start("000") != 1) {
          Fail("the monitor did not start");
          return;
        }
        Settle(6);
        break;
      }
      case 'A':
        agents_.push_back(Agent{"remote " + std::to_string(agents_.size())});
        Settle(3);
        break;
    }
  }

  // A start that meets the unit on mains, not counting down, on a road whose computers were
  // told: nothing is to tell or order any more on that road.
  void MeetOnStart() {
    if (told_ && mains_ && !counting_) metOnMains_ = true;
  }

  // The monitor stops and starts while its device is missing: its start fails, its driver is
  // tried again in the background; 21 s pass; then the device appears and the driver starts.
  void StartWithoutDevice() {
    monitor_.Stop();
    std::remove((ups_ + "fakeups.reads").c_str());
    missing_ = true;
    Write();
    if (monitor_.Start("000") == 1) {
      Fail("the monitor started without its device");
      return;
    }
    for (int i = 0; i < 3 && ok_; ++i) {
      clock_.JumpMs(7000);
      Idle(std::chrono::milliseconds(700));
    }
    missing_ = false;
    MeetOnStart();
    Write();
    // The driver's next try (every 2 to 10 s) starts the monitor.
    int32_t id;
    uint32_t ms;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (ok_ && monitor_.GetLimitTimer(&id, &ms) != 1) {
      if (std::chrono::steady_clock::now() > limit) {
        Fail("the monitor does not start once its device is there");
        return;
      }
      Idle(std::chrono::milliseconds(100));
    }
    Settle(6);
  }

  // The unit and the agents for a while of real time, the monitor not ticking.
  void Idle(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (ok_ && std::chrono::steady_clock::now() < end) {
      React();
      Advance();
      Check();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }

  void Jump(uint32_t ms) {
    // In steps: the unit's own times (its order's delay, its return) fall between them.
    for (uint32_t done = 0; done < ms && ok_; done += 7000) {
      clock_.JumpMs(std::min<uint32_t>(7000, ms - done));
      Settle(2);
    }
  }

  uint64_t Now() { return clock_.SteadyMicros() / 1000; }

  // The unit's own moves in time: its countdown ends, its output comes back with the mains.
  void Advance() {
    const uint64_t now = Now();
    bool changed = false;
    if (counting_ && now >= countdownEnd_) {
      counting_ = false;
      output_ = false;
      offAt_ = now;
      changed = true;
    }
    if (!output_ && mains_ && now >= offAt_ + kBackAfterMs && !stuck_ && PowerOnCame()) {
      output_ = true;
      backAt_ = Reads();
      programmed_ = Programmed::kNone;
      if (roadOpen_) cycled_ = true;
      changed = true;
    }
    const bool answers = !(b_.dark && !output_) && now >= silentUntil_;
    if (answers != answers_) changed = true;
    answers_ = answers;
    if (changed) Write();
  }

  // Whether the unit's output, off with the mains present, comes on now by its power-on.
  bool PowerOnCame() const {
    const bool timeCame = programmed_ == Programmed::kAtTime && GetDateTime() >= powerOnAt_;
    switch (b_.powerOn) {
      case 'p':
        return programmed_ != Programmed::kAtTime || timeCame;
      case 't':
        return programmed_ == Programmed::kAtReturn || timeCame;
      default:
        return true;
    }
  }

  // The unit answers the commands the monitor gave since the last look.
  void React() {
    const std::vector<std::string> journal = Journal(ups_);
    for (; seen_ < journal.size(); ++seen_) {
      const std::string& line = journal[seen_];
      if (line.rfind("ShutdownNoBreak", 0) == 0) {
        if (!answers_) continue;  // its command failed
        if (mains_ && !(told_ && !cycled_ && !metOnMains_))
          Fail("the UPS ordered off with the mains present (" + line + ")");
        if (counting_) Fail("an order restarts the countdown the unit runs");
        if (output_) {
          counting_ = true;
          countdownEnd_ = Now() + kOrderDelayS * 1000ull;
          Write();
        }
      } else if (line.rfind("ProgPowerOn ", 0) == 0 && answers_) {
        const long delay = std::atol(line.c_str() + 12);
        if (delay < 0) {
          programmed_ = Programmed::kAtReturn;
          // A Lumora unit told to come on at the mains' return while they are present: its
          // timed power-on is off.
          if (mains_ && b_.kind == 'L' && line.rfind("ProgPowerOn -1 0", 0) == 0) stuck_ = true;
        } else {
          programmed_ = Programmed::kAtTime;
          powerOnAt_ = GetDateTime() + static_cast<int32_t>(delay);
        }
      }
    }
  }

  void Write() {
    std::string text = "countreads=1\nfamily=" + std::string(b_.kind == 'O' ? "10" : "1") + "\n";
    if (missing_) text += "start=0\n";
    if (!answers_) {
      text += "estado.connected=0\nresult=0\n";
    } else {
      if (!mains_) text += "estado.opBattery=1\nvInput=0\n";
      // An Orvo unit shows its output off by its output voltage alone.
      if (b_.kind == 'O' && !output_) text += "vOutput=0\n";
      if (b_.kind == 'L') {
        if (!output_) text += "estado.opStandby=1\n";
        if (counting_) {
          const int64_t left = (static_cast<int64_t>(countdownEnd_) - static_cast<int64_t>(Now())) / 1000;
          text += "estado.shutdownTimerActive=1\nshutdownTimer=" + std::to_string(std::max<int64_t>(left, 0)) + "\n";
        }
      }
    }
    SetFakeState(ups_, text);
  }

  // The monitor's readings of the unit since the driver started (its ticks).
  long Reads() {
    const std::string text = ReadFile(ups_ + "fakeups.reads");
    return text.empty() ? 0 : std::atol(text.c_str());
  }

  // `ticks` ticks of the monitor: the unit reacts, the agents poll, the outcomes are checked.
  void Settle(int ticks) {
    const long target = Reads() + ticks;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ok_) {
      React();
      Advance();
      Check();
      if (Reads() >= target) break;
      if (std::chrono::steady_clock::now() > limit) {
        Fail("the monitor does not tick");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }

  // A line for each change of the report or the unit, for the failure's text.
  void Trace(bool answered, int32_t id, uint32_t ms) {
    std::ostringstream line;
    line << step_ << " r" << Reads() << ": ";
    if (!answered)
      line << "no answer";
    else if (id < 0)
      line << "no countdown";
    else
      line << "cause " << id << (ms == 0 ? " 0 ms" : ms == 1000 ? " 1000 ms" : ms > 1000 ? " counting" : " ending");
    line << "; " << (mains_ ? "mains" : "battery") << (output_ ? ", output on" : ", output off")
         << (counting_ ? ", counting down" : "") << (answers_ ? "" : ", silent") << (told_ ? "; told" : "")
         << (cycled_ ? ", cycled" : "") << (roadOpen_ ? "" : ", road ended");
    int acts = 0;
    for (const Agent& agent : agents_) acts += agent.acts;
    line << ", " << acts << " shutdowns\n";
    if (line.str() != lastTrace_) trace_ += "  " + std::to_string(Now() / 1000 % 100000) + " s " + line.str();
    lastTrace_ = line.str();
  }

  void Check() {
    ++checks_;
    int32_t id;
    uint32_t ms;
    const bool willCut = counting_ || (!mains_ && output_) || (told_ && !cycled_ && !metOnMains_);
    const bool answered = monitor_.GetLimitTimer(&id, &ms) == 1;
    Trace(answered, id, ms);
    if (!answered) {
      // The agents count on their own: the computers are told.
      for (Agent& agent : agents_) {
        agent.Unanswered(Now(), [&] {
          if (!willCut) Fail("agent " + agent.name + " shuts down while the unit will not cut the power");
          told_ = true;
        });
        if (agent.acts > 1) Fail("agent " + agent.name + " shuts down twice on one road");
      }
      return;
    }
    nb_capabilities caps;
    nb_variaveis vars;
    nb_estado_flags state{};
    nb_falha_flags fail;
    monitor_.GetNBState(&caps, &vars, &state, &fail);
    if (id >= 0 && ms > 1000) counted_ = true;
    if (id >= 0 && ms == 0 && !mains_) told_ = true;
    // The unit will still cut the power: it counts down, its order is to come on battery,
    // or the monitor follows a road it told with the unit not cycled.
    for (Agent& agent : agents_) {
      agent.See(id, ms, state.connected != 0, Now(), [&] {
        if (!willCut) Fail("agent " + agent.name + " shuts down while the unit will not cut the power");
        if (mains_ && !counting_ && (cycled_ || metOnMains_))
          Fail("agent " + agent.name + " told to shut down with the mains present");
      });
      if (agent.acts > 1) Fail("agent " + agent.name + " shuts down twice on one road");
    }
    // The road ends with the unit back on mains, its output on, after it cycled or when
    // nobody was told.
    if (roadOpen_ && mains_ && output_ && !counting_ && (cycled_ || !told_ || metOnMains_) && id < 0)
      roadOpen_ = false;
  }

  Behaviour b_;
  std::string* why_;
  WalkClock clock_;
  TempInstall inst_;
  std::string ups_;
  SrvClass monitor_;
  std::vector<Agent> agents_;
  int boot_ = 1;
  bool ok_ = true;
  std::string step_, trace_, lastTrace_;
  int checks_ = 0;
  size_t seen_ = 0;
  // The unit.
  bool mains_ = true, output_ = true, answers_ = true, counting_ = false, stuck_ = false, missing_ = false;
  uint64_t countdownEnd_ = 0, offAt_ = 0, silentUntil_ = 0;
  long backAt_ = 0;  // the monitor's readings when the output last came on
  enum class Programmed { kNone, kAtReturn, kAtTime } programmed_ = Programmed::kNone;
  int32_t powerOnAt_ = 0;  // a date-time
  // The road as the walk knows it.
  bool roadOpen_ = false, told_ = false, cycled_ = false, cancelled_ = false, metOnMains_ = false;
  bool mustCount_ = false, counted_ = false;
};

int Depth() {
  const char* text = std::getenv("KOR_ROAD_EXPLORER_DEPTH");
  const int depth = text ? std::atoi(text) : 1;
  return std::clamp(depth, 0, 8);
}

// Every walk of one behaviour: the mains fail, then up to the bound of choices.
class RoadExplorer : public ::testing::TestWithParam<Behaviour> {};

TEST_P(RoadExplorer, Walks) {
  const Behaviour b = GetParam();
  const int depth = Depth();
  int walks = 0, checks = 0;
  std::vector<std::string> stack{"F"};
  while (!stack.empty()) {
    const std::string choices = stack.back();
    stack.pop_back();
    std::string why;
    Walk walk(b, &why);
    const bool ok = walk.Play(choices);
    ++walks;
    checks += walk.checks();
    if (walks % 20 == 0) std::printf("road explorer %s: %d walks, %d checks so far\n", BehaviourName(b).c_str(), walks, checks);
    std::fflush(stdout);
    // A walk that breaks an outcome is told and not walked further; the others go on.
    EXPECT_TRUE(ok) << why << "\nreplay: KOR_ROAD_WALK=" << BehaviourName(b) << ":" << choices
                    << " build/tests/pwrsrv_road_explorer_test --gtest_filter=RoadExplorer.Replay";
    if (!ok || static_cast<int>(choices.size()) >= depth + 1) continue;
    for (const char* c = kChoices + std::string(kChoices).size(); c-- != kChoices;)
      if (Walk::Enabled(choices, *c)) stack.push_back(choices + *c);
  }
  std::printf("road explorer %s: depth %d, %d walks, %d checks\n", BehaviourName(b).c_str(), depth, walks, checks);
}

INSTANTIATE_TEST_SUITE_P(EveryUnit, RoadExplorer, ::testing::ValuesIn(AllBehaviours()),
                         [](const ::testing::TestParamInfo<Behaviour>& info) { return BehaviourName(info.param); });

// The walks that broke an outcome once, replayed; and any walk given in $KOR_ROAD_WALK.
bool ParseWalk(const std::string& text, Behaviour* b, std::string* choices) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon < 2) return false;
  const std::string name = text.substr(0, colon);
  b->kind = name[0];
  b->dark = name[1] == 'd';
  b->cancels = name.find('c', 2) != std::string::npos;
  b->powerOn = name.find('p', 2) != std::string::npos ? 'p' : name.find('t', 2) != std::string::npos ? 't' : 'r';
  b->entry = name.find('e', 2) != std::string::npos;
  *choices = text.substr(colon + 1);
  return b->kind == 'L' || b->kind == 'O';
}

// The walks that found faults, each kept as a case of its own.
TEST(RoadExplorer, TheWalksThatFoundFaults) {
  const char* const walks[] = {
      // A Lumora unit dark while its output is off, back with the mains within the 30 s loss:
      // it was ordered off again with the mains present (row 13a).
      "Ld:FT",
      // A monitor start that meets the unit on mains after it cancelled its countdown: it
      // was ordered off with the mains present (rule H1s), and, its first image read at once,
      // never heard at all (the start's hold for good).
      "Lac:FTRS",
      // The computer booting during the road with the mains back: its agent shut down again
      // at once, a monitor that had not heard the unit reporting 0 ms (the start's hold).
      "Lac:FTRB",
      // A countdown that ended while the monitor's device was missing, the unit heard at the
      // driver's first reading: the start reported no countdown of a unit heard for the 30 s
      // of a loss (the agents that acted took the road for over) and then its end (they
      // shut down again).
      "La:FD",
      // An Orvo unit whose monitor restarts right after its order, before it has taken the
      // driver's result: the start gave the order again as if it had failed, which restarted
      // the unit's countdown (row 7a).
      "Od:FTST",
      "Oa:FTSA",
      // A Lumora unit dark from right after it took its order, before its countdown was read,
      // heard again on mains past the order's deadline: it was ordered off again with the
      // mains present (row 13b).
      "Ldct:FTX",
      // An order owed to a unit silent at the countdown's end, given once the mains were back
      // with no entry in poweron.rgt: it went without a power-on, and a unit that comes on
      // only when told stayed off for good (its power-on now comes after the order's delay).
      "Ldct:FSX",
      "Ldct:FAX",
      // An Orvo unit on again at its timed power-on at the last look of the walk's end: the
      // walk took the report the monitor gave before it had read the unit back.
      "Odte:FDW",
      "Odte:FDU",
  };
  for (const char* text : walks) {
    SCOPED_TRACE(text);
    Behaviour b{};
    std::string choices;
    ASSERT_TRUE(ParseWalk(text, &b, &choices));
    std::string why;
    Walk walk(b, &why);
    EXPECT_TRUE(walk.Play(choices)) << why;
  }
}

TEST(RoadExplorer, Replay) {
  const char* given = std::getenv("KOR_ROAD_WALK");
  if (given == nullptr) GTEST_SKIP() << "no walk in $KOR_ROAD_WALK";
  Behaviour b{};
  std::string choices;
  ASSERT_TRUE(ParseWalk(given, &b, &choices)) << given;
  std::string why;
  Walk walk(b, &why);
  EXPECT_TRUE(walk.Play(choices)) << why;
}

}  // namespace
}  // namespace srvtest
