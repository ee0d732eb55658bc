// A simulated USB HID UPS unit as the hiddev interface shows it: 9-byte reports, an input
// report whose sequence nibble changes with every answered poll, a feature report that
// stores the UPS identifier, and behind the reports a serial UPS played by upssim (register
// space, family protocol, scenario). Output data reports feed bytes to the UPS; a poll takes
// up to 7 of the bytes it has sent back into the next input report.
//
// Thread-safe: the unit is driven through hiddev requests from the library under test and
// controlled from the test at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "upssim.h"

namespace hidsim {

struct UnitOptions {
  // Device name under the device root, e.g. "usb/hiddev0"; a path matches when it ends
  // with "/" + name.
  std::string name;
  int vendor = 0x0425;
  int product = 0x0301;
  // The identifier in registers 0xFFE0-0xFFE7; without `hasId` the marker is missing too.
  bool hasId = true;
  uint32_t id = 0;
  // Whether the unit has the identifier feature report at all.
  bool feature = true;
  // The UPS behind the tunnel: an upssim mode and its options (family, --opt values).
  std::string mode = "register";
  upssim::ModeOptions modeOptions;
};

// Parses "key=value" words separated by blanks into options: name, vendor, product,
// id (a number or "none"), feature (0/1), mode, family, and opt.KEY for mode options.
// False with *error at the first bad word.
bool ParseUnitSpec(const std::string& spec, UnitOptions* options, std::string* error);

class HidUnit {
 public:
  explicit HidUnit(const UnitOptions& options);
  ~HidUnit();
  HidUnit(const HidUnit&) = delete;
  HidUnit& operator=(const HidUnit&) = delete;

  // Starts the UPS and connects the tunnel to it; false with *error on failure.
  bool Start(std::string* error);

  const UnitOptions& options() const { return options_; }
  bool Matches(const std::string& path) const;

  // One hiddev request (HIDIOCGDEVINFO, HIDIOCGUSAGE, HIDIOCSUSAGE, HIDIOCSREPORT); 0, or
  // -1 with errno set (ENODEV while unplugged, EINVAL for what the unit does not have).
  int Ioctl(unsigned long request, void* arg);

  // An unplugged unit fails every request and cannot be opened.
  void SetPlugged(bool plugged);
  bool plugged() const;
  // A frozen unit takes polls but never sends a new input report.
  void SetFrozen(bool frozen);
  // The identifier the unit carries; false when the marker is missing.
  bool GetId(uint32_t* id) const;
  void SetId(bool hasId, uint32_t id);
  // Output and feature reports received, one line each: "DATA <n> <hex>", "POLL",
  // "FEATURE <hex>".
  std::vector<std::string> Journal() const;
  void ClearJournal();
  upssim::Sim& sim() { return *sim_; }

 private:
  int Fail(int err) const;
  void HandleOutput();
  void HandlePoll();

  UnitOptions options_;
  std::unique_ptr<upssim::Sim> sim_;
  int line_ = -1;  // the host end of the UPS's serial line
  mutable std::mutex mutex_;
  bool plugged_ = true;
  bool frozen_ = false;
  uint8_t input_[8] = {};
  uint8_t output_[8] = {};
  uint8_t feature_[8] = {};
  int sequence_ = 0;
  std::vector<std::string> journal_;
};

}  // namespace hidsim
