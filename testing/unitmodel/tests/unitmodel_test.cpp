// The unit model against what the driver texts say each family does: a table of command
// sequences with mains and time steps, each checked against the truth (output, counters)
// and the image the driver would hand to a monitor.
#include "unitmodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

namespace {

using unitmodel::BackOn;
using unitmodel::Behaviour;
using unitmodel::MinusOne;
using unitmodel::Unit;

// Walk runs the steps in order on one fresh unit, so each step starts from the state and the clock
// that the steps before it left. The name becomes part of the googletest test name: it has to be
// unique and hold only letters, digits and underscores.
struct Case {
  const char* name;
  // What the unit starts with. A replace step swaps in a stock family later, without the tweaks
  // made here.
  Behaviour behaviour;
  // One step a line:
  //   mains on|off, wait MS, unheard, heard, exhaust, lowbat, lose N, ignore N, refuse N,
  //   cycle (switched off and on), replace lumora|orvo|vesk|pavlet, driverstart, driverstop,
  //   shutdown DELAY MODE = R, poweroff DELAY = R, poweron DELAY SEMREDE = R,
  //   truth out=0|1 counting=0|1 pending=0|1   (any subset)
  //   image KEY=VALUE ...   (connected family opBattery opStandby opStartup noVInput
  //                          sdActive sdTimer onTimer offTimer vout=0|1 caps=HEX)
  //   event TEXT out=.. counting=.. pending=..  (the last event whose text holds TEXT)
  std::vector<std::string> steps;
};

// Failures name the case, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Takes the behaviour by value, so a tweak changes only this copy and the shared constants below
// stay as they are for the other cases. The tweak is a plain function pointer, so the lambdas
// passed here can't capture anything.
Behaviour With(Behaviour b, void (*tweak)(Behaviour&)) {
  tweak(b);
  return b;
}

// Lumora runs its countdown and its power-on as two timers, and the image shows both. A power-on
// has to outlast the countdown to bring the output back: with poweron 60 and shutdown 120 it is
// spent at 60000 ms, and the output that goes off at 120000 ms stays off. The delay it sends can
// differ from the one ordered: 121 goes out as 122, and -1, 255 and 300 all go out as 254.
const Behaviour kLumora = Behaviour::Lumora();
// Orvo has one counter that switches the output to the other state when it ends. After poweron 600
// alone it switches a running output off; with shutdown 120 the output is already off by then and
// comes back. A countdown takes the low byte of its delay, so 300 runs for 300 - 256 = 44 s, which
// its case pins with waits of 43999 and 1 ms.
const Behaviour kOrvo = Behaviour::Orvo();

// Waits are in milliseconds and add up within a case. In the first one the unit gets poweron 600
// and shutdown 120; after 119000 ms the image shows 1 and 481 s left, 1000 ms more switch the
// output off with 480 s to go, and 479000 + 1000 ms bring it back. A wait of 1 after a long one
// pins the exact end. The Orvo counter runs in its own time: an order of 600 ends after 120000 +
// 482222 = 602222 ms, the same sum as 602221 + 1 in the case without a countdown.
std::vector<Case> Cases() {
  return {
      // ---- Lumora ----
      {"LumoraRoadComesBackAtItsProgrammedPowerOn", kLumora,
       {"mains off", "poweron 600 0 = 1", "shutdown 120 1 = 1",
        "image sdActive=1 sdTimer=120 onTimer=600 offTimer=-1 opBattery=1",
        "truth out=1 counting=1 pending=1", "wait 119000", "image sdTimer=1 onTimer=481",
        "wait 1000", "truth out=0 counting=0 pending=1",
        "image opStartup=1 opStandby=0 opBattery=1 noVInput=1 sdActive=0 sdTimer=-1 onTimer=480 vout=0",
        // The driver shows a unit waiting for its power-on as on battery, mains or not.
        "mains on", "truth out=0 pending=1", "image opStartup=1 opBattery=1 noVInput=1",
        "wait 479000", "truth out=0",
        "wait 1000", "truth out=1 counting=0 pending=0",
        "image opStartup=0 opBattery=0 noVInput=0 onTimer=-1 vout=1 connected=1"}},
      {"LumoraSendsOddDelaysRaisedByOne", kLumora, {"shutdown 121 0 = 1", "image sdTimer=122"}},
      {"LumoraSends254ForMinusOne", kLumora, {"shutdown -1 0 = 1", "image sdTimer=254"}},
      {"LumoraSends254For255", kLumora, {"shutdown 255 0 = 1", "image sdTimer=254"}},
      {"LumoraSends254ForALongDelay", kLumora, {"shutdown 300 0 = 1", "image sdTimer=254"}},
      {"LumoraSendsTheLowByteOfALongDelayWhenSoBuilt",
       With(kLumora, [](Behaviour& b) { b.longDelayLowByte = true; }),
       {"shutdown 300 0 = 1", "image sdTimer=44"}},
      {"LumoraCountdownOfZeroSwitchesOffAtOnce", kLumora,
       {"mains off", "shutdown 0 0 = 1", "truth out=0 counting=0", "image opStandby=1 vout=0"}},
      {"LumoraCountdownRestartsAtEveryOrder", kLumora,
       {"shutdown 120 0 = 1", "wait 60000", "shutdown 120 0 = 1", "event ShutdownNoBreak counting=1",
        "image sdTimer=120", "wait 119000", "truth out=1", "wait 1000", "truth out=0"}},
      {"LumoraPowerOnEndingBeforeTheCountdownIsSpent", kLumora,
       {"mains off", "poweron 60 0 = 1", "shutdown 120 0 = 1", "truth pending=0", "wait 60000",
        "truth out=1 pending=0", "image onTimer=-1", "wait 60000", "truth out=0 pending=0",
        "image opStandby=1 opStartup=0", "mains on", "wait 600000", "truth out=0"}},
      {"LumoraPowerOffCancelsAProgrammedPowerOn", kLumora,
       {"poweron 600 0 = 1", "poweroff 30 = 1", "image onTimer=-1 offTimer=30",
        "truth counting=1 pending=0", "wait 30000", "truth out=0 pending=0", "wait 600000",
        "truth out=0"}},
      {"LumoraPowerOnCancelsAProgrammedPowerOff", kLumora,
       {"poweroff 30 = 1", "poweron 600 0 = 1", "image offTimer=-1 onTimer=600", "truth counting=0",
        "wait 30000", "truth out=1"}},
      {"LumoraKeepsItsPowerOnWithoutMainsBit", kLumora,
       {"poweron 200 1 = 1", "poweron 200 0 = 1", "mains off", "shutdown 20 0 = 1", "wait 200000",
        "truth out=1"}},
      {"LumoraPowerOffMinusOneCancelsAProgrammedPowerOn", kLumora,
       {"poweron 600 0 = 1", "poweroff -1 = 1", "image onTimer=-1 offTimer=-1",
        "truth counting=0", "shutdown 20 0 = 1", "wait 20000", "truth out=0 pending=0"}},
      {"LumoraPowerOnMinusOneLeavesAProgrammedPowerOn", kLumora,
       {"poweron 600 0 = 1", "poweron -1 0 = 1", "image onTimer=600", "shutdown 20 0 = 1",
        "truth pending=1", "wait 600000", "truth out=1"}},
      {"LumoraPowerOnOfZeroIsNever", kLumora,
       {"poweron 0 0 = 1", "image onTimer=-1", "shutdown 20 0 = 1", "truth pending=0", "wait 20000",
        "image opStandby=1 opStartup=0"}},
      {"LumoraPowerOnWithoutMainsSwitchesOnOnBattery", kLumora,
       {"mains off", "poweron 200 1 = 1", "shutdown 20 0 = 1", "wait 20000", "truth out=0",
        "wait 180000", "truth out=1", "image opBattery=1 vout=1"}},
      {"LumoraPowerOnWithoutTheMainsWaitsForThem", kLumora,
       {"mains off", "poweron 200 0 = 1", "shutdown 20 0 = 1", "wait 200000",
        "truth out=0 pending=1", "image opStartup=1 onTimer=-1", "wait 60000", "truth out=0",
        "mains on", "truth out=1 pending=0"}},
      {"LumoraOnlyWhenToldLosesAPowerOnThatEndsWithoutTheMains",
       With(kLumora, [](Behaviour& b) { b.backOn = BackOn::kOnlyWhenTold; }),
       {"mains off", "poweron 200 0 = 1", "shutdown 20 0 = 1", "wait 200000",
        "truth out=0 pending=0", "image opStandby=1", "mains on", "truth out=0", "poweron 10 0 = 1",
        "truth pending=1", "wait 10000", "truth out=1"}},
      {"LumoraOnlyWhenToldTakesAPowerOnThatEndsWithTheMains",
       With(kLumora, [](Behaviour& b) { b.backOn = BackOn::kOnlyWhenTold; }),
       {"mains off", "poweron 200 0 = 1", "shutdown 20 0 = 1", "wait 30000", "mains on",
        "truth out=0 pending=1", "wait 170000", "truth out=1"}},
      {"LumoraBackAtTheMainsReturnBeforeItsPowerOn",
       With(kLumora, [](Behaviour& b) { b.backOn = BackOn::kAtMainsReturn; }),
       {"mains off", "poweron 600 0 = 1", "shutdown 20 0 = 1", "wait 30000", "mains on",
        "truth out=1 counting=0", "image onTimer=570", "wait 570000", "truth out=1",
        "image onTimer=-1"}},
      {"LumoraBackAtTheMainsReturnStaysOffWhenItWentOffOnMains",
       With(kLumora, [](Behaviour& b) { b.backOn = BackOn::kAtMainsReturn; }),
       {"shutdown 20 0 = 1", "wait 20000", "truth out=0 pending=0", "wait 600000", "truth out=0"}},
      {"LumoraCancelsItsCountdownWhenTheMainsReturn",
       With(kLumora, [](Behaviour& b) { b.cancelsOnMainsReturn = true; }),
       {"mains off", "poweron 600 0 = 1", "shutdown 120 0 = 1", "wait 60000", "mains on",
        "truth out=1 counting=0", "image sdActive=0 sdTimer=-1", "wait 600000", "truth out=1"}},
      {"LumoraKeepsItsCountdownWhenTheMainsReturn", kLumora,
       {"mains off", "poweron 600 0 = 1", "shutdown 120 0 = 1", "wait 60000", "mains on",
        "truth counting=1", "wait 60000", "truth out=0 pending=1", "wait 480000", "truth out=1"}},
      {"LumoraForgetsItsProgrammingWhenTheMainsReturn",
       With(kLumora, [](Behaviour& b) { b.forgetsOnMainsReturn = true; }),
       {"mains off", "poweron 600 0 = 1", "shutdown 20 0 = 1", "wait 30000", "truth pending=1",
        "mains on", "truth out=0 pending=0", "image opStandby=1 onTimer=-1", "wait 600000",
        "truth out=0", "poweron 30 0 = 1", "wait 30000", "truth out=1"}},
      {"LumoraMinusOneAtTheMainsReturn",
       With(kLumora, [](Behaviour& b) { b.minusOne = MinusOne::kAtMainsReturn; }),
       {"mains off", "poweron -1 0 = 1", "truth pending=1", "shutdown 20 0 = 1", "wait 20000",
        "truth out=0 pending=1", "image opStartup=1", "mains on", "truth out=1"}},
      {"LumoraMinusOneMeansNever", kLumora,
       {"mains off", "poweron -1 0 = 1", "truth pending=0", "shutdown 20 0 = 1", "wait 20000",
        "image opStandby=1", "mains on", "truth out=0 pending=0"}},
      {"LumoraMinusOneAtTheMainsReturnNeedsAReturn",
       With(kLumora, [](Behaviour& b) { b.minusOne = MinusOne::kAtMainsReturn; }),
       {"mains off", "poweron -1 0 = 1", "shutdown 60 0 = 1", "mains on", "truth pending=0",
        "wait 60000", "truth out=0 pending=0"}},
      {"LumoraAnsweringWhileOffUnflagged",
       With(kLumora, [](Behaviour& b) { b.answersWhileOffUnflagged = true; }),
       {"mains off", "poweron 600 0 = 1", "shutdown 20 0 = 1", "wait 20000", "truth out=0",
        "image connected=1 opStandby=0 opStartup=0 vout=1 onTimer=580"}},
      {"LumoraDarkWhileOffKeepsItsLastImageThenClears",
       With(kLumora, [](Behaviour& b) { b.darkWhileOff = true; }),
       {"mains off", "poweron 60 0 = 1", "shutdown 20 0 = 1", "wait 20000", "truth out=0",
        "image connected=1 family=1 sdActive=1 sdTimer=0", "wait 1500",
        "image connected=0 family=-1 onTimer=-1 sdTimer=-1", "poweroff -1 = 1",
        "truth pending=1", "mains on", "wait 38500", "truth out=1", "image connected=0",
        "wait 500", "image connected=1 family=1 vout=1"}},
      {"LumoraDarkWhileOffAnswersLateAfterItsStart",
       With(kLumora, [](Behaviour& b) {
         // Off, the unit answers nothing, so only the truth step can show that the output is back
         // after 10000 ms; the image still says connected=0 then.
         b.darkWhileOff = true;
         // Moves the first answer after the start to 7999 + 1 = 8000 ms. In the case above,
         // without it, the image is back 500 ms after the output.
         b.lateFirstAnswer = true;
       }),
       {"poweron 10 0 = 1", "shutdown 0 0 = 1", "wait 10000", "truth out=1", "wait 7999",
        "image connected=0", "wait 1", "image connected=1"}},
      {"LumoraLostReplyActsButReportsFailure", kLumora,
       {"lose 1", "shutdown 120 0 = 0", "truth counting=1", "image sdTimer=120"}},
      {"LumoraRefusedWriteChangesNothing", kLumora,
       {"refuse 1", "shutdown 120 0 = 0", "truth counting=0", "shutdown 120 0 = 1", "truth counting=1"}},
      {"LumoraIgnoredWriteSaysDone", kLumora,
       {"ignore 1", "shutdown 120 0 = 1", "truth counting=0", "image sdActive=0"}},
      {"LumoraUnheardReportsTheLastCycleAndClearsItsImage", kLumora,
       {"mains off", "unheard", "shutdown 120 0 = 1", "truth counting=0", "image connected=1 opBattery=1",
        "wait 1500", "image connected=0 family=-1 opBattery=0", "heard", "image connected=1 opBattery=1"}},
      {"LumoraUnheardUnitStillCountsDown", kLumora,
       {"mains off", "poweron 300 0 = 1", "shutdown 60 0 = 1", "unheard", "wait 60000",
        "truth out=0 pending=1", "mains on", "heard", "image opStartup=1 onTimer=240"}},
      {"LumoraDriverRestartHearsTheUnitAfterIdentifying", kLumora,
       {"shutdown 120 0 = 1", "driverstart", "image connected=0 family=-1 sdTimer=-1", "wait 500",
        "image connected=1 sdTimer=120", "truth counting=1"}},
      {"LumoraLateFirstAnswerAfterADriverStart",
       With(kLumora, [](Behaviour& b) { b.lateFirstAnswer = true; }),
       {"driverstart", "wait 7999", "image connected=0", "shutdown 20 0 = 0", "wait 1",
        "image connected=1", "truth counting=0"}},
      {"LumoraUnheardWithAFixedResult",
       With(kLumora, [](Behaviour& b) { b.unheardResult = 0; }),
       {"unheard", "shutdown 120 0 = 0", "poweron 600 0 = 0", "truth counting=0 pending=0"}},
      {"LumoraReplacedByAnotherLumora", kLumora,
       {"poweron 600 0 = 1", "shutdown 120 0 = 1", "replace lumora", "truth out=1 counting=0 pending=0",
        "image connected=1 sdTimer=120", "wait 500", "image connected=1 sdActive=0 onTimer=-1"}},
      {"LumoraReplacedByAnOrvoIsNeverHeard", kLumora,
       {"replace orvo", "wait 1500", "image connected=0 family=-1", "driverstart", "wait 60000",
        "image connected=0", "shutdown 20 0 = 0"}},
      {"LumoraStoppedDriverAnswersNothing", kLumora,
       {"driverstop", "shutdown 20 0 = 0", "poweron 20 0 = 0", "truth counting=0"}},
      {"LumoraSwitchedOffAndOnForgetsEverything", kLumora,
       {"mains off", "poweron 600 0 = 1", "shutdown 20 0 = 1", "wait 20000", "cycle",
        "truth out=1 counting=0 pending=0", "wait 500", "image onTimer=-1 sdActive=0"}},
      {"LumoraEmptyBatteryComesBackAtTheMainsReturn", kLumora,
       {"mains off", "exhaust", "truth out=0 pending=1", "mains on", "truth out=1"}},
      {"LumoraLowBatteryIsShown", kLumora, {"lowbat", "image opBattery=0 connected=1"}},

      // ---- Orvo ----
      {"OrvoRoadShowsNeitherCountdownNorOutput", kOrvo,
       {"mains off", "poweron 600 0 = 1", "shutdown 120 1 = 1",
        "image sdActive=0 sdTimer=-1 onTimer=-1 offTimer=596 caps=3FFFFFF family=10",
        "truth counting=1 pending=1", "wait 120000", "truth out=0 pending=1",
        "image opStandby=0 opStartup=0 vout=1 opBattery=1", "mains on", "truth out=0",
        "wait 482222", "truth out=1 counting=0 pending=0", "image offTimer=-1"}},
      {"OrvoCountdownRestartsAtEveryOrder", kOrvo,
       {"shutdown 120 0 = 1", "wait 60000", "shutdown 120 0 = 1", "wait 119000", "truth out=1",
        "wait 1000", "truth out=0"}},
      {"OrvoSendsTheLowByteOfTheDelay", kOrvo,
       {"shutdown 300 0 = 1", "wait 43999", "truth out=1", "wait 1", "truth out=0"}},
      {"OrvoCountdownInMinutes", With(kOrvo, [](Behaviour& b) { b.countdownUnitS = 60; }),
       {"shutdown 2 0 = 1", "wait 119999", "truth out=1", "wait 1", "truth out=0"}},
      {"OrvoCountdownOfZeroStopsIt", kOrvo,
       {"shutdown 60 0 = 1", "shutdown 0 0 = 1", "truth counting=0", "wait 600000", "truth out=1"}},
      {"OrvoCounterSwitchesAnOutputThatIsOnOff", kOrvo,
       {"poweron 600 0 = 1", "truth counting=1 pending=0", "wait 602221", "truth out=1", "wait 1",
        "truth out=0 pending=0"}},
      {"OrvoPowerOnShorterThanTheCountdownSwitchesItOffEarly", kOrvo,
       {"mains off", "poweron 60 0 = 1", "shutdown 120 0 = 1", "truth counting=1 pending=0",
        "wait 64944", "truth out=1", "wait 1", "truth out=0", "wait 60000", "mains on",
        "wait 600000", "truth out=0"}},
      {"OrvoPowerOffRunsLongerByTheFrequency", kOrvo,
       {"poweroff 600 = 1", "truth counting=1", "wait 608125", "truth out=1", "wait 1", "truth out=0"}},
      {"OrvoCounterLeftRunningSwitchesOffOnMains",
       With(kOrvo, [](Behaviour& b) { b.backOn = BackOn::kAtMainsReturn; }),
       {"mains off", "poweron 600 0 = 1", "shutdown 120 1 = 1", "wait 120000", "truth out=0",
        "mains on", "truth out=1 counting=1", "wait 482222", "truth out=0 pending=0",
        "event counter out=0 counting=0"}},
      {"OrvoBackAtTheMainsReturnEndingItsCounter",
       With(kOrvo, [](Behaviour& b) {
         // The output comes on as soon as the mains return, 120 s in, and doesn't wait for the
         // counter to end.
         b.backOn = BackOn::kAtMainsReturn;
         // The return also stops the counter. Without this, as in the case above, it runs on for
         // 482222 ms and then switches the output off again although the mains are there.
         b.backOnEndsCounter = true;
       }),
       {"mains off", "poweron 600 0 = 1", "shutdown 120 1 = 1", "wait 120000", "mains on",
        "truth out=1 counting=0", "image offTimer=-1", "wait 600000", "truth out=1"}},
      {"OrvoMinusOneStopsTheCounter", kOrvo,
       {"poweron 600 0 = 1", "poweron -1 0 = 1", "truth counting=0", "image offTimer=-1",
        "poweroff 600 = 1", "poweroff -1 = 1", "truth counting=0", "wait 700000", "truth out=1"}},
      {"OrvoPowerOffMinusOneArmsLikePowerOnMinusOne",
       With(kOrvo, [](Behaviour& b) { b.minusOne = MinusOne::kAtMainsReturn; }),
       {"mains off", "poweroff -1 = 1", "truth pending=1", "shutdown 20 0 = 1", "wait 20000",
        "mains on", "truth out=1"}},
      {"OrvoPowerOnOfZeroIsNever", kOrvo,
       {"poweron 0 0 = 1", "truth counting=0 pending=0", "image offTimer=-1"}},
      {"OrvoLostReplyIsRepeatedAndReportsSuccess", kOrvo,
       {"lose 1", "shutdown 120 0 = 1", "event ShutdownNoBreak counting=0", "truth counting=1"}},
      {"OrvoWithoutTheMainsAtItsEndWaitsForThem", kOrvo,
       {"mains off", "poweron 60 0 = 1", "shutdown 20 0 = 1", "wait 70000", "truth out=0 pending=1",
        "mains on", "truth out=1"}},
      {"OrvoForgetsItsCounterWhenTheMainsReturn",
       With(kOrvo, [](Behaviour& b) { b.forgetsOnMainsReturn = true; }),
       {"mains off", "poweron 600 0 = 1", "shutdown 20 0 = 1", "wait 20000", "mains on",
        "truth out=0 pending=0", "wait 700000", "truth out=0"}},

      // ---- Vesk ----
      {"VeskTakesNoCommand", Behaviour::Vesk(),
       {"shutdown 20 0 = 0", "poweron 600 0 = 0", "truth counting=0 pending=0", "wait 60000",
        "truth out=1", "image caps=15D6EF family=3 sdTimer=-1 onTimer=-1"}},
      {"VeskPowerOffIsTheDriversOwnCountdown", Behaviour::Vesk(),
       {"poweroff 30 = 1", "image offTimer=30", "wait 10000", "image offTimer=20", "wait 30000",
        "image offTimer=0", "truth out=1 counting=0", "poweroff -1 = 1", "image offTimer=-1"}},
      {"VeskGoesOffWhenItsBatteryRunsOut", Behaviour::Vesk(),
       {"mains off", "image opBattery=1 noVInput=1", "exhaust", "truth out=0 pending=1",
        "image opStandby=1 vout=0", "mains on", "truth out=1", "image opStandby=0"}},
      {"OrvoUnheardReportsTheLastCycle", kOrvo,
       {"unheard", "shutdown 120 0 = 1", "truth counting=0"}},
      {"VeskUnheardReportsNothingDone", Behaviour::Vesk(), {"unheard", "shutdown 120 0 = 0"}},
      {"VeskDriverCountdownSurvivesTheLossOfTheUnit", Behaviour::Vesk(),
       {"poweroff 30 = 1", "unheard", "wait 10000", "image connected=0 offTimer=20"}},

      // ---- Pavlet ----
      {"PavletPulseSwitchesItOff", Behaviour::Pavlet(),
       {"mains off", "shutdown 120 1 = 1", "truth counting=1 pending=1", "wait 15999", "truth out=1",
        "wait 1", "truth out=0", "image caps=184000 family=0 opBattery=1 sdTimer=-1",
        "mains on", "truth out=1"}},
      {"PavletHasNoPowerOn", Behaviour::Pavlet(),
       {"poweron 60 1 = 1", "truth pending=0", "shutdown 0 0 = 1", "wait 16000", "truth out=0",
        "wait 60000", "truth out=0"}},
  };
}

// A unit on a clock that moves only when a test adds to now, so hours of unit time cost nothing
// and each end falls on an exact millisecond. Both clock lambdas capture this, so a Fixture must
// stay where it was built: a copy's unit would go on reading the clock of the original.
struct Fixture {
  // In milliseconds. It is declared before unit so that it has its value when the unit's
  // constructor gets the clocks. The second clock gives whole seconds of the same time, 1000 at
  // the start.
  uint64_t now = 1000000;
  Unit unit;
  explicit Fixture(const Behaviour& b)
      : unit(b, [this] { return now; }, [this] { return static_cast<int32_t>(now / 1000); }) {}
};

// Anything but "1" counts as false, so a step has to write 1 for true and not "true" or "on".
bool Flag(const std::string& value) { return value == "1"; }

// Checks one "KEY=VALUE" of an image step.
void CheckImageKey(const std::string& key, const std::string& value, const nb_capabilities& caps,
                   const nb_variaveis& v, const nb_estado_flags& s, const std::string& where) {
  // Only caps is read as hex; the timers are decimal and may be -1. A value that isn't a number
  // makes stol throw, which googletest reports as a failure of the case.
  long n = std::stol(value, nullptr, key == "caps" ? 16 : 10);
  long got;
  if (key == "connected") got = s.connected;
  else if (key == "family") got = v.family;
  else if (key == "opBattery") got = s.opBattery;
  else if (key == "opStandby") got = s.opStandby;
  else if (key == "opStartup") got = s.opStartup;
  else if (key == "noVInput") got = s.noVInput;
  else if (key == "sdActive") got = s.shutdownTimerActive;
  else if (key == "sdTimer") got = v.shutdownTimer;
  else if (key == "onTimer") got = v.powerOnTimer;
  else if (key == "offTimer") got = v.powerOffTimer;
  else if (key == "vout") got = v.vOutput > 0 ? 1 : 0;
  else if (key == "caps") got = NBBits(caps);
  else {
    // got has no value on this path, so the function has to leave before the comparison. The
    // failure isn't fatal and the walk goes on with the next key.
    ADD_FAILURE() << where << ": unknown image key " << key;
    return;
  }
  EXPECT_EQ(got, n) << where << ": " << key;
}

// Plays one case: each step is split into words, the first picks the branch, and the branch reads
// its own arguments from the same stream. Orders and moves change the unit, while truth, event and
// image compare. Nearly every check is non-fatal, so one run reports several wrong steps, but a
// later failure may only follow from an earlier one.
void Walk(const Case& c) {
  Fixture f(c.behaviour);
  Unit& u = f.unit;
  int line = 0;
  for (const std::string& step : c.steps) {
    // Counted from 1, so "step 3" in a failure is the third string of the case.
    ++line;
    std::string where = std::string(c.name) + " step " + std::to_string(line) + " '" + step + "'";
    std::istringstream in(step);
    std::string op;
    in >> op;
    // The order branches read into these in turn, so a step short of an argument shows up at the
    // "=" check. In "shutdown 120 = 1" the mode is missing: reading b stops at "=", the stream
    // fails, and eq stays empty.
    long a = 0, b = 0;
    std::string eq;
    int want = -1;
    // Compares an order's return value with the number after "=". The order has already reached
    // the unit when this runs, and the ASSERT leaves only the lambda, so the steps after a
    // malformed one still run.
    auto result = [&](int got) {
      ASSERT_EQ(eq, "=") << where;
      EXPECT_EQ(got, want) << where;
    };
    if (op == "mains") {
      std::string v;
      in >> v;
      // A word other than "on" means off.
      u.SetMains(v == "on");
    } else if (op == "wait") {
      in >> a;
      // The clock has to move before Advance, which then settles whatever fell due in between. One
      // jump may pass several ends: with shutdown 20 and poweron 200, a wait of 200000 covers both
      // the switch-off and the end of the power-on.
      f.now += static_cast<uint64_t>(a);
      u.Advance();
    } else if (op == "unheard" || op == "heard") {
      u.SetUnheard(op == "unheard");
    } else if (op == "exhaust") {
      u.BatteryExhausted();
    } else if (op == "lowbat") {
      // No step takes this back, so a low battery set here is never cleared by a step of its own.
      u.SetLowBattery(true);
    } else if (op == "lose" || op == "ignore" || op == "refuse") {
      in >> a;
      // The three differ in what the unit does and what the caller hears. On a Lumora a lost reply
      // gives 0 though the countdown runs, an ignored write gives 1 though nothing runs, and a
      // refused one gives 0 with nothing changed. An Orvo given one lost reply still returns 1,
      // because the order is repeated. With a count of 1 the next order works normally again, as
      // the refuse case checks.
      if (op == "lose") u.LoseReplies(static_cast<int>(a));
      if (op == "ignore") u.IgnoreWrites(static_cast<int>(a));
      if (op == "refuse") u.RefuseWrites(static_cast<int>(a));
    } else if (op == "replace") {
      std::string kind;
      in >> kind;
      // Words other than orvo, vesk and pavlet give a Lumora. The new unit knows none of the old
      // one's orders, but the image can lag: after replace lumora it still shows sdTimer=120 until
      // 500 ms have passed.
      u.Replace(kind == "orvo" ? Behaviour::Orvo() : kind == "vesk" ? Behaviour::Vesk()
                : kind == "pavlet" ? Behaviour::Pavlet() : Behaviour::Lumora());
    } else if (op == "cycle") {
      u.SwitchOffAndOn();
    } else if (op == "driverstart") {
      // Only the driver starts anew. A countdown in the unit goes on, and the image is empty until
      // the unit has been heard again, 500 ms later for a plain Lumora.
      u.DriverStart();
    } else if (op == "driverstop") {
      u.DriverStop();
    } else if (op == "shutdown") {
      in >> a >> b >> eq >> want;
      // The delay is passed on as written, -1 and values above 255 included, since how a family
      // turns it into what it sends is part of what the cases check.
      result(u.ShutdownNoBreak(a, static_cast<int>(b)));
    } else if (op == "poweroff") {
      in >> a >> eq >> want;
      result(u.ProgPowerOff(a));
    } else if (op == "poweron") {
      in >> a >> b >> eq >> want;
      // The second number is the one that lets the unit come on without mains: with 1 a Lumora on
      // battery switches on when the 200 s end, with 0 it stays pending until the mains are back.
      result(u.ProgPowerOn(a, static_cast<int>(b)));
    } else if (op == "truth" || op == "event") {
      std::string text, kv;
      // Taken once, before any key is read, so all keys of a step are held against the same
      // moment. An event step replaces all three with the recorded values.
      bool out = u.OutputOn(), counting = u.CountingToOff(), pending = u.PowerOnPending();
      if (op == "event") {
        in >> text;
        auto events = u.Events();
        // Searches from the back, so the latest match counts. In
        // LumoraCountdownRestartsAtEveryOrder two orders match ShutdownNoBreak; the second ran
        // while the first countdown was going, which is why the step expects counting=1.
        auto it = std::find_if(events.rbegin(), events.rend(),
                               [&](const Unit::Event& e) { return e.what.find(text) != std::string::npos; });
        // Without an event the three flags still hold the present state, so the keys are skipped;
        // comparing them would add misleading failures.
        if (it == events.rend()) {
          ADD_FAILURE() << where << ": no event";
          continue;
        }
        out = it->outputOn;
        counting = it->countingToOff;
        pending = it->powerOnPending;
      }
      while (in >> kv) {
        auto at = kv.find('=');
        // A word without "=" comes out whole as both key and value, because npos + 1 wraps to 0.
        std::string key = kv.substr(0, at), value = kv.substr(at + 1);
        if (key == "out") EXPECT_EQ(out, Flag(value)) << where;
        else if (key == "counting") EXPECT_EQ(counting, Flag(value)) << where;
        else if (key == "pending") EXPECT_EQ(pending, Flag(value)) << where;
        else ADD_FAILURE() << where << ": unknown key " << key;
      }
    } else if (op == "image") {
      nb_capabilities caps;
      nb_variaveis vars;
      nb_estado_flags state;
      nb_falha_flags fail;
      // Also 1 for a unit that isn't heard: the image then says connected=0, which many cases
      // check. Any other result ends the whole case here, since the records may hold nothing worth
      // comparing.
      ASSERT_EQ(u.GetNBState(&caps, &vars, &state, &fail), 1) << where;
      std::string kv;
      while (in >> kv) {
        auto at = kv.find('=');
        // Every key of the step is read from this one image, so values such as sdTimer and onTimer
        // belong to the same instant.
        CheckImageKey(kv.substr(0, at), kv.substr(at + 1), caps, vars, state, where);
      }
    } else {
      // Catches a misspelt step, which would otherwise pass as a step that checks nothing.
      ADD_FAILURE() << where << ": unknown step";
    }
  }
}

class UnitModel : public testing::TestWithParam<Case> {};

TEST_P(UnitModel, FollowsTheDriverAndTheUnit) { Walk(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Families, UnitModel, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A command is judged by the unit's state when it ran: the event list keeps that state even
// though the countdown has ended by the time a test reads it.
TEST(UnitModelEvents, KeepTheStateAtTheMomentACommandRan) {
  Fixture f(Behaviour::Lumora());
  f.unit.SetMains(false);
  EXPECT_EQ(f.unit.ShutdownNoBreak(20, 1), 1);
  f.now += 5000;
  // Given 5 s into the first countdown, this order starts a new one of 20 s: 1000000 + 5000 +
  // 20000 puts its end at 1025000.
  EXPECT_EQ(f.unit.ShutdownNoBreak(20, 1), 1);
  // Goes 10 s past that end, to 1035000, so that the time of the event can be told from the time
  // of the Advance call.
  f.now += 30000;
  f.unit.Advance();
  // Held in a local because orders points into it; the list must not change while those pointers
  // are in use.
  auto events = f.unit.Events();
  std::vector<const Unit::Event*> orders;
  for (const auto& e : events) {
    // rfind from position 0 tests for a prefix. The list holds other events as well, such as the
    // output going off, and those must not be counted as orders.
    if (e.what.rfind("ShutdownNoBreak", 0) == 0) orders.push_back(&e);
  }
  ASSERT_EQ(orders.size(), 2u);
  // The state is noted before the order takes effect: the first one finds no countdown even though
  // it starts one, and the second finds the first still running.
  EXPECT_FALSE(orders[0]->countingToOff);
  EXPECT_TRUE(orders[1]->countingToOff);
  EXPECT_EQ(orders[1]->atMs, 1005000u);
  EXPECT_FALSE(orders[1]->mains);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().what, "output off: shutdown countdown ended");
  EXPECT_EQ(events.back().atMs, 1025000u);  // the countdown's end, not the moment it was read
}

// A null record pointer writes nothing, as every driver's GetNBState.
TEST(UnitModelImage, NullRecordPointerGivesZero) {
  Fixture f(Behaviour::Orvo());
  nb_capabilities caps;
  nb_variaveis vars;
  nb_estado_flags state;
  // A marker: if the call wrote the record before it looked at the null pointer, 77 would be gone.
  vars.family = 77;
  EXPECT_EQ(f.unit.GetNBState(&caps, &vars, &state, nullptr), 0);
  EXPECT_EQ(vars.family, 77);
}

// The monitor's threads read and order while the test thread moves time and mains.
TEST(UnitModelThreads, ExportsAndMovesRunTogether) {
  // Atomic because both threads call the clock lambda, through the unit, while the loop below
  // moves the time. The same holds for stop.
  std::atomic<uint64_t> now{1000};
  Unit unit(Behaviour::Lumora(), [&] { return now.load(); }, [&] { return int32_t{0}; });
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    nb_capabilities c;
    nb_variaveis v;
    nb_estado_flags s;
    nb_falha_flags f;
    // Ends after 20000 turns or as soon as the other loop is done, whichever comes first, so
    // neither thread waits long for the other.
    for (int i = 0; i < 20000 && !stop; ++i) {
      unit.GetNBState(&c, &v, &s, &f);
      // An order on every hundredth read, 200 at most, so that writes mix with the reads. The
      // clock moves 100 ms a turn, so a countdown of 10 s needs 100 turns of the other loop to
      // end.
      if (i % 100 == 0) unit.ShutdownNoBreak(10, 1);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    now += 100;
    // Off on turns 0, 3, 6 and so on, and on for the two turns between, so the mains fail and
    // return throughout the run.
    unit.SetMains(i % 3 != 0);
    unit.Advance();
  }
  stop = true;
  // Has to come before unit, now and stop go out of scope, since the reader uses all three by
  // reference; destroying a thread that is still joinable would also end the process.
  reader.join();
  // How the threads interleave differs from run to run, so no exact state can be expected here.
  // What the test shows is that the calls get through together without a crash or a hang; a thread
  // sanitizer build would show races as well.
  EXPECT_FALSE(unit.Events().empty());
}

}  // namespace
