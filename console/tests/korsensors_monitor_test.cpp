// korsensors beside a running monitor server: korsrv watches a simulated Lumora
// unit (upssim behind the serial library) and keeps its history samples in
// memory for up to a minute; the report follows the unit within its cache time
// all the same, and once the monitor is gone it reads the history log again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "console_helper.h"
#include "daemonproc.h"
#include "korinst.h"
#include "upssimproc.h"

namespace fs = std::filesystem;

namespace {

class KorsensorsMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(korinst::LinkStaged(install_));
    port_ = korinst::FreePort();
    ASSERT_NE(port_, 0);
    ups_ = korinst::AddSerialUps(install_, 0, 1, port_);
    ASSERT_TRUE(korinst::SetUpsKey(ups_, "HISTLOG", "1"));
    env_ = korinst::SafeEnv(install_);
    const std::string tmp = install_.file("tmp/");
    mkdir(tmp.c_str(), 0700);
    env_["TMPDIR"] = tmp;
    env_["LANG"] = "C";
    // The longest wait the monitor allows before it writes its samples out.
    env_["KOR_HISTLOG_FLUSH_MS"] = "59000";
  }

  std::string Report() const { return contest::Run({install_.file("korsensors")}, env_).out; }

  // Polls the report until it holds every text, up to ms; the last report.
  bool WaitReport(const std::initializer_list<const char*> texts, int ms, std::string* last) const {
    return korinst::WaitUntil(
        [&] {
          *last = Report();
          for (const char* text : texts)
            if (last->find(text) == std::string::npos) return false;
          return true;
        },
        ms);
  }

  korinst::Installation install_;
  int port_ = 0;
  std::string ups_;
  std::map<std::string, std::string> env_;
};

TEST_F(KorsensorsMonitorTest, FollowsAMainsFailureWithinItsCacheTime) {
  korinst::UpsSim sim(korinst::SerialDevice(install_, 1));
  ASSERT_TRUE(sim.Ready());
  korinst::Daemon korsrv(install_, "korsrv");
  std::string err;
  ASSERT_TRUE(korsrv.Start(env_, &err)) << err;

  std::string report;
  ASSERT_TRUE(WaitReport({"OpMode: (G): Modo Rede\n", "Status: (G): Rede Normal\n"}, 60000, &report)) << report;
  ASSERT_TRUE(sim.Send("event mains-off"));
  // The history log is written out up to 59 s after a sample; the report's
  // cache lives 5 s. Half a minute tells the two apart with room to spare.
  EXPECT_TRUE(WaitReport({"OpMode: (R): Modo Bateria\n", "Status: (Y): Rede Ausente\n"}, 30000, &report))
      << report;

  // A desktop user's report follows the monitor as well (its socket is root's).
  if (geteuid() == 0) {
    std::error_code ec;
    const fs::perms readable = fs::perms::others_read | fs::perms::group_read;
    const fs::perms enter = fs::perms::others_exec | fs::perms::group_exec;
    fs::permissions(install_.path(), readable | enter, fs::perm_options::add, ec);
    for (const auto& entry : fs::recursive_directory_iterator(install_.path(), ec)) {
      fs::permissions(entry.path(), entry.is_directory() ? readable | enter : readable,
                      fs::perm_options::add | fs::perm_options::nofollow, ec);
    }
    const std::string userTmp = install_.file("usertmp/");
    mkdir(userTmp.c_str(), 01777);
    chmod(userTmp.c_str(), 01777);
    auto userEnv = env_;
    userEnv["TMPDIR"] = userTmp;
    // Asked again while the answer is missing: on a busy machine the monitor may take
    // longer than the report waits for it (then the report has nothing, and keeps nothing).
    contest::RunResult user;
    korinst::WaitUntil(
        [&] {
          user = contest::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               install_.file("korsensors")},
                              userEnv);
          return user.status != 0 || user.out.find("OpMode: (R): Modo Bateria\n") != std::string::npos;
        },
        30000);
    EXPECT_EQ(user.status, 0) << user.err;
    EXPECT_NE(user.out.find("OpMode: (R): Modo Bateria\n"), std::string::npos) << user.out << user.err;
  }

  // Without the monitor the log's newest record is the source again: the
  // monitor wrote its samples out when it stopped.
  EXPECT_EQ(korsrv.Stop(), 0);
  EXPECT_TRUE(WaitReport({"OpMode: (R): Modo Bateria\n"}, 30000, &report)) << report;
  struct stat st {};
  EXPECT_EQ(stat((ups_ + "loghora.rgt").c_str(), &st), 0);
}

}  // namespace
