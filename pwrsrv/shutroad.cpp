#include "shutroad.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "fileutils.h"
#include "limtimer.h"

namespace {

constexpr char kMagic[4] = {'K', 'R', 'D', '2'};
constexpr char kMagicV1[4] = {'K', 'R', 'D', '1'};

// CRC-32 (IEEE 802.3, reflected) of the record's bytes before its checksum.
uint32_t RecordChecksum(const RoadRecord& r) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < offsetof(RoadRecord, checksum); ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

using A = RoadAction;
using S = RoadStage;
using F = RoadFactKind;

// One row of the table: its id (the tables of docs/decisions name each row once), the fact,
// the condition on the road and the fact, the next stage (kSame: the road stays where it
// is), the actions and the line of kLog. Each condition states the stages it applies to,
// and the rows of a fact exclude each other: for any road and fact one row holds at most,
// so a rule is read and changed in its row alone (RoadRowsHolding).
constexpr int kSame = -1;
struct Row {
  const char* id;
  F fact;
  bool (*when)(const ShutdownRoad&, const RoadFact&);
  int next;
  std::vector<A> actions;
  const char* line;
};

constexpr const char* kCountsAlready =
    "O UPS ja' conta para desligar: a ordem conta como dada; a programacao do UPS fica como esta'.";
// The order again with the mains present, with its power-on, noted so (rows 12o, 13u).
const std::vector<A> kOrderAgainOnMains = {A::kLog,        A::kNoteMainsOrder, A::kMove,         A::kRearm,
                                           A::kOrderEvent, A::kPowerOn,        A::kOrderDeferred};
constexpr const char* kEnded = "Fim do desligamento: o UPS esta' na rede, com a saida ligada e sem contagem.";
constexpr const char* kReceived = " : o UPS recebeu a ordem (contagem em curso ou saida desligada).";
constexpr const char* kGoesOn = "Comunicacao restabelecida durante a contagem: a contagem continua.";

bool Idle(const ShutdownRoad& r) { return r.Stage() == S::kIdle; }
bool Telling(const ShutdownRoad& r) { return r.Stage() == S::kTelling; }
bool Owed(const ShutdownRoad& r) { return r.Stage() == S::kOwed; }
bool Ordering(const ShutdownRoad& r) { return r.Stage() == S::kOrdering; }
bool Taken(const ShutdownRoad& r) { return r.Stage() == S::kTaken; }
// A road owing its order or following it.
bool Following(const ShutdownRoad& r) { return Owed(r) || Ordering(r); }
// A countdown of the limit timers ended.
bool Ended(const RoadFact& f) { return f.timer >= 0 && f.timer < LIMTIMER_COUNT && f.left == 0; }
// The expiry's order can be given now.
// A unit that takes no power-on programming comes back only at the mains' return: it is
// ordered only on battery, never with the mains present (rows 4d, 6d, 10).
bool MayOrderNow(const RoadFact& f) { return f.canOrder && (f.canPowerOn || f.unit.onBattery); }
bool OrderNow(const RoadFact& f) { return f.orders && f.unit.published && MayOrderNow(f); }
// A unit with the command that is not ordered so.
bool NoPowerOnOnMains(const RoadFact& f) { return f.canOrder && !MayOrderNow(f); }
constexpr const char* kNoPowerOn =
    "O UPS nao tem programacao de religamento e esta' na rede: a ordem de desligamento nao e' dada, pois ele nao "
    "religaria; ligue manualmente os computadores que desligaram.";
// A unit that cannot show its countdown may still count down unseen (its order's delay not
// past) or wait for the power-on it was given (its counter runs).
// A unit of a mains failure's road that shows its countdown, seen counting down with the
// mains back (so not one that cancels it at their return), shows it no more with its output
// on once its deadline has come: the countdown ran out between two readings, and the output
// went off and came back on unseen (row 13k).
bool CountdownRanOut(const ShutdownRoad& r, const RoadFact& f) {
  return f.unit.showsCountdown && r.BatteryRoad() && !r.Cycled() && !f.unit.countdown &&
         r.OrderState().countedOnMains && f.unit.deadlineReached;
}
// A unit of a mains failure's road that shows its countdown left it without switching its
// output off (row 12a).
bool LeftCountdown(const ShutdownRoad& r, const RoadFact& f) {
  return f.unit.showsCountdown && r.BatteryRoad() && !r.Cycled() && !f.unit.countdown && !CountdownRanOut(r, f);
}
// Such a unit noted so, on battery again: the mains failed anew, and their next return may
// cancel its countdown (row 12j).
bool CountedBeforeFailure(const ShutdownRoad& r, const RoadFact& f) {
  return r.OrderState().countedOnMains && f.unit.battery;
}
// Such a unit seen counting down with the mains back, not noted so yet (row 12k).
bool CountsOnMains(const ShutdownRoad& r, const RoadFact& f) {
  return f.unit.showsCountdown && r.BatteryRoad() && f.unit.countdown && !f.unit.battery &&
         !r.OrderState().countedOnMains;
}
// The unit is on mains with its output on and no countdown (rows 14, 14a).
bool Back(const UnitImage& u) {
  return u.answers && u.published && !u.battery && !u.standby && !u.startup && !u.outputOff && !u.countdown;
}
// A unit that cannot show its countdown, on a mains failure's road, not cycled, heard on
// mains with its output on past its deadline (with its slack), not silent since it was last
// heard so (row 13a): it shows nothing of whether its output went off (rows 12o, 13o).
bool OnPastDeadline(const ShutdownRoad& r, const RoadFact& f) {
  return !f.unit.showsCountdown && r.BatteryRoad() && !r.Cycled() && Back(f.unit) && f.unit.deadlinePassed;
}
// ... the mains were back before its deadline (a unit may cancel its countdown then), and it
// was not ordered again so yet: its output may never have gone off (row 12o).
bool MayHaveCancelled(const ShutdownRoad& r) { return r.OrderState().mainsEarly && !r.OrderState().reorderedOnMains; }
// Such a unit heard on mains with its output on before its deadline (more than
// kDeadlineNearMs before it: its output may go off that early), its order given on battery
// (one given with the mains present meets no return of theirs to cancel it at) (row 12m).
bool MainsBeforeDeadline(const ShutdownRoad& r, const RoadFact& f) {
  return !f.unit.showsCountdown && r.BatteryRoad() && !r.Cycled() && Back(f.unit) && !f.unit.deadlineNear &&
         !r.OrderState().mainsEarly && !r.OrderState().orderedOnMains;
}
// The unit cannot show its countdown and its one counter runs: a power-on programmed on the
// road and not come, which, ending with the output on, some units take for a power-off
// (rows 14, 14s).
bool CounterLeft(const RoadFact& f) { return !f.unit.showsCountdown && f.unit.counterRuns; }
// A unit of a mains failure's road, not cycled, silent since it was last seen counting
// (or, for a unit that cannot show its countdown, last heard with its output on; or since
// its order), back on mains with its output on once its deadline itself came: it switched
// off and on unseen (rows 13a, 13b). An Orvo unit's output is read from its output voltage
// (`UnitReading` outputDead): one still off, waiting for its power-on, is not back.
// Not one that may have cancelled its countdown at the mains' return and cannot show it, its
// one counter still running: gone off, it came back on by that counter, which would have
// ended; its silence says nothing of its output, and the counter left would switch it off
// (the order again, row 12o).
bool CycledUnseen(const ShutdownRoad& r, const RoadFact& f) {
  return r.OrderState().dark && Back(f.unit) && f.unit.deadlineReached && r.BatteryRoad() && !r.Cycled() &&
         !(CounterLeft(f) && MayHaveCancelled(r));
}
// A unit that cannot show its countdown, ordered by the road with a power-on, heard on
// battery: its one counter, running or ended and waiting for the mains, may be the power-on
// of a road whose switch-off went unseen (a unit answering while off as if on), and nothing
// programmed now may erase it (rules H5c, H7c).
bool PowerOnMayWait(const RoadFact& f) {
  return !f.unit.showsCountdown && f.canPowerOn && f.orders && f.unit.onBattery;
}
// A unit whose one counter still runs may have come on at the mains' return before it (a
// counter left that would switch it off), only where its output went off on battery: an
// order given with the mains present, or one whose deadline the mains were seen back
// before, switched the output off with the mains there, and no return of theirs brought it
// on; its counter is the power-on it waits for (a unit answering while off shows nothing
// more), and is left to bring it back (rows 14, 14s).
bool MayHaveComeOnEarly(const ShutdownRoad& r) { return !r.OrderState().mainsEarly && !r.OrderState().orderedOnMains; }
// A road that may end: its output went off and is back on (any road: a unit that waited
// for its power-on showing start-up has no stand-by to end), or, on a mains failure's road,
// its output cycled or nothing was owed (rows 14, 14s).
bool EndsBack(const ShutdownRoad& r, const RoadFact& f) {
  const S s = r.Stage();
  return Back(f.unit) && (s == S::kOff || (r.BatteryRoad() && ((s == S::kTaken && r.Cycled()) || s == S::kTold)));
}
// The unit shows that it took the order: its countdown runs or its output is off.
bool ShowsTaken(const RoadFact& f) { return f.unit.countdown || f.unit.outputOff; }
// The unit has answered long enough since the last attempt or silence to be judged again.
bool Spaced(const ShutdownRoad& r, const RoadFact& f) { return f.now - r.OrderState().since >= ShutdownRoad::kReorderSpacingMs; }
// Taken as far as anyone can see when the driver reports the order done: the unit does not
// show its countdown, or the mains were there all along (an order not for a mains failure).
bool DoneIsTaken(const ShutdownRoad& r, const RoadFact& f) {
  return f.done && (!f.unit.showsCountdown || (!f.unit.onBattery && !r.BatteryRoad()));
}
// A unit that shows its countdown is ordered until it takes the order: on battery and, on
// the road of a mains failure, also once the mains are back.
bool OrderedUntilTaken(const ShutdownRoad& r, const RoadFact& f) {
  return f.unit.showsCountdown && (f.unit.onBattery || r.BatteryRoad());
}
bool Silent(const ShutdownRoad&, const RoadFact& f) { return !f.unit.answers; }
// The countdowns that only a mains failure starts (the low-battery one runs only on battery).
bool MainsFailureCountdown(int32_t timer) { return timer == LIMTIMER_OPBAT || timer == LIMTIMER_BATBAIXA; }
bool Always(const ShutdownRoad&, const RoadFact&) { return true; }
bool MayCountUnseen(const ShutdownRoad& r, const UnitImage& u) {
  const bool given = r.Stage() == S::kTaken || (r.Stage() == S::kOrdering && r.OrderUnknown());
  return !u.showsCountdown && given && (!u.deadlinePassed || !u.powerOnPassed);
}
// The unit may still switch its output off (rows B4, B5).
bool MayStillCut(const ShutdownRoad& r, const RoadFact& f) { return r.OrderMayCut(f.unit.deadlineReached); }
// The next stage of a start's row: the stage of the record it carries on.
constexpr int kRecorded = -2;
// A start's record holds a road the computers were told of (a stage after kTelling) and
// passes the record's one check (its cause, its age) at the start's date-time.
bool RecordsRoadTold(const RoadFact& f) {
  const RoadRecord& r = *f.record;
  return r.stage > static_cast<uint8_t>(S::kTelling) && CheckRoadRecord(r, f.dateTime).empty();
}

}  // namespace

// The table's rows read the road's own fields (a friend of ShutdownRoad).
struct RoadTable {
  static const std::vector<Row>& Rows();
};

namespace {

// The end of a road's countdown before it was told (idle; rows 1-4): the unit counts down to
// off of its own (row 1), is silent (rows 2, 2b) or answers otherwise (rows 3-4c).
bool EndsIdle(const ShutdownRoad& r, const RoadFact& f) { return Idle(r) && Ended(f); }
bool EndsSilent(const ShutdownRoad& r, const RoadFact& f) { return EndsIdle(r, f) && !f.unit.answers; }
bool EndsAnswering(const ShutdownRoad& r, const RoadFact& f) {
  return EndsIdle(r, f) && f.unit.answers && !f.unit.countsDownToOff;
}
// A tick of a road owing its order, the unit heard, answering 5 s and not counting down to
// off of its own (rows 6-6c; row 5 takes a unit that does).
bool OwedDue(const ShutdownRoad& r, const RoadFact& f) {
  return Owed(r) && f.unit.answers && !f.unit.countsDownToOff && Spaced(r, f);
}
// Row 7a: an order given before the start, its result never taken, to a unit that cannot
// show its countdown.
bool CarriedUnknown(const ShutdownRoad& r, const RoadFact& f) {
  return r.OrderUnknown() && !f.unit.showsCountdown;
}
// A tick of a road following its order, the unit heard and not of row 7a: what it shows
// says whether it took the order (rows 7, 7b, 13b and those of the unit that shows nothing).
bool OrderingHeard(const ShutdownRoad& r, const RoadFact& f) {
  return Ordering(r) && f.unit.answers && !CarriedUnknown(r, f);
}
// Row 13b: a mains failure's order the unit may have taken (done, or its result unknown),
// the unit back on mains after a silence since it.
bool CycledSinceOrder(const ShutdownRoad& r, const RoadFact& f) {
  const RoadOrderResult result = r.OrderResult();
  return (result == kRoadOrderDone || result == kRoadOrderUnknown) && CycledUnseen(r, f);
}
// Such a tick where the unit shows nothing of the order and did not cycle since it (rows
// 8c-10b, 9 and 13c).
bool OrderingUnseen(const ShutdownRoad& r, const RoadFact& f) {
  return OrderingHeard(r, f) && !ShowsTaken(f) && !CycledSinceOrder(r, f);
}
// ... 5 s after the last attempt or silence, a unit not ordered until it takes the order:
// the driver's last result judges it (rows 8c, 10, 10b).
bool JudgedByResult(const ShutdownRoad& r, const RoadFact& f) {
  return OrderingUnseen(r, f) && Spaced(r, f) && !OrderedUntilTaken(r, f);
}
// A unit lost with no countdown running and no road under way (row 18r).
bool NothingRuns(const ShutdownRoad& r, const RoadFact& f) { return f.timer < 0 && r.Counting(); }
// A tick of a road whose order was taken, the unit heard with its output on (not row 13).
bool TakenOn(const ShutdownRoad& r, const RoadFact& f) { return Taken(r) && f.unit.answers && !f.unit.outputOff; }
// Row 12: an order carried over from the record, the unit still on battery with its
// output on and no countdown past its deadline.
bool StillOnBattery(const ShutdownRoad& r, const RoadFact& f) {
  return r.Assumed() && f.unit.deadlinePassed && f.unit.onBattery && !f.unit.countdown;
}
// Such a tick that neither row 13a (cycled unseen) nor row 12 takes (rows 12a-12c).
bool TakenWatched(const ShutdownRoad& r, const RoadFact& f) {
  return TakenOn(r, f) && !CycledUnseen(r, f) && !StillOnBattery(r, f);
}
// A unit that cannot show its countdown, back on mains with its output on after its
// countdown ran out as far as the road can tell (silent past its deadline, row 13a, or
// heard so past it, the mains not back before it, row 13o), its one counter still running:
// it came on at the mains' return with the power-on's counter left, which would switch it
// off at its end, or, answering while off looking on (its output voltage included), it is
// still off and waits for that power-on. Cancelling the counter leaves the second off for
// good, leaving it switches the first off with the mains present: the order again, with its
// power-on, brings either back (row 13u), once its deadline has passed with its slack (the
// countdown it may still run is not restarted); until then, silent since its order, it is
// not counted cycled either (13w). Once on a road: the order given so is the last.
// A unit that went silent only as its deadline came is one whose interface went dark with
// its output: heard again, it is on, and its counter is settled as any other (row 14s).
bool CounterLeftOnMains(const ShutdownRoad& r, const RoadFact& f) {
  return Taken(r) && !f.unit.showsCountdown && CounterLeft(f) && MayHaveComeOnEarly(r) && f.canPowerOn;
}
bool SilentEarly(const ShutdownRoad& r, const RoadFact& f) { return CycledUnseen(r, f) && r.OrderState().darkEarly; }
// The unit was silent (or the monitor away) since its deadline came near: its output may
// have gone off, come back on at an unseen return of the mains and be on battery again.
bool SilentSinceDeadlineNear(const ShutdownRoad& r) {
  const uint32_t at = r.OrderState().silentAt;
  return at != 0 && (!r.HasDeadline() || static_cast<int32_t>(at + kDeadlineNearMs - r.Deadline()) >= 0);
}
// A mains failure's road whose order was taken in this run (not carried over: row 12), its
// unit, which cannot show its countdown, answering on battery with its output on past its
// delay (rows 14b, 14w).
bool OnBatteryPastDeadline(const ShutdownRoad& r, const RoadFact& f) {
  return Taken(r) && !r.Assumed() && r.BatteryRoad() && !f.unit.showsCountdown && f.unit.answers && f.unit.onBattery &&
         f.unit.deadlinePassed;
}
// A unit that cannot show its countdown, heard on mains with its output on past its deadline
// (its countdown ran out on battery, the mains not back before it), its one counter not
// running, that looked on while off on battery (row 14w): what it shows says nothing, and a
// power-on that ended without the mains may be lost to it, or forgotten at their return.
// Counting it cycled leaves a unit still off so for good: the order again, with its power-on,
// brings either back (row 13f). Once on a road. A unit never seen so is on when it looks on:
// one whose counter stopped early came on at the mains' return and ended it.
bool MayStillBeOff(const ShutdownRoad& r, const RoadFact& f) {
  return TakenWatched(r, f) && OnPastDeadline(r, f) && !MayHaveCancelled(r) && MayHaveComeOnEarly(r) &&
         !r.OrderState().reorderedOnMains && f.canPowerOn && !f.unit.counterRuns && r.OrderState().looksOn;
}
bool BackOrWaiting(const ShutdownRoad& r, const RoadFact& f) {
  return CounterLeftOnMains(r, f) && f.unit.deadlinePassed &&
         (SilentEarly(r, f) || (TakenWatched(r, f) && OnPastDeadline(r, f)));
}
// Such a tick that no row of the unit's countdown, its deadline or the mains' return takes
// (rows 12c, 12j).
bool AnswersOtherwise(const ShutdownRoad& r, const RoadFact& f) {
  return TakenWatched(r, f) && !LeftCountdown(r, f) && !OnPastDeadline(r, f) && !MainsBeforeDeadline(r, f) &&
         !CountsOnMains(r, f) && !CountdownRanOut(r, f);
}
// The unit has answered 5 s without its countdown, its output on (row 12a).
bool GoneFor5s(const ShutdownRoad& r, const RoadFact& f) {
  return r.OrderState().goneSince != 0 && f.now - r.OrderState().goneSince >= ShutdownRoad::kReorderSpacingMs;
}
// Rule H1s: a mains failure's road carried over from the record, heard on mains with its
// output on and no countdown, and no order that may still count down unseen. An owed order
// survives any start: the unit never had it, so its output never cycled, and only that
// brings back the computers that shut down (row 6b gives it, with its power-on). So does an
// order given (followed or taken) to a unit that shows no countdown before the order's
// deadline: it cancelled it (at the mains' return) or never took it, and the road orders it
// again with its power-on (rows 9-10b, 12a-12b), as it does without a start.
bool CancelledBeforeDeadline(const ShutdownRoad& r, const RoadFact& f) {
  return (Ordering(r) || Taken(r)) && f.unit.showsCountdown && !r.Cycled() && !f.unit.deadlineReached &&
         !f.unit.deadlinePassed;
}
// So does an order the driver reported refused before the start: the unit never took it.
bool RefusedBeforeStart(const ShutdownRoad& r) { return Ordering(r) && r.OrderState().refusedBeforeStart; }
// So does an order the run before saw the unit leave, or not take, its output on (rows 12a,
// 9).
bool LeftBeforeStart(const ShutdownRoad& r) { return (Taken(r) || Ordering(r)) && r.OrderState().goneSince != 0; }
bool EndsOnStart(const ShutdownRoad& r, const RoadFact& f) {
  return r.Told() && !Owed(r) && r.Unheard() && r.BatteryRoad() && Back(f.unit) && !MayCountUnseen(r, f.unit) &&
         !CancelledBeforeDeadline(r, f) && !RefusedBeforeStart(r) && !LeftBeforeStart(r);
}
// A road whose unit's output is off, or told with nothing owed (rows 14c-14e).
bool OffOrTold(const ShutdownRoad& r) { return r.Stage() == S::kOff || r.Stage() == S::kTold; }
// Such a road of a mains failure that orders its unit, the unit answering on mains with its
// output off (rows 14c, 14d).
bool OffOnMains(const ShutdownRoad& r, const RoadFact& f) {
  return OffOrTold(r) && r.BatteryRoad() && f.orders && f.unit.answers && f.unit.published && !f.unit.battery &&
         f.unit.outputOff;
}
// Rule H0: a road that did not begin with a mains failure, owing no order, the unit on
// mains with its output on, without a countdown and nothing that may still count down
// unseen. A unit whose output is off waits for its power-on: the road goes on to its end
// (row 14), and the power-off schedule that H0 programs would erase that power-on.
bool EndsManualRoad(const ShutdownRoad& r, const RoadFact& f) {
  return r.Told() && !r.BatteryRoad() && !f.unit.onBattery && !f.unit.countsDownToOff && !f.unit.outputOff &&
         !Following(r) && !MayCountUnseen(r, f.unit);
}
// Rule H1 (its first row): a taken order's deadline itself came while nobody watched, the
// unit back on mains with its output on (and not ended by rule H1s); not one seen out of its
// countdown before, its output on: nothing was left to switch it off.
bool CycledWhileAway(const ShutdownRoad& r, const RoadFact& f) {
  const UnitImage& u = f.unit;
  return Taken(r) && r.BatteryRoad() && !r.Cycled() && u.showsCountdown && !u.onBattery && !u.standby &&
         !u.startup && !u.countdown && u.deadlineReached && !EndsOnStart(r, f) && !LeftBeforeStart(r);
}
// Rule H1's other rows: a road under way (this run's or the record's, telling included)
// that no earlier rule of a unit heard ends or marks cycled.
bool GoesOn(const ShutdownRoad& r, const RoadFact& f) {
  return !Idle(r) && !EndsOnStart(r, f) && !EndsManualRoad(r, f) && !CycledWhileAway(r, f);
}

}  // namespace

// The table of docs/decisions (monitor server, "The shutdown road"), by its row ids.
const std::vector<Row>& RoadTable::Rows() {
  static const std::vector<Row> rows = {
      // A tick of a road not told (idle, telling): its countdown ends or is reset.
      {"17", F::kCountdown,
       [](const ShutdownRoad& r, const RoadFact& f) { return Telling(r) && f.timer < 0 && !f.unit.countsDownToOff; },
       static_cast<int>(S::kIdle), {A::kEnd}, nullptr},
      // The told countdown reset (the mains back) while the unit still counts down to off: it
      // did not cancel its countdown at their return and will cut the power, so the computers
      // are told now, and the road goes on as an order taken (the unit's output goes off and
      // comes back, or is given its power-on with the mains back, rows 13, 14c-14d).
      {"17k", F::kCountdown,
       [](const ShutdownRoad& r, const RoadFact& f) { return Telling(r) && f.timer < 0 && f.unit.countsDownToOff; },
       static_cast<int>(S::kTaken), {A::kExpiryEvent, A::kLog, A::kExpire, A::kTakeOrder},
       "A rede voltou com o UPS contando para desligar: os computadores sao avisados agora, antes que ele desligue a "
       "saida."},
      {"16", F::kCountdown, [](const ShutdownRoad& r, const RoadFact& f) { return Telling(r) && Ended(f); },
       static_cast<int>(S::kTaken), {A::kExpiryEvent, A::kExpire, A::kTakeOrder}, nullptr},
      {"1", F::kCountdown,
       [](const ShutdownRoad& r, const RoadFact& f) { return EndsIdle(r, f) && f.unit.countsDownToOff; },
       static_cast<int>(S::kTaken), {A::kExpiryEvent, A::kLog, A::kExpire, A::kTakeOrder}, kCountsAlready},
      {"2", F::kCountdown, [](const ShutdownRoad& r, const RoadFact& f) { return EndsSilent(r, f) && f.orders; },
       static_cast<int>(S::kOwed), {A::kExpiryEvent, A::kLog, A::kExpire, A::kOwe},
       "UPS sem comunicacao no fim da contagem: a ordem de desligamento segue quando ele responder."},
      {"2b", F::kCountdown, [](const ShutdownRoad& r, const RoadFact& f) { return EndsSilent(r, f) && !f.orders; },
       static_cast<int>(S::kTold), {A::kExpiryEvent, A::kExpire}, nullptr},
      {"3", F::kCountdown,
       [](const ShutdownRoad& r, const RoadFact& f) { return EndsAnswering(r, f) && f.unit.standby && f.orders; },
       static_cast<int>(S::kOff), {A::kExpiryEvent, A::kExpire, A::kPowerOn}, nullptr},
      {"3b", F::kCountdown,
       [](const ShutdownRoad& r, const RoadFact& f) { return EndsAnswering(r, f) && f.unit.standby && !f.orders; },
       static_cast<int>(S::kOff), {A::kExpiryEvent, A::kExpire}, nullptr},
      {"4", F::kCountdown,
       [](const ShutdownRoad& r, const RoadFact& f) { return EndsAnswering(r, f) && !f.unit.standby && OrderNow(f); },
       static_cast<int>(S::kOrdering),
       {A::kExpiryEvent, A::kExpire, A::kCancelPowerOff, A::kOrderEvent, A::kPowerOn, A::kOrder}, nullptr},
      // Told without the order: a unit without the command, or NBSHUTDOWN = 0; or a unit that
      // takes no power-on, with the mains present (4d).
      {"4b", F::kCountdown,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return EndsAnswering(r, f) && !f.unit.standby && f.orders && !OrderNow(f) &&
                !(f.unit.published && NoPowerOnOnMains(f));
       },
       static_cast<int>(S::kTold), {A::kExpiryEvent, A::kExpire, A::kCancelPowerOff, A::kPowerOn}, nullptr},
      {"4d", F::kCountdown,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return EndsAnswering(r, f) && !f.unit.standby && f.orders && f.unit.published && NoPowerOnOnMains(f);
       },
       static_cast<int>(S::kTold), {A::kExpiryEvent, A::kExpire, A::kLog}, kNoPowerOn},
      {"4c", F::kCountdown,
       [](const ShutdownRoad& r, const RoadFact& f) { return EndsAnswering(r, f) && !f.unit.standby && !f.orders; },
       static_cast<int>(S::kTold), {A::kExpiryEvent, A::kExpire, A::kCancelPowerOff}, nullptr},

      // A tick of a road owing its order (owed), or following it (ordering) with no attempt
      // under way. A silent unit shows nothing about an order it may have taken.
      {"18o", F::kOrderTick, [](const ShutdownRoad& r, const RoadFact& f) { return Following(r) && Silent(r, f); },
       kSame, {A::kNoteSilent}, nullptr},
      // An order given before the start, its result never taken, to a unit that cannot show
      // its countdown: it may count down unseen, and another order would restart it. It
      // counts as taken, its deadline as ordered (row 12 watches it).
      {"7a", F::kOrderTick,
       [](const ShutdownRoad& r, const RoadFact& f) { return Ordering(r) && f.unit.answers && CarriedUnknown(r, f); },
       static_cast<int>(S::kTaken), {A::kLog, A::kAssumeTaken},
       "A ordem dada antes do inicio do monitor conta como recebida: o UPS nao mostra a contagem, e outra ordem a "
       "reiniciaria."},
      // An owed order (none given): a unit that counts down to off of its own has its order
      // (as at the expiry, row 1); one whose output is off gets its power-on once it has
      // answered 5 s (as row 3). Nothing was given, so nothing "received" the order.
      {"5", F::kOrderTick,
       [](const ShutdownRoad& r, const RoadFact& f) { return Owed(r) && f.unit.answers && f.unit.countsDownToOff; },
       static_cast<int>(S::kTaken), {A::kLog, A::kTakeOrder}, kCountsAlready},
      // Owing its order, heard on mains where it is not to be given (rows 6c, 6d take it once it
      // has answered 5 s): the report tells nobody now, and the record says so, so that a start
      // in between does not tell again at once those that saw the report go quiet.
      {"6n", F::kOrderTick,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return Owed(r) && f.unit.answers && !f.unit.countsDownToOff && f.unit.published && !f.unit.battery &&
                !OrderNow(f) && !Spaced(r, f) && !r.OrderState().mainsNoOrder;
       },
       kSame, {A::kNoteMainsNoOrder}, nullptr},
      // The unit took the order given although a reply was lost: another would restart its
      // countdown. Said unless its one attempt was reported done.
      {"7", F::kOrderTick,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return OrderingHeard(r, f) && ShowsTaken(f) && (r.order.given != 1 || !r.order.lastDone);
       },
       static_cast<int>(S::kTaken), {A::kLogOrder, A::kTakeOrder}, kReceived},
      {"7b", F::kOrderTick,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return OrderingHeard(r, f) && ShowsTaken(f) && r.order.given == 1 && r.order.lastDone;
       },
       static_cast<int>(S::kTaken), {A::kTakeOrder}, nullptr},
      // A mains failure's order the unit may have taken (done, or its result unknown), the
      // unit silent since before it showed its countdown and back on mains with its output on
      // once the order's deadline has come, came back on by itself, as row 13a: it is not
      // ordered again with the mains present.
      {"13b", F::kOrderTick,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return OrderingHeard(r, f) && !ShowsTaken(f) && CycledSinceOrder(r, f);
       },
       static_cast<int>(S::kTaken), {A::kLog, A::kMove, A::kMarkCycled},
       "O UPS voltou na rede apos ficar sem comunicacao desde a ordem, antes de mostrar a contagem, alem do prazo "
       "da ordem: a saida conta como desligada e religada."},
      // The order of an expiry that found the unit silent, or of the last run's road, once
      // the unit has answered 5 s.
      {"6", F::kOrderTick, [](const ShutdownRoad& r, const RoadFact& f) { return OwedDue(r, f) && f.unit.outputOff; },
       static_cast<int>(S::kOff), {A::kPowerOn, A::kMove}, nullptr},
      {"6b", F::kOrderTick,
       [](const ShutdownRoad& r, const RoadFact& f) { return OwedDue(r, f) && !f.unit.outputOff && MayOrderNow(f); },
       static_cast<int>(S::kOrdering), {A::kCancelPowerOff, A::kMove, A::kOrderEvent, A::kPowerOn, A::kOrderDeferred},
       nullptr},
      {"6c", F::kOrderTick,
       [](const ShutdownRoad& r, const RoadFact& f) { return OwedDue(r, f) && !f.unit.outputOff && !f.canOrder; },
       static_cast<int>(S::kTold), {A::kCancelPowerOff, A::kPowerOn, A::kMove}, nullptr},
      {"6d", F::kOrderTick,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return OwedDue(r, f) && !f.unit.outputOff && NoPowerOnOnMains(f);
       },
       static_cast<int>(S::kTold), {A::kLog, A::kMove}, kNoPowerOn},
      {"9", F::kOrderTick,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return OrderingUnseen(r, f) && Spaced(r, f) && OrderedUntilTaken(r, f);
       },
       kSame, {A::kPowerOn, A::kOrderRepeat}, nullptr},
      {"8c", F::kOrderTick,
       [](const ShutdownRoad& r, const RoadFact& f) { return JudgedByResult(r, f) && r.order.lastDone; },
       static_cast<int>(S::kTaken), {A::kTakeOrder}, nullptr},
      {"10", F::kOrderTick,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return JudgedByResult(r, f) && !r.order.lastDone &&
                (r.order.given > ShutdownRoad::kReorderLimit || !MayOrderNow(f));
       },
       static_cast<int>(S::kTold), {A::kLogGiveUp, A::kMove}, nullptr},
      {"10b", F::kOrderTick,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return JudgedByResult(r, f) && !r.order.lastDone && r.order.given <= ShutdownRoad::kReorderLimit &&
                MayOrderNow(f);
       },
       kSame, {A::kPowerOn, A::kOrderRepeat}, nullptr},
      // A unit heard otherwise (rows 9 and 10 wait for the spacing) is no longer silent since
      // the order: row 13b no longer holds for it.
      {"13c", F::kOrderTick,
       [](const ShutdownRoad& r, const RoadFact& f) { return OrderingUnseen(r, f) && !Spaced(r, f) && r.order.dark; },
       kSame, {A::kClearGone}, nullptr},
      // A unit ordered until it takes the order, heard with its output on and no countdown
      // before the spacing (row 9 then orders it again): noted once, so that a start after
      // its deadline knows it cancelled or never took the order (rule H1s).
      {"13n", F::kOrderTick,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return OrderingUnseen(r, f) && !Spaced(r, f) && !r.order.dark && OrderedUntilTaken(r, f) &&
                r.order.goneSince == 0;
       },
       kSame, {A::kNoteGone}, nullptr},
      // A tick while an attempt is under way: a countdown ends whether or not the unit answers.
      {"18w", F::kOrderWait, [](const ShutdownRoad& r, const RoadFact& f) { return Following(r) && Silent(r, f); },
       kSame, {A::kSettle, A::kNoteSilent}, nullptr},
      // The driver's result of an attempt.
      {"8", F::kOrderResult,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return Following(r) && DoneIsTaken(r, f) && r.order.given > 1;
       },
       static_cast<int>(S::kTaken), {A::kNoteAttempt, A::kLogOrder, A::kTakeOrder}, " : OK"},
      {"8b", F::kOrderResult,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return Following(r) && DoneIsTaken(r, f) && r.order.given <= 1;
       },
       static_cast<int>(S::kTaken), {A::kNoteAttempt, A::kTakeOrder}, nullptr},
      {"9b", F::kOrderResult,
       [](const ShutdownRoad& r, const RoadFact& f) { return Following(r) && !DoneIsTaken(r, f); }, kSame,
       {A::kNoteAttempt}, nullptr},
      // The power-on programming: its result (in any stage: a stop takes the results under
      // way), and one that failed given again while the unit answers with its output on.
      {"11b", F::kPowerOnResult, Always, kSame, {A::kNotePowerOn}, nullptr},
      {"11", F::kPowerOnTick,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return Taken(r) && r.order.powerOnFailed && !r.order.powerOnTaken && f.orders && f.canPowerOn &&
                f.unit.answers && !f.unit.outputOff && f.now - r.order.powerOnSince >= ShutdownRoad::kReorderSpacingMs;
       },
       kSame, {A::kLog, A::kPowerOn},
       "Programacao de religamento dada de novo: a anterior falhou e o UPS ainda nao desligou."},
      // The unit lost (any stage): a countdown or a road goes on; with none, the timers start
      // afresh.
      {"18r", F::kLost, NothingRuns, kSame, {A::kResetTimers}, nullptr},
      {"18", F::kLost, [](const ShutdownRoad& r, const RoadFact& f) { return !NothingRuns(r, f); }, kSame, {A::kLog},
       "Comunicacao perdida durante a contagem: a contagem continua."},

      // A tick of a road whose order was taken.
      {"18t", F::kTaken, [](const ShutdownRoad& r, const RoadFact& f) { return Taken(r) && Silent(r, f); }, kSame,
       {A::kNoteSilent}, nullptr},
      {"13", F::kTaken,
       [](const ShutdownRoad& r, const RoadFact& f) { return Taken(r) && f.unit.answers && f.unit.outputOff; },
       static_cast<int>(S::kOff), {A::kMove}, nullptr},
      // Such a unit silent since before its deadline came near, heard before the deadline's
      // slack has passed: it may still count down; judged once the slack has passed (13u).
      {"13w", F::kTaken,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return TakenOn(r, f) && SilentEarly(r, f) && CounterLeftOnMains(r, f) && !f.unit.deadlinePassed;
       },
       kSame, {}, nullptr},
      // A unit that cannot show its countdown back on mains past its deadline, its counter
      // still running: it may be on with that counter left or still off waiting for it.
      {"13u", F::kTaken, BackOrWaiting, static_cast<int>(S::kOrdering),
       kOrderAgainOnMains,
       "O UPS esta' na rede apos o prazo da ordem com a contagem de religamento em curso, sem mostrar se a saida "
       "religou: a ordem e' dada de novo, com o religamento, para que a saida desligue e religue."},
      // A unit that took its order, was silent since it last showed its countdown and is
      // back on mains with its output on once its deadline has passed, came back on by
      // itself: its output went off with its interface (however short the silence).
      {"13a", F::kTaken,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return TakenOn(r, f) && CycledUnseen(r, f) && !(SilentEarly(r, f) && CounterLeftOnMains(r, f));
       },
       kSame, {A::kLog, A::kMarkCycled},
       "O UPS voltou na rede apos ficar sem comunicacao alem do prazo da ordem: a saida conta como desligada e "
       "religada."},
      // An order carried over from the record: the unit is still on with its delay past, so
      // it never took it: one more delay is the cost of ordering it now.
      {"12", F::kTaken,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return TakenOn(r, f) && !CycledUnseen(r, f) && StillOnBattery(r, f);
       },
       static_cast<int>(S::kOrdering),
       {A::kUnassume, A::kLog, A::kMove, A::kRearm, A::kOrderEvent, A::kPowerOn, A::kOrderDeferred},
       "O UPS segue ligado na bateria apos o prazo da ordem registrada: a ordem e' dada de novo."},
      // The computers were told to shut down, and only an output that goes off and on again
      // brings them back: after 5 s the order again (12a), until then the time is noted
      // (12b); a unit that shows its countdown, or is not watched so, is no longer gone (12c).
      {"12b", F::kTaken,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return TakenWatched(r, f) && LeftCountdown(r, f) && !GoneFor5s(r, f);
       },
       kSame, {A::kNoteGone}, nullptr},
      {"12a", F::kTaken,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return TakenWatched(r, f) && LeftCountdown(r, f) && GoneFor5s(r, f);
       },
       static_cast<int>(S::kOrdering), {A::kLog, A::kMove, A::kRearm, A::kOrderEvent, A::kPowerOn, A::kOrderDeferred},
       "O UPS saiu da contagem sem desligar a saida: a ordem e' dada de novo para que a saida desligue e religue."},
      {"12c", F::kTaken,
       [](const ShutdownRoad& r, const RoadFact& f) { return AnswersOtherwise(r, f) && !CountedBeforeFailure(r, f); },
       kSame, {A::kClearGone}, nullptr},
      // ... such a unit noted by 12k on battery again: what 12k noted no longer holds (a unit
      // that cancels its countdown at the mains' return shows no countdown after their next
      // one, its output never off).
      {"12j", F::kTaken,
       [](const ShutdownRoad& r, const RoadFact& f) { return AnswersOtherwise(r, f) && CountedBeforeFailure(r, f); },
       kSame, {A::kClearGone, A::kClearCountedOnMains}, nullptr},
      {"12k", F::kTaken,
       [](const ShutdownRoad& r, const RoadFact& f) { return TakenWatched(r, f) && CountsOnMains(r, f); }, kSame,
       {A::kClearGone, A::kNoteCountedOnMains}, nullptr},
      // Such a unit's countdown ran out between two readings: its output went off and came
      // back on unseen (a power-on close after the order's delay), as row 13a.
      {"13k", F::kTaken,
       [](const ShutdownRoad& r, const RoadFact& f) { return TakenWatched(r, f) && CountdownRanOut(r, f); }, kSame,
       {A::kLog, A::kMarkCycled},
       "O UPS contava com a rede presente e esta' sem contagem, com a saida ligada, apos o prazo da ordem: a saida "
       "conta como desligada e religada."},
      // A unit that cannot show its countdown heard on mains before its deadline: the mains
      // returned during its countdown, which it may cancel (row 12o); noted once.
      {"12m", F::kTaken, [](const ShutdownRoad& r, const RoadFact& f) { return TakenWatched(r, f) && MainsBeforeDeadline(r, f); },
       kSame, {A::kClearGone, A::kNoteMainsEarly}, nullptr},
      // A unit that cannot show its countdown, heard with the mains back and its output on
      // past its deadline, never silent since: it cancelled its countdown at the mains'
      // return, and only an output that goes off and on again brings back the computers
      // that shut down: the order again, with its power-on.
      // Once on a road: a unit whose output voltage does not fall while it is off would
      // be ordered off again and again; after its order given so it counts as cycled (13o).
      {"12o", F::kTaken,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return TakenWatched(r, f) && OnPastDeadline(r, f) && MayHaveCancelled(r) && f.canPowerOn;
       },
       static_cast<int>(S::kOrdering),
       kOrderAgainOnMains,
       "O UPS segue ligado na rede apos o prazo da ordem sem ter desligado a saida: a ordem e' dada de novo para que "
       "a saida desligue e religue."},
      {"13f", F::kTaken, MayStillBeOff, static_cast<int>(S::kOrdering), kOrderAgainOnMains,
       "O UPS esta' na rede apos o prazo da ordem sem a contagem de religamento, sem mostrar se a saida religou: a "
       "ordem e' dada de novo, com o religamento, para que a saida desligue e religue."},
      // Such a unit whose countdown ran out on battery (it cannot cancel it then), or one
      // ordered again so: its output went off and is back on: cycled.
      {"13o", F::kTaken,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return TakenWatched(r, f) && OnPastDeadline(r, f) && (!MayHaveCancelled(r) || !f.canPowerOn) &&
                !BackOrWaiting(r, f) && !MayStillBeOff(r, f);
       },
       kSame, {A::kLog, A::kMarkCycled},
       "O UPS esta' na rede com a saida ligada apos o prazo da ordem: a saida conta como desligada e religada."},
      // The road ends when the unit is on mains with its output on and no countdown, and
      // nothing more is to come from it: its output went off (stand-by and back; switched
      // off and on, replaced, or unseen across a start), nothing was owed to it, or, for a
      // unit that cannot show its countdown, its order's delay has passed and its counter
      // (the power-on that brings it back) no longer runs. A road that did not begin with a
      // mains failure ends so only for such a unit.
      {"14", F::kBack,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return EndsBack(r, f) && (!CounterLeft(f) || (r.order.settleSince != 0 &&
                                                       f.now - r.order.settleSince >= ShutdownRoad::kReorderSpacingMs));
       },
       static_cast<int>(S::kIdle), {A::kLog, A::kResetTimers, A::kEnd}, kEnded},
      // Such a road whose unit's one counter still runs (it came on at the mains' return,
      // before the power-on programmed): what the road programmed is settled first, the
      // counter cancelled or the power-off schedule programmed afresh, so that nothing left
      // running switches the unit off; row 14 ends the road once the counter stopped, or 5 s
      // after.
      {"14s", F::kBack,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return EndsBack(r, f) && CounterLeft(f) && r.order.settleSince == 0 && MayHaveComeOnEarly(r);
       },
       kSame, {A::kLog, A::kPowerOffSchedule, A::kNoteSettle},
       "O UPS voltou com a contagem de religamento em curso: ela e' cancelada para que nao desligue a saida."},
      // A road not of a mains failure (manual, scheduled) whose unit took its order ends once
      // the order's delay has passed and the unit is back on with no countdown: a unit that
      // cannot show its countdown once its power-on's time has passed too (one whose counter
      // still runs waits for its power-on), one that shows it at once: with the mains there
      // all along nothing cancels its countdown, so its output went off and came back on
      // between two readings (a power-on a second after the switch-off).
      {"14a", F::kBack,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return Back(f.unit) && Taken(r) && !r.BatteryRoad() && f.unit.deadlinePassed &&
                (f.unit.showsCountdown || f.unit.powerOnPassed);
       },
       static_cast<int>(S::kIdle), {A::kLog, A::kResetTimers, A::kEnd}, kEnded},
      // Such a unit on battery again (so not back), answering with its output on, past its
      // delay and not carried over from the record (row 12), silent since its deadline came
      // near: the mains failed again after the road, its output back on at their return
      // unseen. It ends, and the new failure counts down for the computers as any other.
      // Heard all along on battery, its output went off at its deadline and it answers while
      // off looking on (or never took the order): the road holds for the mains' return.
      {"14b", F::kBack,
       [](const ShutdownRoad& r, const RoadFact& f) { return OnBatteryPastDeadline(r, f) && SilentSinceDeadlineNear(r); },
       static_cast<int>(S::kIdle), {A::kLog, A::kResetTimers, A::kEnd, A::kCountFailure},
       "O UPS voltou a bateria apos o prazo da ordem: o desligamento anterior termina e a nova falha conta."},
      {"14w", F::kBack,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return OnBatteryPastDeadline(r, f) && !SilentSinceDeadlineNear(r) && !r.OrderState().looksOn;
       },
       kSame, {A::kNoteLooksOn}, nullptr},
      // A mains failure's road whose unit's output is off (off, or told with the order owed to
      // nobody), the unit answering in stand-by with the mains back: a unit that forgot at
      // their return what was programmed, or that comes on only at a power-on programmed
      // after it, is given one (14d) once it has stood so 5 s (14c notes since when), and
      // again 5 s after one that failed; on battery again, what was given on mains is
      // forgotten (14e): the next return gives one afresh.
      {"14c", F::kBack,
       [](const ShutdownRoad& r, const RoadFact& f) { return OffOnMains(r, f) && r.order.offOnMainsSince == 0; },
       kSame, {A::kNoteOffOnMains}, nullptr},
      {"14d", F::kBack,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return OffOnMains(r, f) && r.order.offOnMainsSince != 0 &&
                f.now - r.order.offOnMainsSince >= ShutdownRoad::kReorderSpacingMs &&
                (!r.order.mainsPowerOn ||
                 (r.order.powerOnFailed && f.now - r.order.powerOnSince >= ShutdownRoad::kReorderSpacingMs));
       },
       kSame, {A::kLog, A::kNoteMainsPowerOn, A::kPowerOn},
       "O UPS segue com a saida desligada com a rede presente: a programacao de religamento e' dada para que ele "
       "religue."},
      {"14e", F::kBack,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return OffOrTold(r) && r.order.offOnMainsSince != 0 && f.unit.answers && f.unit.battery;
       },
       kSame, {A::kClearOffOnMains}, nullptr},

      // A stand-by's end ends any road, in any stage (the power-off schedule as designed).
      {"15", F::kStandbyEnd, Always, static_cast<int>(S::kIdle), {A::kResetDetectors, A::kPowerOffSchedule, A::kEnd},
       nullptr},

      // The rules of a unit heard.
      // A start that carried a mains failure's road over from the record and finds the unit
      // on mains with its output on and no countdown (and, for a unit that cannot show its
      // countdown, no order that may still count down unseen): whatever the unit did
      // meanwhile, nothing is to tell the computers and nothing to order with the mains
      // present. The road ends.
      {"H1s", F::kHeard, EndsOnStart, static_cast<int>(S::kIdle), {A::kLog, A::kResetTimers, A::kEnd},
       "O UPS esta' na rede, com a saida ligada e sem contagem, ao retomar o desligamento do registro: ele "
       "termina sem aviso nem ordem."},
      {"H0", F::kHeard, EndsManualRoad, static_cast<int>(S::kIdle),
       {A::kResetTimers, A::kPowerOffSchedule, A::kEnd}, nullptr},
      // A unit back on mains with its output on whose countdown should have ended while
      // nobody watched may have cycled its output unseen: it is not ordered again.
      {"H1", F::kHeard, CycledWhileAway, kSame, {A::kLog, A::kMarkCycled},
       "O prazo da ordem passou sem que a saida do UPS fosse vista: ela conta como desligada e religada."},
      {"H1b", F::kHeard, [](const ShutdownRoad& r, const RoadFact& f) { return GoesOn(r, f) && f.unit.onBattery; },
       kSame, {A::kLog}, kGoesOn},
      {"H1c", F::kHeard, [](const ShutdownRoad& r, const RoadFact& f) { return GoesOn(r, f) && !f.unit.onBattery; },
       kSame, {}, nullptr},
      // No road under way (idle).
      {"H2", F::kHeard,
       [](const ShutdownRoad& r, const RoadFact& f) { return Idle(r) && f.unit.onBattery && f.unit.countsDownToOff; },
       static_cast<int>(S::kTelling), {A::kLog, A::kResetTimers, A::kTellCountdown}, kCountsAlready},
      {"H5", F::kHeard,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return Idle(r) && f.unit.onBattery && !f.unit.countsDownToOff && f.timer >= 0 && !PowerOnMayWait(f);
       },
       kSame, {A::kLog, A::kPowerOffSchedule}, kGoesOn},
      // Such a unit with one counter: a road's power-on may be what it runs or waits to end
      // (an order's switch-off unseen, the unit answering while off as if on, and the mains'
      // failure taken for a new one, row 14b). It is left: programming the schedule now would
      // erase it, and the road's own order, if one comes, gives its power-on afresh; the
      // schedule waits for that order or a start that hears the unit on mains (H7). With no
      // countdown running, as rule H7 without the programming (H7c).
      {"H5c", F::kHeard,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return Idle(r) && !f.unit.countsDownToOff && f.timer >= 0 && PowerOnMayWait(f);
       },
       kSame, {A::kLog}, kGoesOn},
      {"H7c", F::kHeard,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return Idle(r) && !f.unit.countsDownToOff && f.timer < 0 && PowerOnMayWait(f);
       },
       static_cast<int>(S::kIdle), {A::kResetTimers, A::kEnd}, nullptr},
      {"H6", F::kHeard,
       [](const ShutdownRoad& r, const RoadFact& f) { return Idle(r) && !f.unit.onBattery && f.unit.countsDownToOff; },
       static_cast<int>(S::kIdle), {A::kResetTimers, A::kEnd, A::kLog},
       "O UPS conta para desligar com a rede presente: a programacao do UPS fica como esta'."},
      {"H7", F::kHeard,
       [](const ShutdownRoad& r, const RoadFact& f) {
         return Idle(r) && !f.unit.countsDownToOff && !(f.unit.onBattery && f.timer >= 0) && !PowerOnMayWait(f);
       },
       static_cast<int>(S::kIdle), {A::kResetTimers, A::kEnd, A::kPowerOffSchedule}, nullptr},

      // A start: the record as read and checked. None (missing or refused): the monitor
      // starts idle and reads the unit.
      {"B1", F::kStart, [](const ShutdownRoad&, const RoadFact& f) { return f.record == nullptr; },
       static_cast<int>(S::kIdle), {}, nullptr},
      // A road the computers were told of goes on as it stood (another boot's counts as
      // cycled), told to nobody before its unit is heard.
      {"B2", F::kStart, [](const ShutdownRoad&, const RoadFact& f) { return f.record != nullptr && RecordsRoadTold(f); }, kRecorded,
       {A::kRestore}, nullptr},
      // Nothing told to carry on (an ended road, a countdown still telling, a record more
      // than a day from now): the road stays idle; the monitor resumes the record's countdown.
      // A road of this boot's record whose unit stays silent for the loss's time from the start
      // is told all the same: a road is not given up because its unit stops answering.
      {"B4", F::kUnheard,
       [](const ShutdownRoad& r, const RoadFact& f) { return r.Told() && r.Unheard() && !MayStillCut(r, f); }, kSame,
       {A::kLog, A::kMarkHeard},
       "O UPS nao respondeu em 30 s: o desligamento retomado do registro shutroad.dat segue sem ele."},
      // A road of either boot's record whose order's deadline has not come, its unit silent
      // since the start: the unit will still cut the power, and a computer that booted since
      // is told before it does.
      {"B5", F::kUnheard, [](const ShutdownRoad& r, const RoadFact& f) { return r.Told() && r.Unheard() && MayStillCut(r, f); },
       kSame, {A::kLog, A::kMarkHeard},
       "O UPS nao respondeu e o prazo da ordem ainda nao chegou: o desligamento retomado segue sem ele e os "
       "computadores sao avisados."},
      {"B3", F::kStart,
       [](const ShutdownRoad&, const RoadFact& f) { return f.record != nullptr && !RecordsRoadTold(f); }, static_cast<int>(S::kIdle), {},
       nullptr},
  };
  return rows;
}

namespace {
const std::vector<Row>& Table() { return RoadTable::Rows(); }
}  // namespace

RoadStep ShutdownRoad::On(const RoadFact& fact) const {
  RoadStep step;
  step.next = Stage();
  const std::vector<int> holding = RoadRowsHolding(*this, fact);
  // The rows of a fact exclude each other.
  assert(holding.size() <= 1);
  if (holding.empty()) return step;
  const int i = holding.front();
  const Row& row = Table()[i];
  step.row = row.id;
  step.index = i;
  if (row.next == kRecorded) {
    step.next = static_cast<S>(fact.record->stage);
  } else if (row.next != kSame) {
    step.next = static_cast<S>(row.next);
  }
  step.line = row.line;
  step.done = fact.done;
  step.showsCountdown = fact.unit.showsCountdown;
  // The power-on programming needs the unit's command.
  for (A a : row.actions)
    if (a != A::kPowerOn || fact.canPowerOn) step.actions.push_back(a);
  // A road carried over from the record hears its unit, after the row's own moves (a road
  // that ends is never reported at 0 ms on the way).
  if (fact.kind == F::kHeard && Unheard()) step.actions.push_back(A::kMarkHeard);
  if (fact.kind == F::kCountdown) {
    // A told countdown reset while the unit still counts down ends as its own cause (17k).
    step.cause = fact.timer >= 0 ? fact.timer : Cause();
    // A countdown told from the unit's own is of a unit that counted down on battery, and
    // one that the mains' failure started is that failure's road whatever the unit shows, or
    // does not show, at its end.
    step.battery = fact.unit.onBattery || Telling(*this) || MainsFailureCountdown(fact.timer);
    step.hold = step.next == S::kOrdering;
  } else if (fact.kind == F::kHeard) {
    step.cause = fact.unit.lowBattery ? LIMTIMER_BATBAIXA : LIMTIMER_OPBAT;
  } else if (fact.kind == F::kStart) {
    if (row.next == kRecorded) {
      step.cause = fact.record->cause;
      step.record = fact.record;
      step.sameBoot = fact.sameBoot;
      step.fromEvents = fact.fromEvents;
    }
  } else {
    step.cause = Cause();
  }
  return step;
}

std::vector<int> RoadRowsHolding(const ShutdownRoad& road, const RoadFact& fact) {
  std::vector<int> holding;
  const std::vector<Row>& table = Table();
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i].fact == fact.kind && table[i].when(road, fact)) holding.push_back(static_cast<int>(i));
  return holding;
}

const char* RoadRowId(int index) {
  return index >= 0 && index < RoadTableRows() ? Table()[static_cast<size_t>(index)].id : nullptr;
}

int RoadTableRows() { return static_cast<int>(Table().size()); }

UnitImage RoadImageOf(const UnitReading& reading) {
  const nb_estado_flags& e = reading.published;
  const nb_estado_flags& image = reading.image;
  UnitImage u;
  u.answers = image.connected;
  u.published = e.connected;
  u.onBattery = e.connected && e.opBattery && !e.opStandby && !e.opStartup;
  u.standby = e.opStandby;
  u.startup = e.opStartup;
  u.battery = e.opBattery;
  u.countdown = image.shutdownTimerActive;
  u.countsDownToOff = image.connected && image.shutdownTimerActive && !image.opStandby && !image.opStartup;
  // A unit without the flags (an Orvo unit) shows its output off by its output voltage.
  u.outputOff = image.opStandby || image.opStartup || (image.connected && !reading.showsCountdown && reading.outputDead);
  u.lowBattery = e.lowBattery;
  u.showsCountdown = reading.showsCountdown;
  u.deadlinePassed = reading.deadlinePassed;
  u.deadlineReached = reading.deadlineReached;
  u.deadlineNear = reading.deadlineNear || reading.deadlineReached || reading.deadlinePassed;
  u.powerOnPassed = reading.powerOnPassed;
  u.counterRuns = reading.counterRuns;
  return u;
}

bool CutsNobody(const ShutdownRoad& r, const RoadFact& f) {
  const UnitImage& u = f.unit;
  // Its output is off as the rows see it: the power is cut already, and the road takes its
  // off stage at its next row.
  if (u.published && u.answers && u.outputOff) return true;
  if (!u.published || u.battery) return false;
  if (r.Stage() == S::kOwed) return !OrderNow(f);
  return r.Stage() == S::kTold && r.BatteryRoad() && !u.outputOff && !u.countdown;
}

bool ReadRoadRecord(const std::string& path, RoadRecord* record, std::string* refusal) {
  std::string ignored;
  std::string& why = refusal ? *refusal : ignored;
  why.clear();
  // Neither a FIFO nor a device in its place holds the start up, nor does a link lead it
  // elsewhere (the agent's record follows the same rule).
  const OwnRecordFile file = OpenOwnRecord(path);
  if (file.fd < 0) {
    if (file.refusal == OwnRecordFile::Refusal::kError) why = std::string("nao abre (") + std::strerror(file.error) + ")";
    if (file.refusal == OwnRecordFile::Refusal::kLink) why = "um link simbolico";
    if (file.refusal != OwnRecordFile::Refusal::kNone && why.empty()) why = "nao e' um arquivo comum";
    return false;
  }
  const int fd = file.fd;
  RoadRecord read{};
  struct stat st {};
  ssize_t got = -1;
  if (::fstat(fd, &st) != 0) {
    why = std::string("nao abre (") + std::strerror(errno) + ")";
  } else if (st.st_size != static_cast<off_t>(sizeof read) && st.st_size != static_cast<off_t>(kRoadRecordV1Size)) {
    why = "tamanho " + std::to_string(st.st_size) + " bytes (registro incompleto ou de outra forma)";
  } else {
    got = ::read(fd, &read, sizeof read);
    if (got != st.st_size) why = "leitura incompleta";
  }
  ::close(fd);
  if (!why.empty()) return false;
  if (got == static_cast<ssize_t>(kRoadRecordV1Size)) {
    if (std::memcmp(read.magic, kMagicV1, sizeof kMagicV1) != 0) {
      why = "nao e' um registro de desligamento";
      return false;
    }
    // The first form: no countdown, no checksum; its fields are checked as any.
    read.countdown = -1;
    read.countdownEnd = 0;
    read.seen = 0;
    read.orderResult = kRoadOrderNone;
  } else if (std::memcmp(read.magic, kMagic, sizeof kMagic) != 0) {
    why = "nao e' um registro de desligamento";
    return false;
  } else if (read.checksum != RecordChecksum(read)) {
    why = "soma de verificacao errada";
    return false;
  }
  *record = read;
  return true;
}

bool WriteRoadRecord(const std::string& path, const RoadRecord& record) {
  RoadRecord out = record;
  std::memcpy(out.magic, kMagic, sizeof kMagic);
  out.checksum = RecordChecksum(out);
  // The name itself is replaced, whatever is in its place: a link planted there does not
  // lead the write to the file it names.
  AtomicFile file;
  if (file.Open(path, -1, AtomicFile::Link::kReplaceName) && file.Write(&out, sizeof out) && file.Commit())
    return true;
  errno = file.GetError();
  return false;
}

std::string CheckRoadRecord(const RoadRecord& r, int32_t now, const RoadRecordRun* run) {
  const auto field = [](const char* name, int64_t value) { return std::string(name) + " " + std::to_string(value); };
  if (r.stage > static_cast<uint8_t>(RoadStage::kTold)) return field("etapa", r.stage);
  if (r.battery > 1) return field("bateria", r.battery);
  if (r.cycled > 1) return field("ciclo", r.cycled);
  if (r.seen > (kRoadSeenSilent | kRoadSeenSilentEarly | kRoadSeenLeftCountdown | kRoadSeenMainsNoOrder))
    return field("visto", r.seen);
  if (r.cause < -1 || r.cause >= LIMTIMER_COUNT) return field("contagem", r.cause);
  const RoadStage stage = static_cast<RoadStage>(r.stage);
  if (stage != RoadStage::kIdle && stage != RoadStage::kTelling && r.cause < 0) return field("contagem", r.cause);
  if (r.countdown < -1 || r.countdown >= LIMTIMER_COUNT) return field("contagem em curso", r.countdown);
  if (r.orderResult > kRoadOrderFailed || (r.orderResult != kRoadOrderNone && stage != RoadStage::kOrdering))
    return field("resultado da ordem", r.orderResult);
  if (r.ordersGiven < 0 || r.ordersGiven > kRoadRecordMaxAgeSeconds) return field("ordens", r.ordersGiven);
  if (std::memchr(r.bootId, 0, sizeof r.bootId) == nullptr) return "boot id sem fim";
  // Nothing to carry on: how old it is does not matter.
  if (stage == RoadStage::kIdle && r.countdown < 0) return "";
  const int64_t saved = r.savedAt;
  const int64_t age = int64_t{now} - saved;
  if (saved <= 0 || age > kRoadRecordMaxAgeSeconds) return field("gravado ha' (s)", age);
  if (age < -kRoadRecordMaxAgeSeconds) return field("gravado no futuro (s)", -age);
  // Every time of the road was noted before the record was written (a minute's slack for
  // a clock set back meanwhile); the unit's countdown and power-on lie within what a unit
  // can count.
  constexpr int64_t kSlack = kRoadClockSlackSeconds;
  for (const auto& t : {std::make_pair("aviso", r.toldAt), std::make_pair("ordem", r.orderedAt),
                        std::make_pair("ordem recebida", r.takenAt)}) {
    if (t.second < 0 || t.second > saved + kSlack) return field(t.first, t.second);
  }
  if (r.deadlineAt < 0 || r.deadlineAt > saved + kRoadRecordMaxAgeSeconds + kSlack) return field("prazo", r.deadlineAt);
  if (r.powerOnAt < -1 || r.powerOnAt > saved + kRoadPowerOnMaxAheadSeconds + kSlack)
    return field("religamento", r.powerOnAt);
  if (run != nullptr && r.countdown >= 0) {
    // The run that wrote it noted the end as its tick then plus what was left, never more
    // than the countdown as configured: a damaged end would start a countdown (a low
    // battery's with the mains present) before the unit is heard.
    const int64_t writtenTick = int64_t{run->tick} - age * 1000;
    const int64_t afterWrite = static_cast<int32_t>(r.countdownEnd - static_cast<uint32_t>(writtenTick));
    if (afterWrite < -kSlack * 1000 || afterWrite > int64_t{run->countdownMs[r.countdown]} + kSlack * 1000)
      return field("fim da contagem (ms)", afterWrite);
  }
  return "";
}

void ShutdownRoad::SettleFirstOrder(uint32_t serial) {
  if (serial_ == serial) settled_ = true;
}

uint32_t ShutdownRoad::NewOrderCycle(bool holdReport) {
  const uint32_t serial = ++serial_;
  // Ordered again: the unit will cut the power again.
  cutSilent_ = false;
  if (holdReport) settled_ = false;
  return serial;
}

void ShutdownRoad::Save() {
  if (!saver_) return;
  // A step that changes nothing on the road (a unit heard with no road under way, a road's
  // end met again) writes nothing: the record on disk already says it.
  const RoadRecord record = Record();
  if (saved_ && std::memcmp(&record, &lastSaved_, sizeof record) == 0) return;
  lastSaved_ = record;
  saved_ = true;
  saver_(record);
}

void ShutdownRoad::SetSaver(std::function<void(const RoadRecord&)> saver) {
  saver_ = std::move(saver);
  saved_ = false;
}

RoadRecord ShutdownRoad::Record() const {
  RoadRecord r{};
  std::memcpy(r.magic, kMagic, sizeof kMagic);
  r.stage = static_cast<uint8_t>(stage_.load());
  r.battery = battery_;
  r.cycled = cycled_;
  r.seen = static_cast<uint8_t>((order.dark ? kRoadSeenSilent : 0) | (order.darkEarly ? kRoadSeenSilentEarly : 0) |
                                (order.goneSince != 0 ? kRoadSeenLeftCountdown : 0) |
                                (order.mainsNoOrder ? kRoadSeenMainsNoOrder : 0));
  r.cause = cause_;
  r.toldAt = toldAt_;
  r.orderedAt = orderedAt_;
  r.ordersGiven = order.given;
  r.takenAt = takenAt_;
  r.deadlineAt = deadlineAt_;
  r.powerOnAt = powerOnAt_;
  r.countdown = -1;
  r.orderResult = OrderResult();
  return r;
}

RoadOrderResult ShutdownRoad::OrderResult() const {
  if (stage_ != RoadStage::kOrdering) return kRoadOrderNone;
  if (orderPending_ || orderUnknown_) return kRoadOrderUnknown;
  if (order.given > 0) return order.lastDone ? kRoadOrderDone : kRoadOrderFailed;
  return kRoadOrderNone;
}

void ShutdownRoad::End() {
  Reset();
  Save();
}

void ShutdownRoad::Reset() {
  ++serial_;
  ++round_;
  order = Order{};
  assumed = false;
  hasDeadline = false;
  deadline = 0;
  battery_ = false;
  cycled_ = false;
  cutSilent_ = false;
  orderPending_ = orderUnknown_ = false;
  toldAt_ = orderedAt_ = takenAt_ = deadlineAt_ = powerOnAt_ = 0;
  // The stage first: a reader never sees the road told and its report settled in between.
  stage_ = RoadStage::kIdle;
  cause_ = -1;
  settled_ = true;
  heard_ = true;
}

void ShutdownRoad::Tell(int32_t cause) {
  Reset();
  cause_ = cause;
  stage_ = RoadStage::kTelling;
  Save();
}

void ShutdownRoad::Expire(int32_t cause, bool battery, RoadStage to, bool holdReport, int32_t at) {
  // A countdown told from the unit's own keeps what was known of the unit's countdown.
  const bool keep = stage_ == RoadStage::kTelling;
  const bool wasAssumed = assumed, hadDeadline = hasDeadline;
  const uint32_t until = deadline;
  const int32_t untilAt = deadlineAt_;
  Reset();
  if (keep) {
    assumed = wasAssumed;
    hasDeadline = hadDeadline;
    deadline = until;
    deadlineAt_ = untilAt;
  }
  // Held before the stage says "told": a reader never sees the ended countdown at 0 ms
  // before the order it waits for has been given.
  if (holdReport) settled_ = false;
  battery_ = battery;
  cause_ = cause;
  toldAt_ = at;
  stage_ = to;
  Save();
}

void ShutdownRoad::MoveTo(RoadStage to) {
  if (to == RoadStage::kOff) cycled_ = true;
  if (stage_ == to) return;
  // An order of an earlier stage says nothing of the one to come.
  if (to == RoadStage::kOrdering) order.lastDone = false;
  stage_ = to;
  Save();
}

void ShutdownRoad::Take(uint32_t until, int32_t untilAt, int32_t at) {
  hasDeadline = true;
  deadline = until;
  deadlineAt_ = untilAt;
  if (takenAt_ == 0) takenAt_ = at;
  order.goneSince = 0;
  order.dark = false;
  stage_ = RoadStage::kTaken;
  Save();
}

void ShutdownRoad::MarkCycled() {
  cycled_ = true;
  Save();
}

void ShutdownRoad::NoteOrder(int32_t at, uint32_t tick, uint32_t delaySeconds, bool mainsPresent) {
  const uint32_t delay = std::min<uint32_t>(delaySeconds, kRoadRecordMaxAgeSeconds);
  orderedAt_ = at;
  takenAt_ = 0;
  deadlineAt_ = at + static_cast<int32_t>(delay);
  hasDeadline = true;
  deadline = tick + delay * 1000u;
  order.dark = false;
  order.goneSince = 0;
  order.countedOnMains = false;
  order.orderedOnMains = mainsPresent;
  orderPending_ = true;
  orderUnknown_ = false;
  Save();
}

void ShutdownRoad::AssumeTaken() {
  orderPending_ = orderUnknown_ = false;
  assumed = true;
  order.goneSince = 0;
  order.dark = false;
  stage_ = RoadStage::kTaken;
  Save();
}

void ShutdownRoad::NoteSilent(uint32_t now, bool showsCountdown, uint32_t heardAt) {
  order.since = order.powerOnSince = now;
  order.silentAt = now == 0 ? 1 : now;
  // Dark only while it was last seen counting down, not once it had left its countdown; or,
  // on a mains failure's road, since an order it was given (row 13b). A start that has not
  // heard the unit yet says nothing of its interface: the silence is the monitor's own, and
  // an Orvo unit off and waiting for its power-on would be counted back on (row 13a) and
  // its power-on cancelled.
  if (heard_ && ((stage_ == RoadStage::kTaken && order.goneSince == 0) ||
                 (stage_ == RoadStage::kOrdering && battery_ && order.given > 0))) {
    if (!order.dark) {
      order.darkEarly = hasDeadline && static_cast<int32_t>(now + kDeadlineNearMs - deadline) < 0;
      order.darkLate = hasDeadline && heardAt != 0 && static_cast<int32_t>(heardAt - deadline - kDeadlineNearMs) > 0;
    }
    order.dark = true;
    Save();
  }
  // Silent since it was last seen counting down, the mains not seen back before its
  // deadline: once the deadline has come its output is off (an interface powered from it
  // dark with it), and nobody is told again until the road orders the unit again. Of a unit
  // that cannot show its countdown, only a silence that came with the deadline says so: one
  // from earlier (a cable) says nothing of its output, and the road may order it again when
  // it is heard (row 13u); so does one after a return of the mains that the unit may have
  // cancelled its countdown at (row 12o). A silence from well after the deadline is the
  // link's, of a unit that answered there.
  if (stage_ == RoadStage::kTaken && order.dark && (showsCountdown || !order.darkEarly) && !order.darkLate &&
      !order.mainsEarly && hasDeadline && static_cast<int32_t>(now - deadline) >= 0)
    cutSilent_ = true;
}

void ShutdownRoad::NoteAttempt(bool done, uint32_t now) {
  order.since = now;
  order.lastDone = done;
  orderPending_ = orderUnknown_ = false;
  Save();
}

void ShutdownRoad::NotePowerOnResult(bool done, uint32_t now, int32_t dueAt) {
  order.powerOnSince = now;
  order.powerOnTaken = done;
  order.powerOnFailed = !done;
  if (done) NotePowerOn(dueAt);
}

void ShutdownRoad::Rearm() {
  order.goneSince = 0;
  order.powerOnTaken = false;
  order.powerOnFailed = false;
}

void ShutdownRoad::NotePowerOn(int32_t dueAt) {
  powerOnAt_ = dueAt;
  Save();
}

void ShutdownRoad::Restore(const RoadRecord& r, int32_t now, uint32_t tick, bool sameBoot, bool fromEvents) {
  const RoadStage stage = static_cast<RoadStage>(r.stage);
  Reset();
  battery_ = r.battery != 0;
  // A computer that was down since: its power, or its owner, brought it back, once the
  // unit may have cut it: an order given whose deadline has come. Before it (a computer
  // booted within the order's delay, the unit still counting) or with the order owed, the
  // unit will still cut its power.
  cycled_ = r.cycled != 0 ||
            (!sameBoot && stage != RoadStage::kOwed && (r.orderedAt != 0 || r.takenAt != 0) && now >= r.deadlineAt);
  cause_ = r.cause;
  toldAt_ = r.toldAt;
  orderedAt_ = r.orderedAt;
  takenAt_ = r.takenAt;
  deadlineAt_ = r.deadlineAt;
  powerOnAt_ = r.powerOnAt;
  order.given = std::max(r.ordersGiven, 0);
  // The unit silent as the run before last heard it: an interface that went dark with its
  // output is not counted on again because the start heard nothing (rows 13a, 13u).
  order.dark = (r.seen & kRoadSeenSilent) != 0;
  order.darkEarly = order.dark && (r.seen & kRoadSeenSilentEarly) != 0;
  // A unit seen out of the countdown it took, or not taking its order, its output on: it
  // cancelled it, and only the order again brings back the computers that shut down (rows
  // 12a and 9, 5 s after the start).
  if ((r.seen & kRoadSeenLeftCountdown) != 0 && (stage == RoadStage::kTaken || stage == RoadStage::kOrdering))
    order.goneSince = tick == 0 ? 1 : tick;
  orderUnknown_ = stage == RoadStage::kOrdering && r.orderResult == kRoadOrderUnknown;
  order.lastDone = stage == RoadStage::kOrdering && r.orderResult == kRoadOrderDone;
  order.refusedBeforeStart = stage == RoadStage::kOrdering && r.orderResult == kRoadOrderFailed;
  order.powerOnTaken = r.powerOnAt != 0;
  order.since = tick;
  order.silentAt = tick == 0 ? 1 : tick;
  if (r.deadlineAt != 0) {
    hasDeadline = true;
    // A deadline that came while the monitor was away stays as far behind as it is: put at
    // the start's tick, its slack made a countdown the unit ended long ago look as if it
    // were still running.
    const int64_t left =
        std::clamp<int64_t>(int64_t{r.deadlineAt} - now, -kRoadRecordMaxAgeSeconds, kRoadRecordMaxAgeSeconds);
    deadline = tick + static_cast<uint32_t>(left * 1000);
  }
  // A taken order this run did not see taken is watched until its deadline.
  assumed = stage == RoadStage::kTaken;
  settled_ = true;
  // Nobody is told to shut down before this run has heard the unit, save on a road of this
  // boot's record owing its order: the unit was silent at its countdown's end already, its
  // order survives the start, and a remote agent that did not poll before the stop is told
  // now. The event log does not say whether the order could go (a unit without the command
  // ends such a road at the mains' return).
  // Not one whose unit was heard on mains where its order is not to be given: the report
  // had gone quiet, and an agent that saw it so would take a report at once for a new road.
  order.mainsNoOrder = stage == RoadStage::kOwed && (r.seen & kRoadSeenMainsNoOrder) != 0;
  heard_ = sameBoot && stage == RoadStage::kOwed && !fromEvents && !order.mainsNoOrder;
  stage_ = stage;
  Save();
}

void ShutdownRoad::Apply(const RoadStep& step, RoadAction action, const RoadContext& c) {
  switch (action) {
    case A::kExpire:
      Expire(step.cause, step.battery, step.next, step.hold, c.dateTime);
      break;
    case A::kEnd:
      End();
      break;
    case A::kMarkCycled:
      MarkCycled();
      break;
    case A::kTakeOrder: {
      const uint32_t left = static_cast<uint32_t>(std::clamp<int64_t>(c.takenSeconds, 0, kRoadRecordMaxAgeSeconds));
      Take(c.tick + left * 1000u, c.dateTime + static_cast<int32_t>(left), c.dateTime);
      break;
    }
    case A::kOwe:
      order.flag = c.shutdownFlag;
      order.since = c.now;
      break;
    case A::kPowerOn:
      order.powerOnFailed = false;
      break;
    case A::kTellCountdown:
      Tell(step.cause);
      break;
    case A::kMove:
      MoveTo(step.next);
      break;
    case A::kUnassume:
      assumed = false;
      break;
    case A::kRearm:
      Rearm();
      break;
    case A::kOrder:
    case A::kOrderDeferred:
    case A::kOrderRepeat:
      if (step.cause >= 0) order.flag = c.shutdownFlag;
      ++order.given;
      // Recorded before the order goes to the command thread (and so to the unit).
      NoteOrder(c.dateTime, c.tick, c.delaySeconds, c.mainsPresent);
      break;
    case A::kNoteAttempt:
      NoteAttempt(step.done, c.now);
      break;
    case A::kNotePowerOn:
      NotePowerOnResult(step.done, c.now, c.powerOnDue);
      break;
    case A::kNoteSilent:
      NoteSilent(c.now, step.showsCountdown, c.heardAt);
      break;
    case A::kSettle:
      Settle();
      break;
    case A::kNoteGone:
      if (order.goneSince == 0) order.goneSince = c.now == 0 ? 1 : c.now;
      Save();
      break;
    case A::kClearGone:
      order.goneSince = 0;
      order.dark = false;
      Save();
      break;
    case A::kMarkHeard:
      MarkHeard();
      break;
    case A::kNoteLooksOn:
      order.looksOn = true;
      break;
    case A::kNoteMainsNoOrder:
      order.mainsNoOrder = true;
      Save();
      break;
    case A::kNoteMainsEarly:
      order.mainsEarly = true;
      break;
    case A::kNoteCountedOnMains:
      order.countedOnMains = true;
      break;
    case A::kClearCountedOnMains:
      order.countedOnMains = false;
      break;
    case A::kNoteMainsOrder:
      order.reorderedOnMains = true;
      break;
    case A::kNoteSettle:
      order.settleSince = c.now == 0 ? 1 : c.now;
      break;
    case A::kNoteOffOnMains:
      order.offOnMainsSince = c.now;
      break;
    case A::kNoteMainsPowerOn:
      order.mainsPowerOn = true;
      break;
    case A::kClearOffOnMains:
      order.offOnMainsSince = 0;
      order.mainsPowerOn = false;
      break;
    case A::kAssumeTaken:
      AssumeTaken();
      break;
    case A::kRestore:
      Restore(*step.record, c.dateTime, c.tick, step.sameBoot, step.fromEvents);
      order.flag = c.shutdownFlag;
      break;
    // The monitor's: events, log lines, UPS commands, the limit timers, the detectors.
    case A::kExpiryEvent:
    case A::kLog:
    case A::kCancelPowerOff:
    case A::kPowerOffSchedule:
    case A::kOrderEvent:
    case A::kResetTimers:
    case A::kLogOrder:
    case A::kLogGiveUp:
    case A::kResetDetectors:
    case A::kCountFailure:
      break;
  }
}
