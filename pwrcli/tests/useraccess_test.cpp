// An ordinary user's client in an installation whose agent settings root stored with a
// mail password: the user still reads the server list and the client settings, CliStart
// reaches the listed server, and the password stays out of the user's reach. Run as
// root, the user's part runs under uid 65534.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "framesrv_helper.h"
#include "korcfgdl.h"

namespace {

// Runs line and gives its standard output.
std::string Output(const std::vector<std::string>& line) {
  std::string command;
  for (const std::string& arg : line) command += "'" + arg + "' ";
  FILE* pipe = popen((command + "2>&1").c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

void Put(char* field, size_t size, const char* value) {
  std::memset(field, 0, size);
  std::strncpy(field, value, size - 1);
}

TEST(UserAccess, AnOrdinaryUserFollowsTheListedServerAfterRootStoredAMailPassword) {
  std::string why;
  const std::vector<std::string> line = korinst::AsOrdinaryUser({PWRCLI_USERCLIENT}, &why);
  if (line.empty()) GTEST_SKIP() << why;

  FakeMonitor monitor;
  FrameServer server(monitor.Handler());
  ASSERT_TRUE(server.Start());
  TestInstall install;
  ASSERT_EQ(chmod(install.path().c_str(), 0755), 0);
  ASSERT_EQ(symlink(KOR_STAGE_DIR "/pwrcli.so", install.File("pwrcli.so").c_str()), 0);
  TempDir home;
  ScopedEnv homeEnv("HOME", home.dir().c_str());

  // The administrator's side: the client's server, then the agent with a mail password.
  KorCfgDL cfg;
  ASSERT_TRUE(cfg.Load(KorCfgDL::LibraryPath())) << cfg.GetLastErrorStr();
  korvalent_client_config client{};
  cfg.GetClientDefConfig(&client);
  Put(client.name, sizeof client.name, "monitor");
  Put(client.ip, sizeof client.ip, "127.0.0.1");
  client.port = server.port();
  ASSERT_EQ(cfg.SetClientConfig(&client), 1);
  korvalent_shutsrv_config agent{};
  cfg.GetShutSrvDefConfig(&agent);
  Put(agent.name, sizeof agent.name, "monitor");
  agent.port = server.port();
  Put(agent.username, sizeof agent.username, "ups");
  Put(agent.password, sizeof agent.password, "s3cr3t!!");
  ASSERT_EQ(cfg.SetShutSrvConfig(nullptr, &agent), 1);

  const std::string out = Output(line);
  const std::string port = std::to_string(server.port());
  EXPECT_NE(out.find("CLIENT monitor 127.0.0.1 " + port + " pwrcli\n"), std::string::npos) << out;
  EXPECT_NE(out.find("AGENT monitor 127.0.0.1 " + port + " " +
                     (geteuid() == 0 ? "0" : "8") + "\n"),
            std::string::npos)
      << "the agent's settings stay readable, its password only to its user: " << out;
  if (geteuid() == 0) {
    EXPECT_NE(out.find("PWDFILE EACCES\n"), std::string::npos) << out;
  }
  EXPECT_NE(out.find("SERVERS 1\nCONNECTED 0 1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("refused"), std::string::npos) << "a file the user may not read is no fault: " << out;
}

}  // namespace
