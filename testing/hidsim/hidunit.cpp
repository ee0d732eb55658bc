/*
 * Plays one HID UPS unit behind hiddev-style requests. Output usages are gathered byte by byte in
 * output_, and the HIDIOCSREPORT that follows acts on the whole buffer: its last byte chooses
 * between sending data down the serial line and polling that line for an answer. A poll rebuilds
 * input_, which the host then reads usage by usage, while feature reports bypass the line and go
 * straight to the simulator's registers. Start has to succeed before reports or identifiers are
 * used, since they rely on sim_ and line_. One mutex guards the buffers, the flags and the
 * journal.
 */
#include "hidunit.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/hiddev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "idregisters.h"

namespace hidsim {

namespace {

// Base 0 takes 0x0425 as hexadecimal, 7 as decimal and 010 as octal 8. errno is cleared first
// because strtoll sets it on overflow but does not reset it; on failure *value keeps what it had.
bool ParseNumber(const std::string& text, long long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

std::string Hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

bool ParseUnitSpec(const std::string& spec, UnitOptions* options, std::string* error) {
  std::istringstream words(spec);
  std::string word;
  while (words >> word) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos) {
      *error = "'" + word + "' is not key=value";
      return false;
    }
    const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    long long n = 0;
    // Tried before the key is looked at, so that all numeric keys share one error. The text keys
    // are matched ahead of the check; any other key with a text value, such as colour=red, is
    // refused as not a number.
    const bool numeric = ParseNumber(value, &n);
    if (key == "name") {
      options->name = value;
    } else if (key == "mode") {
      options->mode = value;
    } else if (key.compare(0, 4, "opt.") == 0) {
      // opt.checksum=addr is stored as params["checksum"] = "addr"; substr(4) drops the "opt."
      // prefix.
      options->modeOptions.params[key.substr(4)] = value;
    } else if (key == "id" && value == "none") {
      options->hasId = false;
    } else if (!numeric) {
      *error = "'" + word + "': not a number";
      return false;
    } else if (key == "vendor") {
      options->vendor = static_cast<int>(n);
    } else if (key == "product") {
      options->product = static_cast<int>(n);
    } else if (key == "id") {
      options->hasId = true;
      options->id = static_cast<uint32_t>(n);
    } else if (key == "feature") {
      options->feature = n != 0;
    } else if (key == "family") {
      options->modeOptions.family = static_cast<int>(n);
    } else {
      *error = "unknown key '" + key + "'";
      return false;
    }
  }
  return true;
}

HidUnit::HidUnit(const UnitOptions& options) : options_(options) {}

// After a failed Start, sim_ may still be null and line_ still -1, hence both checks.
HidUnit::~HidUnit() {
  if (sim_) sim_->Stop();
  if (line_ >= 0) close(line_);
}

bool HidUnit::Start(std::string* error) {
  std::string why;
  auto mode = upssim::MakeMode(options_.mode, options_.modeOptions, &why);
  if (!mode) {
    if (error) *error = why;
    return false;
  }
  sim_ = std::make_unique<upssim::Sim>(std::move(mode));
  // Set before the simulator starts, so that its first answer already shows the configured
  // identifier.
  SetId(options_.hasId, options_.id);
  if (!sim_->Start(&why)) {
    if (error) *error = why;
    return false;
  }
  // Non-blocking, because HandlePoll reads this line with mutex_ held: a poll with nothing waiting
  // must return at once.
  line_ = open(sim_->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (line_ < 0) {
    if (error) *error = "cannot open " + sim_->SlavePath();
    return false;
  }
  return true;
}

bool HidUnit::Matches(const std::string& path) const {
  // The leading slash forces a whole path component to match: usb/hiddev2 fits /dev/usb/hiddev2
  // but not /dev/myusb/hiddev2. The size check keeps the subtraction from wrapping on short paths.
  const std::string tail = "/" + options_.name;
  return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
}

void HidUnit::SetPlugged(bool plugged) {
  std::lock_guard<std::mutex> lock(mutex_);
  plugged_ = plugged;
}

bool HidUnit::plugged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return plugged_;
}

void HidUnit::SetFrozen(bool frozen) {
  std::lock_guard<std::mutex> lock(mutex_);
  frozen_ = frozen;
}

bool HidUnit::GetId(uint32_t* id) const { return LoadId(*sim_, id); }

void HidUnit::SetId(bool hasId, uint32_t id) { StoreId(*sim_, hasId, id); }

std::vector<std::string> HidUnit::Journal() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return journal_;
}

void HidUnit::ClearJournal() {
  std::lock_guard<std::mutex> lock(mutex_);
  journal_.clear();
}

int HidUnit::Fail(int err) const {
  errno = err;
  return -1;
}

// Runs with mutex_ held by Ioctl. Byte 7 is the count: a2 04 ff e0 08 8d 00 06 writes the first
// six bytes to the line and is journalled as "DATA 6 a2 04 ff e0 08 8d".
void HidUnit::HandleOutput() {
  const int count = output_[7];
  if (count == 0xFF) {
    HandlePoll();
    return;
  }
  // Counts of 0 and 8 to 254 leave only a journal line; nothing reaches the UPS and the request
  // still returns 0.
  if (count < 1 || count > 7) {
    journal_.push_back("BAD " + Hex(output_, 8));
    return;
  }
  journal_.push_back("DATA " + std::to_string(count) + " " + Hex(output_, static_cast<size_t>(count)));
  ssize_t written = write(line_, output_, static_cast<size_t>(count));
  (void)written;
}

void HidUnit::HandlePoll() {
  journal_.push_back("POLL");
  // The poll is already in the journal, but input_ keeps its old bytes and sequence, which is how
  // the host notices the silence.
  if (frozen_) return;
  uint8_t bytes[7] = {};
  ssize_t got = read(line_, bytes, sizeof bytes);
  // An empty line makes read return -1, which counts as zero bytes; the poll is still answered,
  // with a new sequence number.
  const int k = got > 0 ? static_cast<int>(got) : 0;
  std::fill(input_, input_ + 8, 0);
  std::copy(bytes, bytes + k, input_);
  sequence_ = (sequence_ + 1) & 0x0F;
  // Sequence in the high nibble, byte count in the low one: sequence 5 with 7 bytes gives 0x57.
  // After 15 the sequence goes back to 0.
  input_[7] = static_cast<uint8_t>((sequence_ << 4) | k);
}

int HidUnit::Ioctl(unsigned long request, void* arg) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!plugged_) return Fail(ENODEV);
  if (!arg) return Fail(EFAULT);
  if (request == HIDIOCGDEVINFO) {
    auto* info = static_cast<hiddev_devinfo*>(arg);
    *info = hiddev_devinfo{};
    info->bustype = 3;  // BUS_USB
    info->vendor = static_cast<int16_t>(options_.vendor);
    info->product = static_cast<int16_t>(options_.product);
    return 0;
  }
  if (request == HIDIOCGUSAGE || request == HIDIOCSUSAGE) {
    auto* ref = static_cast<hiddev_usage_ref*>(arg);
    // Each report is unnumbered and has a single field of eight usages, one per byte; the limit
    // also keeps i inside the buffers.
    if (ref->report_id != 0 || ref->field_index != 0 || ref->usage_index >= 8) return Fail(EINVAL);
    const uint32_t i = ref->usage_index;
    const bool get = request == HIDIOCGUSAGE;
    switch (ref->report_type) {
      case HID_REPORT_TYPE_INPUT:
        if (!get) return Fail(EINVAL);
        ref->value = input_[i];
        return 0;
      case HID_REPORT_TYPE_OUTPUT:
        if (get) {
          ref->value = output_[i];
        } else {
          output_[i] = static_cast<uint8_t>(ref->value);
        }
        return 0;
      case HID_REPORT_TYPE_FEATURE:
        if (!options_.feature) return Fail(EINVAL);
        if (get) {
          // Reads the live registers rather than feature_, so an identifier stored through SetId
          // shows up here too. feature_ only gathers bytes until the report is sent.
          ref->value = sim_->Reg(kIdRegister + i);
        } else {
          feature_[i] = static_cast<uint8_t>(ref->value);
        }
        return 0;
      default:
        return Fail(EINVAL);
    }
  }
  if (request == HIDIOCSREPORT) {
    auto* info = static_cast<hiddev_report_info*>(arg);
    if (info->report_id != 0) return Fail(EINVAL);
    if (info->report_type == HID_REPORT_TYPE_OUTPUT) {
      HandleOutput();
      return 0;
    }
    if (info->report_type == HID_REPORT_TYPE_FEATURE && options_.feature) {
      journal_.push_back("FEATURE " + Hex(feature_, 8));
      // All eight bytes are stored, so the last four decide whether the marker exists afterwards.
      // Usages not set since the previous report keep their old values.
      sim_->SetRegs(kIdRegister, std::vector<uint8_t>(feature_, feature_ + 8));
      return 0;
    }
    return Fail(EINVAL);
  }
  return Fail(ENOTTY);
}

}  // namespace hidsim
