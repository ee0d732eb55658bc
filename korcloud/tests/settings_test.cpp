// korcloud.json as the connector reads and rewrites it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QJsonDocument>

#include "cloud_helper.h"
#include "korcloud.h"

namespace {

using cloudtest::Installation;
using cloudtest::LogCapture;

// The connector's own keys, with a fractional interval.
QJsonObject TokenSettings() {
  // The interval of 5.9 is there to show that the fraction is cut off: it is read as 5 and written
  // back as 5.
  return {{"home", "https://h"}, {"cpid", "C"}, {"cid", "id"},  {"csec", "sec"},
          {"code", "dev"},       {"interval", 5.9}, {"rtk", "R"}};
}

class SettingsTest : public ::testing::Test {
 protected:
  std::string settingsFile() const { return install_.file("korcloud.json"); }
  Installation install_;
  // Must follow install_, whose directory holds the log file.
  LogCapture log_{install_.file("korcloud.log"), 2};
  KorCloudClient client_;
};

TEST_F(SettingsTest, FileNameIsInTheInstallationDirectory) {
  EXPECT_EQ(KorCloudClient::getConfigFilename().toStdString(), settingsFile());
}

// A missing, an empty, an unparsable and a non-object file, and an object without members, are all
// answered with 2. Only the first two log a message; the others must leave no error line.
TEST_F(SettingsTest, UnusableFilesKeepTheTokenHeldInMemory) {
  struct Case {
    const char* content;  // nullptr: no file
    const char* message;  // nullptr: no message
  } cases[] = {
      {nullptr, "Error opening config file '"},
      {"", "Error reading config file '"},
      {"{ not json", nullptr},
      {"[1, 2]", nullptr},
      {"{}", nullptr},
  };
  for (const Case& c : cases) {
    // Clears the file and the log of the round before, so the first case really has no file and an
    // old message cannot satisfy or spoil a search.
    QFile::remove(QString::fromStdString(settingsFile()));
    QFile::remove(QString::fromStdString(install_.file("korcloud.log")));
    if (c.content) cloudtest::WriteFile(settingsFile(), c.content);
    // Set again in each round, so a read that wipes the token before it has found the file usable
    // would be noticed.
    client_.getAuth().getToken().setRefreshToken("held");
    EXPECT_EQ(client_.readConfigFromFile(), 2) << (c.content ? c.content : "(none)");
    EXPECT_EQ(client_.getAuth().getToken().getRefreshToken(), "held");
    const std::string log = log_.text();
    if (c.message) {
      EXPECT_NE(log.find(std::string(c.message) + settingsFile() + "'."), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("Error"), std::string::npos) << log;
    }
  }
}

TEST_F(SettingsTest, ReadingReplacesTheTokenAndTheLogLevelText) {
  QJsonObject settings = TokenSettings();
  settings.insert("log", "debug");
  install_.writeSettings(settings);
  // The access token is not part of the file. A successful read starts a new token, so this one
  // must be gone afterwards and the token must count as expired.
  client_.getAuth().getToken().setAccessToken("old access");
  ASSERT_EQ(client_.readConfigFromFile(), 0);
  const GoogleToken& t = client_.getAuth().getToken();
  EXPECT_EQ(t.getHomeURI(), "https://h");
  EXPECT_EQ(t.getComputerId(), "C");
  EXPECT_EQ(t.getClientId(), "id");
  EXPECT_EQ(t.getClientSecret(), "sec");
  EXPECT_EQ(t.getDeviceCode(), "dev");
  // The fraction is dropped, not rounded: 5.9 would round to 6.
  EXPECT_EQ(t.getInterval(), 5);
  EXPECT_EQ(t.getRefreshToken(), "R");
  EXPECT_TRUE(t.getAccessToken().isEmpty());
  EXPECT_TRUE(t.isAuthTokenExpired());
  EXPECT_EQ(client_.getLogLevelText(), "debug");
}

// Values are not converted between types: the number 12 does not become the text "12", nor the
// text "7" the number 7. They read as empty or 0, and a log level that is not text reads as FATAL.
TEST_F(SettingsTest, MistypedValuesReadAsEmpty) {
  install_.writeSettings({{"log", 3}, {"cpid", 12}, {"interval", "7"}, {"rtk", QJsonValue()}});
  ASSERT_EQ(client_.readConfigFromFile(), 0);
  EXPECT_EQ(client_.getLogLevelText(), "FATAL");
  EXPECT_TRUE(client_.getAuth().getToken().getComputerId().isEmpty());
  EXPECT_EQ(client_.getAuth().getToken().getInterval(), 0);
  EXPECT_TRUE(client_.getAuth().getToken().getRefreshToken().isEmpty());
}

TEST_F(SettingsTest, RewriteIsSortedOwnerOnlyAndKeepsSharedSettings) {
  QJsonObject settings = TokenSettings();
  // The first four keys do not belong to the token, yet they must survive a rewrite. "unknown"
  // stands for any other key, which the rewrite drops.
  for (auto [key, value] : {std::pair<const char*, const char*>{"log", "INFO"}, {"userId", "u"},
                            {"computerName", "box"}, {"cainfo", "/ca.pem"}, {"unknown", "dropped"}})
    settings.insert(key, value);
  install_.writeSettings(settings);
  // Opens the file to others on purpose, so that the mode 0600 checked below has to come from the
  // connector. The read narrows it and logs that, which is why korcloud.log is among the files
  // expected at the end.
  chmod(settingsFile().c_str(), 0644);
  ASSERT_EQ(client_.readConfigFromFile(), 0);
  ASSERT_EQ(client_.writeConfigToFile(), 0);
  EXPECT_EQ(cloudtest::ReadFile(settingsFile()),
            "{\n"
            "    \"cainfo\": \"/ca.pem\",\n"
            "    \"cid\": \"id\",\n"
            "    \"code\": \"dev\",\n"
            "    \"computerName\": \"box\",\n"
            "    \"cpid\": \"C\",\n"
            "    \"csec\": \"sec\",\n"
            "    \"home\": \"https://h\",\n"
            "    \"interval\": 5,\n"
            "    \"log\": \"INFO\",\n"
            "    \"rtk\": \"R\",\n"
            "    \"userId\": \"u\"\n"
            "}\n");
  struct stat st;
  ASSERT_EQ(stat(settingsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind (the log holds the line of the narrowed mode).
  EXPECT_EQ(QDir(QString::fromStdString(install_.path())).entryList(QDir::Files | QDir::Hidden),
            (QStringList{"korcloud.json", "korcloud.log", "korvalent.conf"}));
}

// The file holds the client secret and the refresh token: a hand-made one that
// others may read is narrowed at the first read, or, when it is not the
// connector's own, named in the log.
TEST_F(SettingsTest, FileOthersMayReadIsNarrowedToItsOwnerAtTheRead) {
  struct Case {
    mode_t mode;
    uid_t owner;  // -1: the test's own user
    mode_t after;
    const char* message;  // nullptr: none
  } cases[] = {
      {0644, static_cast<uid_t>(-1), 0600, "was open to other users (mode 0644): made readable by its owner only."},
      {0640, static_cast<uid_t>(-1), 0600, "was open to other users (mode 0640)"},
      {0600, static_cast<uid_t>(-1), 0600, nullptr},
      {0644, 65534, 0644, "is open to other users (mode 0644) and holds the client secret"},
  };
  for (const Case& c : cases) {
    // Only root can give a file away, so for other users this row is passed over while the
    // remaining rows still run.
    if (c.owner != static_cast<uid_t>(-1) && geteuid() != 0) continue;  // another owner needs root
    // The last check of a row may ask for the absence of a message, so lines from earlier rows
    // have to go first.
    QFile::remove(QString::fromStdString(install_.file("korcloud.log")));
    install_.writeSettings(TokenSettings());
    ASSERT_EQ(chmod(settingsFile().c_str(), c.mode), 0);
    if (c.owner != static_cast<uid_t>(-1)) { ASSERT_EQ(chown(settingsFile().c_str(), c.owner, c.owner), 0); }
    ASSERT_EQ(client_.readConfigFromFile(), 0) << std::oct << c.mode;
    EXPECT_EQ(client_.getAuth().getToken().getRefreshToken(), "R");
    struct stat st;
    ASSERT_EQ(stat(settingsFile().c_str(), &st), 0);
    // The mask also covers the set-id and sticky bits, so the mode is compared in full. The row
    // with owner 65534 keeps 0644 although the test then runs as root and could change it: a file
    // of another owner is named but not touched.
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.mode;
    const std::string log = log_.text();
    if (c.message) {
      EXPECT_NE(log.find(std::string(c.message)), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("open to other users"), std::string::npos) << log;
    }
    // The last row leaves a file that belongs to someone else. Removing it makes writeSettings
    // create a new one owned by the test's user.
    QFile::remove(QString::fromStdString(settingsFile()));
  }
}

// The poll cycle reads the file every few seconds: a file of another owner that
// stays open to others is named once, and again only when it changes.
TEST_F(SettingsTest, FileOfAnotherOwnerIsNamedOncePerChange) {
  if (geteuid() != 0) GTEST_SKIP() << "another owner needs root";
  const std::string line = "is open to other users";
  // Counts over the whole log, which is not cleared between steps, so the numbers in the table are
  // running totals.
  auto count = [&] {
    const std::string log = log_.text();
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  install_.writeSettings(TokenSettings());
  ASSERT_EQ(chown(settingsFile().c_str(), 65534, 65534), 0);
  // Mode 0644 is named once, the change to 0640 makes two lines and the new owner three. Mode 0600
  // adds none but ends the remembered state, so the same 0640 and owner 4242 that were named in
  // the third step are named again as the fourth line.
  struct Step {
    const char* what;
    mode_t mode;
    uid_t owner;
    int lines;  // in the log after three reads
  } steps[] = {
      {"open to others", 0644, 65534, 1},
      {"the mode changes", 0640, 65534, 2},
      {"the owner changes", 0640, 4242, 3},
      {"closed", 0600, 4242, 3},
      {"open again", 0640, 4242, 4},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(chmod(settingsFile().c_str(), s.mode), 0);
    ASSERT_EQ(chown(settingsFile().c_str(), s.owner, s.owner), 0);
    // The second and third read find the file unchanged and must not add a line.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(client_.readConfigFromFile(), 0) << s.what;
    EXPECT_EQ(count(), s.lines) << s.what << "\n" << log_.text();
  }
}

TEST_F(SettingsTest, FailedWritesLeaveTheOldFileAndReturnTwo) {
  // The target is a directory: the new file cannot take its place.
  QDir().mkdir(QString::fromStdString(settingsFile()));
  // The write fails at the last step, when the finished file should replace the target, and the
  // log says "writing"; the second half of the test fails earlier and says "opening (to write)".
  EXPECT_EQ(client_.writeConfig(QJsonObject{{"rtk", "R"}}), 2);
  EXPECT_NE(log_.text().find("Error writing config file '" + settingsFile() + "'."),
            std::string::npos);
  QDir().rmdir(QString::fromStdString(settingsFile()));

  cloudtest::TempDir elsewhere;
  // The configuration names an installation directory that does not exist, so there is nowhere to
  // create the new file.
  cloudtest::WriteFile(elsewhere.file("korvalent.conf"),
                       "[KORVALENT]\nPATH=" + elsewhere.file("missing") + "/\n");
  // Points the client at that configuration until the end of the test. writeConfig looks the path
  // up again at each call, so the same client object now writes elsewhere.
  cloudtest::ScopedEnv conf("KORVALENT_CONF", elsewhere.file("korvalent.conf"));
  EXPECT_EQ(client_.writeConfig(QJsonObject{{"rtk", "R"}}), 2);
  EXPECT_NE(log_.text().find("Error opening (to write) config file '"), std::string::npos);
}

}  // namespace
