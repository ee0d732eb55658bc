// fakepwrcli.so through the client exports: servers from the start call, connection
// state and countdowns from the script file.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "pwrcliapi.h"

namespace {

// Loads the library with dlopen, as its users do, and checks what its exports report while the
// script is rewritten. SetUp makes a private directory and points the environment at a script in
// it before a test starts a client. A test then writes the script, starts one server into handle_
// and reads the results through the function pointers, often by way of Timer. TearDown stops the
// client before it unloads the library, since the stop call is code in it.
class FakePwrCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X letters in place, so this must be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/kor-fakepwrcli-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    // Must be set before a start call, because the client takes over the path there. The file
    // itself need not exist yet.
    setenv("FAKEPWRCLI_SCRIPT", Script().c_str(), 1);
    lib_ = dlopen(KOR_FAKE_PWRCLI, RTLD_NOW);
    ASSERT_TRUE(lib_) << dlerror();
    start2_ = reinterpret_cast<CliStart2Fn>(dlsym(lib_, "CliStart2"));
    stop_ = reinterpret_cast<CliStopFn>(dlsym(lib_, "CliStop"));
    info_ = reinterpret_cast<GetServerInfoByIndexFn>(dlsym(lib_, "GetServerInfoByIndex"));
    state_ = reinterpret_cast<PWRSrvGetStateFn>(dlsym(lib_, "PWRSrvGetState"));
    ASSERT_TRUE(start2_ && stop_ && info_ && state_);
  }
  void TearDown() override {
    // handle_ stays null when SetUp failed or the test started no client.
    if (handle_) stop_(handle_);
    if (lib_) dlclose(lib_);
    unlink(Script().c_str());
    // rmdir removes only an empty directory, so a test that makes further files there has to
    // delete them itself.
    rmdir(dir_.c_str());
    unsetenv("FAKEPWRCLI_SCRIPT");
  }
  std::string Script() const { return dir_ + "/script"; }
  void Write(const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename. The library thus sees either the old script or the complete new one.
    std::ofstream(Script() + ".tmp") << text;
    ASSERT_EQ(rename((Script() + ".tmp").c_str(), Script().c_str()), 0);
  }
  // The countdown of server 0 as (id, ms); id -2 when the call failed.
  std::pair<int32_t, uint32_t> Timer() {
    int32_t id = 0;
    uint32_t ms = 0;
    if (state_(handle_, 0, nullptr, nullptr, nullptr, nullptr, &id, &ms, nullptr) != 1) return {-2, 0};
    return {id, ms};
  }

  std::string dir_;
  void* lib_ = nullptr;
  CliStart2Fn start2_ = nullptr;
  CliStopFn stop_ = nullptr;
  GetServerInfoByIndexFn info_ = nullptr;
  PWRSrvGetStateFn state_ = nullptr;
  void* handle_ = nullptr;
};

TEST_F(FakePwrCliTest, OneServerWithTheGivenAddress) {
  handle_ = start2_("10.0.0.5", 4380, "srv1");
  ASSERT_NE(handle_, nullptr);
  char ip[16] = {};
  char name[21] = {};
  uint32_t port = 0;
  int16_t connected = -1;
  ASSERT_EQ(info_(handle_, 0, ip, &port, &connected, name), 1);
  EXPECT_STREQ(ip, "10.0.0.5");
  EXPECT_EQ(port, 4380u);
  EXPECT_STREQ(name, "srv1");
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(info_(handle_, 1, ip, &port, &connected, name), 0);
}

// Reads 0 to 3 subtract 0, 1000, 2000 and 3000 from 2500; the last would fall below zero and is
// held at 0.
TEST_F(FakePwrCliTest, StepCountdownFallsByTheStepAtEachRead) {
  Write("timer.0=1 2500 step 1000\n");
  handle_ = start2_("127.0.0.1", 4375, "s");
  EXPECT_EQ(Timer(), std::make_pair(int32_t{1}, uint32_t{2500}));
  EXPECT_EQ(Timer(), std::make_pair(int32_t{1}, uint32_t{1500}));
  EXPECT_EQ(Timer(), std::make_pair(int32_t{1}, uint32_t{500}));
  EXPECT_EQ(Timer(), std::make_pair(int32_t{1}, uint32_t{0}));
  EXPECT_EQ(Timer(), std::make_pair(int32_t{1}, uint32_t{0})) << "stays at zero";
  // The added comment line changes the text, so the script is applied again, but the timer value
  // is the same and the countdown must not go back to 2500.
  Write("timer.0=1 2500 step 1000\n# rewritten, same countdown\n");
  EXPECT_EQ(Timer().second, 0u) << "an unchanged line keeps running";
  Write("timer.0=2 9000 step 1000\n");
  EXPECT_EQ(Timer(), std::make_pair(int32_t{2}, uint32_t{9000})) << "a new line starts again";
}

TEST_F(FakePwrCliTest, ScriptedStates) {
  handle_ = start2_("127.0.0.1", 4375, "s");
  // No script file exists at this point, so the countdown is the built-in one.
  EXPECT_EQ(Timer(), std::make_pair(int32_t{1}, uint32_t{300000})) << "the fixed snapshot";
  Write("timer.0=none\n");
  EXPECT_EQ(Timer(), std::make_pair(int32_t{-1}, uint32_t{4294967295u}));
  Write("timer.0=0 20000\nconnected.0=0\n");
  EXPECT_EQ(Timer(), std::make_pair(int32_t{-1}, uint32_t{4294967295u})) << "no countdown without a connection";
  int16_t connected = -1;
  ASSERT_EQ(info_(handle_, 0, nullptr, nullptr, &connected, nullptr), 1);
  EXPECT_EQ(connected, 0);
  // The server is connected again here, so the failures below come from the fail lines and not
  // from the connection.
  Write("timer.0=0 20000\nconnected.0=1\nfail.PWRSrvGetState=1\nfail.GetServerInfoByIndex=1\n");
  EXPECT_EQ(Timer().first, -2);
  EXPECT_EQ(info_(handle_, 0, nullptr, nullptr, &connected, nullptr), 0);
  // Leaving out the fail lines ends the failures. The server is still connected although its line
  // is gone too, because server settings keep their last value.
  Write("timer.0=0 20000\n");
  EXPECT_EQ(Timer(), std::make_pair(int32_t{0}, uint32_t{20000}));
}

TEST_F(FakePwrCliTest, ClockCountdownFollowsTime) {
  Write("timer.0=3 60000 clock\n");
  handle_ = start2_("127.0.0.1", 4375, "s");
  const uint32_t first = Timer().second;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint32_t later = Timer().second;
  EXPECT_LE(first, 60000u);
  // The sleep lasts at least 300 ms; asking for a fall of only 250 leaves room for rounding to
  // whole milliseconds. There is no upper limit, so a slow machine does not fail the test here.
  EXPECT_LE(later, first - 250);
  EXPECT_GT(later, 0u);
}

}  // namespace

TEST_F(FakePwrCliTest, DownloadsCopyTheScriptedFileOrNeverEnd) {
  auto download = reinterpret_cast<FileDownloadFn>(dlsym(lib_, "FileDownload"));
  auto progress = reinterpret_cast<FileDownloadProgressFn>(dlsym(lib_, "FileDownloadProgress"));
  auto cancel = reinterpret_cast<FileCancelDownloadFn>(dlsym(lib_, "FileCancelDownload"));
  ASSERT_TRUE(download && progress && cancel);
  const std::string source = dir_ + "/source.rgt";
  const std::string local = dir_ + "/local.rgt";
  std::ofstream(source) << "log bytes";
  Write("download.0=" + source + "\n");
  handle_ = start2_("127.0.0.1", 4375, "s");
  int32_t id = 0;
  ASSERT_EQ(download(handle_, 0, "//LOGEVTFILE//", local.c_str(), &id), 1);
  int finished = 0;
  // The copy was made within the download call, so the first look at the progress already finds it
  // ended.
  ASSERT_EQ(progress(handle_, 0, id, nullptr, nullptr, nullptr, &finished), 1);
  EXPECT_EQ(finished, 1);
  std::ifstream copied(local);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(copied)), std::istreambuf_iterator<char>()), "log bytes");

  Write("download.0=hang\n");
  int32_t hanging = 0;
  // Starting this download is what removes the finished one. Each download gets its own local
  // path, so a file left by an earlier one cannot be mistaken for a result.
  ASSERT_EQ(download(handle_, 0, "//LOGEVTFILE//", (local + "2").c_str(), &hanging), 1);
  EXPECT_NE(hanging, id);
  EXPECT_EQ(progress(handle_, 0, id, nullptr, nullptr, nullptr, &finished), 0);  // the finished one is purged
  ASSERT_EQ(progress(handle_, 0, hanging, nullptr, nullptr, nullptr, &finished), 1);
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(cancel(handle_, 0, hanging), 1);
  EXPECT_EQ(progress(handle_, 0, hanging, nullptr, nullptr, nullptr, &finished), 0);

  // A slow one ends, without the file, at the third look at its progress.
  Write("download.0=hang 3\n");
  int32_t slow = 0;
  ASSERT_EQ(download(handle_, 0, "//LOGEVTFILE//", (local + "3").c_str(), &slow), 1);
  // The count goes from 3 to 0, so the first two looks report a running transfer and the third its
  // end.
  for (int look = 1; look <= 3; ++look) {
    ASSERT_EQ(progress(handle_, 0, slow, nullptr, nullptr, nullptr, &finished), 1);
    EXPECT_EQ(finished, look == 3 ? 1 : 0) << look;
  }
  EXPECT_FALSE(std::ifstream(local + "3").good());
  // Needed for the rmdir in TearDown, which would otherwise leave the directory behind.
  unlink(local.c_str());
  unlink(source.c_str());
}

TEST_F(FakePwrCliTest, CommandsActOnAConnectedServerUnlessFailed) {
  auto manual = reinterpret_cast<PWRSrvSetLimitTimerManualFn>(dlsym(lib_, "PWRSrvSetLimitTimerManual"));
  auto cancel = reinterpret_cast<PWRSrvCancelLimitTimerFn>(dlsym(lib_, "PWRSrvCancelLimitTimer"));
  auto autonomy = reinterpret_cast<PWRSrvChangeAutonomyFn>(dlsym(lib_, "PWRSrvChangeAutonomy"));
  ASSERT_TRUE(manual && cancel && autonomy);
  // Starts without a countdown, so that id 0 below can only come from the manual command.
  Write("timer.0=none\n");
  handle_ = start2_("127.0.0.1", 4375, "s");
  EXPECT_EQ(manual(handle_, 0), 1);
  EXPECT_EQ(Timer().first, 0);
  EXPECT_EQ(cancel(handle_, 0), 1);
  EXPECT_EQ(Timer().first, -1);
  EXPECT_EQ(autonomy(handle_, 0, 1), 1);
  Write("timer.0=none\nfail.PWRSrvChangeAutonomy=1\n");
  EXPECT_EQ(autonomy(handle_, 0, 1), 0);
  // This text has no fail line, so the refusals that follow are due to the lost connection and,
  // for index 1, to the server that does not exist.
  Write("connected.0=0\n");
  EXPECT_EQ(manual(handle_, 0), 0);
  EXPECT_EQ(manual(handle_, 1), 0);
}
