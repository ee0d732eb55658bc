/*
 * Simulates a UPS on a serial terminal and makes it discoverable as a USB device. Received bytes
 * are gathered into six-byte requests and passed to the register protocol, while each tick
 * broadcasts the first five registers. The unit owns the simulator; starting it creates the
 * terminal's link and then the modalias file, and destruction stops the simulator before removing
 * that file and its directories.
 */
#include "cdcunit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "idregisters.h"

namespace hidsim {

namespace {
constexpr size_t kFrame = 6;
}  // namespace

CdcMode::CdcMode(const upssim::ModeOptions& options, uint32_t periodMs)
    : RegisterMode(options), periodMs_(periodMs) {}

void CdcMode::OnBytes(upssim::Sim& sim, const uint8_t* data, size_t n) {
  // Requests for family 0 are the identifier reads of the USB library: answer them as
  // the unit's own family. Everything else goes to the register protocol as it came.
  pending_.insert(pending_.end(), data, data + n);
  // Fewer than six bytes stay in pending_ until the next call, so a request may arrive in pieces.
  while (pending_.size() >= kFrame) {
    uint8_t* f = pending_.data();
    if (f[0] == 0xA0 && family() != 0 && RegisterMode::Checksum(f, false) == f[5]) {
      f[0] = static_cast<uint8_t>(0xA0 | family());
      // The first byte has changed, so the checksum must follow or the test below would reject the
      // frame. With family 3, 0xA0 becomes 0xA3.
      f[5] = RegisterMode::Checksum(f, false);
    }
    const bool frame = (f[0] == 0xFF || (f[0] & 0xF0) == 0xA0) && RegisterMode::Checksum(f, false) == f[5];
    // Where no valid frame starts, a single byte is passed on and the search resumes at the next,
    // so stray bytes cannot hide a request behind them.
    const size_t take = frame ? kFrame : 1;
    RegisterMode::OnBytes(sim, f, take);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(take));
  }
}

void CdcMode::OnTick(upssim::Sim& sim) {
  std::vector<uint8_t> frame = {0x55, 0x55, static_cast<uint8_t>(0xA0 | family())};
  const std::vector<uint8_t> values = sim.Regs(0x0000, 5);
  frame.insert(frame.end(), values.begin(), values.end());
  sim.Send(frame, "broadcast");
}

CdcUnit::CdcUnit(const CdcOptions& options) : options_(options) {
  upssim::ModeOptions mode;
  mode.family = options.family;
  sim_ = std::make_unique<upssim::Sim>(std::make_unique<CdcMode>(mode, options.periodMs));
  SetId(options.hasId, options.id);
}

CdcUnit::~CdcUnit() {
  sim_->Stop();
  if (!modaliasDir_.empty()) {
    // rmdir removes only empty directories, so the order runs from the file outwards.
    std::remove((modaliasDir_ + "/device/modalias").c_str());
    rmdir((modaliasDir_ + "/device").c_str());
    rmdir(modaliasDir_.c_str());
  }
}

void CdcUnit::SetId(bool hasId, uint32_t id) { StoreId(*sim_, hasId, id); }

bool CdcUnit::Start(const std::string& devDir, const std::string& sysDir, const std::string& name,
                    std::string* error) {
  if (!sim_->Start(error)) return false;
  const std::string dev = devDir + (devDir.empty() || devDir.back() == '/' ? "" : "/");
  if (!sim_->Link(dev + name)) {
    if (error) *error = "cannot link " + dev + name;
    return false;
  }
  if (options_.vendorProduct.empty()) return true;
  const std::string sys = sysDir + (sysDir.empty() || sysDir.back() == '/' ? "" : "/");
  // Recorded before anything is created, so the destructor also clears up after a failed write.
  modaliasDir_ = sys + name;
  mkdir(modaliasDir_.c_str(), 0755);
  mkdir((modaliasDir_ + "/device").c_str(), 0755);
  FILE* f = std::fopen((modaliasDir_ + "/device/modalias").c_str(), "w");
  if (!f) {
    if (error) *error = "cannot write the modalias of " + name;
    return false;
  }
  std::fprintf(f, "usb:%sd0100dc02dsc00dp00ic02isc02ip01in00\n", options_.vendorProduct.c_str());
  std::fclose(f);
  return true;
}

size_t CdcUnit::RequestCount() const {
  size_t n = 0;
  // Counts only frames from the host, which leaves out the unit's own broadcasts.
  for (const auto& frame : sim_->Frames())
    if (frame.dir == '>') ++n;
  return n;
}

}  // namespace hidsim
