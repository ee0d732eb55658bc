// The physical-memory reader on a file in place of "/dev/mem", its error
// codes and their texts, and the processor count.
#include "directmem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "korcfg_helper.h"

namespace kortest {
namespace {

// Puts a 4096-byte file in place of the device. Byte i holds the low eight bits of i * 7, and as 7
// is odd, no value repeats within 256 neighbouring bytes, so a read at a slightly wrong address
// shows up.
class MemoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the final name into this array, so it cannot be a pointer to a literal.
    char name[] = "/tmp/kormemXXXXXX";
    int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = name;
    std::string bytes(4096, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    WriteFile(path_, bytes);
  }
  void TearDown() override { ::unlink(path_.c_str()); }
  std::string path_;
};

TEST_F(MemoryFile, ReadsAtTheAddress) {
  DirectMemory mem(path_);
  unsigned char buf[4] = {};
  ASSERT_TRUE(mem.Read(1000, buf, sizeof buf));  // initialises itself
  // 7000 modulo 256 is 88, and for address 1003 it is 109.
  EXPECT_EQ(buf[0], static_cast<unsigned char>(1000 * 7));
  EXPECT_EQ(buf[3], static_cast<unsigned char>(1003 * 7));
  EXPECT_FALSE(mem.IsFail());
  EXPECT_EQ(mem.GetErrorCode(), mclSuccess);
}

TEST_F(MemoryFile, FailuresKeepTheirCodeUntilTheNextSuccess) {
  DirectMemory mem(path_);
  ASSERT_TRUE(mem.Initialize(mamDevMem));
  unsigned char buf[8];
  struct Case {
    uint64_t address;
    void* buffer;
    uint32_t length;
    mclErrorCode code;
  };
  // A null buffer or a zero length is refused as a parameter. The others reach past the file: 4092
  // + 8 is 4100, over 4096. The last address plus 4 wraps round to 3, so a bounds check that
  // simply adds the two would wrongly accept it.
  const Case cases[] = {
      {0, nullptr, 4, mclInvalidParameter},
      {0, buf, 0, mclInvalidParameter},
      {4092, buf, 8, mclAccessDenied},  // only 4 bytes left
      {1ull << 62, buf, 4, mclAccessDenied},
      {~0ull, buf, 4, mclAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_FALSE(mem.Read(c.address, c.buffer, c.length));
    EXPECT_EQ(mem.GetErrorCode(), c.code);
    EXPECT_TRUE(mem.IsFail());
  }
  // One successful read on the same object clears the failure left by the last case.
  ASSERT_TRUE(mem.Read(0, buf, 8));
  EXPECT_FALSE(mem.IsFail());
}

TEST(DirectMemory, MissingDeviceIsAccessDenied) {
  DirectMemory mem("/nonexistent/mem");
  unsigned char b;
  EXPECT_FALSE(mem.Read(0, &b, 1));
  EXPECT_EQ(mem.GetErrorCode(), mclAccessDenied);
  // Initialize succeeds even though the path does not exist; the missing device only shows when
  // Read is called.
  EXPECT_TRUE(mem.Initialize(mamDevMem));  // a new start clears the code
  EXPECT_EQ(mem.GetErrorCode(), mclSuccess);
}

TEST(DirectMemory, ErrorTexts) {
  EXPECT_STREQ(mclGetErrorDesc(mclSuccess), "Success (no errors).");
  EXPECT_STREQ(mclGetErrorDesc(mclAccessDenied), "Access denied or not allowed.");
  EXPECT_STREQ(mclGetErrorDesc(mclSocketListen), "Error listening socket.");
  EXPECT_STREQ(mclGetErrorDesc(mclNotImplemented), "Operation not implemented.");
  // 23 and -1 are no known codes, above and below the table, and must give the fallback text.
  EXPECT_STREQ(mclGetErrorDesc(static_cast<mclErrorCode>(23)), "Unknown error code.");
  EXPECT_STREQ(mclGetErrorDesc(static_cast<mclErrorCode>(-1)), "Unknown error code.");
}

TEST(DirectMemory, ProcessorCount) {
  // Counts the configured processors, which can be more than those online.
  EXPECT_EQ(GetNumberOfProcessors(), static_cast<int>(::sysconf(_SC_NPROCESSORS_CONF)));
  EXPECT_GE(GetNumberOfProcessors(), 1);
}

}  // namespace
}  // namespace kortest
