/*
 * Turns a one-way serial stream of status frames into the framework's nbEstado, nbFalha and
 * nbVars. Opening the port applies one line setting; GetFamilia then captures a header, GetModelo
 * reads the model out of it, ReadFromNB fills the description's variables and UpsVarToNBVar
 * converts them. That order matters, because ReadFromNB accepts only frames of the family already
 * found and the conversion formulas depend on family_ and model_. Both receiving methods share
 * Listen, its buffer rx_ and the time-out computed when the port was configured.
 */
#include "vesknb.h"

#include <algorithm>
#include <cmath>
#include <cstring>


namespace {

// Truncates toward zero; values beyond the range of an int32 (or not finite) saturate, so
// that a description with wild scaling cannot make the conversion undefined.
int64_t Trunc(double v) {
  if (!std::isfinite(v)) return 0;
  // The limits lie inside the int64 range of about 9.22e18, so the final cast is always defined.
  // NaN and infinities have already become 0.
  if (v > 4e18) return INT64_C(4000000000000000000);
  if (v < -4e18) return -INT64_C(4000000000000000000);
  return static_cast<int64_t>(v);
}

int32_t TruncInt32(double v) {
  // Clamping in 64 bits before narrowing makes 3e9 come out as 2147483647 instead of wrapping.
  return static_cast<int32_t>(std::clamp<int64_t>(Trunc(v), INT32_MIN, INT32_MAX));
}

// Truncated toward zero to 16 bits, low byte kept.
uint8_t LowByte(double v) { return static_cast<uint8_t>(Trunc(v) & 0xFF); }

// A zero divisor gives 0, so a missing calibration variable, which reads as 0, cannot put infinity
// or NaN into nbVars.
double Ratio(double a, double b) { return b == 0 ? 0 : a / b; }

// Where a bit of a flag variable goes: a state bit or a failure bit.
struct BitRule {
  const char* var;
  int bit;
  bool failure;
  int target;
};

// The bits are tested in the first raw byte, before offset and multiplier. FESTADOS = 0x18, for
// example, has bits 3 and 4 set and so raises OPBATTERY and OPSTANDBY.
const BitRule kBitRules[] = {
    {"FESTADOS", 3, false, NB_ESTADO_OPBATTERY},
    {"FESTADOS", 4, false, NB_ESTADO_OPSTANDBY},
    {"FESTADOS", 5, false, NB_ESTADO_OPWARNING},
    {"FESTADOS", 6, false, NB_ESTADO_OPSTARTUP},
    {"FEVENTOS", 1, false, NB_ESTADO_LOWFINPUT},
    {"FEVENTOS", 2, false, NB_ESTADO_HIGHFINPUT},
    {"FEVENTOS", 3, false, NB_ESTADO_NOSYNCINPUT},
    {"FEVENTOS", 4, false, NB_ESTADO_LOWVINPUT},
    {"FEVENTOS", 5, false, NB_ESTADO_HIGHVINPUT},
    {"FEVENTOS", 6, false, NB_ESTADO_LOWBATTERY},
    {"FEVENTOS", 7, false, NB_ESTADO_NOISEINPUT},
    {"FGERAIS2", 0, false, NB_ESTADO_SYNCINPUT},
    {"FGERAIS2", 7, false, NB_ESTADO_MAXBATTERY},
    {"FGERAIS2", 4, false, NB_ESTADO_SHUTDOWNTIMERACTIVE},
    {"FGERAIS3", 0, false, NB_ESTADO_NOVINPUT},
    {"FFALHAS", 1, true, NB_FALHA_ENDBATTERY},
    {"FFALHAS", 2, true, NB_FALHA_OVERLOAD},
    {"FFALHAS", 4, true, NB_FALHA_SHORTCIRCUIT},
    {"FFALHAS", 5, true, NB_FALHA_ABNORMALVOUTPUT},
    {"FFALHAS", 6, true, NB_FALHA_ABNORMALVBATTERY},
    {"FFALHAS", 7, true, NB_FALHA_INVERTER},
};

void Assign(uint32_t& word, int bit, bool on) {
  if (on)
    word |= 1u << bit;
  else
    word &= ~(1u << bit);
}

}  // namespace

const VeskNB::PortParam VeskNB::kPortParams[VeskNB::kParamCount] = {
    {2560, 8, 0, 'N', 50, 200},
    {2048, 8, 0, 'N', 60, 240},
    {2400, 8, 0, 'N', 50, 200},
};

VeskNB::VeskNB() = default;

// Stopping has to happen here, while rx_, header_ and the other members the polling thread uses
// still exist; the base destructor runs after they are gone.
VeskNB::~VeskNB() { VeskNB::Stop(); }

void VeskNB::SetCapabilities() {
  DriverGuard guard(*this);
  const int family = nbVars.family;
  // The two masks differ only in bit 8 (0x100).
  NBSetBits(nbCaps, (family == 12 || family == 14) ? 0x0015D7EFu : 0x0015D6EFu);
}

void VeskNB::Initialize() {
  GenNB::Initialize();
  nextParam_ = 0;
  frameLength_ = 30;
}

int VeskNB::Start(const char* commdl, int port, const char* configdir) {
  if (ThreadRunning()) return 1;
  port_ = port;
  PrepareStart(port, configdir);
  return LoadCommAndStart(commdl);
}

int VeskNB::Stop() { return StopAndUnloadComm(); }

int VeskNB::OpenCommPort() { return ConfigPortToNextParam() == 1 ? 1 : 0; }

int VeskNB::ConfigPortToNextParam() {
  {
    // The guard covers only the clearing of the description, so the lock taken here is not held
    // during the port calls and the pause below.
    DriverGuard guard(*this);
    upsCfg.Clear();
  }
  ClearUpsData();
  rx_.clear();
  if (nextParam_ >= kParamCount) nextParam_ = 0;
  if (!commDL.OpenPort(port_)) return 0;
  const PortParam& p = kPortParams[nextParam_];
  baudRate = p.baud;
  dataBits = p.dataBits;
  stopBits = p.stopBits;
  parity = p.parity;
  readTimeout = p.readTimeout;
  gap_ = p.gap;
  // Time for listenFactor_ frames at one readTimeout per byte, plus two gaps. With 30 bytes, 50
  // ms, factor 3 and gap 200 this is 30 * 50 * 3 + 400 = 4900 ms.
  listenTimeout_ = static_cast<uint32_t>(frameLength_ * readTimeout * listenFactor_ + gap_ * 2);
  if (!commDL.ConfigPort(baudRate, dataBits, stopBits, parity, readTimeout)) return 0;
  commDL.SetPortDTR(0);
  commDL.SetPortRTS(1);
  if (Pause(100)) return 0;
  commDL.PurgePort();
  // Reached only after full success, so a port that fails to open or configure is tried again with
  // the same setting.
  nextParam_ = (nextParam_ + 1) % kParamCount;
  return 1;
}

bool VeskNB::Listen(size_t n, uint32_t start,
                    const std::function<bool(const uint8_t*)>& accept) {
  char chunk[kMaxFrame];
  for (;;) {
    // Everything before a sync byte is noise or the tail of a frame already missed.
    rx_.erase(rx_.begin(), std::find(rx_.begin(), rx_.end(), sync1_));
    while (rx_.size() >= n) {
      if (accept(rx_.data())) {
        rx_.clear();  // the next purge would drop the rest anyway
        return true;
      }
      rx_.erase(rx_.begin());
      rx_.erase(rx_.begin(), std::find(rx_.begin(), rx_.end(), sync1_));
    }
    // An empty buffer asks for one byte until a sync byte turns up; otherwise only the missing
    // part is read, 18 bytes when 12 of 30 are there. rx_ therefore never grows past n, and n must
    // not exceed kMaxFrame, the size of chunk.
    const size_t want = rx_.empty() ? 1 : n - rx_.size();
    const int got = commDL.ReadPort(chunk, static_cast<int32_t>(want));
    if (got > 0) rx_.insert(rx_.end(), chunk, chunk + std::min<size_t>(got, want));
    if (Terminated()) return false;
    if (GetMonotonicTick() - start >= listenTimeout_) return false;
    if (got <= 0 && Pause(1)) return false;
  }
}

int VeskNB::GetFamilia(unsigned* family) {
  const uint32_t start = GetMonotonicTick();
  *family = 0;
  // Old identity is wiped before listening, so a failed search leaves no earlier header for
  // GetModelo to read.
  model_ = -1;
  memset(header_, 0, static_cast<size_t>(headerLength_));
  rx_.clear();
  const bool found = Listen(static_cast<size_t>(headerLength_), start, [&](const uint8_t* h) {
    // For 55 55 55 A3 the first window fails, since 55 & F0 is 50; Listen drops one byte and the
    // next window gives family 3.
    if (h[1] != sync2_ || (h[familyPos_] & 0xF0) != familyMarker_) return false;
    if (!FamilyAgrees(h[familyPos_] & 0x0Fu)) return false;  // another unit's frame
    memcpy(header_, h, static_cast<size_t>(headerLength_));
    return true;
  });
  if (!found) return 0;
  family_ = header_[familyPos_] & 0x0F;
  *family = family_;
  DriverGuard guard(*this);
  nbVars.family = static_cast<int16_t>(family_);
  return 1;
}

int VeskNB::GetModelo(int* model) {
  // The modulo keeps the index inside the 256-byte header_: address 259 becomes position 3.
  if (var_ups* v = upsCfg.GetVarByName("MODELO")) modelPos_ = static_cast<uint8_t>(v->address % 256);
  // Identification fills only the header; positions beyond it read 0.
  model_ = header_[modelPos_];
  *model = model_;
  DriverGuard guard(*this);
  nbVars.model = static_cast<int16_t>(model_);
  return 1;
}

int VeskNB::ReadFromNB() {
  std::vector<range_ups> ranges;
  {
    DriverGuard guard(*this);
    // Working on a copy lets the long wait for a frame run without this lock.
    ranges = upsCfg.CopyRanges();
  }
  if (ranges.empty()) return 0;
  const uint32_t n = ranges.front().length;
  if (n < static_cast<uint32_t>(headerLength_) || n > static_cast<uint32_t>(kMaxFrame)) return 0;
  // Affects the time-out only at the next ConfigPortToNextParam; this call still uses the
  // listenTimeout_ computed earlier.
  frameLength_ = static_cast<int>(n);
  const uint32_t start = GetMonotonicTick();
  commDL.PurgePort();
  rx_.clear();
  const uint8_t familyByte = static_cast<uint8_t>(familyMarker_ | family_);
  return Listen(n, start, [&](const uint8_t* f) {
           // ParseData is part of the acceptance test, so a window with bad check bytes is
           // rejected and Listen searches on from the next byte.
           return f[1] == sync2_ && f[familyPos_] == familyByte && ParseData(f, n);
         })
             ? 1
             : 0;
}

void VeskNB::CheckBytes(const uint8_t* frame, size_t n, uint8_t* hi, uint8_t* lo) {
  uint32_t s = 0;
  // The last two bytes are the check bytes themselves and stay out of the sum. A sum of 0x1234
  // gives hi 0x12 and lo 0x46, the low byte of 0x12 + 0x1234.
  for (size_t i = 0; i + 2 < n; ++i) s += frame[i];
  *hi = static_cast<uint8_t>((s >> 8) & 0xFF);
  *lo = static_cast<uint8_t>(((s >> 8) + s) & 0xFF);
}

bool VeskNB::ParseData(const uint8_t* frame, size_t n) {
  if (n <= 2) return false;
  uint8_t hi, lo;
  CheckBytes(frame, n, &hi, &lo);
  if (frame[n - 2] != hi || frame[n - 1] != lo) return false;
  for (size_t pos = 0; pos < n;) {
    var_ups* v = upsCfg.GetVarByAddr(static_cast<uint32_t>(pos), 0);
    if (!v) {
      ++pos;
      continue;
    }
    const size_t size = v->size;
    // A variable reaching past the frame is cut short: size 4 at position 28 of 30 gets 2 bytes.
    const size_t take = std::min(size, n - pos);
    upsCfg.SetVarByAddr(static_cast<uint32_t>(pos), reinterpret_cast<const char*>(frame + pos),
                        static_cast<int32_t>(take));
    // Positions inside a variable just filled are skipped. A size of 0 still advances by one, or
    // the loop would never end.
    pos += size ? size : 1;
  }
  return true;
}

float VeskNB::GetUpsVar(const char* name) {
  var_ups* v = upsCfg.GetVarByName(name);
  if (!v || v->raw.empty()) return 0;
  // The cast keeps bytes from 0x80 up positive where char is signed. Raw 120 with offset 10 and
  // multiplier 0.5 gives 65.
  return (static_cast<uint8_t>(v->raw[0]) + v->offset) * v->multiplier;
}

float VeskNB::GetUpsConst(const char* name) {
  const_ups* c = upsCfg.GetConstByName(name);
  return c ? c->value : 0;
}

void VeskNB::UpsVarToNBVar() {
  GenNB::UpsVarToNBVar();
  DriverGuard guard(*this);

  // Starting from the current words preserves the bits that no rule or assignment below touches,
  // including those whose variable is missing.
  uint32_t state = NBBits(nbEstado);
  uint32_t fail = NBBits(nbFalha);
  for (const BitRule& r : kBitRules) {
    var_ups* v = upsCfg.GetVarByName(r.var);
    if (!v || v->raw.empty()) continue;
    Assign(r.failure ? fail : state, r.target, (static_cast<uint8_t>(v->raw[0]) >> r.bit) & 1);
  }
  // Must follow the loop, which may have set both bits: no input takes precedence over low input.
  if (state & (1u << NB_ESTADO_NOVINPUT)) Assign(state, NB_ESTADO_LOWVINPUT, false);
  if (family_ == 3) {
    var_ups* cal = upsCfg.GetVarByName("MARCACAL");
    if (cal && !cal->raw.empty())
      Assign(state, NB_ESTADO_CALIBRATED, static_cast<uint8_t>(cal->raw[0]) == 0xFF);
  } else {
    Assign(state, NB_ESTADO_CALIBRATED, true);
  }
  Assign(state, NB_ESTADO_REMOTECONTROLACTIVE, false);
  Assign(fail, NB_FALHA_OVERTEMP, false);
  Assign(fail, NB_FALHA_INTERNAL, false);
  // Written back before the measurements, because the formulas below read nbEstado.opBattery,
  // noVInput, opStandby and shutdownTimerActive.
  NBSetBits(nbEstado, state);
  NBSetBits(nbFalha, fail);

  const double vc = GetUpsVar("VINCALIB"), oc = GetUpsVar("VOUTCALIB");
  const double vil = GetUpsVar("VINLENTO"), iol = GetUpsVar("IOUTLENTO");
  const double iom = GetUpsVar("IOUTCALIBMAX"), vol = GetUpsVar("VOUTLENTO");
  const int64_t tap = Trunc(GetUpsVar("TAPESTAB"));
  const double otc = GetUpsVar("OSTRIMCALIB"), osc = GetUpsVar("OSC");
  const double vb = GetUpsVar("VBAT"), vbc = GetUpsVar("VBATCALIB");
  const uint8_t portb = LowByte(GetUpsVar("PORTB"));
  const double o53 = GetUpsVar("OSTRIM53"), o57 = GetUpsVar("OSTRIM57");
  const double fvc = GetUpsConst("FVECARGA"), fot = GetUpsConst("FOSTRIMF");
  const double vbf = GetUpsConst("VBATFLUT"), bp = GetUpsConst("BATPORCENTO");
  const double taps[4] = {GetUpsConst("FVOUTTAP0"), GetUpsConst("FVOUTTAP1"),
                          GetUpsConst("FVOUTTAP2"), GetUpsConst("FVOUTTAP3")};

  const int model = model_ < 0 ? 0 : model_;
  // Family 3 knows only classes 0 (even model) and 2 (odd model); the others cycle through 0, 1
  // and 2, so model 7 is class 1.
  const int vclass = family_ == 3 ? ((model % 2) ? 2 : 0) : model % 3;
  const bool highInput = (portb >> (family_ == 14 ? 2 : 3)) & 1;
  const double freqBase = (model >= 8 && model <= 15) ? 50 : 60;
  const double outNominal = vclass == 2 ? 220 : 115;

  double vInput = 0;
  if (vc != 0 && oc != 0) {
    if (vclass == 0 && !nbEstado.opBattery && highInput)
      vInput = vil / vc * 230 * (Ratio(iol, iom) * fvc + 1);
    else
      vInput = vil / vc * 115;
  }
  if (nbEstado.noVInput) vInput = 0;
  double vOutput = 0;
  // The range check on tap protects the index into the four factors; any other tap leaves the
  // output at 0.
  if (oc != 0 && tap >= 0 && tap <= 3) vOutput = vol / oc * taps[tap] * outNominal;
  if (nbEstado.opStandby) vOutput = 0;
  double fOutput = 0;
  if (family_ == 3) {
    // An osc equal to otc means exactly freqBase. With fot 100 and a difference of 5, a 60 Hz base
    // gives 63.
    if (fot > 0) fOutput = ((otc - osc) / fot + 1) * freqBase;
  } else if (o57 != o53) {
    // Linear interpolation that maps o53 to 53 and o57 to 57, so a midway osc gives 55, which the
    // next line corrects to about 55.39.
    const float y = static_cast<float>((osc - o53) * 4 / (o57 - o53) + 53);
    fOutput = y * 0.9806 + 1.46;
  }
  double cBattery = 0;
  // bp is the vb/vbc ratio that counts as empty: with bp 0.8, a ratio of 0.9 gives 50 percent and
  // anything below 0.8 gives 0. A bp of 1 would divide by zero.
  if (vbc != 0 && bp != 1) cBattery = std::max(0.0, (vb / vbc - bp) / (1 - bp) * 100);

  nbVars.vInput = static_cast<float>(vInput);
  nbVars.vOutput = static_cast<float>(vOutput);
  nbVars.pOutput = static_cast<float>(Ratio(iol, iom) * 100);
  nbVars.fOutput = static_cast<float>(fOutput);
  nbVars.vBattery = static_cast<float>(Ratio(vb, vbc) * vbf);
  nbVars.cBattery = static_cast<float>(cBattery);
  nbVars.temperature = GetUpsVar("TEMPER");
  nbVars.version = GetUpsVar("VERSAO");
  nbVars.nominalVInput = static_cast<float>(vclass == 0 ? (highInput ? 220 : 115) : vclass == 1 ? 115 : 220);
  nbVars.nominalVBattery = 12;
  nbVars.nominalVOutput = static_cast<float>(outNominal);
  // -1 marks that no countdown is active, which keeps it distinct from a countdown that has
  // reached 0.
  nbVars.shutdownTimer = nbEstado.shutdownTimerActive ? TruncInt32(GetUpsVar("CONTREGRESS")) : -1;
}
