// libkorcloud.so as its daemon host runs it: loaded by path, SrvStart and
// SrvStop, with a fake pwrcli.so in a temporary installation directory and the
// local HTTPS server as token endpoint and cloud API.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "cloud_helper.h"

namespace {

using cloudtest::CloudServer;
using cloudtest::Installation;
using cloudtest::ScopedEnv;
using Clock = std::chrono::steady_clock;

// The token endpoint's answer when it grants access. An hour of validity outlasts a test, so one
// token request is enough for a whole cycle.
const char* kGranted =
    R"({"status": 200, "json": {"access_token": "A1", "expires_in": 3600}})";

// The two exports, bound the way the daemon host binds them.
class ServiceLibrary {
 public:
  ServiceLibrary() {
    // RTLD_NOW resolves the functions at load time, so an unresolved one shows up here as a null
    // handle and not later in the middle of a test.
    handle_ = dlopen(KOR_LIBKORCLOUD, RTLD_NOW);
    if (!handle_) return;
    start_ = reinterpret_cast<int (*)(void**)>(dlsym(handle_, "SrvStart"));
    stop_ = reinterpret_cast<int (*)(void**)>(dlsym(handle_, "SrvStop"));
  }
  ~ServiceLibrary() {
    if (handle_) dlclose(handle_);
  }
  // Must hold before the two wrappers below are used, because they call the pointers without a
  // check. SetUp asserts it for each test.
  bool ok() const { return start_ && stop_; }
  int SrvStart(void** h) { return start_(h); }
  int SrvStop(void** h) { return stop_(h); }

 private:
  void* handle_ = nullptr;
  int (*start_)(void**) = nullptr;
  int (*stop_)(void**) = nullptr;
};

// Drives the library through its two exports and judges it by what it leaves outside: its log, the
// fake client's journal of calls and the requests that reached the server.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lib_.ok()) << dlerror(); }
  // Stops a service that a failed assertion left running, before lib_ unloads the code it runs.
  // After a normal stop SrvStop has set the pointer to null, so it is not stopped twice.
  void TearDown() override {
    if (service_) lib_.SrvStop(&service_);
  }
  void installFakeClient() {
    // The connector loads pwrcli.so from the installation directory, so the fake is linked in
    // under that name. A test that skips this call gets the missing-library case.
    ASSERT_EQ(symlink(KOR_FAKE_PWRCLI, install_.file("pwrcli.so").c_str()), 0);
  }
  std::string log() const { return cloudtest::ReadFile(install_.file("korcloud.log")); }
  std::string journal() const { return cloudtest::ReadFile(install_.file("journal")); }
  bool logHas(const std::string& text, int ms) const {
    return cloudtest::WaitUntil([&] { return log().find(text) != std::string::npos; }, ms);
  }

  // The order of these members matters. The journal path needs install_, and the variable is set
  // before the library is loaded; in reverse, the library is unloaded before the variable and the
  // directory go away.
  Installation install_;
  ScopedEnv journal_{"FAKEPWRCLI_JOURNAL", install_.file("journal")};
  ServiceLibrary lib_;
  void* service_ = nullptr;
};

TEST_F(ServiceTest, NullPointersAreAnsweredWithoutAService) {
  // The two answers differ: a start with nowhere to store the handle reports 0, while a stop with
  // nothing to stop reports 1.
  EXPECT_EQ(lib_.SrvStart(nullptr), 0);
  EXPECT_EQ(lib_.SrvStop(nullptr), 1);
  void* none = nullptr;
  EXPECT_EQ(lib_.SrvStop(&none), 1);
}

TEST_F(ServiceTest, MissingClientLibraryLeavesAnIdleService) {
  install_.writeSettings({{"log", "error"}});
  // The result is 1 although the client library cannot be loaded. The failure shows only in the
  // log, as code 4, and the handle is real and still has to be given to SrvStop.
  EXPECT_EQ(lib_.SrvStart(&service_), 1);
  ASSERT_NE(service_, nullptr);
  const std::string text = log();
  EXPECT_NE(text.find("[Error] {KorCloud} Error loading '" + install_.path() + "pwrcli.so'."),
            std::string::npos) << text;
  EXPECT_NE(text.find("[Error] {KorCloud} Start service error: 4\n"), std::string::npos);
  EXPECT_EQ(text.find("Service started"), std::string::npos) << "information is below ERROR";
  EXPECT_EQ(lib_.SrvStop(&service_), 1);
  EXPECT_EQ(service_, nullptr);
}

TEST_F(ServiceTest, FailedClientStartIsLoggedWithItsCode) {
  installFakeClient();
  ScopedEnv fail("FAKEPWRCLI_START", "fail");
  install_.writeSettings({{"log", "Info"}});
  // Here the library loads but its own start fails, which the log tells apart with code 5 instead
  // of 4.
  EXPECT_EQ(lib_.SrvStart(&service_), 1);
  EXPECT_NE(log().find("Error starting '" + install_.path() + "pwrcli.so'."), std::string::npos);
  EXPECT_NE(log().find("[Info] {KorCloud} Start service error: 5\n"), std::string::npos);
  EXPECT_EQ(lib_.SrvStop(&service_), 1);
  // A client that did not start is unloaded but not stopped first, so only the first of these two
  // lines may appear.
  EXPECT_NE(log().find("Unloading pwrcli library."), std::string::npos);
  EXPECT_EQ(log().find("Stopping pwrcli library."), std::string::npos);
}

TEST_F(ServiceTest, WithoutALogLevelNothingIsWritten) {
  // The word names no level, and the file is not even created, although the missing client library
  // is an error that the level "error" would have logged.
  install_.writeSettings({{"log", "verbose"}});
  EXPECT_EQ(lib_.SrvStart(&service_), 1);
  EXPECT_EQ(lib_.SrvStop(&service_), 1);
  EXPECT_EQ(access(install_.file("korcloud.log").c_str(), F_OK), -1);
}

TEST_F(ServiceTest, CyclePostsEveryServerAndSkipsTheComputerOfADisconnectedOne) {
  installFakeClient();
  // One letter per server, c for connected and d for disconnected, so servers 0 and 2 are
  // connected and server 1 is not.
  ScopedEnv servers("FAKEPWRCLI_SERVERS", "cdc");
  CloudServer server(cloudtest::TokenScript(kGranted));
  ASSERT_TRUE(server.started());
  install_.writeSettings(cloudtest::ServerSettings(server, {{"rtk", "R0"}, {"log", "ERROR"}}));
  // Taken before SrvStart, so the measured span includes the whole wait. The bound of 9 s leaves a
  // second of slack below the nominal 10.
  const auto started = Clock::now();
  ASSERT_EQ(lib_.SrvStart(&service_), 1);
  // The level is read again at every cycle.
  install_.writeSettings(cloudtest::ServerSettings(server, {{"rtk", "R0"}, {"log", "info"}}));

  ASSERT_TRUE(server.waitForRequests(1, 30000));
  EXPECT_GE(Clock::now() - started, std::chrono::seconds(9)) << "the first cycle comes after 10 s";
  // This line reports the answer for the last server, so once it is in the log the cycle has sent
  // all its requests and their number can be checked exactly.
  ASSERT_TRUE(logHas("/device/002 OK.", 30000)) << log();
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 6u);
  const std::string mon = "/_ah/api/korvalent/v1/mon/C";
  // The computer record is sent with PUT just before the device record of a connected server.
  // Server 001 is disconnected and gets its POST alone, which makes one token request, two PUTs
  // and three POSTs.
  const std::pair<std::string, std::string> order[] = {
      {"POST", "/oauth2/v4/token"}, {"PUT", mon},  {"POST", mon + "/device/000"},
      {"POST", mon + "/device/001"}, {"PUT", mon}, {"POST", mon + "/device/002"}};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(seen[i].method, order[i].first) << i;
    EXPECT_EQ(seen[i].path, order[i].second) << i;
    // Request 0 fetches the token, so only the later ones can carry it.
    if (i > 0) {
      EXPECT_EQ(seen[i].header("Authorization"), "Bearer A1") << i;
    }
  }
  // The record's toJson has a name key even when the name was not set, but the request body goes
  // out without it.
  EXPECT_EQ(seen[1].body, "{\n    \"id\": \"C\",\n    \"os\": \"Linux fake 6.1\",\n    \"ver\": \"6.3\"\n}\n");
  // The fake reports family 3 and model 9, which is why the nominal frequency expected here is 50
  // and not 60.
  const std::string& connected = seen[2].body;
  for (const char* line :
       {"        \"connected\": 1,\n", "        \"name\": \"Fake UPS\",\n",
        "        \"vInput\": 127.3,\n", "        \"pOutput\": 1.23457e+06,\n",
        "        \"nominalFOutput\": 50,\n", "        \"version\": \"2.0\"\n",
        "        \"sampVInput\": [\n            1,\n            128,\n            255\n        ],\n",
        "    \"regressiveCounter\": {\n        \"active\": 1,\n        \"cause\": 1,\n        \"value\": 300000\n    },\n",
        "    \"fullDischargeRequired\": 1,\n", "        \"overLoad\": 1,\n", "        \"opBattery\": 1,\n"})
    EXPECT_NE(connected.find(line), std::string::npos) << line << connected;
  // A disconnected server is still posted, with the record that
  // DisconnectedServerGivesTheDefaultsRecord describes: name AUTO, model -1 and the capability
  // bits set.
  const std::string& disconnected = seen[3].body;
  for (const char* line : {"        \"connected\": 0,\n", "        \"name\": \"AUTO\",\n",
                           "        \"model\": -1,\n", "        \"noCalibrated\": 0,\n",
                           "        \"hasVInput\": 1,\n", "    \"fullDischargeRequired\": 0,\n",
                           "        \"cause\": -1,\n"})
    EXPECT_NE(disconnected.find(line), std::string::npos) << line << disconnected;

  const std::string text = log();
  for (const char* line : {"[Info] {KorCloud} PWRSrvGetVersionInfo...\n",
                           "[Info] {KorCloud} Computer: Os: Linux fake 6.1, Ver: 6.3\n",
                           "[Info] {KorCloud} PWRSrvGetState(1)...\n",
                           "[Info] {KorCloud} Device: Name: AUTO, Fam: 0, Mod: -1\n",
                           "[Info] {KorCloud} Device: Name: Fake UPS, Fam: 3, Mod: 9\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(text.find("Service started"), std::string::npos) << "written at level ERROR";
  // Neither the refresh token nor the access token may show up in the log, even at level info.
  EXPECT_EQ(text.find("R0"), std::string::npos);
  EXPECT_EQ(text.find("A1"), std::string::npos);

  EXPECT_EQ(lib_.SrvStop(&service_), 1);
  EXPECT_EQ(service_, nullptr);
  EXPECT_NE(journal().find("CliStop"), std::string::npos);
  for (const char* line : {"Stopping pwrcli library.", "Unloading pwrcli library.", "Stopping service."})
    EXPECT_NE(log().find(line), std::string::npos) << line;
}

TEST_F(ServiceTest, StopWaitsForTheCycleBeforeStoppingTheClientLibrary) {
  installFakeClient();
  ScopedEnv servers("FAKEPWRCLI_SERVERS", "c");
  // Holds the fake's state call open for two seconds, long enough for SrvStop to begin while the
  // call is still running.
  ScopedEnv slow("FAKEPWRCLI_DELAY_MS", "2000");
  CloudServer server(cloudtest::TokenScript(kGranted));
  ASSERT_TRUE(server.started());
  install_.writeSettings(cloudtest::ServerSettings(server, {{"rtk", "R0"}}));
  ASSERT_EQ(lib_.SrvStart(&service_), 1);
  // Waiting for the begin mark places the stop inside the call; stopping earlier would end the
  // service before its first cycle and prove nothing.
  ASSERT_TRUE(cloudtest::WaitUntil(
      [&] { return journal().find("PWRSrvGetState 0 begin") != std::string::npos; }, 30000));
  EXPECT_EQ(lib_.SrvStop(&service_), 1);
  const std::string calls = journal();
  const size_t end = calls.find("PWRSrvGetState 0 end");
  const size_t stop = calls.find("CliStop");
  ASSERT_NE(end, std::string::npos) << calls;
  ASSERT_NE(stop, std::string::npos) << calls;
  // The client library must not be stopped while one of its calls is still running, so the call's
  // end has to come first in the journal.
  EXPECT_LT(end, stop) << calls;
  // The cycle gave up instead of posting once the stop began.
  for (const auto& r : server.requests()) EXPECT_EQ(r.path.find("/device/"), std::string::npos);
}

TEST_F(ServiceTest, StopEndsAHangingRequestWithinTheBoundedWait) {
  installFakeClient();
  ScopedEnv servers("FAKEPWRCLI_SERVERS", "c");
  // The token is granted at once and the PUT of the computer record then gets no answer, so the
  // cycle is stuck inside a cloud request.
  CloudServer server(R"({"routes": [{"method": "POST", "path": "/oauth2/v4/token", "responses": [)" +
                     std::string(kGranted) +
                     R"(]}, {"method": "PUT", "path": "/_ah/*", "responses": [{"hang": true}]}],
                     "default": {"status": 200, "json": {}}})");
  ASSERT_TRUE(server.started());
  install_.writeSettings(cloudtest::ServerSettings(server, {{"rtk", "R0"}, {"log", "INFO"}}));
  ASSERT_EQ(lib_.SrvStart(&service_), 1);
  ASSERT_TRUE(cloudtest::WaitUntil(
      [&] {
        // The server lists the request although it leaves it unanswered, so a listed PUT means
        // that the connector is now waiting for the reply.
        for (const auto& r : server.requests())
          if (r.method == "PUT") return true;
        return false;
      },
      30000));
  // Without the abort the request would hang for a minute; half of it is generous for the
  // stop of a loaded machine.
  auto stop = std::async(std::launch::async, [&] { return lib_.SrvStop(&service_); });
  // The stop runs on its own thread so that its duration can be bounded. Should this fail, the
  // future's destructor still waits for SrvStop to return, so the fixture is not torn down
  // underneath it.
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(stop.get(), 1);
  EXPECT_NE(journal().find("CliStop"), std::string::npos);
  EXPECT_NE(log().find("Stopping service."), std::string::npos);
}

}  // namespace
