// A simulated USB CDC UPS unit: an upssim UPS on a pseudo-terminal that broadcasts frames
// on its own (0x55 0x55 0xA0|family, then five register bytes, every period), answers
// register requests addressed to its family, to family 0 or to 0xFF, and keeps the UPS
// identifier in registers 0xFFE0-0xFFE7. Installed under a device directory as a
// "ttyACM<n>"/"ttyUSB<n>" link with a sysfs-like modalias file, so hidlink's CDC search
// finds it with KOR_HIDLINK_DEVROOT and KOR_HIDLINK_SYSROOT pointing at those directories.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "upssim.h"

namespace hidsim {

struct CdcOptions {
  int family = 1;
  bool hasId = true;  // without it the identifier registers carry no marker
  uint32_t id = 0;
  // What the modalias file says after "usb:"; empty writes no modalias file.
  std::string vendorProduct = "v04D8p000A";
  uint32_t periodMs = 200;
};

// The broadcasting register protocol of CDC units.
class CdcMode : public upssim::RegisterMode {
 public:
  CdcMode(const upssim::ModeOptions& options, uint32_t periodMs);
  const char* Name() const override { return "cdc"; }
  void OnBytes(upssim::Sim& sim, const uint8_t* data, size_t n) override;
  void OnTick(upssim::Sim& sim) override;
  uint32_t TickMs() const override { return periodMs_; }

 private:
  uint32_t periodMs_;
  std::vector<uint8_t> pending_;
};

class CdcUnit {
 public:
  explicit CdcUnit(const CdcOptions& options);
  ~CdcUnit();  // stops the UPS; removes the link and the modalias file
  CdcUnit(const CdcUnit&) = delete;
  CdcUnit& operator=(const CdcUnit&) = delete;

  // Starts the UPS, links devDir/name to its terminal and writes
  // sysDir/name/device/modalias. False with *error on failure.
  bool Start(const std::string& devDir, const std::string& sysDir, const std::string& name,
             std::string* error = nullptr);
  upssim::Sim& sim() { return *sim_; }
  // Register requests the unit has received from the host.
  size_t RequestCount() const;
  void SetId(bool hasId, uint32_t id);

 private:
  CdcOptions options_;
  std::unique_ptr<upssim::Sim> sim_;
  std::string modaliasDir_;
};

}  // namespace hidsim
