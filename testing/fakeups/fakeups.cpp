// fakeups.so: a driver library for monitor-server and client tests. It exports the ten
// driver functions; the UPS state comes from a control file in the UPS directory, and every
// call that acts on the UPS is appended to a journal beside it. No port is opened.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "fakeunit.h"
#include "runnable.h"
#include "upsdriver.h"

// Answers the driver exports either from a control file or from a table of calls that a test has
// set. Start makes a FakeUps as the handle, and Stop deletes it. Each command goes through
// Command, which journals it and then asks the unit or waits and answers as the file says;
// GetNBState builds a complete record from the file at each call. The table is shared by the whole
// process and guarded by unitMutex, while a FakeUps has its own mutex for its counters, countdown
// and files. Where both are needed, unitMutex is taken first.
KOR_DRIVER_DECLARE_EXPORTS

extern "C" void FakeUpsSetUnit(const FakeUnitHooks* hooks);

KOR_RUNNABLE_LIBRARY(FakeUpsMain,
  "fakeups.so: a driver library for tests (the ten driver exports, no hardware).\n"
  "Start(commdl, port, configdir) reads nothing yet; every call reads the control file\n"
  "<configdir>/fakeups.state, lines KEY=VALUE ('#' comments; write it to a temporary\n"
  "file and rename it into place):\n"
  "  family, model, vInput, vOutput, iOutput, pOutput, fOutput, vBattery, temperature,\n"
  "  cBattery, version, icBattery, shutdownTimer, powerOnTimer, powerOffTimer,\n"
  "  nominalVBattery, nominalVInput, nominalPOutput, nominalVOutput, name\n"
  "  caps, estado, falha      whole words (decimal or 0x-hex)\n"
  "  cap.NAME, estado.NAME, falha.NAME   one bit by its record name, e.g. estado.opBattery=1\n"
  "  start                    result of Start (default 1)\n"
  "  unread                   the first N GetNBState calls after Start fail, as those of a\n"
  "                           real driver that is still identifying its unit: the monitor's\n"
  "                           first image then reaches its rules for a unit heard\n"
  "  result, result.EXPORT    result of the commands (default 1), e.g. result.ShutdownNoBreak=0\n"
  "  delay.EXPORT             milliseconds the command blocks (at most 60000)\n"
  "  hold.EXPORT              while 1 the command blocks (after its delay; the file is\n"
  "                           read again every 10 ms, for at most 60000 ms)\n"
  "  countreads               while 1 every GetNBState call writes the number of calls\n"
  "                           since Start to <configdir>/fakeups.reads (a test waits for\n"
  "                           the monitor's ticks by it)\n"
  "Without a file the unit communicates: 220 V in and out, 60 Hz, battery 100 %, model\n"
  "\"FAKEUPS\". Without powerOffTimer in the file, ProgPowerOff runs a local countdown.\n"
  "Journal: <configdir>/fakeups.journal, one line per call, e.g. \"ShutdownNoBreak 120 1\",\n"
  "\"ProgPowerOff -1\", \"ProgPowerOn 3600 0\", \"DischargeBattery\", \"SetVar 1 0\", \"Start 3\",\n"
  "\"Stop\".\n"
  "A test that runs the monitor in its own process may put a unit of its own behind the\n"
  "exports instead of the control file: FakeUpsSetUnit (fakeunit.h); the journal stays.\n")

namespace {

using Clock = std::chrono::steady_clock;

// The position in the table is the bit number, so the order must match the record's bits:
// estado.opBattery is entry 1 and sets bit 1. The tables must be complete too, because an entry
// left out at the end would be a null pointer that Word turns into a string.
const char* const kEstadoNames[NB_ESTADO_BITS] = {
    "connected", "opBattery", "opStandby", "opWarning", "opStartup", "lowFInput", "highFInput",
    "noSyncInput", "syncInput", "lowVInput", "highVInput", "noVInput", "lowBattery", "noiseInput",
    "maxBattery", "shutdownTimerActive", "remoteControlActive", "calibrated", "opCheckup", "fan",
    "noBattery", "oldBattery", "highPOutput", "moreBattery", "lessBattery"};
const char* const kFalhaNames[NB_FALHA_BITS] = {
    "overTemp", "internal", "endBattery", "overLoad", "shortCircuit", "abnormalVOutput",
    "abnormalVBattery", "inverter", "lowVInput", "highPOutput", "tiristor"};
const char* const kCapNames[NB_CAP_BITS] = {
    "family", "model", "vInput", "vOutput", "iOutput", "pOutput", "fOutput", "vBattery",
    "temperature", "cBattery", "version", "icBattery", "shutdownTimer", "powerOnTimer",
    "powerOffTimer", "nominalVBattery", "nominalVInput", "nominalPOutput", "nominalVOutput",
    "manualShutdown", "progPowerOff", "progPowerOn", "setIcBattery", "sampVInput",
    "sampVOutput", "sampIOutput"};

using Settings = std::map<std::string, std::string>;

// The test's unit, when one was set: every export asks it (under the shared lock, so that
// FakeUpsSetUnit returns once no call is in it any more).
std::shared_mutex unitMutex;
// A copy of the test's table, so the caller's struct may go away after the call; what context
// points to may not.
FakeUnitHooks unit{};
// Kept apart from the table because its calls may be null: a set table without getNBState means a
// unit that does not answer, not a return to the control file.
bool unitSet = false;

// The state behind one driver handle. The control file is not cached here, so a rewritten file
// counts from the next call on.
struct FakeUps {
  // Ends with a slash, which Start sees to, so file names are simply appended.
  std::string dir;
  int port = 0;
  std::mutex mutex;
  long reads = 0;          // GetNBState calls since Start
  bool countdown = false;  // local power-off countdown running
  // This and the start time have a meaning only while countdown is true.
  int32_t countdownFrom = -1;
  Clock::time_point countdownStart;
};

// Gives an empty map when the file is missing, which makes the callers fall back to their
// defaults. When a key occurs twice, the later line wins.
Settings ReadSettings(const std::string& dir) {
  Settings s;
  std::ifstream in(dir + "fakeups.state");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Cuts from the first # anywhere in the line, so a value cannot contain that character. "
    // model = 3 # test" ends up as key "model" with value "3".
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto trim = [](std::string t) {
      size_t a = t.find_first_not_of(" \t"), b = t.find_last_not_of(" \t");
      return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
    };
    s[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return s;
}

// Returns false, with *out untouched, for a key that is missing, empty or not wholly a number.
// "0x20" gives 32; "12V" is refused because the parse stops before the end.
bool Number(const Settings& s, const std::string& key, double* out) {
  auto it = s.find(key);
  if (it == s.end() || it->second.empty()) return false;
  char* end = nullptr;
  double v = (it->second.rfind("0x", 0) == 0 || it->second.rfind("0X", 0) == 0)
                 ? static_cast<double>(strtoul(it->second.c_str(), &end, 16))
                 : strtod(it->second.c_str(), &end);
  if (!end || *end != '\0') return false;
  *out = v;
  return true;
}

// A mistyped value therefore counts as the default, without any message.
double NumberOr(const Settings& s, const std::string& key, double def) {
  double v;
  return Number(s, key, &v) ? v : def;
}

// A bit record: the whole word under `wordKey`, then single bits under "prefix.NAME".
uint32_t Word(const Settings& s, const std::string& wordKey, const std::string& prefix,
              const char* const* names, int count, uint32_t def) {
  // The default counts only when the whole word is not given. With estado=0x3 and
  // estado.connected=0 the word starts as 3 and ends as 2; with estado.opBattery=1 alone, the
  // default bits stay and bit 1 is added.
  uint32_t word = static_cast<uint32_t>(NumberOr(s, wordKey, def));
  for (int bit = 0; bit < count; ++bit) {
    double v;
    if (Number(s, prefix + "." + names[bit], &v)) word = v != 0 ? (word | (1u << bit)) : (word & ~(1u << bit));
  }
  return word;
}

// Opens and closes the file for each line, so a test can read the line as soon as the call that
// wrote it has returned.
void Journal(FakeUps& ups, const std::string& line) {
  FILE* f = fopen((ups.dir + "fakeups.journal").c_str(), "a");
  if (!f) return;
  fprintf(f, "%s\n", line.c_str());
  fclose(f);
}

// A command: journal it, then ask the test's unit (`call`, when one is set) or block for its
// configured delay and report its configured result.
int Command(void* handle, const std::string& name, const std::string& args,
            const std::function<int32_t(const FakeUnitHooks&)>& call = {}) {
  if (!handle) return 0;
  FakeUps& ups = *static_cast<FakeUps*>(handle);
  {
    // Held while the unit's call runs, so that FakeUpsSetUnit waits for it. For the same reason a
    // unit must not call FakeUpsSetUnit from one of its calls: it would wait for its own thread.
    std::shared_lock<std::shared_mutex> hooked(unitMutex);
    if (unitSet) {
      {
        // Released before the unit is asked, so a slow unit does not hold this handle's mutex.
        std::lock_guard<std::mutex> lock(ups.mutex);
        Journal(ups, args.empty() ? name : name + " " + args);
      }
      return call ? call(unit) : 1;
    }
  }
  Settings s;
  {
    std::lock_guard<std::mutex> lock(ups.mutex);
    Journal(ups, args.empty() ? name : name + " " + args);
    // The settings are copied under the mutex, and the waiting below works on the copy without it,
    // so GetNBState keeps answering while a command blocks.
    s = ReadSettings(ups.dir);
  }
  double delay = NumberOr(s, "delay." + name, 0);
  // The limit is applied before the conversion to int, so even a very large value sleeps 60000 ms
  // at most.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(std::min(delay, 60000.0))));
  // Held until the test lets it go: a command that takes as long as the test needs.
  const Clock::time_point holdStart = Clock::now();
  // The 60 seconds count from the end of the delay, so a command with both can block for up to
  // about two minutes. The lock in the loop is taken anew each round and released before the next
  // sleep.
  while (NumberOr(s, "hold." + name, 0) != 0 && Clock::now() - holdStart < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> lock(ups.mutex);
    s = ReadSettings(ups.dir);
  }
  // The most specific key wins: result.NAME, then result, then 1. After a hold the settings are
  // those of the last reading, so a test can choose the result in the same rewrite that releases
  // the command.
  return static_cast<int>(NumberOr(s, "result." + name, NumberOr(s, "result", 1)));
}

}  // namespace

void FakeUpsSetUnit(const FakeUnitHooks* hooks) {
  // The exclusive lock waits for calls still running in the old unit. Once this returns, none of
  // them uses the old context, and the test may destroy it.
  std::unique_lock<std::shared_mutex> lock(unitMutex);
  unitSet = hooks != nullptr;
  unit = hooks ? *hooks : FakeUnitHooks{};
}

int Start(const char* commdl, int port, const char* configdir, void** handle) {
  if (!handle) return 0;
  // A handle that is still set is stopped first, so the caller must set *handle to null before its
  // first Start.
  if (*handle) Stop(handle);
  auto* ups = new FakeUps;
  // A missing or empty directory becomes the working directory, which also keeps back() below from
  // being called on an empty string.
  ups->dir = (configdir && *configdir) ? configdir : "./";
  if (ups->dir.back() != '/') ups->dir += '/';
  ups->port = port;
  *handle = ups;
  // The handle is already set here, so a start that answers 0 still leaves an object for Stop to
  // free.
  Journal(*ups, "Start " + std::to_string(port));
  {
    std::shared_lock<std::shared_mutex> hooked(unitMutex);
    // With a unit set, the control file's start key is not looked at; a table without a start call
    // counts as reached.
    if (unitSet) return unit.start ? unit.start(unit.context) : 1;
  }
  return static_cast<int>(NumberOr(ReadSettings(ups->dir), "start", 1));
}

// A handle that is already null gives 1 without a journal line, so a second Stop does no harm. The
// object is deleted together with its mutex, so no other call may be running on the handle.
int Stop(void** handle) {
  if (!handle) return 0;
  if (!*handle) return 1;
  auto* ups = static_cast<FakeUps*>(*handle);
  Journal(*ups, "Stop");
  {
    std::shared_lock<std::shared_mutex> hooked(unitMutex);
    // The unit hears of the stop before the object goes away, still under the shared lock.
    if (unitSet && unit.stop) unit.stop(unit.context);
  }
  delete ups;
  *handle = nullptr;
  return 1;
}

int GetNBState(void* handle, nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
               nb_falha_flags* fail) {
  if (!handle || !caps || !vars || !state || !fail) return 0;
  {
    std::shared_lock<std::shared_mutex> hooked(unitMutex);
    // A set unit answers on its own: the control file, the read counter and the unread setting
    // play no part. A table without this call gives 0.
    if (unitSet) return unit.getNBState ? unit.getNBState(unit.context, caps, vars, state, fail) : 0;
  }
  FakeUps& ups = *static_cast<FakeUps*>(handle);
  std::lock_guard<std::mutex> lock(ups.mutex);
  Settings s = ReadSettings(ups.dir);
  // Zero-based number of this call. Calls that fail because of unread count as well, otherwise the
  // driver would never get past them.
  const long read = ups.reads++;
  if (NumberOr(s, "countreads", 0) != 0) {
    // Written before the unread check, so a waiting test also sees the failed reads. The rename
    // keeps it from reading a half-written number.
    const std::string path = ups.dir + "fakeups.reads", tmp = path + ".tmp";
    if (FILE* f = fopen(tmp.c_str(), "w")) {
      fprintf(f, "%ld\n", read + 1);
      fclose(f);
      rename(tmp.c_str(), path.c_str());
    }
  }
  // With unread=2 the calls numbered 0 and 1 fail and the third one answers. The caller's records
  // are untouched until this point.
  if (read < NumberOr(s, "unread", 0)) return 0;
  NBSetBits(*caps, Word(s, "caps", "cap", kCapNames, NB_CAP_BITS, NB_CAPABILITIES_ALL));
  uint32_t defState = (1u << NB_ESTADO_CONNECTED) | (1u << NB_ESTADO_CALIBRATED);
  NBSetBits(*state, Word(s, "estado", "estado", kEstadoNames, NB_ESTADO_BITS, defState));
  NBSetBits(*fail, Word(s, "falha", "falha", kFalhaNames, NB_FALHA_BITS, 0));
  nb_variaveis v;
  // Clears the fields without a setting of their own, and gives the name its terminator, since
  // strncpy below fills at most all but the last byte.
  memset(&v, 0, sizeof v);
  v.family = static_cast<int16_t>(NumberOr(s, "family", 1));
  v.model = static_cast<int16_t>(NumberOr(s, "model", 0));
  v.vInput = static_cast<float>(NumberOr(s, "vInput", 220));
  v.vOutput = static_cast<float>(NumberOr(s, "vOutput", 220));
  v.iOutput = static_cast<float>(NumberOr(s, "iOutput", 2));
  v.pOutput = static_cast<float>(NumberOr(s, "pOutput", 30));
  v.fOutput = static_cast<float>(NumberOr(s, "fOutput", 60));
  v.vBattery = static_cast<float>(NumberOr(s, "vBattery", 27));
  v.temperature = static_cast<float>(NumberOr(s, "temperature", 30));
  v.cBattery = static_cast<float>(NumberOr(s, "cBattery", 100));
  v.version = static_cast<float>(NumberOr(s, "version", 1));
  v.icBattery = static_cast<int16_t>(NumberOr(s, "icBattery", 0));
  v.shutdownTimer = static_cast<int32_t>(NumberOr(s, "shutdownTimer", -1));
  v.powerOnTimer = static_cast<int32_t>(NumberOr(s, "powerOnTimer", -1));
  double off;
  // A value in the file comes before the local countdown, so a test can pin the timer whatever
  // ProgPowerOff did.
  if (Number(s, "powerOffTimer", &off)) {
    v.powerOffTimer = static_cast<int32_t>(off);
  } else if (ups.countdown) {
    auto gone = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - ups.countdownStart).count();
    // After ProgPowerOff with 120, a read 45 seconds later gives 75. From 120 seconds on it stays
    // at 0 rather than going negative, where -1 would mean no countdown.
    v.powerOffTimer = static_cast<int32_t>(std::max<int64_t>(0, ups.countdownFrom - gone));
  } else {
    v.powerOffTimer = -1;
  }
  v.nominalVBattery = static_cast<float>(NumberOr(s, "nominalVBattery", 24));
  v.nominalVInput = static_cast<float>(NumberOr(s, "nominalVInput", 220));
  v.nominalPOutput = static_cast<float>(NumberOr(s, "nominalPOutput", 1400));
  v.nominalVOutput = static_cast<float>(NumberOr(s, "nominalVOutput", 220));
  auto name = s.find("name");
  strncpy(v.name, name != s.end() ? name->second.c_str() : "FAKEUPS", sizeof v.name - 1);
  *vars = v;
  return 1;
}

void SetVar(void* handle, int varadd, int vaid) {
  if (handle)
    Command(handle, "SetVar", std::to_string(varadd) + " " + std::to_string(vaid), [&](const FakeUnitHooks& u) {
      // The export has no result, so the 1 returned to Command is not used.
      if (u.setVar) u.setVar(u.context, varadd, vaid);
      return 1;
    });
}

int ShutdownNoBreak(void* handle, long delay, int mode) {
  // As in the other commands, a table without this call answers 0, and capturing by reference
  // works because Command runs the function before it returns.
  return Command(handle, "ShutdownNoBreak", std::to_string(delay) + " " + std::to_string(mode),
                 [&](const FakeUnitHooks& u) { return u.shutdownNoBreak ? u.shutdownNoBreak(u.context, delay, mode) : 0; });
}

int ProgPowerOff(void* handle, long delay) {
  // Set from inside the callback, which Command runs only when a unit is set. It tells the code
  // below who handled the command; the result could not, since both ways may give the same number.
  bool hooked = false;
  int result = Command(handle, "ProgPowerOff", std::to_string(delay), [&](const FakeUnitHooks& u) {
    hooked = true;
    return u.progPowerOff ? u.progPowerOff(u.context, delay) : 0;
  });
  // With a unit the countdown is the unit's own affair. Otherwise it starts here, after Command
  // has returned, so a configured delay or hold does not eat into it.
  if (handle && !hooked) {
    FakeUps& ups = *static_cast<FakeUps*>(handle);
    std::lock_guard<std::mutex> lock(ups.mutex);
    // A negative delay cancels the countdown, and powerOffTimer then reads -1 again; 0 is a
    // countdown that has already run out.
    ups.countdown = delay >= 0;
    // long has 64 bits on the platforms that fakeunit.h admits with Linux, so a larger delay is
    // limited instead of being cut to its low bits.
    ups.countdownFrom = static_cast<int32_t>(std::min<long>(delay, INT32_MAX));
    ups.countdownStart = Clock::now();
  }
  return result;
}

int ProgPowerOn(void* handle, long delay, int semrede) {
  return Command(handle, "ProgPowerOn", std::to_string(delay) + " " + std::to_string(semrede),
                 [&](const FakeUnitHooks& u) { return u.progPowerOn ? u.progPowerOn(u.context, delay, semrede) : 0; });
}

int DischargeBattery(void* handle) {
  // Has no arguments, so the journal line is the bare name without a trailing space.
  return Command(handle, "DischargeBattery", "",
                 [](const FakeUnitHooks& u) { return u.dischargeBattery ? u.dischargeBattery(u.context) : 0; });
}

int ChangeAutonomy(void* handle, int expand) {
  return Command(handle, "ChangeAutonomy", std::to_string(expand),
                 [&](const FakeUnitHooks& u) { return u.changeAutonomy ? u.changeAutonomy(u.context, expand) : 0; });
}

int ProgPowerLookTimer(void* handle, int value) {
  return Command(handle, "ProgPowerLookTimer", std::to_string(value), [&](const FakeUnitHooks& u) {
    return u.progPowerLookTimer ? u.progPowerLookTimer(u.context, value) : 0;
  });
}
