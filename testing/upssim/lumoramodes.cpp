#include "lumoramodes.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

namespace upssim {

namespace {

bool Number(const std::string& text, long* value) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 0);
  if (text.empty() || errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

// A sine period of 128 samples around 128 with amplitude `a`.
std::vector<uint8_t> Wave(double a) {
  std::vector<uint8_t> w(128);
  for (size_t i = 0; i < w.size(); ++i)
    w[i] = static_cast<uint8_t>(std::lround(128 + a * std::sin(2 * M_PI * static_cast<double>(i) / 128)));
  return w;
}

// Input voltage, output voltage and output current waveforms where the Lumora and
// Halvereth descriptions read them.
void SetWaves(Sim& sim) {
  sim.SetRegs(0x100, Wave(100));
  sim.SetRegs(0x180, Wave(98));
  sim.SetRegs(0x200, Wave(40));
}

// What the three units share: the identification address, the unit clock (shutdown countdown
// and 24-bit wake-up counter), and faults aimed at one register address.
class RegisterUnit : public RegisterMode {
 public:
  struct Layout {
    const char* name;
    uint16_t identify;
    uint16_t countdown;  // CONTREGRES: seconds of the UPS shutdown countdown
    int start;           // bit 4 of this register runs the countdown; -1: the unit keeps it unseen
    int states;          // stand-by (bit 4) and start-up (bit 6) bits; -1: none
    uint16_t wakeUp;     // WAKEUPLOW, WAKEUPMID, WAKEUPHI from here on
    uint16_t enable;     // timer enables: the wake-up counter runs while one is set
    uint8_t powerOn, powerOff;
    uint8_t withoutMains;  // enable bit: the power-on switches on without mains; 0: no such bit
    double countMs;      // unit milliseconds per count of the wake-up counter
  };

  RegisterUnit(const ModeOptions& options, int family, const Layout& layout)
      : RegisterMode(WithFamily(options, family)), layout_(layout),
        speed_(options.ParamInt("clock", 1)), model_(options.ParamInt("model", 0)),
        volts220_(options.Param("volts", "110") == "220") {}

  const char* Name() const override { return layout_.name; }
  uint32_t TickMs() const override { return speed_ > 0 ? 100 : 0; }

  void OnTick(Sim& sim) override {
    const uint32_t now = sim.NowMs();
    if (lastTick_ == 0) lastTick_ = now;
    const double elapsed = static_cast<double>(now - lastTick_) * static_cast<double>(speed_);
    lastTick_ = now;
    secondMs_ += elapsed;
    countMs_ += elapsed;
    for (; secondMs_ >= 1000; secondMs_ -= 1000) Second(sim);
    for (; countMs_ >= layout_.countMs; countMs_ -= layout_.countMs) {
      if (!CounterRuns(sim)) continue;
      uint32_t c = Counter(sim);
      c = (c + 1) & 0xFFFFFF;
      SetCounter(sim, c);
      if (c == 0) CounterOverflow(sim);
    }
  }

  bool OnEvent(Sim& sim, const std::string& name, const std::vector<std::string>& args) override {
    if (name == "drop" || name == "refuse") {
      long addr, count = 1;
      if (args.empty() || args.size() > 2 || !Number(args[0], &addr) || (args.size() == 2 && !Number(args[1], &count)))
        return false;
      faults_[static_cast<uint16_t>(addr)] = {name == "drop", count};
      return true;
    }
    if (name == "ignore") {
      long addr, count = 1;
      if (args.empty() || args.size() > 2 || !Number(args[0], &addr) || (args.size() == 2 && !Number(args[1], &count)))
        return false;
      if (count > 0)
        ignore_[static_cast<uint16_t>(addr)] = count;
      else
        ignore_.erase(static_cast<uint16_t>(addr));
      return true;
    }
    if (name == "mute") {
      long addr, ms;
      if (args.size() != 2 || !Number(args[0], &addr) || !Number(args[1], &ms) || ms <= 0) return false;
      muteAt_[static_cast<uint16_t>(addr)] = static_cast<uint32_t>(ms);
      return true;
    }
    if (name == "foreign") {
      long family, count = 1;
      if (args.empty() || args.size() > 2 || !Number(args[0], &family) || family < 0 || family > 15 ||
          (args.size() == 2 && !Number(args[1], &count)))
        return false;
      AnswerAsForeign(static_cast<int>(family), count);
      return true;
    }
    if (name == "overload") {
      Bits(sim, kFaults, 0x08, 0);
    } else if (name == "clear-faults") {
      sim.SetReg(kFaults, 0);
    } else {
      return UnitEvent(sim, name);
    }
    return true;
  }

  std::string EventHelp() const override {
    return std::string("    event drop ADDR [N]: the next N replies to requests at ADDR are lost (the unit acts)\n"
                       "    event refuse ADDR [N]: the next N requests at ADDR are refused (error header)\n"
                       "    event ignore ADDR [N]: the next N writes at ADDR are answered as done, but the\n"
                       "      unit does not act on them (N 0: none)\n"
                       "    event mute ADDR MS: from the next request at ADDR on (the unit acts on it), every\n"
                       "      reply is lost for MS ms (as 'mute MS')\n"
                       "    event foreign FAMILY [N]: the next N requests are answered by a unit of FAMILY\n"
                       "      (header A0|FAMILY, reads filled with EE; the registers stay untouched)\n") +
           "    event overload | clear-faults: FALHAS bit 3 / all failure bits cleared\n" + UnitEventHelp() +
           "    --opt model=N (MODELO), --opt clock=N (unit seconds per second, 0 stops it)\n";
  }

 protected:
  static ModeOptions WithFamily(ModeOptions options, int family) {
    options.family = family;
    return options;
  }
  static int FamilyOr(const ModeOptions& options, int fallback) {
    // --family defaults to 1, which no unit of these two modes reports.
    return options.family == 1 ? fallback : options.family;
  }

  static constexpr uint16_t kFaults = 0x01;  // FALHAS in every layout

  // One unit second: the UPS shutdown countdown, shown in its register while the start
  // bit runs it; at its end the output goes off.
  virtual void Second(Sim& sim) {
    const uint8_t left = sim.Reg(layout_.countdown);
    if (!(sim.Reg(layout_.start) & 0x10)) return;
    if (left > 0) sim.SetReg(layout_.countdown, static_cast<uint8_t>(left - 1));
    if (left > 1) return;
    Bits(sim, static_cast<uint16_t>(layout_.start), 0, 0x10);
    if (layout_.states >= 0) Bits(sim, static_cast<uint16_t>(layout_.states), 0x10, 0);
    sim.Note("shutdown countdown ran out: output off");
  }
  bool CounterRuns(Sim& sim) const { return sim.Reg(layout_.enable) & (layout_.powerOn | layout_.powerOff); }
  // The programmed power-off switches the output off, the power-on on; either timer ends.
  // The unit keeps its without-mains bit: only the host writes it.
  virtual void CounterOverflow(Sim& sim) {
    const uint8_t enable = sim.Reg(layout_.enable);
    if (enable & layout_.powerOff) {
      if (layout_.states >= 0) Bits(sim, static_cast<uint16_t>(layout_.states), 0x10, 0);
      sim.Note("programmed power-off: output off");
    } else if (layout_.powerOn && (enable & layout_.powerOn)) {
      ProgrammedPowerOn(sim);
    }
    Bits(sim, layout_.enable, 0, static_cast<uint8_t>(layout_.powerOn | layout_.powerOff));
  }
  // The power-on at the counter's end: an output that is off comes on with the mains present,
  // or without them when the without-mains bit is set; otherwise it waits for their return.
  void ProgrammedPowerOn(Sim& sim) {
    const bool withoutMains = layout_.withoutMains && (sim.Reg(layout_.enable) & layout_.withoutMains);
    if (OutputOff(sim) && !MainsPresent(sim) && !withoutMains) {
      powerOnDue_ = true;
      sim.Note("programmed power-on due: waits for the mains");
      return;
    }
    SwitchOn(sim, "programmed power-on: output on");
  }
  // For the mains-on event: a power-on that waited for the mains comes now.
  void MainsReturned(Sim& sim) {
    if (powerOnDue_) SwitchOn(sim, "programmed power-on at the mains' return: output on");
  }
  bool PowerOnDue() const { return powerOnDue_; }
  // Whether the unit's input has mains (the mode's mains-off and mains-on events say).
  virtual bool MainsPresent(Sim& sim) const = 0;
  // Whether the output is off (stand-by or awaiting its power-on), as the unit shows it.
  virtual bool OutputOff(Sim& sim) const {
    return layout_.states >= 0 && (sim.Reg(static_cast<uint16_t>(layout_.states)) & 0x50);
  }
  virtual void SwitchOn(Sim& sim, const std::string& note) {
    if (layout_.states >= 0) Bits(sim, static_cast<uint16_t>(layout_.states), 0, 0x50);
    powerOnDue_ = false;
    sim.Note(note);
  }
  // A write the unit acted on (not one it ignored or refused).
  virtual void Written(Sim& sim, uint8_t command, uint16_t addr, uint8_t data) {}
  virtual bool UnitEvent(Sim& sim, const std::string& name) = 0;
  virtual std::string UnitEventHelp() const = 0;

  uint32_t Counter(Sim& sim) const {
    auto r = sim.Regs(layout_.wakeUp, 3);
    return r[0] | (r[1] << 8) | (r[2] << 16);
  }
  void SetCounter(Sim& sim, uint32_t c) const {
    sim.SetRegs(layout_.wakeUp, {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16)});
  }
  void Bits(Sim& sim, uint16_t addr, uint8_t set, uint8_t clear) const {
    sim.SetReg(addr, static_cast<uint8_t>((sim.Reg(addr) & ~clear) | set));
  }

  bool OnIdentify(Sim& sim, uint16_t addr) override { return Fault(sim, addr) && addr == layout_.identify; }
  bool OnWrite(Sim& sim, uint8_t command, uint16_t addr, uint8_t data) override {
    if (!Fault(sim, addr)) return false;
    auto ignored = ignore_.find(addr);
    if (ignored != ignore_.end()) {
      if (--ignored->second <= 0) ignore_.erase(ignored);
      sim.Note("write ignored");
      return true;
    }
    if (!RegisterMode::OnWrite(sim, command, addr, data)) return false;
    Written(sim, command, addr, data);
    return true;
  }
  bool OnRead(Sim& sim, uint8_t command, uint16_t addr, uint8_t count, std::vector<uint8_t>* out) override {
    return Fault(sim, addr) && RegisterMode::OnRead(sim, command, addr, count, out);
  }

  const Layout layout_;
  const long speed_;
  const long model_;
  const bool volts220_;

 private:
  struct FaultCount {
    bool drop = false;
    long left = 0;
  };
  // False to refuse; a dropped reply is cut to nothing after the unit acted on the request.
  bool Fault(Sim& sim, uint16_t addr) {
    auto mute = muteAt_.find(addr);
    if (mute != muteAt_.end()) {
      sim.Mute(mute->second);
      muteAt_.erase(mute);
    }
    auto it = faults_.find(addr);
    if (it == faults_.end()) return true;
    const bool drop = it->second.drop;
    if (--it->second.left <= 0) faults_.erase(it);
    if (!drop) return false;
    sim.TruncateNext(1);
    sim.Note("reply dropped");
    return true;
  }

  std::map<uint16_t, FaultCount> faults_;
  std::map<uint16_t, uint32_t> muteAt_;
  std::map<uint16_t, long> ignore_;
  bool powerOnDue_ = false;  // the power-on came while the mains were away
  uint32_t lastTick_ = 0;
  double secondMs_ = 0;
  double countMs_ = 0;
};

// Lumora: MODELO 0x00, FALHAS 0x01, EVENTOS 0x02, ESTADOS 0x03, GERAIS 0x04, GERAIS1 0x05,
// GERAIS2 0x06, USUARIO 0x07, WAKEUP 0x08-0x0A, CONTREGRES 0x0B, VENTRADA 0x0C, VSAIDA 0x0D,
// ISAIDA 0x0E, PSAIDA 0x0F, FSAIDA 0x10, VBATERIA 0x11, TEMPER 0x12, CARGABAT 0x13,
// VERSAO 0x14, ICARGABAT 0x15, ENVOLTREDE 0x16, IKORERVREDE 0x17, waveforms at 0x100,
// 0x180 and 0x200 (128 samples each).
class LumoraUnit : public RegisterUnit {
 public:
  explicit LumoraUnit(const ModeOptions& o) : RegisterUnit(o, o.family, LayoutOf(o.family)) {}

  void Reset(Sim& sim) override {
    const bool g = layout_.enable == 0x04;
    const uint8_t mains = volts220_ ? 220 : 117;
    sim.SetRegs(0x00, {static_cast<uint8_t>(model_), 0, 0, 0, static_cast<uint8_t>(g ? 0x02 : 0x03), 0, 0, 0,
                       0, 0, 0, 0, mains, static_cast<uint8_t>(volts220_ ? 219 : 115), 35, 42, 120, 108, 38,
                       100, 21, 0, 2, 0});
    if (volts220_) {
      if (family() == 9)
        Bits(sim, 0x05, 0x10, 0);
      else
        Bits(sim, 0x06, 0x20, 0);
    }
    SetWaves(sim);
    mains_ = mains;
  }

 protected:
  // The G families (4, 5, 9, 15) keep the timer enables in GERAIS, the others in USUARIO.
  static Layout LayoutOf(int family) {
    const bool g = family == 4 || family == 5 || family == 9 || family == 15;
    if (g) return {"lumora", 0x0085, 0x0B, 0x04, 0x03, 0x08, 0x04, 0x80, 0x01, 0x20, 1000};
    return {"lumora", 0x0085, 0x0B, 0x04, 0x03, 0x08, 0x07, 0x01, 0x10, 0x02, 1000};
  }

  bool UnitEvent(Sim& sim, const std::string& name) override {
    if (name == "mains-off") {
      Bits(sim, 0x03, 0x08, 0);
      Bits(sim, 0x02, 0x20, 0);
      sim.SetReg(0x0C, 0);
    } else if (name == "mains-on") {
      Bits(sim, 0x03, 0, 0x08);
      Bits(sim, 0x02, 0, 0x20);
      sim.SetReg(0x0C, mains_);
      MainsReturned(sim);
    } else if (name == "low-battery") {
      Bits(sim, 0x02, 0x40, 0);
      sim.SetReg(0x13, 15);
    } else if (name == "battery-ok") {
      Bits(sim, 0x02, 0, 0x40);
      sim.SetReg(0x13, 100);
    } else {
      return false;
    }
    return true;
  }
  bool MainsPresent(Sim& sim) const override { return !(sim.Reg(0x03) & 0x08) && !(sim.Reg(0x02) & 0x20); }
  std::string UnitEventHelp() const override {
    return "    event mains-off | mains-on: on battery, no input voltage (ESTADOS bit 3, EVENTOS bit 5)\n"
           "    event low-battery | battery-ok: EVENTOS bit 6 and the charge at 15 or 100\n"
           "    a programmed power-on without mains waits for their return unless the power-on-\n"
           "      without-mains bit is set (GERAIS bit 5 on families 4, 5, 9, 15, USUARIO bit 1 on\n"
           "      the others)\n"
           "    --opt volts=220 for a 220 V unit\n";
  }

 private:
  uint8_t mains_ = 117;
};

// Halvereth: MODELO 0x00, FALHAS 0x01, EVENTOS 0x02, ESTADOS 0x03, GERAIS3 0x04, GERAIS2
// 0x05, WAKEUP 0x06-0x08, CONTREGRES 0x09, VENTRADA 0x0A, VSAIDA 0x0B, PSAIDA 0x0C, FSAIDA
// 0x0D, TEMPER 0x0E, VERSAO 0x0F, ENVOLTREDE 0x10, waveforms as the Lumora units.
class HalverethUnit : public RegisterUnit {
 public:
  explicit HalverethUnit(const ModeOptions& o)
      : RegisterUnit(o, FamilyOr(o, 6), {"halvereth", 0x0085, 0x09, 0x04, 0x03, 0x06, 0x04, 0x80, 0x01, 0, 1000}) {}

  void Reset(Sim& sim) override {
    // The input register reads 0.605 V per count on 110 V units and 1.148 on 220 V units.
    sim.SetRegs(0x00, {static_cast<uint8_t>(model_), 0, 0, 0, 0, static_cast<uint8_t>(volts220_ ? 0x20 : 0), 0, 0,
                       0, 0, kMains, static_cast<uint8_t>(volts220_ ? 220 : 115), 35, 120, 33, 15, 2});
    SetWaves(sim);
  }

 protected:
  static constexpr uint8_t kMains = 193;

  bool UnitEvent(Sim& sim, const std::string& name) override {
    if (name == "mains-low") {
      Bits(sim, 0x02, 0x04, 0x08);
      sim.SetReg(0x0A, 150);
    } else if (name == "mains-high") {
      Bits(sim, 0x02, 0x08, 0x04);
      sim.SetReg(0x0A, 230);
    } else if (name == "mains-ok") {
      Bits(sim, 0x02, 0, 0x0C);
      sim.SetReg(0x0A, kMains);
    } else {
      return false;
    }
    return true;
  }
  // Low or high, the mains are there: a stabiliser without them has no power at all.
  bool MainsPresent(Sim& sim) const override { return true; }
  std::string UnitEventHelp() const override {
    return "    event mains-low | mains-high | mains-ok: EVENTOS bits 2 and 3 and the input register\n"
           "    --opt volts=220 for a 220 V unit; reports family 6 unless --family says otherwise\n";
  }
};

// Orvo: MODELO 0x00, FALHAS 0x01, EVENTOS 0x02, USUARIO 0x03, NVOLATIL 0x04, GERAIS2 0x05,
// WAKEUP 0x06-0x08, CONTREGRES 0x09, VENTRADA 0x0A, VSAIDA 0x0B, VSAIDAM2 0x0C, ISAIDA 0x0D,
// ISAIDACAL 0x0E, PSAIDA 0x0F, FSAIDA 0x10, OSC53 0x11, OSC57 0x12, VBATERIA 0x13, TEMPER
// 0x14, CARGABAT 0x15, VERSAO 0x16, CAPBATREF 0x17, CAPBATNEW 0x18, TPOWERLO 0x19,
// PPOWERLO 0x1A. The wake-up counter counts every 5.904144 s.
//
// An Orvo unit shows neither its shutdown countdown nor its output off: a write of
// CONTREGRES (the order's delay, seconds) starts the countdown afresh, and CONTREGRES
// keeps the value written; every register reads the same with the output on or off, save
// the output voltage (VSAIDA, VSAIDAM2), which reads 0 while the output is off. The
// wake-up counter is one timer for the programmed power-off and power-on (USUARIO bit 7
// runs it): at its end an output that is on goes off and one that is off comes on, with
// the mains present; a unit off without mains waits for their return, since it has no
// setting to power on without them. With "--opt poweron=mains" an output that is off
// comes on at the mains' return as well, before its programmed power-on, whose timer then
// ends (real units differ on this). Tests follow the output in the frame log's notes
// ("... output off", "... output on").
class OrvoUnit : public RegisterUnit {
 public:
  explicit OrvoUnit(const ModeOptions& o)
      : RegisterUnit(WithChecksum(o), FamilyOr(o, 10), {"orvo", 0x008E, 0x09, -1, -1, 0x06, 0x03, 0, 0x80, 0, 5904.144}),
        onWithMains_(o.Param("poweron", "timer") == "mains") {}

  void Reset(Sim& sim) override {
    // FSAIDA 87 between the calibration points 20 (53 Hz) and 60 (57 Hz): 59.7 Hz raw.
    sim.SetRegs(0x00, {static_cast<uint8_t>(model_), 0, 0, 0x01, 0x0D, 0, 0, 0, 0, 0, kMains, 118, 220, 30, 10,
                       45, 87, 20, 60, 136, 35, 100, 12, 70, 90, 0, 0});
  }

 protected:
  static constexpr uint8_t kMains = 120;
  static constexpr uint8_t kWrite = 0x01;

  void Written(Sim& sim, uint8_t command, uint16_t addr, uint8_t data) override {
    if (command != kWrite || addr != layout_.countdown) return;
    countdown_ = data;
    sim.Note(data > 0 ? "shutdown countdown started: " + std::to_string(data) + " s" : "shutdown countdown stopped");
  }
  void Second(Sim& sim) override {
    if (countdown_ == 0 || --countdown_ > 0) return;
    if (outputOn_) {
      SwitchOff(sim, "shutdown countdown ran out: output off");
    } else {
      sim.Note("shutdown countdown ran out: output already off");
    }
  }
  void CounterOverflow(Sim& sim) override {
    Bits(sim, layout_.enable, 0, layout_.powerOff);
    if (outputOn_) {
      SwitchOff(sim, "programmed power-off: output off");
    } else {
      ProgrammedPowerOn(sim);
    }
  }
  bool MainsPresent(Sim& sim) const override { return (sim.Reg(0x02) & 0x48) == 0; }
  bool OutputOff(Sim& sim) const override { return !outputOn_; }
  void SwitchOn(Sim& sim, const std::string& note) override {
    outputOn_ = true;
    sim.SetReg(kVOutput, kVOutputOn);
    sim.SetReg(kVOutput + 1, kVOutputOn2);
    RegisterUnit::SwitchOn(sim, note);
  }
  // The output goes off: its voltage with it.
  void SwitchOff(Sim& sim, const std::string& note) {
    outputOn_ = false;
    sim.SetReg(kVOutput, 0);
    sim.SetReg(kVOutput + 1, 0);
    sim.Note(note);
  }
  static constexpr uint16_t kVOutput = 0x0B;  // VSAIDA; VSAIDAM2 after it
  static constexpr uint8_t kVOutputOn = 118, kVOutputOn2 = 220;

  static ModeOptions WithChecksum(ModeOptions o) {
    o.params["checksum"] = "addr";
    return o;
  }

  bool UnitEvent(Sim& sim, const std::string& name) override {
    if (name == "mains-off") {
      Bits(sim, 0x02, 0x48, 0);
      sim.SetReg(0x0A, 0);
    } else if (name == "mains-on") {
      Bits(sim, 0x02, 0, 0x48);
      sim.SetReg(0x0A, kMains);
      if (PowerOnDue()) {
        MainsReturned(sim);
      } else if (onWithMains_ && !outputOn_) {
        Bits(sim, layout_.enable, 0, layout_.powerOff);
        SwitchOn(sim, "the mains' return before the programmed power-on: output on");
      }
    } else if (name == "low-battery") {
      Bits(sim, 0x01, 0x01, 0);
      sim.SetReg(0x15, 15);
    } else if (name == "battery-ok") {
      Bits(sim, 0x01, 0, 0x01);
      sim.SetReg(0x15, 100);
    } else {
      return false;
    }
    return true;
  }
  std::string UnitEventHelp() const override {
    return "    event mains-off | mains-on: on battery, no input voltage (EVENTOS bits 6 and 3)\n"
           "    event low-battery | battery-ok: FALHAS bit 0 and the charge at 15 or 100\n"
           "    odd models are 220 V units; reports family 10 unless --family says otherwise\n"
           "    a programmed power-on without mains waits for their return (the unit has no\n"
           "      power-on-without-mains bit)\n"
           "    --opt poweron=mains: an output off comes on at the mains' return, its timer ended\n"
           "    the shutdown countdown shows only in the log's notes, the output's state in its\n"
           "      voltage (0 while off) and the notes\n";
  }

 private:
  long countdown_ = 0;  // seconds left of the shutdown countdown; 0: none
  bool outputOn_ = true;
  const bool onWithMains_;   // the output comes on at the mains' return
};

}  // namespace

std::unique_ptr<Mode> MakeLumoraMode(const ModeOptions& options) { return std::make_unique<LumoraUnit>(options); }
std::unique_ptr<Mode> MakeHalverethMode(const ModeOptions& options) {
  return std::make_unique<HalverethUnit>(options);
}
std::unique_ptr<Mode> MakeOrvoMode(const ModeOptions& options) { return std::make_unique<OrvoUnit>(options); }

}  // namespace upssim
