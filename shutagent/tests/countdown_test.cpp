// shutagent.so loaded and started as its host starts it, in a temporary installation
// with fakepwrcli.so as the client library: the countdown's announcements, the actions
// at its end, cancellations, the hibernate switch and the message templates. The fake
// client lowers the countdown by a fixed step at each tick of the agent, so what the
// agent sees at each tick does not depend on timing.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "agent_helper.h"
#include "strutils.h"

namespace {

using agenttest::AgentInstall;
using agenttest::AgentLibrary;
using agenttest::Call;
using agenttest::SmtpServer;
using agenttest::WaitUntil;

// The language texts of the installation's korlang.cfg for cause 1 (OPBAT).
std::string CauseText(const AgentInstall& install) {
  for (const std::string& line : agenttest::Lines(agenttest::ReadFile(install / "korlang.cfg"))) {
    if (line.compare(0, 5, "36 = ") == 0) return line.substr(5);
  }
  return "";
}

struct Switches {
  bool shutdown = true;
  bool hibernate = false;
  bool popup = true;
  bool mail = false;
  bool command = false;
};

// pwrcli.cfg: server srv1 at 10.0.0.5, short templates, the switches and intervals given.
std::string SettingsText(const Switches& on, int popupInterval, int mailInterval, int mailPort,
                         const std::string& commandLine = "", const std::string& extraPopup = "") {
  auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
  std::string s = "[SHUTSRV]\nKORSRV=srv1;10.0.0.5;4375\n";
  s += "SYSTEMSHUTDOWN=" + flag(on.shutdown) + "\nSYSTEMHIBERNATE=" + flag(on.hibernate) + "\n";
  s += "POPUP=" + flag(on.popup) + "\nMAILSEND=" + flag(on.mail) + "\nRUNCOMMAND=" + flag(on.command) + "\n";
  s += "[POPUP]\nINTERVAL=" + std::to_string(popupInterval) + "\n";
  s += extraPopup.empty() ? "SHUTMESSAGE=%c %i em %r s\nCANCELMESSAGE=cancelado %c %r %m\n" : extraPopup;
  s += "[RUNCOMMAND]\nCMDLINE=" + commandLine + "\nDELAY=0\n";
  s += "[MAILSEND]\nINTERVAL=" + std::to_string(mailInterval) + "\nSERVER=127.0.0.1\nPORT=" +
       std::to_string(mailPort) + "\nFROM=ups@example.org\nTO=admin@example.org;;ops@example.org;\n";
  s += "SUBJECT=Desligamento de %c em %r s\nMESSAGE=Motivo: %m\n";
  s += "CANCELSUBJECT=Cancelado %c\nCANCELMESSAGE=Desligamento cancelado (%r)\n";
  return s;
}

class CountdownTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(agent_.Loaded()); }
  // Waits until the agent has made n more ticks.
  bool Ticks(int n) {
    const int target = install_.StateReads() + n;
    return WaitUntil([&] { return install_.StateReads() >= target; }, n * 3000 + 10000);
  }

  AgentInstall install_;
  AgentLibrary agent_;
};

TEST_F(CountdownTest, AnnouncesAtTheIntervalsAndShutsDownOnce) {
  SmtpServer mail;
  ASSERT_GT(mail.port(), 0);
  Switches on;
  on.mail = true;
  on.command = true;
  install_.Settings(SettingsText(on, 10, 10, mail.port(), "echo run >> " + (install_ / "command.out")));
  // 25 s, 20 s, 15 s, 10 s, 5 s, 0 s at the agent's successive ticks.
  install_.Script("timer.0=1 25000 step 5000\n");
  ASSERT_EQ(agent_.Start(), 1);
  ASSERT_TRUE(WaitUntil([&] { return install_.Calls("shutdown").size() == 1; }, 60000));
  ASSERT_TRUE(Ticks(3)) << "the countdown stays at 0 for a few more ticks";

  EXPECT_EQ(install_.WallTexts(), (std::vector<std::string>{"srv1 10.0.0.5 em 20 s\n", "srv1 10.0.0.5 em 10 s\n",
                                                            "srv1 10.0.0.5 em 0 s\n"}));
  const auto notes = install_.Calls("notify-send");
  ASSERT_EQ(notes.size(), 3u);
  // The installation has no icon: none is named.
  EXPECT_EQ(notes[0].args, (std::vector<std::string>{"Korvalent", "srv1 10.0.0.5 em 20 s"}));
  EXPECT_EQ(notes[2].args[1], "srv1 10.0.0.5 em 0 s");
  EXPECT_EQ(agenttest::ReadFile(install_ / "command.out"), "run\n");
  const auto shutdowns = install_.Calls("shutdown");
  ASSERT_EQ(shutdowns.size(), 1u);
  EXPECT_EQ(shutdowns[0].args, std::vector<std::string>{"now"});

  ASSERT_TRUE(mail.WaitForMails(3, 10000));
  const auto mails = mail.Mails();
  ASSERT_EQ(mails.size(), 3u);
  // Mail is UTF-8; the language file holds ISO-8859-1.
  const std::string cause = Latin1ToUtf8(CauseText(install_));
  ASSERT_FALSE(cause.empty());
  for (size_t i = 0; i < mails.size(); ++i) {
    const std::string seconds[] = {"20", "10", "0"};
    EXPECT_NE(mails[i].find("RCPT TO:<admin@example.org>\nRCPT TO:<ops@example.org>\n"), std::string::npos)
        << "each non-empty item of TO: " << mails[i];
    EXPECT_NE(mails[i].find("Subject: Desligamento de srv1 em " + seconds[i] + " s\r\n"), std::string::npos) << mails[i];
    EXPECT_NE(mails[i].find("\r\n\r\nMotivo: " + cause + "\r\n"), std::string::npos) << mails[i];
  }
  EXPECT_NE(install_.Log().find("ShutClass::SendMailMessage: mail sent."), std::string::npos) << install_.Log();
}

TEST_F(CountdownTest, MailLogsInWithThePasswordKeptApartOrInAnOlderSettingsFile) {
  const auto& pki = agenttest::TestPki();
  ASSERT_FALSE(pki.caFile.empty());
  korinst::ScopedEnv ca("SSL_CERT_FILE", pki.caFile.c_str());
  Switches on;
  on.mail = true;
  // "s3cr3t-pw" and its NUL byte in Base64.
  const std::string stored = "czNjcjN0LXB3AA==";
  for (const bool apart : {true, false}) {
    SCOPED_TRACE(apart ? "pwrcli.pwd" : "PASSWORD of an older pwrcli.cfg");
    SmtpServer::Options options;
    options.tls = true;
    options.auth = "nobreak:s3cr3t-pw";
    SmtpServer mail(options);
    ASSERT_GT(mail.port(), 0);
    std::string settings = SettingsText(on, 10, 10, mail.port()) + "USERNAME=nobreak\n";
    std::remove((install_ / "pwrcli.pwd").c_str());
    if (apart) {
      agenttest::WriteFileAtomic(install_ / "pwrcli.pwd", stored + "\n", 0600);
    } else {
      settings += "PASSWORD=" + stored + "\n";
    }
    install_.Settings(settings);
    install_.Script("timer.0=1 40000 step 5000\n");
    ASSERT_EQ(agent_.Start(), 1);
    ASSERT_TRUE(mail.WaitForMails(1, 30000)) << install_.Log();
    EXPECT_EQ(mail.Events(), "AUTH nobreak s3cr3t-pw\n");
    install_.Script("timer.0=none\n");
    agent_.Stop();
  }
}

TEST_F(CountdownTest, ACancelSendsTheCancelMessageAndMailOnce) {
  SmtpServer mail;
  ASSERT_GT(mail.port(), 0);
  Switches on;
  on.mail = true;
  install_.Settings(SettingsText(on, 10, 10, mail.port()));
  install_.Script("timer.0=1 40000 step 5000\n");
  ASSERT_EQ(agent_.Start(), 1);
  ASSERT_TRUE(WaitUntil([&] { return install_.WallTexts().size() == 1; }, 30000));
  install_.Script("timer.0=none\n");
  ASSERT_TRUE(WaitUntil([&] { return install_.WallTexts().size() == 2; }, 30000));
  ASSERT_TRUE(Ticks(3));
  const auto texts = install_.WallTexts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], "cancelado srv1 %r %m\n") << "no countdown values in a cancel message";
  ASSERT_TRUE(mail.WaitForMails(2, 10000));
  const auto mails = mail.Mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_NE(mails[1].find("Subject: Cancelado srv1\r\n"), std::string::npos) << mails[1];
  EXPECT_NE(mails[1].find("\r\n\r\nDesligamento cancelado (%r)\r\n"), std::string::npos) << mails[1];
  EXPECT_TRUE(install_.Calls("shutdown").empty());
}

// The actions at a countdown's end run once per road: an agent that first sees the
// countdown at its end (it joined late) acts; one that acted does not act again when it
// sees that end again (reconnected, or started again within the road), until the road
// ends (no countdown while the monitor hears its unit, the mains back) or a countdown with
// time left begins another. Each step is a script and the shutdowns there should be by its
// end.
struct RoadStep {
  const char* script;
  size_t shutdowns;
  bool restart = false;  // the agent is stopped and started again first
};

struct RoadCase {
  const char* what;
  std::vector<RoadStep> steps;
  bool hibernate = false;  // the hibernate road: korsrv stopped and started around the shutdown
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.what; }

class AgentRoadTest : public CountdownTest, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(AgentRoadTest, ActsOncePerRoad) {
  Switches on;
  on.hibernate = GetParam().hibernate;
  if (on.hibernate) install_.InstallMonitorService(AgentInstall::MonitorAt::kRunning);
  install_.Settings(SettingsText(on, 0, 0, 25));
  bool started = false;
  for (const RoadStep& step : GetParam().steps) {
    SCOPED_TRACE(step.script);
    install_.Script(step.script);
    if (step.restart || !started) {
      if (started) agent_.Stop();
      ASSERT_EQ(agent_.Start(), 1);
      started = true;
    }
    ASSERT_TRUE(WaitUntil([&] { return install_.Calls("shutdown").size() >= step.shutdowns; }, 20000))
        << install_.Log();
    ASSERT_TRUE(Ticks(3));
    EXPECT_EQ(install_.Calls("shutdown").size(), step.shutdowns) << install_.Log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, AgentRoadTest,
    ::testing::Values(
        RoadCase{"JoinedAtTheEnd", {{"timer.0=1 0\n", 1}}},
        RoadCase{"JoinedAtTheEndOfAnotherCause", {{"timer.0=2 500\n", 1}}},
        RoadCase{"ReconnectedAtTheEndOfTheRoadItActedOn",
                 {{"timer.0=1 2000 step 1000\n", 1}, {"connected.0=0\ntimer.0=1 2000 step 1000\n", 1},
                  {"connected.0=1\ntimer.0=1 0\n", 1}}},
        RoadCase{"HibernateRoadReconnectsAtTheEndItActedOn",
                 {{"timer.0=1 2000 step 1000\n", 1}, {"connected.0=0\ntimer.0=1 2000 step 1000\n", 1},
                  {"connected.0=1\ntimer.0=1 0\n", 1}},
                 true},
        RoadCase{"StartedAgainWithinTheRoadItActedOn",
                 {{"timer.0=1 2000 step 1000\n", 1}, {"timer.0=1 0\n", 1, true}, {"timer.0=1 0\n", 1, true}}},
        RoadCase{"TheRoadEndedAndAnotherIsSeenAtItsEnd",
                 {{"timer.0=1 0\n", 1}, {"battery.0=0\ntimer.0=none\n", 1}, {"timer.0=1 0\n", 2}}},
        RoadCase{"AfterARestartTheRoadEndsAndAnotherIsSeenAtItsEnd",
                 {{"timer.0=1 0\n", 1}, {"battery.0=0\ntimer.0=none\n", 1, true}, {"timer.0=1 0\n", 2, true}}},
        // No countdown while the unit stays on battery is no end of the road: a unit whose
        // output went off, its interface dark with it, is reported so, and the road told
        // again (ordered again, or by a monitor started again) is not acted on again.
        RoadCase{"NoCountdownWhileTheUnitStaysOnBatteryIsNoEndOfTheRoad",
                 {{"timer.0=1 0\n", 1}, {"timer.0=none\n", 1}, {"timer.0=1 0\n", 1}}},
        RoadCase{"ANewCountdownWithTimeLeftAfterTheMainsIsActedOn",
                 {{"timer.0=1 2000 step 1000\n", 1},
                  {"battery.0=0\ntimer.0=1 0\n", 1},
                  {"timer.0=1 3000 step 1000\n", 2}}},
        // A monitor started again without its record (torn, refused, unwritable) finds the
        // unit still counting down on battery and tells the road again: no second end.
        RoadCase{"TheRoadToldAgainWhileTheUnitStayedOnBatteryIsNotActedOnAgain",
                 {{"timer.0=1 2000 step 1000\n", 1},
                  {"connected.0=0\ntimer.0=none\n", 1},
                  {"connected.0=1\ntimer.0=1 5000 step 1000\n", 1}}},
        RoadCase{"TheHibernateRoadToldAgainWhileTheUnitStayedOnBatteryIsNotActedOnAgain",
                 {{"timer.0=1 2000 step 1000\n", 1},
                  {"connected.0=0\ntimer.0=none\n", 1},
                  {"connected.0=1\ntimer.0=1 5000 step 1000\n", 1}},
                 true},
        // Started again within the road (a stop and a start, its unit heard on battery
        // throughout): the record keeps the last reading on battery, so the road told again
        // is still the one acted on; once the mains were seen back, one told after a
        // restart is a new road.
        RoadCase{"AfterARestartTheRoadToldAgainWhileTheUnitStayedOnBatteryIsNotActedOnAgain",
                 {{"timer.0=1 2000 step 1000\n", 1}, {"timer.0=1 5000 step 1000\n", 1, true}}},
        RoadCase{"AfterTheMainsAndARestartTheRoadToldAgainIsANewRoad",
                 {{"timer.0=1 2000 step 1000\n", 1},
                  {"battery.0=0\ntimer.0=1 0\n", 1},
                  {"timer.0=1 5000 step 1000\n", 2, true}}},
        RoadCase{"ACancelledCountdownThenOneSeenAtItsEnd",
                 {{"timer.0=1 5000\n", 0}, {"timer.0=none\n", 0}, {"timer.0=2 500\n", 1}}}),
    [](const ::testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.what); });

// The record of the road acted on counts after a start only for this boot and while young.
TEST_F(CountdownTest, TheRoadRecordOfAnotherBootOrTooOldIsNoMemory) {
  install_.Settings(SettingsText(Switches(), 0, 0, 25));
  install_.Script("timer.0=1 0\n");
  ASSERT_EQ(agent_.Start(), 1);
  ASSERT_TRUE(WaitUntil([&] { return install_.Calls("shutdown").size() == 1; }, 20000)) << install_.Log();
  // Done once the actions ran.
  std::string record;
  ASSERT_TRUE(WaitUntil([&] {
    record = agenttest::ReadFile(install_ / "shutagent.road");
    return record.find("actions=done\n") != std::string::npos;
  }, 10000)) << record;
  const std::string boot = agenttest::ReadFile("/proc/sys/kernel/random/boot_id");
  ASSERT_FALSE(boot.empty());
  EXPECT_EQ(record.compare(0, 5 + boot.size(), "boot=" + boot), 0) << record;
  agent_.Stop();
  const std::string seen = record.substr(record.find("seen="));
  std::vector<std::string> stale = {"boot=00000000-0000-0000-0000-000000000000\n" + seen};
  // Written 400 s before, when this boot is that old.
  const long seconds = std::atol(seen.c_str() + 5);
  if (seconds >= 400) stale.push_back("boot=" + boot + "seen=" + std::to_string(seconds - 400) + "\n");
  size_t shutdowns = 1;
  for (const std::string& text : stale) {
    SCOPED_TRACE(text);
    agenttest::WriteFileAtomic(install_ / "shutagent.road", text);
    ASSERT_EQ(agent_.Start(), 1);
    ++shutdowns;
    ASSERT_TRUE(WaitUntil([&] { return install_.Calls("shutdown").size() == shutdowns; }, 20000)) << install_.Log();
    agent_.Stop();
  }
}

// The record keeps the same road's last reading on battery (written at the agent's stop),
// and a start takes the road told again for the one acted on only while that reading is
// younger than a link loss's time: one older (the unit unheard for that long, the mains may
// have come back and failed again) makes the road told again a new one.
TEST_F(CountdownTest, AStartTakesTheSameRoadOnOnlyFromARecentReadingOnBattery) {
  install_.Settings(SettingsText(Switches(), 0, 0, 25));
  install_.Script("timer.0=1 2000 step 1000\n");
  ASSERT_EQ(agent_.Start(), 1);
  ASSERT_TRUE(WaitUntil([&] { return install_.Calls("shutdown").size() == 1; }, 20000)) << install_.Log();
  ASSERT_TRUE(Ticks(2));
  agent_.Stop();
  const std::string path = install_ / "shutagent.road";
  std::string record = agenttest::ReadFile(path);
  const size_t at = record.find("\nbattery=");
  ASSERT_NE(at, std::string::npos) << record;
  const long long battery = std::atoll(record.c_str() + at + 9);
  ASSERT_GT(battery, 31000) << record;
  record = record.substr(0, at + 9) + std::to_string(battery - 31000) + "\n";
  agenttest::WriteFileAtomic(path, record);
  install_.Script("timer.0=1 5000 step 1000\n");
  ASSERT_EQ(agent_.Start(), 1);
  ASSERT_TRUE(WaitUntil([&] { return install_.Calls("shutdown").size() == 2; }, 20000))
      << "a new road\n" << install_.Log();
  EXPECT_NE(install_.Log().find("it does not act on that road's end again"), std::string::npos)
      << "the record was taken\n" << install_.Log();
}

// While the road acted on is still reported, its record is written when the agent acts
// (begun, then done) and then once a minute (its unit on mains; every 10 s while it stays
// on battery, the same road), not at every tick: the refresh compares a signed difference
// of ticks, so that a record saved after a tick began is not due again.
// Its writes into place are counted (inotify; the temporary file's move out too, or the
// kernel merges two alike moves in).
TEST_F(CountdownTest, TheRecordOfTheRoadActedOnIsNotWrittenAgainAtEveryTick) {
  install_.Settings(SettingsText(Switches(), 0, 0, 25));
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, install_.Dir().c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0);
  install_.Script("battery.0=0\ntimer.0=1 2000 step 1000\n");
  ASSERT_EQ(agent_.Start(), 1);
  ASSERT_TRUE(WaitUntil([&] { return install_.Calls("shutdown").size() == 1; }, 20000)) << install_.Log();
  ASSERT_TRUE(Ticks(8)) << "the road's end still reported";
  int writes = 0;
  alignas(inotify_event) char buffer[8192];
  for (ssize_t got; (got = read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      writes += (event->mask & IN_MOVED_TO) && event->len > 0 && std::string(event->name) == "shutagent.road";
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(watch);
  EXPECT_EQ(writes, 2) << "begun and done, then nothing within the minute\n" << install_.Log();
}

// Whatever stands in the place of the record of the road acted on (a symbolic link, a FIFO,
// a directory, garbage, a torn or zeroed record), the agent starts at once (a FIFO held its
// start for good), says in one line what it found, and acts once on the road: the record it
// writes replaces the name itself (a link's file stays as it was), so that a restart within
// the road does not act again; a directory it cannot replace is said again when the record
// cannot be written, and there a restart acts again (nothing remembers the road).
TEST_F(CountdownTest, WhateverIsInTheRecordsPlaceTheAgentStartsSaysItAndActsOnce) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> plant;
    const char* said;  // in the start's line
    bool remembered;   // a restart within the road does not act again
  };
  const std::string elsewhere = install_ / "elsewhere.txt";
  const Case cases[] = {
      {"a symbolic link", [&](const std::string& path) { ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0); },
       "is a symbolic link", true},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, "is a FIFO", true},
      {"a directory",
       [](const std::string& path) {
         ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
         agenttest::WriteFileAtomic(path + "/kept", "x");
       },
       "is a directory", false},
      {"garbage", [](const std::string& path) { agenttest::WriteFileAtomic(path, std::string(2000, 'g')); },
       "is no record the agent wrote", true},
      {"torn", [](const std::string& path) { agenttest::WriteFileAtomic(path, "boot="); },
       "is no record the agent wrote", true},
      {"zeroed", [](const std::string& path) { agenttest::WriteFileAtomic(path, std::string(64, '\0')); },
       "is no record the agent wrote", true},
  };
  install_.Settings(SettingsText(Switches(), 0, 0, 25));
  const std::string path = install_ / "shutagent.road";
  size_t shutdowns = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    agenttest::WriteFileAtomic(elsewhere, "the administrator's\n");
    unlink(path.c_str());
    c.plant(path);
    install_.Script("timer.0=1 2000 step 1000\n");
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(agent_.Start(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20)) << "the start is not held";
    ASSERT_TRUE(WaitUntil([&] { return install_.Calls("shutdown").size() == shutdowns + 1; }, 20000))
        << install_.Log();
    ++shutdowns;
    ASSERT_TRUE(Ticks(3));
    EXPECT_EQ(install_.Calls("shutdown").size(), shutdowns) << "once\n" << install_.Log();
    const std::string log = install_.Log();
    int lines = 0;
    for (const std::string& line : agenttest::Lines(log)) lines += line.find(path + " " + c.said) != std::string::npos;
    EXPECT_EQ(lines, 1) << log;
    EXPECT_EQ(agenttest::ReadFile(elsewhere), "the administrator's\n") << "a link's file is not written";
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(S_ISREG(st.st_mode), c.remembered) << "the record replaced the name";
    if (!c.remembered) {
      EXPECT_NE(log.find("cannot write " + path), std::string::npos) << log;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << "a directory is not the agent's to remove";
    }
    // Started again within the road (its end still reported).
    agent_.Stop();
    install_.Script("timer.0=1 0\n");
    ASSERT_EQ(agent_.Start(), 1);
    if (!c.remembered) ++shutdowns;
    ASSERT_TRUE(Ticks(4));
    EXPECT_EQ(install_.Calls("shutdown").size(), shutdowns) << install_.Log();
    agent_.Stop();
    if (!c.remembered) {
      unlink((path + "/kept").c_str());
      rmdir(path.c_str());
    }
  }
}

// A countdown followed that the client no longer reports (the connection lost, or the
// monitor answering without its state) is counted on by the agent itself; a monitor that
// answers again without a countdown cancels it.
struct OwnCountCase {
  const char* what;
  const char* silence;  // the script while the countdown is not reported
  const char* after;    // then, or "" to leave it so
  size_t shutdowns;
};

void PrintTo(const OwnCountCase& c, std::ostream* os) { *os << c.what; }

class OwnCountTest : public CountdownTest, public ::testing::WithParamInterface<OwnCountCase> {};

TEST_P(OwnCountTest, CountsTheRestItselfUnlessTheMonitorAnswersWithoutACountdown) {
  const OwnCountCase& c = GetParam();
  Switches on;
  on.popup = true;
  install_.Settings(SettingsText(on, 0, 0, 25));
  install_.Script("timer.0=1 8000 clock\n");
  ASSERT_EQ(agent_.Start(), 1);
  ASSERT_TRUE(Ticks(2));
  install_.Script(std::string(c.silence) + "timer.0=1 8000 clock\n");
  if (c.after[0] != '\0') {
    ASSERT_TRUE(WaitUntil([&] { return install_.Log().find("counts the remaining") != std::string::npos; }, 20000))
        << install_.Log();
    install_.Script(c.after);
  }
  // The countdown's end is at most 8 s off; a shutdown comes within a few ticks of it.
  EXPECT_EQ(WaitUntil([&] { return !install_.Calls("shutdown").empty(); }, 25000), c.shutdowns == 1)
      << install_.Log();
  // No state read is journaled while they fail: nothing more comes within a few seconds.
  EXPECT_FALSE(WaitUntil([&] { return install_.Calls("shutdown").size() > c.shutdowns; }, 3000)) << install_.Log();
  const std::string log = install_.Log();
  EXPECT_NE(log.find("no longer reports its countdown (cause 1); the agent counts the remaining"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("the countdown the agent counted itself has ended.") != std::string::npos,
            c.after[0] == '\0')
      << log;
}

INSTANTIATE_TEST_SUITE_P(
    Silences, OwnCountTest,
    ::testing::Values(OwnCountCase{"ConnectionLost", "connected.0=0\n", "", 1},
                      OwnCountCase{"StateRequestsFail", "fail.PWRSrvGetState=1\n", "", 1},
                      OwnCountCase{"AnsweredAgainWithoutACountdown", "connected.0=0\n", "connected.0=1\ntimer.0=none\n", 0},
                      OwnCountCase{"AnsweredAgainAtTheEnd", "fail.PWRSrvGetState=1\n", "timer.0=1 0\n", 1}),
    [](const ::testing::TestParamInfo<OwnCountCase>& info) { return std::string(info.param.what); });

// A countdown cancelled before the monitor is lost is not counted on: the agent counts only
// a countdown it still follows.
TEST_F(CountdownTest, ACancelledCountdownIsNotCountedOnWhenTheMonitorIsLost) {
  Switches on;
  on.popup = true;
  install_.Settings(SettingsText(on, 0, 0, 25));
  install_.Script("timer.0=1 8000 clock\n");
  ASSERT_EQ(agent_.Start(), 1);
  ASSERT_TRUE(Ticks(2));
  install_.Script("timer.0=none\n");
  ASSERT_TRUE(Ticks(2));
  install_.Script("connected.0=0\ntimer.0=none\n");
  EXPECT_FALSE(WaitUntil([&] { return !install_.Calls("shutdown").empty(); }, 15000)) << install_.Log();
  EXPECT_EQ(install_.Log().find("counts the remaining"), std::string::npos) << install_.Log();
}

TEST_F(CountdownTest, NoCancelMessageWithoutAnAnnouncement) {
  install_.Settings(SettingsText(Switches(), 10, 0, 25));
  install_.Script("timer.0=1 23000\n");  // 23 is no multiple of 10
  ASSERT_EQ(agent_.Start(), 1);
  ASSERT_TRUE(Ticks(3));
  install_.Script("timer.0=none\n");
  ASSERT_TRUE(Ticks(3));
  EXPECT_TRUE(install_.WallTexts().empty());
}

TEST_F(CountdownTest, ATemplateReachesTheCommandsVerbatim) {
  // The traps are named through the environment, which a shell running the text would
  // expand: their paths written out would make the message longer than the 100 characters
  // it may hold wherever the temporary directory's path is long, and it would be cut.
  const std::string trap = install_ / "ran";
  agenttest::ScopedEnv trap1("KOR_TRAP1", (trap + "1").c_str());
  agenttest::ScopedEnv trap2("KOR_TRAP2", (trap + "2").c_str());
  const std::string text = "\"%c\" `touch \"$KOR_TRAP1\"` $(touch \"$KOR_TRAP2\") '%i' \\n %r; %x %%c";
  ASSERT_LE(text.size(), 100u);
  install_.Settings(SettingsText(Switches(), 1, 0, 25, "", "SHUTMESSAGE=" + text + "\n"));
  // An icon that the administrator put in the installation is shown.
  agenttest::WriteFileAtomic(install_ / "icone.png", "png");
  install_.Script("timer.0=1 42500\n");
  ASSERT_EQ(agent_.Start(), 1);
  ASSERT_TRUE(WaitUntil([&] { return !install_.Calls("notify-send").empty(); }, 20000));
  const std::string expected = "\"srv1\" `touch \"$KOR_TRAP1\"` $(touch \"$KOR_TRAP2\") '10.0.0.5' \\n 42; %x %srv1";
  ASSERT_FALSE(install_.WallTexts().empty());
  EXPECT_EQ(install_.WallTexts()[0], expected + "\n");
  EXPECT_EQ(install_.Calls("notify-send")[0].args,
            (std::vector<std::string>{"Korvalent", expected, "-i", install_ / "icone.png"}));
  EXPECT_NE(access((trap + "1").c_str(), F_OK), 0) << "nothing ran";
  EXPECT_NE(access((trap + "2").c_str(), F_OK), 0) << "nothing ran";
}

TEST_F(CountdownTest, DefaultTemplatesNameThisComputerAndTheMonitorAsTheUpssOwn) {
  // %c and %i are the monitor's: on a computer that only follows it, the message must not
  // say that the monitor's computer shuts down. A server name holding a placeholder is
  // inserted once, not searched again.
  std::string shipped = agenttest::ReadFile(std::string(KOR_SOURCE_DIR) + "/korcfg/data/default/pwrcli.cfg");
  ASSERT_FALSE(shipped.empty());
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"KORSRV = localhost;127.0.0.1;4375", "KORSRV = ups-room;10.9.0.1;4375"},
           {"SYSTEMSHUTDOWN = 1", "SYSTEMSHUTDOWN = 0"},
           {"POPUP = 0", "POPUP = 1"},
           {"INTERVAL = 0", "INTERVAL = 1"}}) {
    ASSERT_NE(shipped.find(from), std::string::npos) << from;
    shipped.replace(shipped.find(from), from.size(), to);
  }
  struct Case {
    const char* name;
    std::string settings;
    const char* names;  // what fills "(UPS de %c, %i)"
  };
  const Case cases[] = {
      {"the built-in texts", "[SHUTSRV]\nKORSRV=a%c%i;10.0.0.5;4375\nPOPUP=1\nSYSTEMSHUTDOWN=0\n[POPUP]\nINTERVAL=1\n",
       "a%c%i, 10.0.0.5"},
      {"the shipped pwrcli.cfg on an agent-only computer", shipped, "ups-room, 10.9.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentInstall install;
    AgentLibrary agent;
    ASSERT_TRUE(agent.Loaded());
    install.Settings(c.settings);
    install.Script("timer.0=1 42500\n");
    ASSERT_EQ(agent.Start(), 1);
    ASSERT_TRUE(WaitUntil([&] { return !install.WallTexts().empty(); }, 20000));
    EXPECT_EQ(install.WallTexts()[0], "Este computador sera' desligado em 42 segundo(s)! Motivo: " +
                                          Latin1ToUtf8(CauseText(install)) + " (UPS de " + c.names + ").\n");
    agent.Stop();
  }
}

TEST_F(CountdownTest, TheCommandRunsOnlyFromSettingsOthersCannotWrite) {
  Switches on;
  on.command = true;
  on.shutdown = false;
  const std::string out = install_ / "command.out";
  install_.Settings(SettingsText(on, 0, 0, 25, "echo run >> " + out));
  chmod((install_ / "pwrcli.cfg").c_str(), 0666);
  install_.Script("timer.0=1 2000 step 1000\n");
  ASSERT_EQ(agent_.Start(), 1);
  ASSERT_TRUE(WaitUntil([&] { return install_.Log().find("command not run") != std::string::npos; }, 20000))
      << install_.Log();
  EXPECT_NE(install_.Log().find("pwrcli.cfg is writable by others"), std::string::npos) << install_.Log();
  EXPECT_NE(access(out.c_str(), F_OK), 0);
}

TEST_F(CountdownTest, AMailThatCannotBeDeliveredIsLogged) {
  SmtpServer::Options options;
  options.refuseRcpt = {"*"};
  SmtpServer mail(options);
  Switches on;
  on.mail = true;
  on.popup = false;
  on.shutdown = false;
  install_.Settings(SettingsText(on, 0, 0, mail.port()));
  install_.Script("timer.0=1 1000 step 1000\n");
  ASSERT_EQ(agent_.Start(), 1);
  ASSERT_TRUE(WaitUntil([&] { return install_.Log().find("mail not sent") != std::string::npos; }, 30000))
      << install_.Log();
  const std::string log = install_.Log();
  EXPECT_NE(log.find("SMTPCli: SMTP Protocol error: 550 5.1.1 no such user"), std::string::npos) << log;
  EXPECT_NE(log.find("ShutClass::SendMailMessage: mail not sent, SMTPCli error 5."), std::string::npos) << log;
  EXPECT_TRUE(mail.Mails().empty());
}

TEST_F(CountdownTest, TextsTypedInEitherSpellingReachTerminalsDesktopsAndMailAsTheirCharsetSays) {
  // "elétrica" as the configurators store it (ISO-8859-1) and as an editor writes it
  // (UTF-8), beside the cause text of the language file (ISO-8859-1).
  const std::string latin1 = "Falha el\xE9trica em %c: %m";
  const std::string utf8 = "Falha el\xC3\xA9trica em %c: %m";
  const std::string cause = Latin1ToUtf8(CauseText(install_));
  const std::string shown = "Falha el\xC3\xA9trica em srv1: " + cause;
  const std::string shownLatin1 = "Falha el\xE9trica em srv1: " + CauseText(install_);
  const struct {
    const char* what;
    std::string stored;
    const char* lang;
    std::string onTerminals;  // what wall reads
    const char* wallLocale;   // the LC_ALL wall runs under
    std::string onDesktop;
    const char* notifyLocale;
  } cases[] = {
      {"Latin-1, no locale", latin1, "C", shown, "C.UTF-8", shown, "C.UTF-8"},
      {"UTF-8, no locale", utf8, "C", shown, "C.UTF-8", shown, "C.UTF-8"},
      {"UTF-8, UTF-8 locale", utf8, "C.UTF-8", shown, "", shown, ""},
      {"Latin-1, UTF-8 locale", latin1, "C.UTF-8", shown, "", shown, ""},
      // A locale that names another character set gets it on its terminals.
      {"UTF-8, ISO-8859-1 locale", utf8, "xx_YY.ISO-8859-1", shownLatin1, "", shown, "C.UTF-8"},
      // Bytes that are no UTF-8 (a stray 0xFF) make the whole text ISO-8859-1.
      {"no UTF-8", "Falha \xC3\xA9 \xFF", "C", "Falha \xC3\x83\xC2\xA9 \xC3\xBF", "C.UTF-8",
       "Falha \xC3\x83\xC2\xA9 \xC3\xBF", "C.UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AgentInstall install;
    agenttest::ScopedEnv lang("LANG", c.lang);
    AgentLibrary agent;
    SmtpServer mail;
    ASSERT_GT(mail.port(), 0);
    Switches on;
    on.mail = true;
    on.shutdown = false;
    std::string settings = SettingsText(on, 0, 0, mail.port(), "", "SHUTMESSAGE=" + c.stored + "\nCANCELMESSAGE=x\n");
    const std::string mailTexts = "SUBJECT=Desligamento de %c em %r s\nMESSAGE=Motivo: %m\n";
    settings.replace(settings.find(mailTexts), mailTexts.size(),
                     "SUBJECT=" + c.stored + "\nMESSAGE=" + c.stored + "\n");
    install.Settings(settings);
    const std::string file = agenttest::ReadFile(install / "pwrcli.cfg");
    install.Script("timer.0=1 1000 step 1000\n");
    ASSERT_EQ(agent.Start(), 1);
    ASSERT_TRUE(WaitUntil([&] { return !install.WallTexts().empty(); }, 20000));
    EXPECT_EQ(install.WallTexts()[0], c.onTerminals + "\n");
    EXPECT_EQ(install.Calls("wall")[0].locale, c.wallLocale);
    ASSERT_TRUE(WaitUntil([&] { return !install.Calls("notify-send").empty(); }, 10000));
    const Call note = install.Calls("notify-send")[0];
    EXPECT_EQ(note.args[1], c.onDesktop);
    EXPECT_TRUE(IsUtf8(note.args[1])) << "the desktop's bus takes UTF-8 only";
    EXPECT_EQ(note.locale, c.notifyLocale);
    // Mail declares UTF-8 and carries it, whatever the locale.
    ASSERT_TRUE(mail.WaitForMails(1, 20000)) << install.Log();
    const std::string text = mail.Mails()[0];
    EXPECT_NE(text.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\n\r\n" + c.onDesktop + "\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: =?UTF-8?B?"), std::string::npos) << text;
    agent.Stop();
    EXPECT_EQ(agenttest::ReadFile(install / "pwrcli.cfg"), file) << "the file keeps its bytes";
  }
}

TEST_F(CountdownTest, MailPortZeroMeansNoMailAndNoConnectionAttempt) {
  Switches on;
  on.mail = true;
  on.popup = false;
  install_.Settings(SettingsText(on, 0, 10, 0));
  install_.Script("timer.0=1 20000 step 10000\n");
  ASSERT_EQ(agent_.Start(), 1);
  ASSERT_TRUE(WaitUntil([&] { return install_.Calls("shutdown").size() == 1; }, 30000)) << install_.Log();
  // An attempt would have gone to port 25, found nothing listening there and said so.
  EXPECT_EQ(install_.Log().find("SMTPCli"), std::string::npos) << install_.Log();
  EXPECT_EQ(install_.Log().find("mail"), std::string::npos) << install_.Log();
}

// Resident memory of this process (which runs the agent) in KiB.
long ResidentKiB() {
  for (const std::string& line : agenttest::Lines(agenttest::ReadFile("/proc/self/status"))) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

TEST_F(CountdownTest, AHostileMailServerDelaysTheShutdownByTheMailLimitAtMost) {
  for (const char* greeting : {"TRICKLE", "ENDLESS"}) {
    SCOPED_TRACE(greeting);
    AgentInstall install;
    AgentLibrary agent;
    agenttest::FakeSmtpServer mail(std::map<std::string, std::string>{{"GREETING", greeting}});
    Switches on;
    on.mail = true;
    install.Settings(SettingsText(on, 0, 10, mail.port()));
    install.Script("timer.0=1 5000 step 5000\n");
    const long before = ResidentKiB();
    ASSERT_EQ(agent.Start(), 1);
    // Expiry at the second tick, then the last mail (20 s at most) and the shutdown:
    // a mail that waited on the stalled server for ever would hold the shutdown back.
    ASSERT_TRUE(WaitUntil([&] { return install.Calls("shutdown").size() == 1; }, 120000)) << install.Log();
    EXPECT_NE(install.Log().find("ShutClass::SendMailMessage: mail not sent, SMTPCli error 4."), std::string::npos)
        << install.Log();
    EXPECT_LT(ResidentKiB() - before, 16 * 1024);
    agent.Stop();
  }
}

TEST_F(CountdownTest, TheLossOfTheServerIsAnnouncedOnce) {
  install_.Settings(SettingsText(Switches(), 0, 0, 25));
  install_.Script("connected.0=1\ntimer.0=none\n");
  ASSERT_EQ(agent_.Start(), 1);
  ASSERT_TRUE(Ticks(2));
  install_.Script("connected.0=0\ntimer.0=none\n");
  // 30 s after the connection dropped (it had been up).
  ASSERT_TRUE(WaitUntil([&] { return !install_.WallTexts().empty(); }, 45000));
  ASSERT_TRUE(Ticks(2));
  const auto texts = install_.WallTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].substr(texts[0].size() - 15), " 10.0.0.5:4375\n");
  EXPECT_GT(texts[0].size(), 16u) << "language text 407 first";
}

// ---------------------------------------------------------------- hibernate switch

using MonitorAt = AgentInstall::MonitorAt;

struct HibernateCase {
  const char* what;
  bool hibernate;
  bool shutdown;
  MonitorAt service;
  const char* serviceCalls;
  bool runningAfter;
  size_t shutdowns;
};

void PrintTo(const HibernateCase& c, std::ostream* os) { *os << c.what; }

class HibernateTest : public CountdownTest, public ::testing::WithParamInterface<HibernateCase> {};

TEST_P(HibernateTest, ActsOnTheMonitorServiceAsTheSwitchesSay) {
  const HibernateCase& c = GetParam();
  install_.InstallMonitorService(c.service);
  ASSERT_EQ(install_.MonitorRunning(), c.service != MonitorAt::kStopped);
  Switches on;
  on.hibernate = c.hibernate;
  on.shutdown = c.shutdown;
  on.popup = false;
  on.command = true;
  const std::string out = install_ / "command.out";
  install_.Settings(SettingsText(on, 0, 0, 25, "echo run >> " + out));
  install_.Script("timer.0=1 2000 step 1000\n");
  ASSERT_EQ(agent_.Start(), 1);
  ASSERT_TRUE(WaitUntil([&] { return agenttest::ReadFile(out) == "run\n"; }, 20000));
  ASSERT_TRUE(Ticks(3));
  EXPECT_EQ(install_.MonitorCalls(), c.serviceCalls);
  EXPECT_EQ(install_.MonitorRunning(), c.runningAfter);
  EXPECT_EQ(install_.Calls("shutdown").size(), c.shutdowns);
  EXPECT_EQ(agenttest::ReadFile(out), "run\n") << "the command once";
  // The log says what became of the monitor: stopped by its script (not "not running"
  // right after that stop), and left stopped where no shutdown follows, which the
  // agent's start already warned of.
  const std::string log = install_.Log();
  const bool stoppedByTheScript = c.hibernate && c.service == MonitorAt::kRunning;
  EXPECT_EQ(log.find("korsrv: stopped by its init script") != std::string::npos, stoppedByTheScript) << log;
  EXPECT_EQ(log.find("is not held: not running"), std::string::npos) << log;
  EXPECT_EQ(log.find("the monitor service korsrv is left stopped") != std::string::npos,
            stoppedByTheScript && !c.shutdown)
      << log;
  EXPECT_EQ(log.find("warning: SYSTEMHIBERNATE = 1 with SYSTEMSHUTDOWN = 0") != std::string::npos,
            c.hibernate && !c.shutdown)
      << log;
}

INSTANTIATE_TEST_SUITE_P(
    Switches, HibernateTest,
    ::testing::Values(
        HibernateCase{"hibernate and shutdown: korsrv stopped and started again", true, true, MonitorAt::kRunning,
                      "stop\nstart\n", true, 1},
        HibernateCase{"hibernate and shutdown, korsrv amid its start: stopped and started again", true, true,
                      MonitorAt::kStarting, "stop\nstart\n", true, 1},
        HibernateCase{"hibernate and shutdown, korsrv not running: stopped only", true, true, MonitorAt::kStopped,
                      "stop\n", false, 1},
        HibernateCase{"hibernate without shutdown: korsrv left stopped", true, false, MonitorAt::kRunning, "stop\n",
                      false, 0},
        HibernateCase{"shutdown without hibernate: korsrv untouched", false, true, MonitorAt::kRunning, "", true, 1},
        HibernateCase{"neither: the command only", false, false, MonitorAt::kRunning, "", true, 0}),
    [](const ::testing::TestParamInfo<HibernateCase>& info) {
      const HibernateCase& c = info.param;
      return std::string(c.hibernate ? "Hibernate" : "NoHibernate") + (c.shutdown ? "Shutdown" : "NoShutdown") +
             (c.service == MonitorAt::kRunning    ? "ServiceRunning"
              : c.service == MonitorAt::kStarting ? "ServiceStarting"
                                                  : "ServiceStopped");
    });

// A log that takes no line (here a directory in its place; a full or read-only file
// system alike): what the agent did at the end of the countdown reaches its standard error.
TEST_F(CountdownTest, WhatTheLogCannotTakeGoesToStandardError) {
  install_.InstallMonitorService(AgentInstall::MonitorAt::kRunning);
  Switches on;
  on.hibernate = true;
  on.popup = false;
  install_.Settings(SettingsText(on, 0, 0, 25));
  install_.Script("timer.0=1 2000 step 1000\n");
  ASSERT_EQ(mkdir((install_ / "shutagent.log").c_str(), 0755), 0);
  const std::string errFile = install_ / "stderr.txt";
  std::fflush(stderr);
  const int saved = dup(2);
  const int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, 2);
  close(fd);
  const bool started = agent_.Start() == 1;
  const bool stopped = started && WaitUntil([&] { return install_.MonitorCalls() == "stop\nstart\n"; }, 30000);
  agent_.Stop();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  ASSERT_TRUE(started);
  EXPECT_TRUE(stopped) << install_.MonitorCalls();
  const std::string err = agenttest::ReadFile(errFile);
  EXPECT_NE(err.find("shutagent: ShutClass::SystemShutdown: korsrv: stopped by its init script"), std::string::npos)
      << err;
}

// The pipes open in this process (the agent runs in it).
size_t OpenPipes() {
  size_t pipes = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("pipe:", 0) == 0) ++pipes;
    }
    closedir(dir);
  }
  return pipes;
}

// The first countdown's command still runs when the second countdown ends and starts it
// again: the first is still watched, both exit statuses reach the log, no pipe stays open.
TEST_F(CountdownTest, ACommandThatOutlastsTheNextCountdownIsStillWatched) {
  const std::string count = install_ / "count";
  const std::string release = install_ / "release";
  const std::string script = install_ / "command.sh";
  agenttest::WriteFileAtomic(script, "n=$(cat " + count + " 2>/dev/null || echo 0)\nn=$((n + 1))\necho $n > " +
                                         count + "\nif [ $n = 1 ]; then\n  while [ ! -e " + release +
                                         " ]; do sleep 0.1; done\n  exit 4\nfi\nexit 5\n");
  Switches on;
  on.command = true;
  on.shutdown = false;
  on.popup = false;
  install_.Settings(SettingsText(on, 0, 0, 25, "sh " + script));
  const size_t pipesBefore = OpenPipes();
  install_.Script("timer.0=1 2000 step 1000\n");
  ASSERT_EQ(agent_.Start(), 1);
  ASSERT_TRUE(WaitUntil([&] { return agenttest::ReadFile(count) == "1\n"; }, 20000)) << install_.Log();
  // A changed line starts another countdown, a new road once the unit was heard on mains.
  install_.Script("battery.0=0\ntimer.0=1 3000 step 1000\n");
  ASSERT_TRUE(WaitUntil([&] { return install_.Log().find("exit status 5.") != std::string::npos; }, 20000))
      << install_.Log();
  agenttest::WriteFileAtomic(release, "");
  EXPECT_TRUE(WaitUntil([&] { return install_.Log().find("exit status 4.") != std::string::npos; }, 20000))
      << install_.Log();
  EXPECT_TRUE(WaitUntil([&] { return OpenPipes() == pipesBefore; }, 5000)) << OpenPipes() << " pipes, " << pipesBefore
                                                                           << " before";
  EXPECT_EQ(agenttest::ReadFile(count), "2\n");
}

// The agent reads its settings again at every tick of a countdown: a text made too long
// meanwhile is cut with one line in its log, not one per tick, and a changed one gets a
// line of its own.
TEST_F(CountdownTest, ATextMadeTooLongWhileTheAgentRunsIsLoggedOncePerChange) {
  Switches on;
  on.shutdown = false;
  install_.Settings(SettingsText(on, 0, 0, 25));
  install_.Script("timer.0=1 100000 step 1000\n");
  ASSERT_EQ(agent_.Start(), 1);
  ASSERT_TRUE(Ticks(2));
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (const std::string& line : agenttest::Lines(install_.Log())) n += line.find(text) != std::string::npos;
    return n;
  };
  for (int length : {120, 130}) {
    SCOPED_TRACE(length);
    install_.Settings(SettingsText(on, 0, 0, 25, "", "SHUTMESSAGE=" + std::string(length, 'x') + "\n"));
    const std::string line = "korcfg: SHUTMESSAGE of section POPUP in " + (install_ / "pwrcli.cfg") + " holds " +
                             std::to_string(length) + " characters, more than the 100 it may: it is cut to them.";
    EXPECT_TRUE(WaitUntil([&] { return count(line) > 0; }, 20000)) << install_.Log();
    ASSERT_TRUE(Ticks(3));
    EXPECT_EQ(count(line), 1u) << install_.Log();
  }
}

// The client library's own lines (its name lookups refused) reach the agent's log, as the
// agent's, once each: the daemon's standard error goes nowhere.
TEST_F(CountdownTest, TheClientLibrarysLinesReachTheLogOnce) {
  install_.Settings(SettingsText(Switches(), 0, 0, 25));
  install_.Script("connected.0=1\ntimer.0=none\n");
  ASSERT_EQ(agent_.Start(), 1);
  ASSERT_TRUE(Ticks(2));
  const std::string note = "TCPIPCli: 16 name lookups given up still wait (\"srv.example\" is not).";
  install_.Script("connected.0=0\ntimer.0=none\nnote=" + note + "\n");
  const std::string line = "ShutClass::WatchLink: " + note;
  const auto count = [&] {
    size_t n = 0;
    for (const std::string& l : agenttest::Lines(install_.Log())) n += l.find(line) != std::string::npos;
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return count() > 0; }, 20000)) << install_.Log();
  ASSERT_TRUE(Ticks(3));
  EXPECT_EQ(count(), 1u) << install_.Log();
}

// ---------------------------------------------------------------- exports

TEST(AgentExports, NullPointersAndFailedStarts) {
  AgentInstall install;
  AgentLibrary agent;
  ASSERT_TRUE(agent.Loaded());
  EXPECT_EQ(agent.SrvStart(nullptr), 0);
  EXPECT_EQ(agent.SrvStop(nullptr), 1);
  void* none = nullptr;
  EXPECT_EQ(agent.SrvStop(&none), 1);

  // Without a client library the start fails, yet leaves an object to stop.
  unlink((install / "pwrcli.so").c_str());
  void* handle = nullptr;
  EXPECT_EQ(agent.SrvStart(&handle), 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(agent.SrvStop(&handle), 1);
  EXPECT_EQ(handle, nullptr);
}

// The agent follows the configured server. An address longer than the settings record
// holds is not cut into another host: the agent follows the default server, and its log
// says why.
TEST(AgentExports, FollowsTheConfiguredServerAndStopsTheClient) {
  const struct {
    const char* server;
    const char* start;
    const char* line;  // in the log, after the file's name
  } cases[] = {
      {"srv9;192.168.7.9;4400", "CliStart2 192.168.7.9 4400 srv9", ""},
      {"srv9;monitor.korvalent.example;4400", "CliStart2 127.0.0.1 4375 localhost",
       " names an address of 25 bytes, more than the 15 it may: it is not used, localhost;127.0.0.1;4375 is."},
      // Not "name;address;port", or an address that is none: not used either.
      {"ups-room:10.77.0.1:4375", "CliStart2 127.0.0.1 4375 localhost",
       " is \"ups-room:10.77.0.1:4375\", not name;address;port: it is not used, localhost;127.0.0.1;4375 is."},
      {"ups-room;10.77.0.257;4375", "CliStart2 127.0.0.1 4375 localhost",
       " names \"10.77.0.257\", which is no address or host name: it is not used, localhost;127.0.0.1;4375 is."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    AgentInstall install;
    install.Settings(std::string("[SHUTSRV]\nKORSRV=") + c.server + "\n");
    AgentLibrary agent;
    ASSERT_EQ(agent.Start(), 1);
    EXPECT_EQ(agent.Stop(), 1);
    const auto journal = agenttest::Lines(agenttest::ReadFile(install / "journal"));
    ASSERT_GE(journal.size(), 2u);
    EXPECT_EQ(journal.front(), c.start);
    EXPECT_EQ(journal.back(), "CliStop");
    const bool logged =
        install.Log().find("KORSRV of section SHUTSRV in " + (install / "pwrcli.cfg") + c.line) != std::string::npos;
    EXPECT_EQ(logged, *c.line != '\0') << install.Log();
  }
}

}  // namespace
