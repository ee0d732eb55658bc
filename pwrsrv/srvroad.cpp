// The monitor's side of the shutdown road: it builds the road's facts from what it reads
// of the unit, carries out the steps the road answers, follows the UPS order and keeps the
// road's record in the UPS directory.
#include <algorithm>
#include <cstring>
#include <string>

#include "dateutils.h"
#include "srvclass.h"
#include "srvclassutil.h"

using namespace srvutil;

namespace {

// The Orvo families: their units do not show their shutdown countdown.
constexpr int16_t kFamiliesWithoutCountdown[] = {10, 13};
// The computers of a countdown found running in the unit are told through a countdown of
// this length (shorter when the unit has less left): agents act on a countdown they saw at
// 1000 ms or more, and poll once a second.
constexpr uint32_t kTellMaxMs = 10000;
constexpr uint32_t kTellMinMs = 3000;
// A unit's countdown, as seen or as ordered, counts as ended this long after its end: a unit
// still on battery with its output on then did not take the order, and one that cannot show
// its countdown may have cycled its output. Its power-on counts as come this long after its
// time: a unit counts its timer in steps (an Orvo unit's are 5.9 s) and switches on up to a
// step late, its counter still running, which no road's end may take for a power-off.
constexpr uint32_t kAssumedSlackMs = 10000;
// A road carried over whose unit will still cut the power is told this long after the start
// if the unit has not answered (a unit answers within a second or two of a driver's start),
// or at once with its deadline as close.
constexpr uint32_t kUnheardCutsMs = 5000;
// The road's record is written again at least this often while it holds a road or a
// countdown, so that a long road's record is never taken for a stale one.
constexpr uint32_t kRoadRecordRefreshMs = 600000;
// A power-on programmed by the road comes this long after the unit's output goes off (the
// order's delay, or now) or later (the first poweron.rgt entry from then; without one, then):
// after the output went off, which a unit may do a second late (an odd delay is raised by
// one), whose power-on counter may end up to two of its steps early (an Orvo unit's are
// 5.9 s), and whose order may reach it seconds after its power-on (a driver's retries). A
// unit that waits for the mains (NBSTANDBY = 0) keeps it until they are back.
constexpr int32_t kPowerOnAfterOrderS = 20;
// Repetitions of an order are written in pwrsrv.log at most once in this time.
constexpr uint32_t kRepeatLogMs = 60000;

}  // namespace

void SrvClass::HandleExpiry(const nb_estado_flags& unit) {
  const uint32_t now = GetMonotonicTick();
  // A road carried over from the record hears its unit at the first image read, also when
  // the change detectors took that image as their start and saw no connection come; so does
  // a countdown of the record that ended while the monitor was away.
  if ((road_.Unheard() || endedCountdown_ >= 0) && unit.connected && pubEstado_.connected) MeetUnit();
  if (road_.Told()) {
    FollowRoad(unit, now);
    KeepRoadRecord(now);
    return;
  }
  // The countdown of a road not told ends (rows 1-4, 16) or is reset (row 17).
  CarryOut(road_.On(RoadFactOf(RoadFactKind::kCountdown, unit, now)), now);
  KeepRoadRecord(now);
}

RoadFact SrvClass::RoadFactOf(RoadFactKind kind, const nb_estado_flags& image, uint32_t now) const {
  UnitReading deadlines;
  deadlines.deadlinePassed = DeadlinePassed(now);
  deadlines.deadlineReached = !road_.HasDeadline() || static_cast<int32_t>(now - road_.Deadline()) >= 0;
  deadlines.deadlineNear = !road_.HasDeadline() || static_cast<int32_t>(now + kDeadlineNearMs - road_.Deadline()) >= 0;
  deadlines.powerOnPassed = PowerOnPassed();
  RoadFact fact = UnitFactOf(kind, image, &deadlines);
  limTimer_->GetTimerActive(&fact.timer, &fact.left);
  fact.now = now;
  return fact;
}

RoadFact SrvClass::UnitFactOf(RoadFactKind kind, const nb_estado_flags& image, const UnitReading* deadlines) const {
  RoadFact fact;
  fact.kind = kind;
  UnitReading reading = deadlines ? *deadlines : UnitReading{};
  reading.published = pubEstado_;
  reading.image = image;
  reading.showsCountdown = ShowsCountdown();
  reading.counterRuns = pubCaps_.powerOffTimer && pubVars_.powerOffTimer >= 0;
  // Only a unit that measures its output voltage says so by it (a contact-closure unit
  // measures nothing and reads 0 V with its output on).
  reading.outputDead = pubCaps_.vOutput && pubVars_.vOutput < kOutputDeadVolts;
  fact.unit = RoadImageOf(reading);
  fact.orders = cfg_.nbshutdown != 0;
  fact.canOrder = pubCaps_.manualShutdown;
  fact.canPowerOn = pubCaps_.progPowerOn;
  return fact;
}

SrvClass::RoadCommands& SrvClass::RoadIo() {
  // A road that began afresh forgets the commands of the one before (their results come to
  // nothing) and the count of its repeated orders.
  if (roadCommands_.round != road_.Round()) {
    roadCommands_ = RoadCommands{};
    roadCommands_.round = road_.Round();
  }
  return roadCommands_;
}

RoadContext SrvClass::RoadContextOf(const RoadStep& step, uint32_t now) {
  RoadContext context;
  context.now = now;
  context.tick = GetMonotonicTick();
  context.dateTime = GetDateTime();
  if (step.cause >= 0 && step.cause < LIMTIMER_COUNT) context.shutdownFlag = kTimerKinds[step.cause].shutdownFlag;
  context.takenSeconds = TakenSeconds();
  context.delaySeconds = static_cast<uint32_t>(std::max<long>(cfg_.nbshutdowndelay, 0L));
  context.mainsPresent = pubEstado_.connected && !pubEstado_.opBattery;
  context.powerOnDue = RoadIo().powerOnDue;
  context.heardAt = unreachedSince_;
  return context;
}

void SrvClass::CarryOut(const RoadStep& step, uint32_t now) {
  // The road's own actions, applied in their place among the monitor's.
  const auto apply = [&](RoadAction action) { road_.Apply(step, action, RoadContextOf(step, now)); };
  for (RoadAction action : step.actions) {
    switch (action) {
      case RoadAction::kExpiryEvent:
        WriteEvent(kTimerKinds[step.cause].expiryEvent);
        if (Terminated()) return;
        break;
      case RoadAction::kLog:
        AddToLog(step.line);
        break;
      case RoadAction::kExpire:
        toldUnwritten_ = true;
        apply(action);
        break;
      case RoadAction::kEnd:
      case RoadAction::kMarkCycled:
      case RoadAction::kTakeOrder:
      case RoadAction::kOwe:
      case RoadAction::kMove:
      case RoadAction::kUnassume:
      case RoadAction::kRearm:
      case RoadAction::kNoteAttempt:
      case RoadAction::kNotePowerOn:
      case RoadAction::kNoteSilent:
      case RoadAction::kMarkHeard:
      case RoadAction::kAssumeTaken:
      case RoadAction::kSettle:
      case RoadAction::kNoteGone:
      case RoadAction::kClearGone:
      case RoadAction::kRestore:
      case RoadAction::kNoteOffOnMains:
      case RoadAction::kNoteMainsPowerOn:
      case RoadAction::kClearOffOnMains:
      case RoadAction::kNoteSettle:
      case RoadAction::kNoteMainsOrder:
      case RoadAction::kNoteMainsEarly:
      case RoadAction::kNoteCountedOnMains:
      case RoadAction::kClearCountedOnMains:
      case RoadAction::kNoteLooksOn:
      case RoadAction::kNoteMainsNoOrder:
        apply(action);
        break;
      case RoadAction::kCancelPowerOff:
        AddToLog("UpsDL::ProgPowerOff(-1)");
        UpsCommand("UpsDL::ProgPowerOff(-1)", [](UpsDL& ups) { return ups.ProgPowerOff(-1); });
        break;
      case RoadAction::kPowerOffSchedule:
        DoSetProgPowerOff();
        break;
      case RoadAction::kOrderEvent:
        WriteEvent(EVT_UPS_SHUTDOWN);
        break;
      case RoadAction::kPowerOn: {
        RoadCommands& io = RoadIo();
        // One under way is the same programming: its result comes as a fact.
        if (io.powerOn) break;
        apply(action);
        const bool withOrder = std::any_of(step.actions.begin(), step.actions.end(), [](RoadAction a) {
          return a == RoadAction::kOrder || a == RoadAction::kOrderDeferred || a == RoadAction::kOrderRepeat;
        });
        io.powerOn = RoadPowerOn(withOrder);
        break;
      }
      case RoadAction::kResetTimers:
        limTimer_->ResetTimer(-1);
        break;
      case RoadAction::kTellCountdown:
        TakeUnitsCountdown(step.cause, pubVars_.shutdownTimer);
        apply(action);
        break;
      case RoadAction::kOrder:
      case RoadAction::kOrderDeferred:
      case RoadAction::kOrderRepeat:
        GiveUpsShutdown(step, action, now);
        break;
      case RoadAction::kCountFailure:
        StartLimitTimer(pubEstado_.lowBattery ? LIMTIMER_BATBAIXA : LIMTIMER_OPBAT);
        break;
      case RoadAction::kLogOrder:
        AddToLog((OrderCall() + step.line).c_str());
        break;
      case RoadAction::kLogGiveUp:
        AddToLogF("%s : Error! Ordem nao aceita pelo UPS apos %d tentativas.", OrderCall().c_str(),
                  road_.OrderState().given);
        break;
      case RoadAction::kResetDetectors:
        InitializeCmpBits();
        break;
    }
  }
}

WorkQueue::Ticket SrvClass::UpsCommand(const std::string& text, std::function<int(UpsDL&)> call) {
  return commands_->Post([this, text, call = std::move(call)] {
    const int done = call(*upsDL_);
    if (!done && !text.empty()) AddToLog((text + " : Error!").c_str());
    return done;
  });
}

void SrvClass::FollowRoad(const nb_estado_flags& unit, uint32_t now) {
  // The results of the road's commands come in as facts on the tick that finds them done.
  auto result = [&](RoadFactKind kind, WorkQueue::Ticket RoadCommands::*which) {
    WorkQueue::Ticket& ticket = RoadIo().*which;
    int done = 0;
    if (!ticket || !commands_->Finished(ticket, &done)) return false;
    ticket.reset();
    RoadFact fact = RoadFactOf(kind, unit, now);
    fact.done = done != 0;
    CarryOut(road_.On(fact), now);
    return true;
  };
  switch (road_.Stage()) {
    case RoadStage::kOwed:
    case RoadStage::kOrdering:
      // Rows 5-10 and 18.
      result(RoadFactKind::kPowerOnResult, &RoadCommands::powerOn);
      if (RoadIo().attempt) {
        if (!result(RoadFactKind::kOrderResult, &RoadCommands::attempt))
          CarryOut(road_.On(RoadFactOf(RoadFactKind::kOrderWait, unit, now)), now);
      } else {
        CarryOut(road_.On(RoadFactOf(RoadFactKind::kOrderTick, unit, now)), now);
      }
      break;
    case RoadStage::kTaken:
      // Row 11, then rows 12, 12a, 13 and 18.
      if (!RoadIo().powerOn || result(RoadFactKind::kPowerOnResult, &RoadCommands::powerOn))
        CarryOut(road_.On(RoadFactOf(RoadFactKind::kPowerOnTick, unit, now)), now);
      CarryOut(road_.On(RoadFactOf(RoadFactKind::kTaken, unit, now)), now);
      break;
    default:
      // Off, or told: the power-on given with the mains back (row 14d).
      result(RoadFactKind::kPowerOnResult, &RoadCommands::powerOn);
      break;
  }
  // Rows 14-14e: the road's end, and a unit off with the mains back.
  CarryOut(road_.On(RoadFactOf(RoadFactKind::kBack, unit, now)), now);
}

void SrvClass::TakeRoadResults() {
  const uint32_t now = GetMonotonicTick();
  for (RoadFactKind kind : {RoadFactKind::kPowerOnResult, RoadFactKind::kOrderResult}) {
    WorkQueue::Ticket& ticket = kind == RoadFactKind::kPowerOnResult ? RoadIo().powerOn : RoadIo().attempt;
    if (!ticket) continue;
    const int done = commands_->Wait(ticket);
    ticket.reset();
    RoadFact fact = RoadFactOf(kind, pubEstado_, now);
    fact.done = done != 0;
    CarryOut(road_.On(fact), now);
  }
}

void SrvClass::GiveUpsShutdown(const RoadStep& step, RoadAction action, uint32_t now) {
  const ShutdownRoad::Order& order = road_.OrderState();
  RoadCommands& io = RoadIo();
  // The report already ended the countdown of a deferred order.
  const bool first = order.given == 0 && action != RoadAction::kOrderDeferred;
  const uint32_t serial = road_.NewOrderCycle(first);
  const long delay = cfg_.nbshutdowndelay;
  if (order.given == 0) {
    // After the power-on programming, in the order of the frames.
    AddToLogF("UpsDL::ShutdownNoBreak(%ld)", delay);
  } else {
    // Every repetition counts; one line a minute at most says how many were given.
    const uint32_t tick = GetMonotonicTick();
    if (io.repeatsUnlogged == 0 && io.repeatLogged == 0) io.repeatLogged = tick - kRepeatLogMs;
    ++io.repeatsUnlogged;
    if (tick - io.repeatLogged >= kRepeatLogMs) {
      AddToLogF("Ordem de desligamento dada de novo (%d ordens ao todo, %d desde a ultima linha): o UPS ainda "
                "nao mostra que a recebeu.",
                order.given + 1, io.repeatsUnlogged);
      io.repeatLogged = tick;
      io.repeatsUnlogged = 0;
    }
  }
  // The road notes it given and records it before it goes to the command thread (and so
  // to the unit).
  road_.Apply(step, action, RoadContextOf(step, now));
  const int flag = order.flag;
  const bool logFailure = order.given == 1;
  io.attempt = commands_->Post([this, delay, flag, first, logFailure, serial, call = OrderCall()] {
    const int done = upsDL_->ShutdownNoBreak(delay, flag);
    // Here, not on the tick: a silent unit may keep the tick from following the order.
    if (!done && logFailure) AddToLog((call + " : Error!").c_str());
    if (first) road_.SettleFirstOrder(serial);
    return done;
  });
}

std::string SrvClass::OrderCall() const {
  return "UpsDL::ShutdownNoBreak(" + std::to_string(cfg_.nbshutdowndelay) + ")";
}

bool SrvClass::ShowsCountdown() const {
  if (!pubCaps_.shutdownTimer) return false;
  for (int16_t family : kFamiliesWithoutCountdown)
    if (pubVars_.family == family) return false;
  return true;
}

void SrvClass::MeetUnit() {
  const uint32_t now = GetMonotonicTick();
  if (endedCountdown_ >= 0) {
    // A countdown that ended while the monitor was away was acted on by the agents: its end
    // is the road's now, whatever the unit shows (the mains may be back), so that the
    // output cycles and brings back the computers that shut down (rows 1-4).
    EndEndedCountdown();
    RoadStep step = road_.On(RoadFactOf(RoadFactKind::kCountdown, pubEstado_, now));
    // The agents acted on it already: a report held at 1000 ms until the order would look
    // to them like a countdown afresh.
    step.hold = false;
    CarryOut(step, now);
    return;
  }
  CarryOut(road_.On(RoadFactOf(RoadFactKind::kHeard, pubEstado_, now)), now);
}

void SrvClass::TakeUnitsCountdown(int32_t cause, int32_t secondsLeft) {
  const uint32_t left = static_cast<uint32_t>(std::clamp<int32_t>(secondsLeft, 0, 4000000));
  // Told now, through a countdown that agents act on and that ends before the unit's.
  limTimer_->StartTimer(cause, std::clamp(left * 500u, kTellMinMs, kTellMaxMs));
}

int64_t SrvClass::TakenSeconds() const {
  // The unit's countdown as it shows it, else the order's delay from now.
  return ShowsCountdown() && pubVars_.shutdownTimer >= 0 ? pubVars_.shutdownTimer : int64_t{cfg_.nbshutdowndelay};
}

int32_t SrvClass::OrderDelaySeconds() const {
  return static_cast<int32_t>(std::clamp<long>(cfg_.nbshutdowndelay, 0, kRoadRecordMaxAgeSeconds));
}

WorkQueue::Ticket SrvClass::RoadPowerOn(bool withOrder) {
  // No sooner than the power-on without an entry: an entry closer after the switch-off may
  // come before it, for the same reasons.
  const int32_t earliest = (withOrder ? OrderDelaySeconds() : 0) + kPowerOnAfterOrderS;
  return DoSetProgPowerOn(&RoadIo().powerOnDue, earliest, earliest);
}

int32_t SrvClass::RoadPowerOnDue(int32_t orderedAt) const {
  const int32_t earliest = OrderDelaySeconds() + kPowerOnAfterOrderS;
  return orderedAt + PowerOnDelay(orderedAt, earliest, earliest);
}

bool SrvClass::PowerOnPassed() const {
  const int32_t due = road_.PowerOnAt();
  return due <= 0 || GetDateTime() >= due + static_cast<int32_t>(kAssumedSlackMs / 1000);
}

bool SrvClass::DeadlinePassed(uint32_t now) const {
  return !road_.HasDeadline() || static_cast<int32_t>(now - road_.Deadline() - kAssumedSlackMs) >= 0;
}

void SrvClass::RestoreRoad() {
  endedCountdown_ = LIMTIMER_NONE;
  savedCountdown_ = LIMTIMER_NONE;
  savedCountdownEnd_ = 0;
  savedRecordTick_ = GetMonotonicTick();
  toldUnwritten_ = false;
  roadWriteFailed_ = false;
  const std::string path = upsDir_ + kRoadRecordFile;
  RoadRecord record{};
  std::string refusal;
  const bool read = ReadRoadRecord(path, &record, &refusal);
  const int32_t now = GetDateTime();
  // Only a record of this boot has its countdown counted on, by this run's tick.
  RoadRecordRun run;
  run.tick = GetMonotonicTick();
  for (int id = 0; id < LIMTIMER_COUNT; ++id) run.countdownMs[id] = cfg_.*kTimerKinds[id].duration;
  const std::string boot = BootId();
  const auto ofThisBoot = [&boot](const RoadRecord& r) {
    return !boot.empty() && strnlen(r.bootId, sizeof r.bootId) == boot.size() &&
           std::memcmp(r.bootId, boot.data(), boot.size()) == 0;
  };
  bool sameBoot = false;
  if (read) {
    sameBoot = ofThisBoot(record);
    refusal = CheckRoadRecord(record, now, sameBoot ? &run : nullptr);
  }
  if (!refusal.empty())
    AddToLogF("Registro do desligamento %s recusado (%s): o monitor comeca sem ele e le' o UPS.", kRoadRecordFile,
              Printable(refusal.c_str()).c_str());
  // Refused once: the road this start takes (from the event log, or none) is written in
  // its place, so that the next start reads it rather than meeting the same damage again.
  recordRefused_ = !refusal.empty();
  bool taken = read && refusal.empty();
  // A start within this process whose last record did not reach the disk carries the road
  // on from the one it kept: a unit that cannot show its countdown would otherwise be
  // ordered again (one more delay) by a monitor that knew it was ordered. A record written
  // and then removed or damaged is the disk's say, as at any start.
  if (keptUnwritten_ && keptRecordPath_ == path && ofThisBoot(keptRecord_) &&
      CheckRoadRecord(keptRecord_, now, &run).empty()) {
    record = keptRecord_;
    taken = true;
    sameBoot = true;
    AddToLogF("O registro do desligamento %s no disco nao e' o ultimo deste processo: o monitor segue com o que "
              "guardou (etapa %d).",
              kRoadRecordFile, static_cast<int>(record.stage));
  }
  // A record that was there and cannot be used: the event log says what it can of the
  // road, so that computers told to shut down are not left off, nor a countdown counted
  // afresh that the agents already acted on.
  const int32_t bootAt = BootDateTime();
  const bool fromEvents = !taken && !refusal.empty() && RoadFromEventLog(now, bootAt, &record);
  if (fromEvents) {
    taken = true;
    AddToLogF("O registro de eventos logevt.rgt mostra %s: o monitor segue com ele.",
              record.stage != static_cast<uint8_t>(RoadStage::kIdle) ? "um desligamento em curso"
                                                                        : "uma falta de rede em contagem");
  }
  const char* const source = fromEvents ? "de eventos logevt.rgt" : kRoadRecordFile;
  if (!taken) sameBoot = false;
  // The event log does not say the boot: a road told since this computer booted is of this
  // boot (the unit's output may be off still, waiting for the power-on the road gave).
  if (fromEvents) sameBoot = record.stage != static_cast<uint8_t>(RoadStage::kIdle) && record.toldAt > bootAt;
  if (taken) {
    // The countdown the record holds is written over on the first tick that differs.
    savedCountdown_ = record.countdown;
    savedCountdownEnd_ = record.countdownEnd;
  }
  // The start is the road's fact (rows B1-B3): a road told goes on as the record has it.
  RoadFact fact;
  fact.kind = RoadFactKind::kStart;
  fact.record = taken ? &record : nullptr;
  fact.sameBoot = sameBoot;
  fact.dateTime = now;
  fact.fromEvents = fromEvents;
  fact.now = GetMonotonicTick();
  CarryOut(road_.On(fact), fact.now);
  if (!taken) return;
  if (road_.Told()) {
    AddToLogF("Desligamento em curso retomado do registro %s (etapa %d, contagem %d%s): os computadores ja' "
              "foram avisados.",
              source, static_cast<int>(record.stage), static_cast<int>(record.cause),
              // The event log does not say the boot: nothing is claimed of it.
              sameBoot || fromEvents ? "" : ", computador religado desde entao");
    restoredUnheard_ = sameBoot && !fromEvents;
    restoredSince_ = GetMonotonicTick();
    return;
  }
  // The event log's countdown runs on the date-time, whatever the boot.
  ResumeCountdown(record, sameBoot || fromEvents, source);
}

void SrvClass::ResumeCountdown(const RoadRecord& record, bool sameBoot, const char* source) {
  const int32_t id = record.countdown;
  if (id < 0) return;
  const uint32_t now = GetMonotonicTick();
  const uint32_t durationMs = cfg_.*kTimerKinds[id].duration;
  // It ended while the monitor was away (the agents counted it themselves and acted): it
  // is not counted afresh, and it ends once the unit is heard (whatever it shows) or has
  // stayed silent for the loss's time.
  const auto endsWhenHeard = [&](uint32_t end, const char* when) {
    endedCountdown_ = id;
    endedCountdownSince_ = now;
    endedCountdownEnd_ = end;
    AddToLogF("A contagem %d do registro %s terminou %s: ela termina quando o UPS for ouvido.", static_cast<int>(id),
              source, when);
  };
  if (!sameBoot) {
    // The computer went down since: the record's end is another boot's tick. What was left
    // when it was written was never more than the countdown as configured, so once that
    // much has passed since, the countdown ended while the monitor was away (its agents
    // acted on it, this computer's too, which may be why it went down): it ends when the
    // unit is heard. Before that, the agents' countdown ended with the computer.
    const int64_t since = int64_t{GetDateTime()} - record.savedAt;
    if (since * 1000 < int64_t{durationMs} + 1000) {
      AddToLogF("A contagem %d do registro %s e' de antes do ultimo inicio do computador: nao e' retomada.",
                static_cast<int>(id), source);
      return;
    }
    endsWhenHeard(now, "antes do ultimo inicio do computador");
    return;
  }
  // The same boot: the monotonic tick of the run that wrote it is this one's. Never longer
  // than the countdown as configured.
  const int64_t left = static_cast<int32_t>(record.countdownEnd - now);
  if (left > 0) {
    const uint32_t ms = static_cast<uint32_t>(std::min<int64_t>(left, durationMs));
    limTimer_->StartTimer(id, ms);
    AddToLogF("Contagem %d retomada do registro %s: %u ms restantes; ela segue com ou sem o UPS.",
              static_cast<int>(id), source, static_cast<unsigned>(ms));
    return;
  }
  endsWhenHeard(record.countdownEnd, "com o monitor parado");
}

void SrvClass::EndEndedCountdown() {
  if (endedCountdown_ < 0) return;
  limTimer_->StartTimer(endedCountdown_, 0);
  endedCountdown_ = LIMTIMER_NONE;
}

void SrvClass::KeepRoadRecord(uint32_t now) {
  if (endedCountdown_ >= 0 && now - endedCountdownSince_ >= kCommLossMs) EndEndedCountdown();
  // A road of this boot whose computers were told, its unit silent since the start: a
  // road is not given up because the unit stops answering, so an agent that missed its
  // end (it polled while the monitor was away) is told now.
  if (restoredUnheard_ && !road_.Unheard()) restoredUnheard_ = false;
  // A road of either boot whose order's deadline has not come, its unit silent since the
  // start: it will still cut the power, and a computer that booted since is told before it
  // does (at once where the deadline comes sooner than the wait).
  const int32_t toDeadline = static_cast<int32_t>(road_.Deadline() - now);
  const bool cutsSoon = road_.Unheard() && road_.OrderMayCut(toDeadline <= 0) &&
                        (now - restoredSince_ >= kUnheardCutsMs || toDeadline <= static_cast<int32_t>(kUnheardCutsMs));
  if ((restoredUnheard_ && now - restoredSince_ >= kCommLossMs) || cutsSoon) {
    restoredUnheard_ = false;
    CarryOut(road_.On(RoadFactOf(RoadFactKind::kUnheard, pubEstado_, now)), now);
  }
  int32_t id = LIMTIMER_NONE;
  uint32_t left = 0;
  if (road_.Counting()) limTimer_->GetTimerActive(&id, &left);
  if (id < 0 && endedCountdown_ >= 0) {
    id = endedCountdown_;
    left = 0;
  }
  bool due = recordRefused_ || id != savedCountdown_;
  // Another start of the same countdown (an end that moved by more than a tick's lag).
  if (!due && id >= 0 && left > 0) due = std::abs(static_cast<int32_t>(now + left - savedCountdownEnd_)) > 1000;
  // A signed difference: a record saved during this tick (the road's own step, after `now`
  // was read) is not due again, where the unsigned one wrapped and wrote it unchanged.
  if (!due && (id >= 0 || road_.Stage() != RoadStage::kIdle))
    due = static_cast<int32_t>(now - savedRecordTick_) >= static_cast<int32_t>(kRoadRecordRefreshMs);
  if (due) SaveRoad(road_.Record());
}

void SrvClass::SaveRoad(const RoadRecord& record) {
  RoadRecord copy = record;
  copy.savedAt = GetDateTime();
  CopyName(copy.bootId, sizeof copy.bootId, BootId().c_str());
  // The countdown that tells the computers while no road is told, so that a start in this
  // boot counts the rest of it.
  const uint32_t now = GetMonotonicTick();
  copy.countdown = LIMTIMER_NONE;
  copy.countdownEnd = 0;
  if (road_.Counting()) {
    uint32_t left = 0;
    limTimer_->GetTimerActive(&copy.countdown, &left);
    if (copy.countdown >= 0) {
      copy.countdownEnd = now + left;
    } else if (endedCountdown_ >= 0) {
      // Still waiting for the unit: kept as the record had it.
      copy.countdown = endedCountdown_;
      copy.countdownEnd = endedCountdownEnd_;
    }
  }
  savedCountdown_ = copy.countdown;
  savedCountdownEnd_ = copy.countdownEnd;
  savedRecordTick_ = now;
  recordRefused_ = false;
  const bool told = copy.stage != static_cast<uint8_t>(RoadStage::kIdle) &&
                    copy.stage != static_cast<uint8_t>(RoadStage::kTelling);
  const std::string path = upsDir_ + kRoadRecordFile;
  keptRecord_ = copy;
  keptRecordPath_ = path;
  commands_->Post([this, copy, path, told] {
    keptUnwritten_ = !WriteRoadRecord(path, copy);
    if (keptUnwritten_) {
      // Said once: the road goes on as it stands; a later start of this process carries it
      // on from the record kept, one of another reads the unit.
      if (!roadWriteFailed_.exchange(true))
        AddToLogF("Erro ao gravar o registro do desligamento %s: %s; o desligamento segue sem o registro (dito "
                  "uma vez ate' que ele seja gravado de novo).",
                  kRoadRecordFile, std::strerror(errno));
    } else if (roadWriteFailed_.exchange(false)) {
      AddToLogF("Registro do desligamento %s gravado de novo.", kRoadRecordFile);
    }
    // Reported once written, or once it cannot be: the road does not wait for a disk.
    if (told) toldUnwritten_ = false;
    return 1;
  });
}
