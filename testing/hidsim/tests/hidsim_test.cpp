// The simulated units themselves: the hiddev requests of a HID unit and the broadcasting
// protocol of a CDC unit.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <linux/hiddev.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "cdcunit.h"
#include "hidsim.h"
#include "hidunit.h"
#include "ownthreads.h"

namespace hidsim {
namespace {

// The zeroed ref leaves report_id and field_index at 0, the only values the unit accepts.
int SetUsage(HidUnit& u, uint32_t type, uint32_t index, int32_t value) {
  hiddev_usage_ref ref{};
  ref.report_type = type;
  ref.usage_index = index;
  ref.value = value;
  return u.Ioctl(HIDIOCSUSAGE, &ref);
}

// On a refused request *value becomes 0, because the unit fills in ref.value only on success.
int GetUsage(HidUnit& u, uint32_t type, uint32_t index, int32_t* value) {
  hiddev_usage_ref ref{};
  ref.report_type = type;
  ref.usage_index = index;
  int r = u.Ioctl(HIDIOCGUSAGE, &ref);
  *value = ref.value;
  return r;
}

// Works as a host does: one HIDIOCSUSAGE per byte, then HIDIOCSREPORT to make the unit act on
// them. The first refused usage ends it before anything is sent.
int SendReport(HidUnit& u, uint32_t type, const std::vector<uint8_t>& bytes) {
  for (uint32_t i = 0; i < bytes.size(); ++i)
    if (SetUsage(u, type, i, bytes[i]) != 0) return -1;
  hiddev_report_info info{};
  info.report_type = type;
  info.num_fields = 8;
  return u.Ioctl(HIDIOCSREPORT, &info);
}

// Reading does not poll: it returns the report left by the last answered poll, or zeros before the
// first one.
std::vector<uint8_t> Input(HidUnit& u) {
  std::vector<uint8_t> out(8);
  for (uint32_t i = 0; i < 8; ++i) {
    int32_t v = 0;
    EXPECT_EQ(GetUsage(u, HID_REPORT_TYPE_INPUT, i, &v), 0);
    out[i] = static_cast<uint8_t>(v);
  }
  return out;
}

UnitOptions Spec(const std::string& spec) {
  UnitOptions o;
  // Set before parsing, so that a name= word in the specification replaces it.
  o.name = "usb/hiddev0";
  std::string error;
  EXPECT_TRUE(ParseUnitSpec(spec, &o, &error)) << error;
  return o;
}

TEST(HidUnit, ParsesSpecificationsAndRefusesBadWords) {
  UnitOptions o = Spec("vendor=0x1234 product=7 id=none feature=0 family=2 opt.checksum=addr name=hiddev3");
  EXPECT_EQ(o.vendor, 0x1234);
  EXPECT_EQ(o.product, 7);
  EXPECT_FALSE(o.hasId);
  EXPECT_FALSE(o.feature);
  EXPECT_EQ(o.modeOptions.family, 2);
  EXPECT_EQ(o.modeOptions.Param("checksum"), "addr");
  EXPECT_EQ(o.name, "hiddev3");
  // One word without '=', one identifier that is neither a number nor "none", and one key the
  // parser does not have.
  for (const char* bad : {"family", "id=abc", "colour=red"}) {
    std::string error;
    EXPECT_FALSE(ParseUnitSpec(bad, &o, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(HidUnit, MatchesPathsByTheirTail) {
  // Not started on purpose: Matches looks only at the options.
  HidUnit u(Spec("name=usb/hiddev2"));
  EXPECT_TRUE(u.Matches("/dev/usb/hiddev2"));
  EXPECT_TRUE(u.Matches("/tmp/x/usb/hiddev2"));
  // The first path has an extra directory between usb and the device; the second ends in 2 as well
  // but names another device.
  EXPECT_FALSE(u.Matches("/dev/usb/hid/hiddev2"));
  EXPECT_FALSE(u.Matches("/dev/usb/hiddev12"));
}

TEST(HidUnit, TunnelsARegisterReadAndNumbersEveryAnsweredPoll) {
  HidUnit u(Spec("id=0x01020304 family=2"));
  std::string error;
  ASSERT_TRUE(u.Start(&error)) << error;
  hiddev_devinfo info{};
  ASSERT_EQ(u.Ioctl(HIDIOCGDEVINFO, &info), 0);
  EXPECT_EQ(info.vendor, 0x0425);
  EXPECT_EQ(info.product, 0x0301);

  // A read of the eight identifier registers: a2 04 ff e0 08 sum.
  std::vector<uint8_t> request = {0xA2, 0x04, 0xFF, 0xE0, 0x08};
  // The checksum is the byte sum modulo 256: a2 + 04 + ff + e0 + 08 is 0x28d, which leaves 0x8d.
  uint8_t sum = 0;
  for (uint8_t b : request) sum = static_cast<uint8_t>(sum + b);
  request.push_back(sum);
  // Pads the six request bytes to seven, so that the count lands in byte 7; being 6, it keeps the
  // padding zero off the line.
  request.resize(7);
  request.push_back(6);
  ASSERT_EQ(SendReport(u, HID_REPORT_TYPE_OUTPUT, request), 0);

  std::vector<uint8_t> stream;
  // No poll has been answered yet, so this is 0 and the first answer must differ from it.
  int lastSeq = Input(u)[7] >> 4;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The reply has nine bytes and one input report carries at most seven, so it takes two polls or
  // more. Early polls may come back empty; the deadline ends the loop if the UPS stays silent.
  while (stream.size() < 9 && std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(SendReport(u, HID_REPORT_TYPE_OUTPUT, {0, 0, 0, 0, 0, 0, 0, 0xFF}), 0);
    auto in = Input(u);
    EXPECT_NE(in[7] >> 4, lastSeq) << "every answered poll brings a new sequence number";
    lastSeq = in[7] >> 4;
    // The low bits of byte 7 tell how many leading bytes are data; the rest of the report is zero
    // filling.
    stream.insert(stream.end(), in.begin(), in.begin() + (in[7] & 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One header byte, then the eight registers: 0x01020304 with its least significant byte first,
  // followed by the marker.
  EXPECT_EQ(stream, (std::vector<uint8_t>{0xA2, 0x04, 0x03, 0x02, 0x01, 0x12, 0x34, 0x56, 0x78}));
}

TEST(HidUnit, FeatureReportIsTheIdentifierStore) {
  HidUnit u(Spec("id=none"));
  ASSERT_TRUE(u.Start(nullptr));
  uint32_t id = 0;
  EXPECT_FALSE(u.GetId(&id));
  // The last four bytes are the marker, without which GetId would go on returning false. The first
  // four read back as 0x0D0C0B0A, least significant byte first.
  ASSERT_EQ(SendReport(u, HID_REPORT_TYPE_FEATURE, {0x0A, 0x0B, 0x0C, 0x0D, 0x12, 0x34, 0x56, 0x78}), 0);
  ASSERT_TRUE(u.GetId(&id));
  EXPECT_EQ(id, 0x0D0C0B0Au);
  int32_t v = 0;
  ASSERT_EQ(GetUsage(u, HID_REPORT_TYPE_FEATURE, 0, &v), 0);
  EXPECT_EQ(v, 0x0A);

  HidUnit plain(Spec("feature=0"));
  ASSERT_TRUE(plain.Start(nullptr));
  // Cleared so that the EINVAL checked below can only come from this request.
  errno = 0;
  EXPECT_EQ(GetUsage(plain, HID_REPORT_TYPE_FEATURE, 0, &v), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(HidUnit, UnpluggedAndFrozenUnits) {
  HidUnit u(Spec("id=1"));
  ASSERT_TRUE(u.Start(nullptr));
  const int seq = Input(u)[7] >> 4;
  u.SetFrozen(true);
  // The request itself succeeds even when frozen; only the unchanged sequence number shows that no
  // answer came.
  ASSERT_EQ(SendReport(u, HID_REPORT_TYPE_OUTPUT, {0, 0, 0, 0, 0, 0, 0, 0xFF}), 0);
  EXPECT_EQ(Input(u)[7] >> 4, seq) << "a frozen unit never answers";
  u.SetPlugged(false);
  hiddev_devinfo info{};
  errno = 0;
  EXPECT_EQ(u.Ioctl(HIDIOCGDEVINFO, &info), -1);
  EXPECT_EQ(errno, ENODEV);
}

// Reads what arrives on fd for up to ms milliseconds.
std::vector<uint8_t> ReadFor(int fd, int ms) {
  std::vector<uint8_t> out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waits at most 10 ms at a time, so the deadline is checked often. A quiet line does not end
    // the loop early: the caller gets everything heard in the whole period.
    if (poll(&p, 1, 10) > 0) {
      uint8_t buf[64];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) out.insert(out.end(), buf, buf + n);
    }
  }
  return out;
}

TEST(CdcUnit, BroadcastsAndAnswersFamilyZeroAsItsOwnFamily) {
  // A writable array, because mkdtemp replaces the XXXXXX in place.
  char tmpl[] = "/tmp/kor-cdcsim-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string dir = tmpl;
  const std::string dev = dir + "/dev", sys = dir + "/sys";
  mkdir(dev.c_str(), 0755);
  mkdir(sys.c_str(), 0755);
  {
    // The unit lives in this inner block so that it is gone before the directories are removed
    // below; rmdir takes only empty ones.
    CdcOptions options;
    options.family = 3;
    options.id = 4242;
    options.periodMs = 100;
    CdcUnit unit(options);
    std::string error;
    ASSERT_TRUE(unit.Start(dev, sys, "ttyACM0", &error)) << error;
    char alias[128] = {};
    int afd = open((sys + "/ttyACM0/device/modalias").c_str(), O_RDONLY);
    ASSERT_GE(afd, 0);
    ASSERT_GT(read(afd, alias, sizeof alias - 1), 0);
    close(afd);
    // The first 14 characters are just the vendor and product part; what follows them is not
    // checked.
    EXPECT_EQ(std::string(alias).substr(0, 14), "usb:v04D8p000A");

    int fd = open((dev + "/ttyACM0").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // 300 ms spans about three broadcast periods of 100 ms.
    auto heard = ReadFor(fd, 300);
    ASSERT_GE(heard.size(), 3u);
    EXPECT_EQ(heard[0], 0x55);
    EXPECT_EQ(heard[1], 0x55);
    EXPECT_EQ(heard[2], 0xA3);

    // Addressed to family 0 (0xA0), while the reply must start with the unit's own 0xA3. The last
    // byte is the sum: a0 + 04 + ff + e0 + 08 is 0x28b, cut to 0x8b.
    const uint8_t request[] = {0xA0, 0x04, 0xFF, 0xE0, 0x08, 0x8B};
    ASSERT_EQ(write(fd, request, sizeof request), 6);
    // The unit goes on broadcasting: a broadcast frame may come before the reply.
    auto reply = ReadFor(fd, 300);
    // 4242 is 0x1092, so the identifier bytes are 92 10 00 00, followed by the marker.
    const std::vector<uint8_t> expected = {0xA3, 0x92, 0x10, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78};
    EXPECT_NE(std::search(reply.begin(), reply.end(), expected.begin(), expected.end()), reply.end())
        << ::testing::PrintToString(reply);
    EXPECT_EQ(unit.RequestCount(), 1u);
    close(fd);
  }
  rmdir(dev.c_str());
  rmdir(sys.c_str());
  rmdir(dir.c_str());
}

// hidsim.so unloaded while it still has units (hidlink unloads it with the last port
// library that used it): the units' UPS threads end before the library's code leaves the
// process, and the library takes none of them along.
TEST(HidSimLibrary, UnloadingItEndsItsUnitsThreads) {
  constexpr const char kPath[] = KOR_STAGE_DIR "/hidsim.so";
  // Taken before the library is loaded, as the baseline for the count after unloading.
  const int before = korinst::OwnThreadCount();
  {
    HidSimControl sim(kPath);
    ASSERT_TRUE(sim.ok()) << dlerror();
    ASSERT_GE(sim.AddUnit("id=0 family=1"), 0) << sim.LastError();
    EXPECT_GT(korinst::OwnThreadCount(), before) << "a unit runs its UPS on a thread of its own";
  }
  // RTLD_NOLOAD gives a handle only for a library that is already loaded, so null proves that it
  // has left the process.
  EXPECT_EQ(dlopen(kPath, RTLD_NOW | RTLD_NOLOAD), nullptr) << "nothing else holds the library here";
  // A joined thread stays listed for a moment while the kernel releases it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (korinst::OwnThreadCount() != before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Equality checks both directions: a higher count means a unit's thread survived, a lower one
  // that a foreign thread was lost.
  EXPECT_EQ(korinst::OwnThreadCount(), before);
}

}  // namespace
}  // namespace hidsim
