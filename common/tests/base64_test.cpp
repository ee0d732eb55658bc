/*
 * Checks the base64 converters against coreutils' base64, fixed text pairs and files. Both
 * converters work in two steps: a load converts its input and keeps the result, and the save calls
 * copy that result out, repeatedly if wanted, until Unload drops it. Encode and Decode wrap the
 * two steps so that the tests can compare plain strings. ReferenceEncoding runs a shell command,
 * so the tests that use it need the base64 program on the path.
 */
#include "base64.h"

#include "testfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using korinst::ReadFile;
using korinst::TempDir;
using korinst::WriteFile;

// Bytes that cover NUL, 0xFF and everything between, in an order that is not a ramp.
std::string BinaryData(size_t n) {
  std::string data(n, '\0');
  // 167 is odd, so the low byte takes 256 different values before it repeats. The next two lines
  // then force a NUL and an 0xFF so near the start that inputs of 2 and 3 bytes already contain
  // them.
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 167 + 13) & 0xFF);
  if (n > 1) data[1] = '\0';
  if (n > 2) data[2] = static_cast<char>(0xFF);
  return data;
}

std::string Encode(const std::string& bytes) {
  EncodeBase64 encoder;
  if (!encoder.LoadFromBuf(bytes.data(), bytes.size())) return "<load failed>";
  std::string text;
  encoder.SaveToStr(text);
  return text;
}

std::string Decode(const std::string& text) {
  DecodeBase64 decoder;
  if (!decoder.LoadFromBuf(text.data(), text.size())) return "<load failed>";
  // A null buffer just asks for the size, so the string gets exactly the decoded length before the
  // second call fills it.
  std::string bytes(decoder.SaveToBuf(nullptr, 0), '\0');
  decoder.SaveToBuf(bytes.data(), bytes.size());
  return bytes;
}

// coreutils' encoder wrapped at 72 columns, with the mail line breaks (CR LF between
// lines, none at the end): an independent reference for the encoder's output.
std::string ReferenceEncoding(const TempDir& dir, const std::string& bytes) {
  const std::string in = (dir / "ref.bin");
  const std::string out = (dir / "ref.txt");
  WriteFile(in, bytes);
  if (std::system(("base64 -w 72 '" + in + "' > '" + out + "'").c_str()) != 0) return "<base64 failed>";
  std::string text = ReadFile(out);
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += "\r\n";
    else crlf += c;
  }
  // The program ends its output with a line feed, which became CR LF above, so the last two
  // characters go.
  if (crlf.size() >= 2) crlf.resize(crlf.size() - 2);
  return crlf;
}

TEST(Base64, RoundTripsBinaryDataOfEveryLengthUpTo100) {
  TempDir dir;
  EncodeBase64 empty;
  EXPECT_FALSE(empty.LoadFromBuf("", 0)) << "nothing to encode is a failed load";
  // Lengths 1 to 100 cover each remainder modulo 3, hence no, one and two padding characters, and
  // from 55 bytes on also output that wraps.
  for (size_t n = 1; n <= 100; ++n) {
    const std::string data = BinaryData(n);
    const std::string text = Encode(data);
    EXPECT_EQ(text, ReferenceEncoding(dir, data)) << "length " << n;
    EXPECT_EQ(Decode(text), data) << "length " << n;
  }
}

TEST(Base64, WrapsLinesAfter72CharactersWithoutTrailingBreak) {
  struct Case {
    size_t bytes;
    std::vector<size_t> lines;  // characters per line
  };
  // 54 bytes are 18 groups of three and give exactly 72 characters without a break; the 55th byte
  // starts a new group and with it a line of 4. 200 bytes are 67 groups, 268 characters: three
  // full lines and 52.
  const Case cases[] = {
      {54, {72}},
      {55, {72, 4}},
      {57, {72, 4}},
      {108, {72, 72}},
      {109, {72, 72, 4}},
      {200, {72, 72, 72, 52}},
  };
  for (const auto& c : cases) {
    const std::string text = Encode(BinaryData(c.bytes));
    std::vector<size_t> lines;
    size_t start = 0;
    for (;;) {
      const size_t end = text.find("\r\n", start);
      lines.push_back((end == std::string::npos ? text.size() : end) - start);
      if (end == std::string::npos) break;
      start = end + 2;
    }
    EXPECT_EQ(lines, c.lines) << c.bytes << " bytes";
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(text.begin(), text.end(), '\r'))
        << "line breaks are CR LF pairs";
  }
}

TEST(Base64, StringEntryPointsCarryTheTerminatingNul) {
  struct Case {
    const char* text;
    const char* encoded;
  };
  // The NUL is encoded with the text: "abc" becomes four bytes, hence YWJj and then AA== for the
  // zero byte. "secret pass" has 11 characters and the NUL makes 12, so no padding is needed.
  const Case cases[] = {{"abc", "YWJjAA=="}, {"", "AA=="}, {"secret pass", "c2RjgaA0VRCnm5BX"}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64FromStr(c.text), c.encoded) << c.text;
    EXPECT_EQ(DecodeBase64ToStr(c.encoded), c.text) << c.encoded;
  }
  EXPECT_EQ(DecodeBase64ToStr("YWJj"), "abc") << "a text without the NUL byte decodes too";

  EncodeBase64 encoder;
  char buffer[64];
  ASSERT_TRUE(encoder.EncodeStr("abc", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "YWJjAA==");
  EXPECT_EQ(encoder.SaveToBuf(nullptr, 0), 0u) << "the string entry points leave the converter empty";
}

TEST(Base64, DecoderReadsLooselyAndStopsAfterPadding) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  // Characters outside the alphabet are skipped, including a byte above 0x7F, which is negative
  // where char is signed. Padding ends the decoding, so the YWJj after YQ== is ignored. An
  // incomplete group such as YWJ yields nothing, while four padding characters yield one zero
  // byte.
  const Case cases[] = {
      {"YW Jj\r\nAA==", std::string("abc\0", 4)},
      {"\tYWJj AA==\r\n", std::string("abc\0", 4)},
      {"YQ==YWJj", "a"},
      {"YWE=YWJj", "aa"},
      {std::string("YW\xFFJj"), "abc"},
      {"Y!W@J#j", "abc"},
      {"YWJ", ""},
      {"====", std::string("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
}

TEST(Base64, EmptyDecodeIsALoadWithoutText) {
  DecodeBase64 decoder;
  ASSERT_TRUE(decoder.LoadFromStr("YWJ")) << "decoding nothing still succeeds";
  std::string out = "stale";
  // SaveToStr clears its target even when it fails, so the stale text does not survive.
  EXPECT_FALSE(decoder.SaveToStr(out));
  EXPECT_EQ(out, "");
  EXPECT_EQ(decoder.SaveToBuf(nullptr, 0), 0u);
  EXPECT_FALSE(decoder.SaveToFile("/nonexistent-dir/never-written"));
}

TEST(Base64, SavingIntoBuffers) {
  EncodeBase64 encoder;
  ASSERT_TRUE(encoder.LoadFromStr("abc"));  // YWJjAA==
  EXPECT_EQ(encoder.SaveToBuf(nullptr, 0), 8u);

  char small[4];
  // SaveToStr keeps room for the terminator: 4 bytes take three characters and a NUL, and cutting
  // the text short still counts as success.
  EXPECT_TRUE(encoder.SaveToStr(small, sizeof small));
  EXPECT_STREQ(small, "YWJ");

  char exact[8];
  // SaveToBuf adds no terminator, so 8 characters fit in 8 bytes and have to be compared by
  // length.
  EXPECT_EQ(encoder.SaveToBuf(exact, sizeof exact), 8u);
  EXPECT_EQ(std::string(exact, 8), "YWJjAA==");

  char large[12];
  memset(large, 'x', sizeof large);
  EXPECT_EQ(encoder.SaveToBuf(large, sizeof large), 8u);
  EXPECT_EQ(std::string(large, 12), std::string("YWJjAA==\0\0\0\0", 12)) << "the rest is zero-filled";

  EXPECT_EQ(encoder.SaveToBuf(large, 0), 0u);
  EXPECT_FALSE(encoder.SaveToStr(nullptr, 4));

  encoder.Unload();
  std::string out;
  EXPECT_FALSE(encoder.SaveToStr(out));
  EXPECT_FALSE(encoder.LoadFromBuf(nullptr, 3));
  EXPECT_FALSE(encoder.LoadFromStr(static_cast<const char*>(nullptr)));
}

TEST(Base64, FilesRoundTrip) {
  TempDir dir;
  const std::string source = (dir / "attachment.bin");
  const std::string encoded = (dir / "attachment.b64");
  const std::string decoded = (dir / "attachment.out");
  const std::string data = BinaryData(1000);
  WriteFile(source, data);

  EncodeBase64 encoder;
  ASSERT_TRUE(encoder.EncodeFile(source, encoded));
  EXPECT_EQ(ReadFile(encoded), ReferenceEncoding(dir, data));
  DecodeBase64 decoder;
  ASSERT_TRUE(decoder.DecodeFile(encoded, decoded));
  EXPECT_EQ(ReadFile(decoded), data);

  WriteFile((dir / "empty"), "");
  EXPECT_FALSE(encoder.EncodeFile((dir / "empty"), (dir / "empty.b64"))) << "an empty file gives nothing";
  EXPECT_FALSE(encoder.EncodeFile((dir / "missing"), (dir / "missing.b64")));
  EXPECT_FALSE(encoder.EncodeFile(source, ""));
  EXPECT_FALSE(encoder.LoadFromFile(""));
  EXPECT_FALSE(decoder.DecodeFile(nullptr, decoded.c_str()));
  EXPECT_FALSE(decoder.DecodeFile(encoded, (dir / "no-such-dir/out"))) << "a failed write is reported";
}

struct Report {
  const void* sender;
  unsigned long done;
  unsigned long total;
  uint16_t percent;
  bool finished;
};

// Copies each call into a list, so that a test can check order and values after the load has
// returned.
class RecordingProgress : public ProgressClass {
 public:
  void Progress(const void* sender, unsigned long done, unsigned long total, uint16_t percent,
                bool finished) override {
    reports.push_back({sender, done, total, percent, finished});
  }
  std::vector<Report> reports;
};

TEST(Base64, ReportsProgressWhenThePercentageGrows) {
  RecordingProgress progress;
  EncodeBase64 encoder;
  encoder.SetProgress(&progress);
  const std::string data = BinaryData(300);
  ASSERT_TRUE(encoder.LoadFromBuf(data.data(), data.size()));

  ASSERT_GE(progress.reports.size(), 3u);
  const Report& first = progress.reports.front();
  EXPECT_EQ(first.sender, &encoder);
  EXPECT_EQ(first.done, 0u);
  EXPECT_EQ(first.total, 300u);
  EXPECT_EQ(first.percent, 0);
  EXPECT_FALSE(first.finished);
  const Report& last = progress.reports.back();
  EXPECT_EQ(last.done, 300u);
  EXPECT_EQ(last.total, 300u);
  EXPECT_EQ(last.percent, 100);
  EXPECT_TRUE(last.finished);
  // The first and last reports were checked above. With 300 bytes one percent is exactly one group
  // of three, so each report between them has to show a larger percentage than the one before it.
  for (size_t i = 1; i + 1 < progress.reports.size(); ++i) {
    const Report& r = progress.reports[i];
    EXPECT_GT(r.percent, progress.reports[i - 1].percent) << "a report only when the percentage grows";
    EXPECT_NEAR(r.percent, r.done * 100.0 / 300, 1.0) << "percent of the bytes consumed";
    EXPECT_EQ(r.done % 3, 0u) << "reports come between groups";
    EXPECT_FALSE(r.finished);
  }

  progress.reports.clear();
  encoder.SetProgress(nullptr);
  ASSERT_TRUE(encoder.LoadFromBuf(data.data(), data.size()));
  EXPECT_TRUE(progress.reports.empty());

  DecodeBase64 decoder;
  decoder.SetProgress(&progress);
  ASSERT_TRUE(decoder.LoadFromStr("YWJjAA=="));
  ASSERT_FALSE(progress.reports.empty());
  EXPECT_TRUE(progress.reports.back().finished);
  EXPECT_EQ(progress.reports.back().total, 9u) << "the decoder counts its input, NUL byte included";
}

}  // namespace
