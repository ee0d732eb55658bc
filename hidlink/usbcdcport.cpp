/*
 * Runs a comm port over USB serial devices by forwarding each call to a serial library loaded at
 * run time. An open loads the bindings, lists candidate devices in a fixed order, then opens each
 * one and asks for its identifier until one fits the port. The bindings must be loaded before any
 * lookup, since the lookups only consult that loaded copy. While the library is not loaded, the
 * forwarding calls fail or do nothing, except that a close succeeds.
 */
#include "usbcdcport.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>

#include "config.h"
#include "hidenv.h"
#include "thclass.h"
#include "upsid.h"

namespace hidlink {

namespace {

// The serial settings of the identifier exchange, in the serial library's units; the
// driver sets its own after the open.
constexpr int32_t kIdBaud = 2560;
constexpr int kIdDataBits = 8;
constexpr int kIdStopBits = 1;
constexpr char kIdParity = 'N';
constexpr int32_t kIdTimeout = 50;
constexpr int kIdAttempts = 3;
constexpr uint32_t kFrameStartWaitMs = 1500;
constexpr size_t kModaliasMax = 4096;

bool IsSerialName(const std::string& name) {
  return name.compare(0, 6, "ttyACM") == 0 || name.compare(0, 6, "ttyUSB") == 0;
}

// "ttyACM10" after "ttyACM9": the prefix, then the number by value.
bool DeviceOrder(const std::string& a, const std::string& b) {
  // The slash plus seven characters of length keeps the directory and the six-letter prefix,
  // leaving only the number out of the comparison.
  const std::string pa = a.substr(0, a.rfind('/') + 7), pb = b.substr(0, b.rfind('/') + 7);
  if (pa != pb) return pa < pb;
  // With equal prefixes, a shorter name has fewer digits and so a smaller number: ttyACM2 sorts
  // before ttyACM10 without parsing.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Up to kModaliasMax bytes of the file; false when it cannot be opened or read.
bool ReadModalias(const std::string& path, std::string* text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  std::string data(kModaliasMax, '\0');
  size_t got = 0;
  bool ok = true;
  while (got < data.size()) {
    // A read may return less than asked, so reading goes on until end of file or a full buffer.
    ssize_t r = ::read(fd, &data[got], data.size() - got);
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  data.resize(got);
  *text = data;
  return ok;
}

}  // namespace

UsbCdcPort::UsbCdcPort() : serialLibPath_(GetKorvalentPath() + "rs232.so") {}

UsbCdcPort::~UsbCdcPort() {
  // The port is closed while the library's functions can still be called.
  closePort();
  serial_.Unload();
}

bool UsbCdcPort::configPort(int32_t baud, int dataBits, int stopBits, char parity,
                            int32_t timeout) {
  return serial_.IsLoaded() && serial_.ConfigPort(baud, dataBits, stopBits, parity, timeout) != 0;
}

bool UsbCdcPort::writePort(const char* data, int32_t n) {
  return serial_.IsLoaded() && serial_.WritePort(data, n) != 0;
}

int UsbCdcPort::readPort(char* buffer, int32_t n, int32_t) {
  if (!serial_.IsLoaded()) return 0;
  // A negative result becomes 0, so callers see a failed read as no data. The timeout argument is
  // ignored here.
  return std::max(0, serial_.ReadPort(buffer, n));
}

bool UsbCdcPort::closePort() { return !serial_.IsLoaded() || serial_.ClosePort() != 0; }

bool UsbCdcPort::flushPort() { return serial_.IsLoaded() && serial_.FlushPort() != 0; }
bool UsbCdcPort::purgePort() { return serial_.IsLoaded() && serial_.PurgePort() != 0; }
bool UsbCdcPort::getPortCTS() { return serial_.IsLoaded() && serial_.GetPortCTS() != 0; }
bool UsbCdcPort::getPortDSR() { return serial_.IsLoaded() && serial_.GetPortDSR() != 0; }
bool UsbCdcPort::getPortRI() { return serial_.IsLoaded() && serial_.GetPortRI() != 0; }
bool UsbCdcPort::getPortRLSD() { return serial_.IsLoaded() && serial_.GetPortRLSD() != 0; }

void UsbCdcPort::setPortDTR(bool on) {
  if (serial_.IsLoaded()) serial_.SetPortDTR(on ? 1 : 0);
}

void UsbCdcPort::setPortRTS(bool on) {
  if (serial_.IsLoaded()) serial_.SetPortRTS(on ? 1 : 0);
}

void UsbCdcPort::readUsbConfig() { bindings_.Load(); }

bool UsbCdcPort::hasCdcConfig(int port) const { return bindings_.Id(kCdcSection, port) != 0; }

bool UsbCdcPort::hasHidConfig(int port) const { return bindings_.Id(kHidSection, port) != 0; }

std::string UsbCdcPort::parseCdcConfig(int port) const { return bindings_.Text(kCdcSection, port); }

// Returns 0 for an unbound port, which openPort takes as leave to bind a new unit. The CDC entry
// wins if both sections name the port.
uint32_t UsbCdcPort::getUpsIdConfig(int port) const {
  const std::string cdc = bindings_.Text(kCdcSection, port);
  if (!cdc.empty()) return ParseId(cdc);
  const std::string hid = bindings_.Text(kHidSection, port);
  if (!hid.empty()) return ParseId(hid);
  return 0;
}

// Both sections are searched, so an identifier claimed by a HID port also counts as taken. -1
// means no port has it.
int UsbCdcPort::getUpsPortNumber(uint32_t id) const {
  const int cdc = bindings_.PortOf(kCdcSection, id);
  return cdc != -1 ? cdc : bindings_.PortOf(kHidSection, id);
}

bool UsbCdcPort::createCdcConfig(int port, uint32_t id) {
  return WriteBinding(kCdcSection, port, id);
}

std::vector<std::string> UsbCdcPort::enumerateSerialPorts() const {
  std::vector<std::string> devices;
  const std::string root = DevRoot();
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return devices;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (IsSerialName(name)) devices.push_back(root + name);
  }
  ::closedir(dir);
  // Directory order is the file system's; a fixed order makes the first unit predictable.
  std::sort(devices.begin(), devices.end(), DeviceOrder);
  return devices;
}

std::vector<std::string> UsbCdcPort::enumerateUsbCdcPorts() const {
  std::vector<std::string> devices;
  const std::string sysRoot = SysTtyRoot();
  for (const std::string& device : enumerateSerialPorts()) {
    const std::string name = device.substr(device.rfind('/') + 1);
    std::string alias;
    // A device that says it is another USB product is never spoken to; one without a
    // readable modalias of the usual shape stays a candidate.
    if (ReadModalias(sysRoot + name + "/device/modalias", &alias) && alias.size() >= 10 &&
        alias.compare(0, 4, "usb:") == 0 && alias[4] == 'v' && alias[9] == 'p' &&
        alias.compare(4, 10, kVendorProduct) != 0)
      continue;
    devices.push_back(device);
  }
  return devices;
}

void UsbCdcPort::enumerate() {
  const std::vector<std::string> present = enumerateSerialPorts();
  candidates_.clear();
  for (const std::string& device : enumerateUsbCdcPorts()) {
    // Keeps a device only if the earlier listing had it too, and the break adds it once. The
    // sorted order carries over, so the search order stays fixed.
    for (const std::string& other : present) {
      if (strcasecmp(device.c_str(), other.c_str()) == 0) {
        candidates_.push_back(device);
        break;
      }
    }
  }
}

bool UsbCdcPort::loadSerialLib() { return serial_.IsLoaded() || serial_.Load(serialLibPath_); }

void UsbCdcPort::waitForNB() {
  // CDC units send frames on their own; a request sent right after a frame start is
  // answered before the next frame begins.
  uint8_t buffer[40];
  const uint32_t start = GetMonotonicTick();
  purgePort();
  for (;;) {
    // Reads one byte at a time until 0x55 turns up, so a stream joined in mid-frame gets back in
    // step: 12 55 55 A1 drops the 12, then matches.
    const int got = readPort(reinterpret_cast<char*>(buffer), 1, 0);
    Delay(1);
    const bool late = GetMonotonicTick() - start >= kFrameStartWaitMs;
    if (got < 1 || buffer[0] != 0x55) {
      // Running out of time is not reported; the caller sends its request anyway and the reply
      // decides.
      if (late) return;
      continue;
    }
    if (late) return;
    const int more = readPort(reinterpret_cast<char*>(buffer) + 1, sizeof buffer - 1, 0);
    // The count check makes sure bytes 1 and 2 arrived in this round and are not left over from an
    // earlier one.
    if (1 + more >= 3 && buffer[1] == 0x55 && (buffer[2] & 0xF0) == 0xA0) return;
  }
}

bool UsbCdcPort::putNB(int family, int command, int count, int address) {
  uint8_t frame[kRequestSize];
  BuildRegisterRequest(frame, family, command, count, address);
  return writePort(reinterpret_cast<const char*>(frame), sizeof frame);
}

bool UsbCdcPort::getNB(uint8_t* buffer, int count, int* family) {
  return ReadRegisterReply([this](char* b, int32_t n) { return readPort(b, n, 0); },
                           [this] { return purgePort(); }, buffer, count, family);
}

bool UsbCdcPort::getUpsId(uint32_t* id) {
  *id = 0;
  // One status byte plus the eight identifier bytes, hence the + 1 offsets below.
  uint8_t buffer[kIdBytes + 1] = {};
  waitForNB();
  // A success with identifier 0 is possible: the unit answered with the marker but has no name.
  // openPort must check for it.
  if (!putNB(0, kReadCommand, kIdBytes, kIdAddress) || !getNB(buffer, kIdBytes)) return false;
  if (!HasIdMarker(buffer + 1)) return false;
  *id = IdFromBytes(buffer + 1);
  return true;
}

bool UsbCdcPort::openPort(int port) {
  const int p = BindingPort(port);
  readUsbConfig();
  // 0 here means the port is unbound, and any named unit that no port claims will do.
  const uint32_t wanted = getUpsIdConfig(p);
  // A port bound to a HID unit is never opened as a CDC one.
  if (hasHidConfig(p)) return false;
  enumerate();
  if (candidates_.empty()) return false;
  for (const std::string& device : candidates_) {
    if (device.empty()) continue;
    // Loaded only once a candidate exists; later passes find it already loaded.
    if (!loadSerialLib()) return false;
    if (!serial_.OpenPortByName(device.c_str())) continue;
    serial_.ConfigPort(kIdBaud, kIdDataBits, kIdStopBits, kIdParity, kIdTimeout);
    uint32_t id = 0;
    bool named = false;
    // Each attempt may spend 1.5 s waiting for a frame start, so a silent device holds up the
    // search for at least 4.5 s before the next one is tried.
    for (int attempt = 0; attempt < kIdAttempts && !named; ++attempt) named = getUpsId(&id);
    if (named) {
      if (wanted != 0 && id == wanted) return true;
      // An unbound port refuses both nameless units and units that belong to another port, so two
      // ports never get bound to one unit here.
      if (wanted == 0 && id != 0 && getUpsPortNumber(id) == -1) {
        createCdcConfig(p, id);
        return true;
      }
    }
    serial_.ClosePort();
  }
  // Unloading after a failed search makes later reads, writes and purges fail at the IsLoaded
  // check; the next open loads the library again.
  if (serial_.IsLoaded()) serial_.Unload();
  return false;
}

}  // namespace hidlink
