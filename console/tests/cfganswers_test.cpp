// The configurator's and the monitor's answers: what each screen takes, what
// it refuses, and the summary of the settings.
#include "cfganswers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

// Baseline record for the tests here that change or print settings. The functions under test edit
// the record they are given, so each case takes a fresh one, and a refused answer shows as these
// values surviving: port 4375, commport 2, usbid 7. The checks compare against these numbers
// directly, so changing one here means changing the expectations too.
korvalent_pwrsrv_config Settings() {
  korvalent_pwrsrv_config cfg;
  // Zeroes the fields not set below, so that upstype and family start at 0 and the unset strings
  // are empty and terminated.
  std::memset(&cfg, 0, sizeof cfg);
  cfg.port = 4375;
  cfg.commtype = KOR_COMM_RS232;
  cfg.commport = 2;
  std::strcpy(cfg.commdl, "rs232");
  // Not zero on purpose: the communication port test tells a cleared usbid from an untouched one
  // by it.
  cfg.usbid = 7;
  cfg.histlog = 1;
  std::strcpy(cfg.name, "Auto");
  return cfg;
}

TEST(CfgAnswers, PortTakesOnlyOneTo65535) {
  struct Case {
    const char* answer;
    uint32_t port;
  };
  // An expected port of 4375 doubles as the mark of a refusal, as the loop derives the expected
  // return value from it. An accepted answer of "4375" therefore cannot be listed here.
  const Case cases[] = {{"5000", 5000},   {" 80 ", 80},     {"1", 1},      {"65535", 65535}, {"65536", 4375},
                        {"70000", 4375},  {"0", 4375},      {"", 4375},    {"-1", 4375},     {"12a", 4375},
                        {"99999", 4375},  {"+80", 4375}};
  for (const Case& c : cases) {
    korvalent_pwrsrv_config cfg = Settings();
    EXPECT_EQ(cfganswers::ApplyPortAnswer(c.answer, cfg), c.port != 4375) << c.answer;
    EXPECT_EQ(cfg.port, c.port) << c.answer;
  }
  // The largest 32-bit unsigned value must give 0, which is no valid port. Cut to its low 16 bits
  // it would be 65535, a port that is accepted.
  EXPECT_EQ(cfganswers::TcpPort("4294967295"), 0u);
}

TEST(CfgAnswers, ModelIsAPositionInTheList) {
  struct Case {
    const char* answer;
    int index;
  };
  // Answers count from 1 and indexes from 0: with 16 entries "16" gives 15, and "17" is past the
  // end and gives -1.
  const Case cases[] = {{"1", 0}, {"16", 15}, {"17", -1}, {"0", -1}, {"", -1}, {"x", -1}, {"-1", -1}};
  for (const Case& c : cases) EXPECT_EQ(cfganswers::ModelAnswer(c.answer, 16), c.index) << c.answer;
}

TEST(CfgAnswers, ModelCopiesTheSixTypeFields) {
  upstype_struct type;
  std::memset(&type, 0, sizeof type);
  type.upstype = 4;
  type.family = 3;
  std::strcpy(type.name, "Vesk 600/1200");
  std::strcpy(type.upsdl, "veskdrv");
  std::strcpy(type.cfgprog, "korcfg01");
  std::strcpy(type.cliprog, "korcli01");
  korvalent_pwrsrv_config cfg = Settings();
  cfganswers::ApplyModel(type, cfg);
  EXPECT_EQ(cfg.upstype, 4);
  EXPECT_EQ(cfg.family, 3);
  EXPECT_STREQ(cfg.name, "Vesk 600/1200");
  EXPECT_STREQ(cfg.upsdl, "veskdrv");
  EXPECT_STREQ(cfg.cfgprog, "korcfg01");
  EXPECT_STREQ(cfg.cliprog, "korcli01");
  // Choosing a model must leave the settings outside the type alone.
  EXPECT_EQ(cfg.port, 4375u);
}

TEST(CfgAnswers, CommunicationPortIsSerialZeroTo99OrUsb) {
  struct Case {
    const char* answer;
    bool taken;
    uint32_t kind;
    int32_t port;
    const char* lib;
  };
  // A serial answer is stored one higher: "0" becomes commport 1 and "99" becomes 100. The answer
  // "100" means USB and stores commport 1, so only commtype and commdl tell it from serial answer
  // "0".
  const Case cases[] = {
      {"0", true, KOR_COMM_RS232, 1, "rs232"},     {"99", true, KOR_COMM_RS232, 100, "rs232"},
      {"100", true, KOR_COMM_HIDLINK, 1, "hidlink"}, {"150", false, KOR_COMM_RS232, 2, "rs232"},
      {"101", false, KOR_COMM_RS232, 2, "rs232"},  {"", false, KOR_COMM_RS232, 2, "rs232"},
      {"-1", false, KOR_COMM_RS232, 2, "rs232"},   {"usb", false, KOR_COMM_RS232, 2, "rs232"},
  };
  for (const Case& c : cases) {
    korvalent_pwrsrv_config cfg = Settings();
    EXPECT_EQ(cfganswers::ApplyCommAnswer(c.answer, cfg), c.taken) << c.answer;
    EXPECT_EQ(cfg.commtype, c.kind) << c.answer;
    EXPECT_EQ(cfg.commport, c.port) << c.answer;
    EXPECT_STREQ(cfg.commdl, c.lib) << c.answer;
    // Any accepted answer clears usbid, a serial one too; a refused one leaves the 7.
    EXPECT_EQ(cfg.usbid, c.taken ? 0u : 7u) << c.answer;
  }
}

TEST(CfgAnswers, HistoryTakesSOrNInEitherCase) {
  struct Case {
    const char* answer;
    uint8_t start, result;
  };
  // The S and N cases start from the opposite value, so they pass only if the answer is applied.
  // The others must keep their start value; "Y" is no yes here.
  const Case cases[] = {{"S", 0, 1}, {"s", 0, 1}, {"N", 1, 0}, {"n", 1, 0}, {"", 1, 1}, {"x", 0, 0}, {"Y", 0, 0}};
  for (const Case& c : cases) {
    korvalent_pwrsrv_config cfg = Settings();
    cfg.histlog = c.start;
    cfganswers::ApplyHistAnswer(c.answer, cfg);
    EXPECT_EQ(cfg.histlog, c.result) << c.answer;
  }
}

TEST(CfgAnswers, ConfirmationSavesCancelsOrAsksAgain) {
  using cfganswers::Confirm;
  struct Case {
    const char* answer;
    Confirm result;
  };
  // An empty answer saves, unlike on the history question, where it only keeps the setting.
  const Case cases[] = {{"S", Confirm::kSave},      {"s", Confirm::kSave},   {"", Confirm::kSave},
                        {"N", Confirm::kCancel},    {"n", Confirm::kCancel}, {"x", Confirm::kAskAgain},
                        {"1", Confirm::kAskAgain}};
  for (const Case& c : cases) EXPECT_EQ(cfganswers::ConfirmAnswer(c.answer), c.result) << c.answer;
}

TEST(CfgAnswers, SummaryNamesTheDeviceOfTheSerialPort) {
  korvalent_pwrsrv_config cfg = Settings();
  // The stored commport 2 is shown as ttyS1, the device number being one lower.
  EXPECT_EQ(cfganswers::SummaryLines(cfg),
            (std::vector<std::string>{"   Porta TCP: 4375", "   Modelo do equipamento: Auto",
                                      "   Porta de comunicacao: Serial (/dev/ttyS1)",
                                      "   Log de Historico habilitado"}));
  cfganswers::ApplyCommAnswer("100", cfg);
  cfg.histlog = 0;
  EXPECT_EQ(cfganswers::SummaryLines(cfg)[2], "   Porta de comunicacao: USB");
  EXPECT_EQ(cfganswers::SummaryLines(cfg)[3], "   Log de Historico desabilitado");
}

TEST(CfgAnswers, LibraryStemsAreNamesOnly) {
  for (const char* ok : {"pwrcli", "localcli", "fake_cli-2", "A"}) EXPECT_TRUE(cfganswers::ValidLibraryStem(ok)) << ok;
  // The last name has 33 characters, all of accepted kinds, so only its length can get it refused.
  for (const char* bad : {"", "../pwrcli", "/usr/lib/x", "pwr cli", "pwrcli.so", "abcdefghijklmnopqrstuvwxyz0123456"})
    EXPECT_FALSE(cfganswers::ValidLibraryStem(bad)) << bad;
}

TEST(CfgAnswers, FirstWordSkipsBlanks) {
  EXPECT_EQ(cfganswers::FirstWord("  10.0.0.1  x"), "10.0.0.1");
  EXPECT_EQ(cfganswers::FirstWord("   "), "");
}

TEST(CfgAnswers, AFailedStoreNamesTheReasonAndOnlyAReasonOfPermissionBringsTheHint) {
  struct Case {
    int reason;
    std::vector<std::string> lines;
  } cases[] = {
      {EACCES, {"failed", std::string(std::strerror(EACCES)) + ".", "hint"}},
      {EPERM, {"failed", std::string(std::strerror(EPERM)) + ".", "hint"}},
      {ENOSPC, {"failed", std::string(std::strerror(ENOSPC)) + "."}},
      {EROFS, {"failed", std::string(std::strerror(EROFS)) + "."}},
  };
  // The expected reason comes from strerror, so the test does not depend on the system's wording.
  for (const Case& c : cases) EXPECT_EQ(cfganswers::StoreFailureLines("failed", c.reason, "hint"), c.lines) << c.reason;
}

}  // namespace
