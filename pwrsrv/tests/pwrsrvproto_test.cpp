// The wire layouts of PWRSrvProtocol, byte by byte: older clients read these
// offsets, so they are checked against fixed numbers, not against the structs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pwrsrvproto.h"

namespace {

// Copies the value out with memcpy, so the offset needs no alignment and the byte buffer is never
// read through a pointer of another type. The bytes are taken in the host's own order.
template <typename T>
T At(const uint8_t* data, size_t offset) {
  T v;
  std::memcpy(&v, data + offset, sizeof v);
  return v;
}

// Every field distinct, every bit set, over-long name and sample counts.
PwrSrvState Sample() {
  // Zeroed first, so that whatever is not set below, such as the samples of sampIOutput, has a
  // known value.
  PwrSrvState s;
  std::memset(&s, 0, sizeof s);
  NBSetBits(s.caps, 0xFFFFFFFFu);
  s.vars.family = 0x1234;
  s.vars.model = 0x5678;
  // The nine floats from vInput to version rise by one from 101.5, in wire order, so one loop can
  // check them as 101.5 + i.
  s.vars.vInput = 101.5f;
  s.vars.vOutput = 102.5f;
  s.vars.iOutput = 103.5f;
  s.vars.pOutput = 104.5f;
  s.vars.fOutput = 105.5f;
  s.vars.vBattery = 106.5f;
  s.vars.temperature = 107.5f;
  s.vars.cBattery = 108.5f;
  s.vars.version = 109.5f;
  s.vars.icBattery = 7;
  s.vars.shutdownTimer = 11;
  s.vars.powerOnTimer = 12;
  s.vars.powerOffTimer = -1;
  s.vars.nominalVBattery = 24.0f;
  s.vars.nominalVInput = 220.0f;
  s.vars.nominalPOutput = 1200.0f;
  s.vars.nominalVOutput = 115.0f;
  std::memset(s.vars.name, 'M', sizeof s.vars.name);  // 30 characters, no NUL
  // One count above the 256 samples a buffer holds, one within it and one below zero, to show both
  // ends of the clamping.
  s.vars.sampVInput.count = 300;
  s.vars.sampVOutput.count = 10;
  s.vars.sampIOutput.count = -5;
  // One buffer rises and the other falls, so reading one in place of the other shows: sample 3 is
  // 3 in the first and 252 in the second.
  for (int i = 0; i < 256; ++i) {
    s.vars.sampVInput.samples[i] = static_cast<uint8_t>(i);
    s.vars.sampVOutput.samples[i] = static_cast<uint8_t>(255 - i);
  }
  NBSetBits(s.state, 0xFFFFFFFFu);
  NBSetBits(s.fail, 0xFFFFu);
  s.timerId = 2;
  s.remaining = 123456;
  s.fullDischarge = 1;
  return s;
}

// What one layout must look like after the common part, which ends at 888: the last sample count
// is at 628, and its 4 bytes and 256 samples follow. The byte lists hold the result of encoding
// Sample(), whose bits are all set, so they also show how many bits each layout carries.
struct Golden {
  PwrSrvLayout layout;
  uint32_t size;
  std::vector<uint8_t> stateBytes;  // from offset 888
  size_t failAt;
  std::vector<uint8_t> failBytes;
  size_t idAt, remainingAt, dischargeAt;
};

// V6 carries 25 state bits (FF FF FF 01), the others 20 (FF FF 0F), which moves the fail bytes
// from 892 to 891. V6 and V51 carry 11 fail bits, the two older ones 8; with a single fail byte
// the timer id follows at 892 instead of 896, and the size drops from 908 to 904.
const Golden kGolden[] = {
    {PWRSRV_LAYOUT_V6, 908, {0xFF, 0xFF, 0xFF, 0x01}, 892, {0xFF, 0x07}, 896, 900, 904},
    {PWRSRV_LAYOUT_V51, 908, {0xFF, 0xFF, 0x0F}, 891, {0xFF, 0x07}, 896, 900, 904},
    {PWRSRV_LAYOUT_V501, 904, {0xFF, 0xFF, 0x0F}, 891, {0xFF}, 892, 896, 900},
    {PWRSRV_LAYOUT_V4, 904, {0xFF, 0xFF, 0x0F}, 891, {0xFF}, 892, 896, 900},
};

TEST(PwrSrvProto, LayoutsPutEveryFieldAtItsGoldenOffset) {
  const PwrSrvState s = Sample();
  for (const Golden& g : kGolden) {
    SCOPED_TRACE(g.size);
    uint8_t data[PWRSRV_FRAME_DATA];
    // A filler that is neither 0 nor 0xFF tells a byte the encoder wrote as zero from one it never
    // touched.
    std::memset(data, 0xEE, sizeof data);
    ASSERT_EQ(PwrSrvEncodeState(g.layout, s, data), g.size);
    EXPECT_EQ(PwrSrvLayoutSize(g.layout), g.size);
    // The common part.
    EXPECT_EQ(At<uint32_t>(data, 0), 0x03FFFFFFu) << "capability bits 26-31 never travel";
    EXPECT_EQ(At<int16_t>(data, 4), 0x1234);
    EXPECT_EQ(At<int16_t>(data, 6), 0x5678);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(At<float>(data, 8 + 4 * i), 101.5f + i);
    EXPECT_EQ(At<int16_t>(data, 44), 7);
    // The gap after the 16-bit icBattery is written as zero; the next field starts at 48.
    EXPECT_EQ(At<int16_t>(data, 46), 0);
    EXPECT_EQ(At<int32_t>(data, 48), 11);
    EXPECT_EQ(At<int32_t>(data, 52), 12);
    EXPECT_EQ(At<int32_t>(data, 56), -1);
    EXPECT_EQ(At<float>(data, 60), 24.0f);
    EXPECT_EQ(At<float>(data, 64), 220.0f);
    EXPECT_EQ(At<float>(data, 68), 1200.0f);
    EXPECT_EQ(At<float>(data, 72), 115.0f);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data) + 76), std::string(29, 'M'));
    EXPECT_EQ(data[105], 0) << "the model name ends at byte 105";
    EXPECT_EQ(At<int32_t>(data, 108), 256) << "a count of 300 travels as 256";
    EXPECT_EQ(data[112 + 200], 200);
    EXPECT_EQ(At<int32_t>(data, 368), 10);
    EXPECT_EQ(data[372 + 3], 252);
    EXPECT_EQ(At<int32_t>(data, 628), 0) << "a negative count travels as 0";
    // The tail.
    for (size_t i = 0; i < g.stateBytes.size(); ++i) EXPECT_EQ(data[888 + i], g.stateBytes[i]);
    for (size_t i = 0; i < g.failBytes.size(); ++i) {
      EXPECT_EQ(data[g.failAt + i], g.failBytes[i]);
    }
    // The gap up to the timer id must be zeroed: 894 and 895 in V6, 893 to 895 in V51. The
    // 904-byte layouts have no gap, so the loop does not run for them.
    for (size_t i = g.failAt + g.failBytes.size(); i < g.idAt; ++i) EXPECT_EQ(data[i], 0);
    EXPECT_EQ(At<int32_t>(data, g.idAt), 2);
    EXPECT_EQ(At<uint32_t>(data, g.remainingAt), 123456u);
    EXPECT_EQ(data[g.dischargeAt], 1);
    for (size_t i = g.dischargeAt + 1; i < g.size; ++i) EXPECT_EQ(data[i], 0) << i;
    EXPECT_EQ(data[g.size], 0xEE) << "nothing written past the layout";
  }
}

TEST(PwrSrvProto, DecodingReadsWhatEncodingWroteAndKeepsBitsTheLayoutLacks) {
  const PwrSrvState s = Sample();
  for (const Golden& g : kGolden) {
    SCOPED_TRACE(g.size);
    uint8_t data[PWRSRV_FRAME_DATA] = {};
    PwrSrvEncodeState(g.layout, s, data);
    PwrSrvState out;
    std::memset(&out, 0, sizeof out);
    // Set beforehand because a decoder that overwrote the whole field would clear the upper bits,
    // which the layout does not carry.
    NBSetBits(out.state, 0xFFFFFFFFu);  // bits not carried must stay as they were
    PwrSrvDecodeState(g.layout, data, &out);
    EXPECT_EQ(NBBits(out.caps), 0x03FFFFFFu);
    EXPECT_EQ(out.vars.family, 0x1234);
    EXPECT_EQ(out.vars.cBattery, 108.5f);
    EXPECT_EQ(out.vars.powerOffTimer, -1);
    EXPECT_EQ(std::string(out.vars.name), std::string(29, 'M'));
    EXPECT_EQ(out.vars.sampVInput.count, 256);
    EXPECT_EQ(out.vars.sampVOutput.samples[3], 252);
    EXPECT_EQ(NBBits(out.state), 0xFFFFFFFFu);
    EXPECT_EQ(out.timerId, 2);
    EXPECT_EQ(out.remaining, 123456u);
    EXPECT_EQ(out.fullDischarge, 1);

    // A reply with no bits set clears exactly the bits the layout carries.
    PwrSrvState none = s;
    NBSetBits(none.state, 0);
    NBSetBits(none.fail, 0);
    PwrSrvEncodeState(g.layout, none, data);
    // The first decode left out.state all ones; fail is filled here too, so each bit that is zero
    // afterwards was cleared by the decoder.
    NBSetBits(out.fail, 0xFFFF);
    PwrSrvDecodeState(g.layout, data, &out);
    // The complement of the carried bits: 25 carried leave 0xFE000000, 20 leave 0xFFF00000. V51 is
    // also 908 bytes long, so the place of the fail bytes is needed to single out V6.
    const uint32_t stateKept = g.size == 908 && g.failAt == 892 ? 0xFE000000u : 0xFFF00000u;
    const uint32_t failKept = g.failBytes.size() == 2 ? 0xF800u : 0xFF00u;
    EXPECT_EQ(NBBits(out.state), stateKept);
    EXPECT_EQ(NBBits(out.fail), failKept);
  }
}

// Versions compare by number, not as text: 10.2 is newer than 6.1, and 7.0 is too despite its
// lower minor part. From 5.1 up to 6.0 the answer is V51. A version without a readable minor part,
// such as "6", "6." or "5.x", gets V501, as does anything older, so V4 is not expected for any
// client here.
TEST(PwrSrvProto, ServerAnswersEachClientInTheNewestLayoutItKnows) {
  struct Case {
    const char* version;
    PwrSrvLayout layout;
  } cases[] = {
      {"6.3", PWRSRV_LAYOUT_V6},   {"6.1", PWRSRV_LAYOUT_V6},    {"10.2", PWRSRV_LAYOUT_V6},
      {"7.0", PWRSRV_LAYOUT_V6},   {"6.0", PWRSRV_LAYOUT_V51},   {"5.1", PWRSRV_LAYOUT_V51},
      {"5.9", PWRSRV_LAYOUT_V51},  {"x.1", PWRSRV_LAYOUT_V51},   {"5.0", PWRSRV_LAYOUT_V501},
      {"4.0+", PWRSRV_LAYOUT_V501}, {"6", PWRSRV_LAYOUT_V501},   {"", PWRSRV_LAYOUT_V501},
      {"6.", PWRSRV_LAYOUT_V501},  {"3.9", PWRSRV_LAYOUT_V501},  {"5.x", PWRSRV_LAYOUT_V501},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PwrSrvLayoutForClient(c.version), c.layout) << '"' << c.version << '"';
  }
}

// The fallback is the opposite of the server's: an empty version is read as V6, where the server
// answers such a client in V501. "4.0" and "4.0+" must stay apart, since the first means V4 and
// the second V6, while the suffix in "6.0b" changes nothing.
TEST(PwrSrvProto, ClientReadsEachServerInTheNewestLayoutItKnows) {
  struct Case {
    const char* version;
    PwrSrvLayout layout;
  } cases[] = {
      {"4.0", PWRSRV_LAYOUT_V4},    {"5.0", PWRSRV_LAYOUT_V501}, {"5.0.1", PWRSRV_LAYOUT_V501},
      {"5.1", PWRSRV_LAYOUT_V51},   {"6.0", PWRSRV_LAYOUT_V51},  {"6.0b", PWRSRV_LAYOUT_V51},
      {"6.3", PWRSRV_LAYOUT_V6},    {"4.0+", PWRSRV_LAYOUT_V6},  {"", PWRSRV_LAYOUT_V6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PwrSrvLayoutForServer(c.version), c.layout) << '"' << c.version << '"';
  }
}

// Masking is an exclusive or with the same byte, so a second pass restores the frame. The last
// byte, 4095, is checked as well to show that the mask covers the whole frame and not just the
// header; being zero before, it becomes the mask itself.
TEST(PwrSrvProto, MaskIsOneFixedByteInBothDirections) {
  tcpipsrv_sendframe f;
  std::memset(&f, 0, sizeof f);
  f.command = PWRSRV_CMD_GETVERSION;
  PwrSrvMaskFrame(&f, sizeof f);
  // A view of the frame, not a copy, so it also shows the effect of the second pass.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&f);
  EXPECT_EQ(bytes[0], 8 ^ PWRSRV_FRAME_MASK);
  EXPECT_EQ(bytes[4095], PWRSRV_FRAME_MASK);
  PwrSrvMaskFrame(&f, sizeof f);
  EXPECT_EQ(f.command, PWRSRV_CMD_GETVERSION);
  EXPECT_EQ(bytes[4095], 0);
}

}  // namespace
