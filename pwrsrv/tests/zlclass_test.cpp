// Whole-file gzip: round trips, interoperation with Python's gzip module (the
// format other tools read), and the refusals that keep an old file intact.
#include "zlclass.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "net_helper.h"

namespace {

using nettest::RandomBytes;
using nettest::ReadFile;
using nettest::TempDir;
using nettest::WriteFile;

// The same three names serve each round, so from the second round on every call also replaces the
// file left by the round before, which the overwrite argument permits.
TEST(ZLClass, RoundTripsFilesOfEverySize) {
  TempDir dir;
  const std::string contents[] = {
      "",
      "x",
      std::string(100000, 'a'),                  // compresses well, above one 64 KiB block
      RandomBytes(200000, 7),                    // does not compress, several blocks
      RandomBytes(65536, 8) + std::string(10, 'z'),
  };
  for (const std::string& content : contents) {
    SCOPED_TRACE(content.size());
    const std::string src = dir.file("src"), gz = dir.file("src.gz"), back = dir.file("back");
    WriteFile(src, content);
    ASSERT_EQ(CompressFile(src.c_str(), gz.c_str(), true), 1);
    ASSERT_EQ(DecompressFile(gz.c_str(), back.c_str(), true), 1);
    EXPECT_EQ(ReadFile(back), content);
    // Even the empty string must give a file that starts with these two bytes, since gzip writes a
    // header for no data at all.
    EXPECT_EQ(ReadFile(gz).substr(0, 2), std::string("\x1f\x8b")) << "gzip magic";
  }
}

// The order matters: ours.gz must be on disk before the script runs, because Python unpacks it to
// py.out in the same run that makes py.gz and two.gz.
TEST(ZLClass, ReadsAndWritesWhatPythonGzipReadsAndWrites) {
  TempDir dir;
  const std::string content = RandomBytes(5000, 3) + std::string(70000, 'q');
  WriteFile(dir.file("plain"), content);
  ASSERT_EQ(CompressFile(dir.file("plain").c_str(), dir.file("ours.gz").c_str(), true), 1);
  // The script uses single quotes only, since the shell receives it inside double quotes. The
  // directory follows it unquoted as sys.argv[1], so its path must hold no spaces.
  const std::string script =
      "import gzip,sys; d=sys.argv[1]; "
      "open(d+'/py.out','wb').write(gzip.open(d+'/ours.gz').read()); "
      "g=gzip.compress(open(d+'/plain','rb').read()); "
      "open(d+'/py.gz','wb').write(g); open(d+'/two.gz','wb').write(g+g)";
  // A missing python3 or an exception in the script gives a nonzero status and ends the test here,
  // before its output files are read.
  ASSERT_EQ(std::system(("python3 -c \"" + script + "\" " + dir.path()).c_str()), 0);
  ASSERT_EQ(DecompressFile(dir.file("py.gz").c_str(), dir.file("ours.out").c_str(), true), 1);
  EXPECT_EQ(ReadFile(dir.file("ours.out")), content);
  EXPECT_EQ(ReadFile(dir.file("py.out")), content);
  // Several gzip members one after another read as their concatenation, as gzip -d does.
  ASSERT_EQ(DecompressFile(dir.file("two.gz").c_str(), dir.file("two").c_str(), true), 1);
  // The content is 5000 + 70000 = 75000 bytes, so stopping after the first member would give 75000
  // bytes instead of 150000.
  EXPECT_EQ(ReadFile(dir.file("two")), content + content);
}

TEST(ZLClass, FailedDecompressionLeavesTheDestinationAsItWas) {
  TempDir dir;
  const std::string content = RandomBytes(50000, 11);
  WriteFile(dir.file("plain"), content);
  ASSERT_EQ(CompressFile(dir.file("plain").c_str(), dir.file("good.gz").c_str(), true), 1);
  const std::string gz = ReadFile(dir.file("good.gz"));
  std::string flipped = gz;
  // Random content hardly compresses, so the middle byte lies in the data, far from header and
  // trailer.
  flipped[gz.size() / 2] ^= 0x55;
  std::string badCrc = gz;
  // A gzip file ends in eight bytes, the CRC-32 and then the length, four each. The byte at size -
  // 6 is thus the third of the checksum, while data and length stay right.
  badCrc[gz.size() - 6] ^= 0x01;
  const std::string broken[] = {
      "",                                  // empty
      "plain text, not gzip at all",       // no gzip header
      gz.substr(0, gz.size() / 2),         // cut off
      gz.substr(0, gz.size() - 4),         // trailer missing
      flipped,                             // damaged data
      badCrc,                              // checksum does not match
      gz + "trailing garbage",
  };
  for (const std::string& b : broken) {
    SCOPED_TRACE(b.size());
    WriteFile(dir.file("bad.gz"), b);
    WriteFile(dir.file("dest"), "old contents");
    // The mode is set apart from a usual default so that the check after the good decompression
    // can tell a kept mode from a fresh one.
    chmod(dir.file("dest").c_str(), 0640);
    EXPECT_EQ(DecompressFile(dir.file("bad.gz").c_str(), dir.file("dest").c_str(), true), 0);
    EXPECT_EQ(ReadFile(dir.file("dest")), "old contents");
    // The four are plain, good.gz, bad.gz and dest.
    EXPECT_EQ(nettest::CountEntries(dir.path()), 4u) << "no temporary file left beside it";
  }
  // A good one replaces it and keeps its mode.
  ASSERT_EQ(DecompressFile(dir.file("good.gz").c_str(), dir.file("dest").c_str(), true), 1);
  EXPECT_EQ(ReadFile(dir.file("dest")), content);
  struct stat st;
  ASSERT_EQ(stat(dir.file("dest").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(ZLClass, RefusesBadArgumentsAndNonRegularFiles) {
  TempDir dir;
  WriteFile(dir.file("plain"), "data");
  WriteFile(dir.file("existing"), "keep me");
  // Nothing opens the other end of this FIFO, so a plain blocking open of it would hang the test.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // The table below keeps bare pointers into these strings, so they must outlive the loop
  // unchanged.
  const std::string plain = dir.file("plain"), existing = dir.file("existing");
  const std::string fifo = dir.file("fifo"), out = dir.file("out");
  const std::string missing = dir.file("missing");
  struct Case {
    const char* src;
    const char* dst;
    bool overwrite;
  } cases[] = {
      {nullptr, out.c_str(), true},
      {"", out.c_str(), true},
      {plain.c_str(), nullptr, true},
      {plain.c_str(), "", true},
      {plain.c_str(), existing.c_str(), false},     // no overwrite of a readable file
      {missing.c_str(), out.c_str(), true},
      {fifo.c_str(), out.c_str(), true},            // refused, not waited on
      {dir.path().c_str(), out.c_str(), true},      // a directory
      {plain.c_str(), dir.path().c_str(), true},    // onto a directory
      {plain.c_str(), fifo.c_str(), true},          // onto a FIFO
  };
  for (const Case& c : cases) {
    // A std::string must not be built from a null pointer, hence the test of each name first.
    SCOPED_TRACE(std::string(c.src ? c.src : "(null)") + " -> " + (c.dst ? c.dst : "(null)"));
    EXPECT_FALSE(ZLClass().CompressFile(c.src, c.dst, c.overwrite));
  }
  EXPECT_EQ(ReadFile(existing), "keep me");
  // The cases with a bad source all aim at out, so one check after the loop covers them.
  EXPECT_FALSE(nettest::FileExists(out));
  ASSERT_EQ(CompressFile(plain.c_str(), dir.file("p.gz").c_str(), true), 1);
  // The archive is valid here, so only the false overwrite argument can cause the refusal.
  EXPECT_EQ(DecompressFile(dir.file("p.gz").c_str(), existing.c_str(), false), 0);
  EXPECT_EQ(DecompressFile(fifo.c_str(), out.c_str(), true), 0);
  EXPECT_EQ(ReadFile(existing), "keep me");
}

}  // namespace
