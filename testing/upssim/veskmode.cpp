#include "veskmode.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace upssim {

namespace {

bool ParseByte(const std::string& text, long* v) {
  char* end = nullptr;
  errno = 0;
  *v = strtol(text.c_str(), &end, 0);
  return !text.empty() && errno == 0 && end && *end == '\0';
}

// Frame positions: the flag bytes and what a unit on mains with a full battery sends.
constexpr uint32_t kStates = 4, kGeneral2 = 6, kGeneral3 = 7;
const std::pair<uint32_t, uint8_t> kOnMains[] = {
    {kGeneral2, 0x01},  // input in sync
    {9, 0xFF},          // calibrated
    {0x0A, 200}, {0x0C, 200},  // input: as calibrated (115 V, or 230 V on a high-input line)
    {0x0B, 200}, {0x10, 200},  // output: as calibrated
    {0x0D, 50},  {0x0E, 200},  // a quarter of the full load
    {0x11, 100}, {0x12, 100},  // output frequency: nominal
    {0x13, 200}, {0x14, 200},  // battery at its float voltage: full
    {0x15, 10},  {0x16, 30},   // firmware 1.0, 30 degrees
};

class VeskMode : public Mode {
 public:
  explicit VeskMode(const ModeOptions& o)
      : family_(o.family & 0x0F),
        model_(static_cast<uint8_t>(o.ParamInt("model", 0))),
        length_(static_cast<size_t>(std::clamp<long>(o.ParamInt("length", 30), 6, 256))),
        period_(static_cast<uint32_t>(std::max<long>(o.ParamInt("period", 200), 1))),
        rate_(static_cast<int32_t>(o.ParamInt("rate", 0))) {}

  const char* Name() const override { return "vesk"; }
  // A unit on mains with a full battery, calibrated (the registers of the family-3 frame):
  // a frame of zeros reads as an empty battery, which a monitor counts down on.
  void Reset(Sim& sim) override {
    sim.SetReg(3, model_);
    for (const auto& [reg, value] : kOnMains) sim.SetReg(reg, value);
  }
  uint32_t TickMs() const override { return period_; }

  void OnBytes(Sim& sim, const uint8_t* data, size_t n) override {
    sim.LogRequest(std::vector<uint8_t>(data, data + n), "ignored: the unit only broadcasts");
  }

  void OnTick(Sim& sim) override {
    std::vector<uint8_t> f = {0x55, 0x55, static_cast<uint8_t>(0xA0 | family_)};
    const std::vector<uint8_t> regs = sim.Regs(3, length_ - 5);
    f.insert(f.end(), regs.begin(), regs.end());
    std::string note = "frame";
    if (foreignCount_ > 0) {
      --foreignCount_;
      f[2] = static_cast<uint8_t>(0xA0 | foreignFamily_);
      note = "frame of family " + std::to_string(foreignFamily_);
    }
    uint32_t s = 0;
    for (uint8_t b : f) s += b;
    f.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
    f.push_back(static_cast<uint8_t>(((s >> 8) + s) & 0xFF));
    if (badCheckCount_ > 0) {
      --badCheckCount_;
      f.back() = static_cast<uint8_t>(f.back() ^ 0x01);
      note += " (bad check byte)";
    }
    const int32_t line = sim.LineBaud();
    if (rate_ != 0 && line != rate_) {
      // Sampled at the wrong rate the bits smear; what arrives never looks like a sync byte.
      for (uint8_t& b : f) b = static_cast<uint8_t>(0x80 | (b >> 1));
      note += " garbled: line at " + std::to_string(line) + " baud, unit at " + std::to_string(rate_);
    }
    sim.Send(f, note);
  }

  bool OnEvent(Sim& sim, const std::string& name, const std::vector<std::string>& args) override {
    long v = 0;
    if (name == "mains-off" || name == "mains-on") {
      if (!args.empty()) return false;
      const bool off = name == "mains-off";
      // On battery (FESTADOS bit 3), no input voltage (FGERAIS3 bit 0), not in sync (FGERAIS2 bit 0).
      sim.SetReg(kStates, static_cast<uint8_t>(off ? sim.Reg(kStates) | 0x08 : sim.Reg(kStates) & ~0x08));
      sim.SetReg(kGeneral3, static_cast<uint8_t>(off ? sim.Reg(kGeneral3) | 0x01 : sim.Reg(kGeneral3) & ~0x01));
      sim.SetReg(kGeneral2, static_cast<uint8_t>(off ? sim.Reg(kGeneral2) & ~0x01 : sim.Reg(kGeneral2) | 0x01));
      return true;
    }
    if (name == "badcheck") {
      if (args.size() > 1 || (args.size() == 1 && !ParseByte(args[0], &v))) return false;
      badCheckCount_ = args.empty() ? 1 : static_cast<int>(v);
      return true;
    }
    if (name == "foreign") {
      long count = 1;
      if (args.empty() || args.size() > 2 || !ParseByte(args[0], &v) ||
          (args.size() == 2 && !ParseByte(args[1], &count)))
        return false;
      foreignFamily_ = static_cast<int>(v & 0x0F);
      foreignCount_ = static_cast<int>(count);
      return true;
    }
    if (name == "raw") {
      std::vector<uint8_t> bytes;
      for (const auto& a : args) {
        if (!ParseByte(a, &v)) return false;
        bytes.push_back(static_cast<uint8_t>(v));
      }
      sim.Send(bytes, "raw bytes");
      return true;
    }
    return false;
  }

  std::string EventHelp() const override {
    return "      event mains-off | mains-on  on battery, no input voltage (FESTADOS bit 3, FGERAIS3 bit 0)\n"
           "      event badcheck [N]         the next N frames carry a wrong check byte\n"
           "      event foreign FAMILY [N]   the next N frames carry another family byte\n"
           "      event raw BYTE...          send these bytes between two frames\n";
  }

 private:
  int family_;
  uint8_t model_;
  size_t length_;
  uint32_t period_;
  int32_t rate_;
  int badCheckCount_ = 0;
  int foreignCount_ = 0;
  int foreignFamily_ = 0;
};

}  // namespace

std::unique_ptr<Mode> MakeVeskMode(const ModeOptions& options) {
  return std::make_unique<VeskMode>(options);
}

}  // namespace upssim
