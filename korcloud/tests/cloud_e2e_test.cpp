// The whole chain on loopback: the daemon korsrv runs the real monitor server
// (pwrsrv.so, UPS 000 driven by fakeups.so), the daemon korcloud runs
// libkorcloud.so, which reads the server list through the real pwrcli.so and
// posts to the local HTTPS server playing the token endpoint and the cloud API.
// The list holds the real server and one at a closed port.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <csignal>

#include "cloud_helper.h"
#include "korinst.h"
#include "osinfo.h"
#include "pwrcliapi.h"

namespace {

using Clock = std::chrono::steady_clock;
using cloudtest::Request;
using korinst::FreePort;

QJsonObject Section(const std::string& body, const char* name) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object().value(name).toObject();
}

class CloudEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.started());
    for (const char* lib : {"pwrsrv.so", "korcfg.so", "fakeups.so", "pwrcli.so", "libkorcloud.so"})
      ASSERT_EQ(symlink((std::string(KOR_STAGE_DIR) + "/" + lib).c_str(),
                        install_.file(lib).c_str()), 0) << lib;
    korinst::WriteFile(install_.file("upstype.cfg"),
                          korinst::ReadFile(KOR_STAGE_DIR "/upstype.cfg"));
    korinst::WriteFile(install_.file("srvlist.cfg"), "[SRVLIST]\n0 = 000\n");
    const int port = FreePort();
    int closedPort = FreePort();
    for (int tries = 0; tries < 10 && closedPort == port; ++tries) closedPort = FreePort();
    ASSERT_GT(port, 0);
    ASSERT_GT(closedPort, 0);
    ASSERT_NE(port, closedPort);
    ASSERT_EQ(mkdir(install_.file("000").c_str(), 0755), 0);
    korinst::WriteFile(install_.file("000/pwrsrv.cfg"),
                          "[UPS]\nUPSTYPE = 3\nUPSDL = fakeups\nCOMMDL = rs232\nCOMMPORT = 1\n"
                          "HISTLOG = 0\nUPSFULLDISCH = 2000000000\n[TCPIP]\nPORT = " +
                              std::to_string(port) + "\n");
    cloudtest::WriteFile(install_.file("000/fakeups.state"),
                         "vInput=217.5\nvOutput=119\ncBattery=83\ntemperature=36\nname=FAKE E2E\n");
    korinst::WriteFile(install_.file("pwrcli.cfg"),
                          "[CLILIST]\n0 = real;127.0.0.1;" + std::to_string(port) +
                              "\n1 = gone;127.0.0.1;" + std::to_string(closedPort) + "\n");
    const QJsonObject settings =
        cloudtest::ServerSettings(cloud_, {{"rtk", "R0"}, {"log", "INFO"}});
    korinst::WriteFile(install_.file("korcloud.json"),
                          QJsonDocument(settings).toJson().toStdString());
  }
  void TearDown() override {
    // An orderly stop of both daemons; the installation kills what is left.
    for (const char* daemon : {"korcloud", "korsrv"}) {
      const pid_t pid = korinst::LockPid(install_.lockDir() + daemon);
      if (korinst::Alive(pid)) {
        kill(pid, SIGTERM);
        EXPECT_EQ(korinst::Reap(pid, 30000).status, 0) << daemon;
      }
    }
  }

  // Starts a daemon host against the installation; whether it took its lock.
  bool startDaemon(const std::string& name, std::map<std::string, std::string> env) {
    const korinst::Outcome started = korinst::Run(install_.host(name), env);
    EXPECT_EQ(started.status, 0) << name << ": " << started.err;
    return started.status == 0 && korinst::Alive(korinst::LockPid(install_.lockDir() + name));
  }
  std::string log() const { return korinst::ReadFile(install_.file("korcloud.log")); }

  korinst::Installation install_;
  cloudtest::CloudServer cloud_{cloudtest::TokenScript(
      R"({"status": 200, "json": {"access_token": "A1", "token_type": "Bearer", "expires_in": 3600}})")};
};

TEST_F(CloudEndToEnd, EveryTenSecondsEachServerIsPostedWithOneTokenGrant) {
  auto serverEnv = install_.env();
  serverEnv["KOR_TCPIPSRV_BIND"] = "127.0.0.1";
  ASSERT_TRUE(startDaemon("korsrv", serverEnv));
  ASSERT_TRUE(korinst::WaitUntil(
      [&] {
        return korinst::ReadFile(install_.file("000/pwrsrv.log")).find("MonTimer started.") !=
               std::string::npos;
      },
      10000));
  const auto started = Clock::now();
  ASSERT_TRUE(startDaemon("korcloud", install_.env()));

  // A cycle: one token grant (each cycle starts from the token of the settings
  // file, which holds no access token), the real server's two records and the
  // device record of the server at the closed port.
  const std::string mon = "/_ah/api/korvalent/v1/mon/C";
  const std::pair<std::string, std::string> cycle[] = {{"POST", "/oauth2/v4/token"},
                                                       {"PUT", mon},
                                                       {"POST", mon + "/device/000"},
                                                       {"POST", mon + "/device/001"}};
  ASSERT_TRUE(cloud_.waitForRequests(4, 30000)) << log();
  const auto firstCycle = Clock::now();
  EXPECT_GE(firstCycle - started, std::chrono::seconds(8)) << "the first cycle comes after 10 s";
  ASSERT_TRUE(cloud_.waitForRequests(8, 30000)) << log();
  EXPECT_GE(Clock::now() - firstCycle, std::chrono::seconds(8)) << "cycles are 10 s apart";

  const auto seen = cloud_.requests();
  ASSERT_GE(seen.size(), 8u);
  // The server's own system text and version, as the monitor server reports them.
  korvalent_version_info info{};
  const std::string os = GetOSVersion().substr(0, sizeof info.os - 1);
  const std::string computer =
      "{\n    \"id\": \"C\",\n    \"os\": \"" + os + "\",\n    \"ver\": \"6.3\"\n}\n";
  for (size_t at : {0, 4}) {
    const Request& grant = seen[at];
    EXPECT_EQ(grant.method, "POST") << at;
    EXPECT_EQ(grant.path, "/oauth2/v4/token") << at;
    EXPECT_NE(grant.body.find("grant_type=refresh_token"), std::string::npos) << grant.body;
    EXPECT_NE(grant.body.find("refresh_token=R0"), std::string::npos) << grant.body;
    for (size_t i = 1; i < 4; ++i) {
      const Request& r = seen[at + i];
      EXPECT_EQ(r.method, cycle[i].first) << at + i;
      EXPECT_EQ(r.path, cycle[i].second) << at + i;
      EXPECT_EQ(r.header("Authorization"), "Bearer A1") << at + i;
      EXPECT_EQ(r.header("Content-Type"), "application/json") << at + i;
    }
    EXPECT_EQ(seen[at + 1].body, computer);
    const std::string& real = seen[at + 2].body;
    EXPECT_EQ(Section(real, "status").value("connected").toInt(-1), 1) << real;
    for (const char* line : {"        \"connected\": 1,\n", "        \"name\": \"FAKE E2E\",\n",
                             "        \"vInput\": 217.5,\n", "        \"vOutput\": 119,\n",
                             "        \"cBattery\": 83,\n", "        \"temperature\": 36,\n"})
      EXPECT_NE(real.find(line), std::string::npos) << line << real;
    const std::string& gone = seen[at + 3].body;
    EXPECT_EQ(Section(gone, "status").value("connected").toInt(-1), 0) << gone;
    EXPECT_NE(gone.find("        \"connected\": 0,\n"), std::string::npos) << gone;
  }

  const std::string text = log();
  EXPECT_NE(text.find("[Info] {KorCloud} Device: Name: FAKE E2E,"), std::string::npos) << text;
  for (const char* secret : {"A1", "R0", "s&cr=t"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

}  // namespace
