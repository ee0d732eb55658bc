#include "uhidserialport.h"

#include <linux/hiddev.h>
#include <sys/ioctl.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "bindings.h"
#include "filelocker.h"
#include "hidenv.h"
#include "thclass.h"
#include "upsid.h"

namespace hidlink {

namespace {

constexpr uint8_t kPollMark = 0xFF;
constexpr int kStreamBytes = 7;
// A purge gives up when the unit keeps sending for this long, so a unit that never runs
// dry cannot hold the driver's thread for ever.
constexpr uint32_t kPurgeLimitMs = 10000;
constexpr uint32_t kPurgeAnswerMs = 1000;

int Sequence(const uint8_t* report) { return report[8] >> 4; }
int StreamCount(const uint8_t* report) { return report[8] & 0x07; }

// Random bytes from the kernel's generator; the library's random device if that fails.
void RandomBytes(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got == n) return;
  std::random_device device;
  for (; got < n; ++got) out[got] = static_cast<uint8_t>(device());
}

}  // namespace

UHidSerialPort::UHidSerialPort() : owner_(DefaultHidDevice()), access_(*owner_) {}

UHidSerialPort::UHidSerialPort(HidDeviceAccess& access) : access_(access) {}

UHidSerialPort::~UHidSerialPort() { uhidCloseDevice(); }

bool UHidSerialPort::OpenPort(int port) {
  ClosePort();
  portNumber_ = BindingPort(port);
  purged_ = false;
  return Reconnect();
}

bool UHidSerialPort::ConfigPort(int32_t, int, int, char, int32_t) { return true; }

bool UHidSerialPort::ClosePort() {
  uhidCloseDevice();
  portNumber_ = -1;
  connected_ = false;
  connecting_ = false;
  purged_ = false;  // so that a closed port's purge fails like every other call
  return true;
}

bool UHidSerialPort::WritePort(const char* data, int32_t n) {
  if (n == 0) return true;
  if (!data || n < 0) return false;
  if (!connected_ && !connecting_) {
    ReconnectLocked();
    return false;
  }
  for (int32_t at = 0; at < n; at += kStreamBytes) {
    const int chunk = static_cast<int>(std::min<int32_t>(kStreamBytes, n - at));
    uint8_t report[kReportSize] = {};
    std::memcpy(report + 1, data + at, static_cast<size_t>(chunk));
    report[8] = static_cast<uint8_t>(chunk);
    if (!uhidWrite(report)) {
      connected_ = false;
      return false;
    }
  }
  return true;
}

bool UHidSerialPort::TakeCurrentInput() {
  uint8_t report[kReportSize] = {};
  if (!uhidRead(report)) return false;
  std::memcpy(lastInput_, report, sizeof report);
  seq_ = Sequence(report);
  return true;
}

int UHidSerialPort::PollAnswer(uint32_t answerLimitMs) {
  uint8_t poll[kReportSize];
  std::memcpy(poll, lastInput_, sizeof poll);  // bytes 1-7 of a poll carry nothing
  poll[0] = 0;
  poll[8] = kPollMark;
  if (!uhidWrite(poll)) return -1;
  const uint32_t answerStart = GetMonotonicTick();
  uint8_t report[kReportSize] = {};
  if (!uhidRead(report)) return -1;
  while (Sequence(report) == seq_) {
    Delay(20);
    if (GetMonotonicTick() - answerStart >= answerLimitMs) return 0;
    if (!uhidRead(report)) return -1;
  }
  std::memcpy(lastInput_, report, sizeof report);
  seq_ = Sequence(report);
  return 1;
}

int UHidSerialPort::ReadPort(char* buffer, int32_t n, int32_t timeout) {
  if (!buffer || n <= 0) return 0;
  if (!connected_ && !connecting_) {
    ReconnectLocked();
    return 0;
  }
  purged_ = false;
  int32_t count = 0;
  while (count < n && !queue_.empty()) {
    buffer[count++] = static_cast<char>(queue_.front());
    queue_.pop_front();
  }
  if (count == n) return n;

  if (!TakeCurrentInput()) {
    connected_ = false;
    return count;
  }
  const uint32_t wait = timeout > 0 ? static_cast<uint32_t>(timeout) : 0;
  // Each poll may take the unit timeout x 20 ms to answer (1 s for the drivers' 50).
  const uint32_t answerLimit =
      static_cast<uint32_t>(std::min<uint64_t>(uint64_t{wait} * 20, UINT32_MAX));
  const uint32_t idleLimit = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{wait} + 40, UINT32_MAX));
  uint32_t idleStart = GetMonotonicTick();
  for (;;) {
    const int answered = PollAnswer(answerLimit);
    if (answered < 0) {
      connected_ = false;
      return count;
    }
    if (answered == 0) return count;
    const int k = StreamCount(lastInput_);
    if (k > 0) {
      idleStart = GetMonotonicTick();
      for (int i = 0; i < k; ++i) {
        if (count < n) {
          buffer[count++] = static_cast<char>(lastInput_[1 + i]);
        } else {
          queue_.push_back(lastInput_[1 + i]);
        }
      }
    }
    if (count == n) return n;
    Delay(1);
    if (GetMonotonicTick() - idleStart >= idleLimit) return count;
  }
}

bool UHidSerialPort::PurgePort() {
  if (purged_) return true;
  if (!connected_ && !connecting_) {
    ReconnectLocked();
    return false;
  }
  queue_.clear();
  if (!TakeCurrentInput()) {
    connected_ = false;
    Delay(1);
    return false;
  }
  const uint32_t start = GetMonotonicTick();
  for (;;) {
    const int answered = PollAnswer(kPurgeAnswerMs);
    if (answered < 0) {
      connected_ = false;
      return false;
    }
    if (answered == 0) return false;
    if (StreamCount(lastInput_) == 0) break;
    if (GetMonotonicTick() - start >= kPurgeLimitMs) return false;
    Delay(1);
  }
  purged_ = true;
  return true;
}

bool UHidSerialPort::PutNB(int family, int command, int count, int address) {
  uint8_t frame[kRequestSize];
  BuildRegisterRequest(frame, family, command, count, address);
  return WritePort(reinterpret_cast<const char*>(frame), sizeof frame);
}

bool UHidSerialPort::GetNB(uint8_t* buffer, int count, int* family) {
  return ReadRegisterReply([this](char* b, int32_t n) { return ReadPort(b, n, 50); },
                           [this] { return PurgePort(); }, buffer, count, family);
}

bool UHidSerialPort::GetUPSID(uint32_t* id, bool* viaFeature) {
  *id = 0;
  *viaFeature = false;
  uint8_t buffer[kReportSize] = {};
  int family = -1;
  // The first request only learns the unit's family from the status byte: a unit refuses
  // a request for another family but names its own.
  PutNB(0, kReadCommand, kIdBytes, kIdAddress);
  GetNB(buffer, kIdBytes, &family);
  if (family > 0) {
    std::memset(buffer, 0, sizeof buffer);
    if (PutNB(family, kReadCommand, kIdBytes, kIdAddress) && GetNB(buffer, kIdBytes) && HasIdMarker(buffer + 1)) {
      *id = IdFromBytes(buffer + 1);
      return true;
    }
  }
  std::memset(buffer, 0, sizeof buffer);
  if (!uhidReadFeature(buffer)) return false;
  *viaFeature = true;
  if (!HasIdMarker(buffer + 1)) return false;
  *id = IdFromBytes(buffer + 1);
  return true;
}

bool UHidSerialPort::SetUPSID(uint32_t id, bool) {
  // The feature report and the identifier registers are one store in the unit, so a unit
  // identified through its registers is named through its feature report as well; the
  // identifier counts as given only when the unit reads it back.
  uint8_t report[kReportSize] = {};
  IdToBytes(id, report + 1);
  if (!uhidWriteFeature(report)) return false;
  uint8_t check[kReportSize] = {};
  return uhidReadFeature(check) && HasIdMarker(check + 1) && IdFromBytes(check + 1) == id;
}

uint32_t UHidSerialPort::NewIdentifier() {
  Bindings bindings;
  bindings.Load();
  for (;;) {
    uint8_t bytes[4];
    for (auto& b : bytes) {
      // 255 is never used in an identifier byte; draw again rather than fold, so the
      // other values stay equally likely.
      do RandomBytes(&b, 1);
      while (b == 0xFF);
    }
    const uint32_t id = IdFromBytes(bytes);
    if (id != 0 && bindings.PortOf(kHidSection, id) == -1 && bindings.PortOf(kCdcSection, id) == -1)
      return id;
  }
}

bool UHidSerialPort::Reconnect() {
  if (portNumber_ == -1) return false;
  connecting_ = true;
  Bindings bindings;
  bindings.Load();
  const uint32_t wanted = bindings.Id(kHidSection, portNumber_);
  uhidEnumerate();
  bool found = false;
  std::vector<uint32_t> others;  // identifiers of the units that are not the bound one
  for (size_t i = 0; i < devices_.size() && !found; ++i) {
    if (!uhidOpenDevice(i) || !uhidMatchesVidPid(kVendor, kProduct)) {
      uhidCloseDevice();
      continue;
    }
    uint32_t id = 0;
    bool viaFeature = false;
    if (!GetUPSID(&id, &viaFeature)) {
      uhidCloseDevice();
      continue;
    }
    if (wanted != 0) {
      found = id == wanted;
      // A unit that no port of the section claims may be the bound one's replacement.
      if (!found && bindings.PortOf(kHidSection, id) == -1) others.push_back(id);
    } else if (id == 0) {
      // A new unit: name it, and bind the port only when the unit keeps the name, or the
      // binding would point at an identifier that no unit carries.
      const uint32_t fresh = NewIdentifier();
      if (SetUPSID(fresh, viaFeature)) WriteBinding(kHidSection, portNumber_, fresh);
      found = true;
    } else if (bindings.PortOf(kHidSection, id) == -1) {
      WriteBinding(kHidSection, portNumber_, id);
      found = true;
    }
    if (!found) uhidCloseDevice();
  }
  NoteSearch(kHidSection, portNumber_, wanted, found ? std::vector<uint32_t>() : others);
  connected_ = found;
  connecting_ = false;
  return found;
}

bool UHidSerialPort::ReconnectLocked() {
  if (portNumber_ == -1) return false;
  FileLocker locker;
  if (!locker.lock(kSearchLockTimeoutMs)) return false;
  return Reconnect();
}

void UHidSerialPort::uhidEnumerate() {
  uhidCloseDevice();
  devices_.clear();
  const std::string root = DevRoot();
  for (const char* prefix : {"hiddev", "usb/hid/hiddev", "usb/hiddev"}) {
    for (int i = 0; i < 16; ++i) {
      std::string path = root + prefix + std::to_string(i);
      if (access_.Exists(path)) devices_.push_back(std::move(path));
    }
  }
}

bool UHidSerialPort::uhidOpenDevice(size_t index) {
  if (index >= devices_.size()) return false;
  uhidCloseDevice();
  descriptor_ = access_.Open(devices_[index]);
  // What came from another unit means nothing for this one.
  queue_.clear();
  purged_ = false;
  return descriptor_ >= 0;
}

void UHidSerialPort::uhidCloseDevice() {
  if (descriptor_ >= 0) access_.Close(descriptor_);
  descriptor_ = -1;
}

bool UHidSerialPort::uhidMatchesVidPid(int vendor, int product) {
  if (descriptor_ < 0) return false;
  hiddev_devinfo info{};
  if (!access_.Ioctl(descriptor_, HIDIOCGDEVINFO, &info)) return false;
  return info.vendor == static_cast<int16_t>(vendor) && info.product == static_cast<int16_t>(product);
}

bool UHidSerialPort::uhidReadReport(uint8_t* buffer, int length, int type) {
  if (descriptor_ < 0) return false;
  // The values the kernel holds for the report (for input, the last report the unit
  // sent); no report is requested from the unit.
  for (int usage = length - 2; usage >= 0; --usage) {
    hiddev_usage_ref ref{};
    ref.report_type = static_cast<uint32_t>(type);
    ref.report_id = buffer[0];
    ref.field_index = 0;
    ref.usage_index = static_cast<uint32_t>(usage);
    ref.usage_code = 0;
    if (!access_.Ioctl(descriptor_, HIDIOCGUSAGE, &ref)) return false;
    buffer[usage + 1] = static_cast<uint8_t>(ref.value & 0xFF);
  }
  return true;
}

bool UHidSerialPort::uhidWriteReport(const uint8_t* buffer, int length, int type) {
  if (descriptor_ < 0) return false;
  for (int usage = 0; usage <= length - 2; ++usage) {
    hiddev_usage_ref ref{};
    ref.report_type = static_cast<uint32_t>(type);
    ref.report_id = buffer[0];
    ref.field_index = 0;
    ref.usage_index = static_cast<uint32_t>(usage);
    ref.usage_code = 0;
    ref.value = buffer[usage + 1];
    if (!access_.Ioctl(descriptor_, HIDIOCSUSAGE, &ref)) return false;
  }
  hiddev_report_info info{};
  info.report_type = static_cast<uint32_t>(type);
  info.report_id = buffer[0];
  info.num_fields = static_cast<uint32_t>(length - 1);
  return access_.Ioctl(descriptor_, HIDIOCSREPORT, &info);
}

bool UHidSerialPort::uhidRead(uint8_t* report) {
  report[0] = 0;
  return uhidReadReport(report, kReportSize, HID_REPORT_TYPE_INPUT);
}

bool UHidSerialPort::uhidWrite(const uint8_t* report) {
  return uhidWriteReport(report, kReportSize, HID_REPORT_TYPE_OUTPUT);
}

bool UHidSerialPort::uhidReadFeature(uint8_t* report) {
  report[0] = 0;
  return uhidReadReport(report, kReportSize, HID_REPORT_TYPE_FEATURE);
}

bool UHidSerialPort::uhidWriteFeature(const uint8_t* report) {
  return uhidWriteReport(report, kReportSize, HID_REPORT_TYPE_FEATURE);
}

}  // namespace hidlink
