/*
 * Turns serial line levels into one-byte variables and those into state flags, and decides from
 * their timing whether a unit is connected. GetModelo must come before other polls, because it
 * loads the line map and the disconnection time and drives the outputs. The loss state is reset by
 * Start and updated by the polls, so quiet time adds up over failed connection attempts. Commands
 * reach the output lines through the same address map.
 */
#include "pavletnb.h"

#include <algorithm>
#include <cmath>


namespace {

// Truncated toward zero; not finite or beyond +-2^62 saturates instead of being undefined.
int64_t Trunc(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int64_t>(std::clamp(v, -4e18, 4e18));
}

// Longest pulse the millisecond pause can express.
constexpr int64_t kMaxPulseSeconds = UINT32_MAX / 1000;
// Longest disconnection time whose milliseconds fit the tick arithmetic.
constexpr int32_t kMaxDconnSeconds = 2000000;

}  // namespace

PavletNB::PavletNB() = default;

PavletNB::~PavletNB() { PavletNB::Stop(); }

uint8_t PavletNB::Convert(const var_ups& v, int level) {
  // With offset 0 and multiplier 2, level 1 becomes 2. Just the low byte is kept, so 256 becomes 0
  // and -1 becomes 255.
  return static_cast<uint8_t>(Trunc((level + static_cast<double>(v.offset)) * v.multiplier) & 0xFF);
}

void PavletNB::SetCapabilities() {
  DriverGuard guard(*this);
  NBSetBits(nbCaps, (1u << NB_CAP_POWEROFFTIMER) | (1u << NB_CAP_MANUALSHUTDOWN) |
                        (1u << NB_CAP_PROGPOWEROFF));
}

void PavletNB::Initialize() {
  GenNB::Initialize();
  pollPeriod_ = 200;
}

int PavletNB::Start(const char* commdl, int port, const char* configdir) {
  if (ThreadRunning()) return 1;
  PrepareStart(port, configdir);
  // Reset before LoadCommAndStart, so that no poll sees old timing. Beginning as lost makes the
  // first connection wait for a quiet interval too.
  countdown_ = -1;
  stamped_ = false;
  lost_ = 1;
  return LoadCommAndStart(commdl);
}

int PavletNB::Stop() { return StopAndUnloadComm(); }

int PavletNB::OpenCommPort() {
  if (!commDL.OpenPort(portNumber)) return 0;
  if (!commDL.ConfigPort(baudRate, dataBits, stopBits, parity, readTimeout)) return 0;
  commDL.SetPortDTR(0);
  return 1;
}

int PavletNB::GetFamilia(unsigned* family) {
  *family = 0;
  DriverGuard guard(*this);
  nbVars.family = 0;
  return 1;
}

int PavletNB::GetModelo(int* model) {
  *model = 0;
  {
    DriverGuard guard(*this);
    nbVars.model = 0;
  }
  struct Line {
    const char* name;
    int32_t* addr;
  };
  const Line lines[] = {{"CTS", &ctsAddr_}, {"DSR", &dsrAddr_}, {"RI", &riAddr_},
                        {"RLSD", &rlsdAddr_}, {"DTR", &dtrAddr_}, {"RTS", &rtsAddr_},
                        {"TX", &txAddr_}};
  for (const Line& l : lines)
    if (const_ups* c = upsCfg.GetConstByName(l.name))
      *l.addr = static_cast<int32_t>(std::clamp<int64_t>(Trunc(c->value), INT32_MIN, INT32_MAX));
  const_ups* dconn = upsCfg.GetConstByName("DCONNTIME");
  // A missing entry gives 0 s, whereas a line without an entry keeps its earlier address. The cap
  // keeps 2000000 * 1000 within int32_t in ReadFromNB.
  dconnTime_ = dconn ? static_cast<int32_t>(std::clamp<int64_t>(Trunc(dconn->value), 0, kMaxDconnSeconds)) : 0;
  SetNBFromUpsVar("VCC", 1);
  SetNBFromUpsVar("GND", 1);
  SetNBFromUpsVar("SHUTDOWN", 0);
  return ReadFromNB();
}

void PavletNB::SetUpsVar(const char* name) {
  var_ups* v = upsCfg.GetVarByName(name);
  if (!v) return;
  const int64_t addr = v->address;
  int level = 0;
  // A later line of the same address decides.
  if (addr == ctsAddr_) level = commDL.GetPortCTS() ? 1 : 0;
  if (addr == dsrAddr_) level = commDL.GetPortDSR() ? 1 : 0;
  if (addr == riAddr_) level = commDL.GetPortRI() ? 1 : 0;
  if (addr == rlsdAddr_) level = commDL.GetPortRLSD() ? 1 : 0;
  v->raw.assign(1, static_cast<char>(Convert(*v, level)));
}

void PavletNB::SetNBFromUpsVar(const char* name, int value) {
  var_ups* v = upsCfg.GetVarByName(name);
  if (!v) return;
  const int64_t addr = v->address;
  const uint8_t b = Convert(*v, value);
  if (addr == dtrAddr_) commDL.SetPortDTR(b);
  if (addr == rtsAddr_) commDL.SetPortRTS(b);
  if (addr == txAddr_) commDL.WritePort(reinterpret_cast<const char*>(&b), 1);
}

void PavletNB::GetVarsFromNB(bool* mainsFail, bool* lowBattery, bool* remote) {
  // A non-zero byte is active here, while UpsVarToNBVar takes bit 0 alone: a 2 counts towards
  // losing the connection but sets no flag.
  auto active = [&](const char* name) {
    var_ups* v = upsCfg.GetVarByName(name);
    return v && !v->raw.empty() && v->raw[0] != 0;
  };
  if (mainsFail) *mainsFail = active("FALTAREDE");
  if (lowBattery) *lowBattery = active("BATBAIXA");
  if (remote) *remote = active("REMOTECTRL");
}

int PavletNB::ReadFromNB() {
  bool before[3], after[3];
  // Taken before sampling overwrites the bytes, since the comparison tells a joint rise from
  // inputs that closed one by one.
  GetVarsFromNB(&before[0], &before[1], &before[2]);
  SetUpsVar("FALTAREDE");
  SetUpsVar("BATBAIXA");
  SetUpsVar("REMOTECTRL");
  GetVarsFromNB(&after[0], &after[1], &after[2]);
  const uint32_t now = GetMonotonicTick();
  auto loseIt = [&] {
    lost_ = 1;
    // Makes the next poll without all three inputs begin a new quiet interval.
    stamped_ = false;
    Pause(static_cast<uint32_t>(pollPeriod_));
    return 0;
  };
  if (after[0] && after[1] && after[2]) {
    // All three together: a port whose every line reads active, i.e. no unit behind it.
    if (!before[0] && !before[1] && !before[2]) return loseIt();
    timeStamp_ = now;
    stamped_ = true;
    if (countdown_ == -1) {
      countdown_ = dconnTime_;
      countdownStart_ = now;
    }
    // Worked out from the start tick, not by counting polls: with 3 s, 2999 ms leaves 1 and 3000
    // ms leaves 0, which ends the connection. The unsigned difference survives a wrap of the tick.
    if (countdown_ > 0) countdown_ = dconnTime_ - static_cast<int32_t>((now - countdownStart_) / 1000);
    if (countdown_ <= 0) return loseIt();
  } else if (!stamped_) {
    timeStamp_ = now;
    stamped_ = true;
  } else if (now - timeStamp_ >= static_cast<uint32_t>(dconnTime_ * 1000 / 5)) {
    // Reached after a fifth of the time, 400 ms for 2 s. A shorter gap leaves the countdown
    // running from its old start.
    countdown_ = -1;
    if (!after[2]) lost_ = 0;
  }
  if (Pause(static_cast<uint32_t>(pollPeriod_))) return 0;
  return lost_ ? 0 : 1;
}

void PavletNB::UpsVarToNBVar() {
  GenNB::UpsVarToNBVar();
  DriverGuard guard(*this);
  auto bit0 = [&](const char* name, int* out) {
    var_ups* v = upsCfg.GetVarByName(name);
    // A variable that is absent or not yet sampled leaves its flag as the base call set it.
    if (!v || v->raw.empty()) return false;
    *out = static_cast<uint8_t>(v->raw[0]) & 1;
    return true;
  };
  int on = 0;
  if (bit0("FALTAREDE", &on)) {
    nbEstado.opBattery = on;
    nbEstado.noVInput = on;
  }
  if (bit0("BATBAIXA", &on)) nbEstado.lowBattery = on;
  if (bit0("REMOTECTRL", &on)) nbEstado.remoteControlActive = on;
  nbVars.shutdownTimer = -1;
}

void PavletNB::WriteToNB() {
  command.result = 1;
  if (command.command == NB_CMD_SHUTDOWN) {
    const_ups* c = upsCfg.GetConstByName("SHUTTIME");
    int64_t seconds = c ? Trunc(c->value) : 0;
    // A missing, negative or zero time, or a fraction such as 0.5 that truncates to 0, gives a 16
    // s pulse.
    if (seconds <= 0) seconds = 16;
    seconds = std::min(seconds, kMaxPulseSeconds);
    // The line is brought back to 0 also when Stop cuts the pulse short.
    SetNBFromUpsVar("SHUTDOWN", 1);
    // Waited out before the driver lock is taken below, so that state queries are not held up by
    // the pulse.
    Pause(static_cast<uint32_t>(seconds * 1000));
    SetNBFromUpsVar("SHUTDOWN", 0);
  }
  DriverGuard guard(*this);
  command.command = -1;
}
