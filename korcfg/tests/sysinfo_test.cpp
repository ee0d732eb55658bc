// System and installation information: installation facts from the file that
// KORVALENT_CONF names, module detection from files in the installation
// directory, the serial-port probe through its injectable probe, and the
// plain system calls.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "bound_helper.h"
#include "fileutils.h"
#include "osinfo.h"
#include "sysinfo.h"

namespace kortest {
namespace {

// Installation facts, modules and plain system calls are checked here through the exports in dl,
// each test writing the installation file or the module files it needs and then comparing the
// filled record. The serial-port tests further down skip the exports and call the korcfg functions
// directly, with a probe function put in place of the real one. The two groups share process-wide
// state: the environment variables KORVALENT_CONF and KOR_RS232_DEVICE and the installed probe. A
// test that changes the device pattern or the probe has to put it back, or later tests would look
// at the wrong devices.
class SysInfo : public KorCfgBoundTest {
 protected:
  void SetUp() override {
    KorCfgBoundTest::SetUp();
    // KORVALENT_CONF must be set by now, because building a string from a null getenv result is
    // undefined. The base SetUp therefore runs first.
    conf_ = std::getenv("KORVALENT_CONF");
  }
  // Replaces the installation file; its directory is PATH unless the text sets one.
  void Conf(const std::string& keys) { WriteFile(conf_, "[KORVALENT]\n" + keys); }
  // The files are empty, so whatever a test finds through them rests on their names alone.
  void Touch(const std::string& name) { WriteFile(inst() + name, ""); }

  std::string conf_;
};

TEST_F(SysInfo, InstallationFactsFromTheFile) {
  struct Case {
    const char* keys;
    const char* version;
    const char* product;
  };
  // An explicit PRODUCT wins; otherwise the product is "Korvalent " plus the version. The record's
  // version holds 9 characters, so "6.3.10-beta4" becomes "6.3.10-be", while the product is built
  // from the uncut text.
  const Case cases[] = {
      // Without a version of its own the installation is this build's.
      {"", "6.3", "Korvalent 6.3"},
      {"VERSION = 4.0+\n", "4.0+", "Korvalent 4.0+"},
      {"VERSION = 6.3\n", "6.3", "Korvalent 6.3"},
      {"VERSION = 6.3\nPRODUCT = Korvalent Servidor\n", "6.3", "Korvalent Servidor"},
      {"VERSION = 6.3.10-beta4\n", "6.3.10-be", "Korvalent 6.3.10-beta4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Conf("PATH = " + inst() + "\n" + c.keys);
    korvalent_install_info info;
    // The filler shows which bytes the call writes: modules starts as 0x5A5A, and masked with
    // 0xFFC0 that is the 0x5A40 expected below. Only the low six bits belong to the call.
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_EQ(dl.GetKorvalentVersionInfo(&info), 1);
    EXPECT_EQ(std::string(info.path), inst());
    EXPECT_EQ(std::string(info.version), c.version);
    EXPECT_EQ(std::string(info.product), c.product);
    EXPECT_EQ(info.path[259], '\0');
    EXPECT_EQ(info.modules & 0xFFC0, 0x5A40);  // the caller's upper bits stay
  }
}

TEST_F(SysInfo, PathWithoutSlashGetsOneAndModulesAreLookedForThere) {
  // inst() ends in a slash, which is cut off here. Finding korsrv shows that the search also uses
  // the completed path, not just the returned one.
  const std::string dir = inst().substr(0, inst().size() - 1);
  Conf("PATH = " + dir + "\n");
  Touch("korsrv");
  korvalent_install_info info{};
  ASSERT_EQ(dl.GetKorvalentVersionInfo(&info), 1);
  EXPECT_EQ(std::string(info.path), dir + "/");
  EXPECT_EQ(info.modules, KOR_MODULE_KORSRV);
}

TEST_F(SysInfo, ModulesFromSwitchesOrFiles) {
  struct Case {
    const char* keys;
    std::vector<const char*> files;
    uint16_t modules;
  };
  // A numeric switch overrules the files: 0 hides a module whose file exists, while 5 and -1 turn
  // it on. Without a switch the file names decide, and numbered names count up to 15, so korcfg15
  // is a module file and korcfg16 is not.
  const Case cases[] = {
      {"", {}, 0},
      {"KORSRV = 0\n", {"korsrv"}, 0},
      {"KORSRV = 5\n", {}, KOR_MODULE_KORSRV},
      {"KORSRV = -1\n", {"korsrv"}, KOR_MODULE_KORSRV},
      {"KORSRV = abc\n", {"korsrv"}, KOR_MODULE_KORSRV},
      {"", {"ckorcfg03"}, KOR_MODULE_KORCFG},
      {"", {"korcfg15"}, KOR_MODULE_KORCFG},
      {"", {"korcfg16"}, 0},
      {"", {"korvalent"}, KOR_MODULE_KORCLI},
      {"", {"ckorcli00"}, KOR_MODULE_KORCLI},
      {"", {"korconfig", "shutsrv", "korbrws", "korcloud"},
       KOR_MODULE_KORCFG | KOR_MODULE_SHUTSRV | KOR_MODULE_KORBRWS | KOR_MODULE_KORCLOUD},
      {"SHUTSRV = 1\nKORCLI = 1\nKORCFG = 0\nKORBRWS = 2\nKORCLOUD = 0\n", {"korcloud"},
       KOR_MODULE_SHUTSRV | KOR_MODULE_KORCLI | KOR_MODULE_KORBRWS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.keys) + (c.files.empty() ? "" : c.files[0]));
    // Module files of the previous case would be detected again, so the directory is emptied
    // first, except for the library. Conf comes after this, so the installation file is there
    // whatever the loop removed.
    for (const auto& e : std::filesystem::directory_iterator(inst()))
      if (e.path().filename() != "korcfg.so") std::filesystem::remove(e.path());
    for (const char* f : c.files) Touch(f);
    Conf("PATH = " + inst() + "\n" + c.keys);
    korvalent_install_info info{};
    ASSERT_EQ(dl.GetKorvalentVersionInfo(&info), 1);
    EXPECT_EQ(info.modules, c.modules);
    // The two top bits are set beforehand and must survive, as the call may change only the six
    // module bits.
    uint8_t bits = 0xC0;
    ASSERT_EQ(dl.GetKorvalentInstalledModules(&bits), 1);
    EXPECT_EQ(bits, 0xC0 | c.modules);
  }
}

TEST_F(SysInfo, MissingInstallationFileUsesTheProgramsDirectory) {
  ::setenv("KORVALENT_CONF", (inst() + "absent.conf").c_str(), 1);
  korvalent_install_info info{};
  ASSERT_EQ(dl.GetKorvalentVersionInfo(&info), 1);
  // With no file to name a PATH, the directory of the running executable takes its place, here
  // that of the test program.
  EXPECT_EQ(std::string(info.path), ExtractFilePath(GetExeName()));
  EXPECT_EQ(std::string(info.version), "6.3");
}

TEST_F(SysInfo, NullArguments) {
  EXPECT_EQ(dl.GetKorvalentVersionInfo(nullptr), 0);
  EXPECT_EQ(dl.GetKorvalentInstalledModules(nullptr), 0);
  EXPECT_EQ(dl.GetOSVersionInfo(nullptr, 10), 0);
  char buf[4] = "abc";
  // A length of 0 leaves no room even for the terminator, so the buffer must keep its text.
  EXPECT_EQ(dl.GetOSVersionInfo(buf, 0), 0);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(dl.OpenEnumSerialPorts(nullptr), 0);
  EXPECT_EQ(dl.GetEnumSerialPorts(nullptr, 0, nullptr, nullptr), 0);
  dl.CloseEnumSerialPorts(nullptr);
}

TEST_F(SysInfo, OperatingSystemTextAndAdministrator) {
  const std::string os = GetOSVersion();
  // The text must be longer than 9 characters, or the 10-byte buffer below would not cut anything.
  ASSERT_GT(os.size(), 9u);
  char buf[10];
  ASSERT_EQ(dl.GetOSVersionInfo(buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), os.substr(0, 9));
  char whole[4096];
  ASSERT_EQ(dl.GetOSVersionInfo(whole, sizeof whole), 1);
  EXPECT_EQ(std::string(whole), os);
  EXPECT_EQ(dl.CurrentUserIsAdmin(), (::getuid() == 0 || ::geteuid() == 0) ? 1 : 0);
}

TEST_F(SysInfo, SerialDevicesThatDoNotAnswerAreLeftOut) {
  // Regular files open but do not answer the modem-status request.
  ::setenv("KOR_RS232_DEVICE", (inst() + "ttyS%d").c_str(), 1);
  Touch("ttyS0");
  Touch("ttyS1");
  void* ports = nullptr;
  // A result of 0 still hands out a handle here, so the caller has to close it even when no port
  // was found.
  EXPECT_EQ(dl.OpenEnumSerialPorts(&ports), 0);
  ASSERT_NE(ports, nullptr);
  uint8_t number = 99;
  EXPECT_EQ(dl.GetEnumSerialPorts(ports, 0, &number, nullptr), 0);
  // A failed read leaves the caller's number alone.
  EXPECT_EQ(number, 99);
  dl.CloseEnumSerialPorts(ports);
  ::unsetenv("KOR_RS232_DEVICE");
}

// The probe itself, through its seam: which ports are listed and under which names.
class SerialProbe : public ::testing::Test {
 protected:
  void TearDown() override {
    // The probes installed by these tests can hold references to a test's local variables, so none
    // may stay behind. TearDown also runs after a failed ASSERT has left the test early.
    korcfg::SetSerialProbe(nullptr);
    ::unsetenv("KOR_RS232_DEVICE");
  }
};

TEST_F(SerialProbe, ListsTheAnsweringPortsInOrder) {
  struct Case {
    std::set<std::string> answering;
    std::vector<std::pair<int, std::string>> listed;
  };
  // Port numbers are one higher than the device numbers: /dev/ttyS1 is port 2. /dev/ttyS16 would
  // answer, but it lies past the sixteenth port and is not asked.
  const Case cases[] = {
      {{}, {}},
      {{"/dev/ttyS1"}, {{2, "/dev/ttyS1"}}},
      {{"/dev/ttyS15", "/dev/ttyS0", "/dev/ttyS16"}, {{1, "/dev/ttyS0"}, {16, "/dev/ttyS15"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> probed;
    korcfg::SetSerialProbe([&](const std::string& path) {
      probed.push_back(path);
      return c.answering.count(path) > 0;
    });
    std::vector<std::pair<int, std::string>> listed;
    for (const auto& e : korcfg::EnumSerialPorts()) listed.emplace_back(e.number, e.device);
    EXPECT_EQ(listed, c.listed);
    // This is fatal on a mismatch because front and back on an empty vector are undefined.
    ASSERT_EQ(probed.size(), 16u);
    EXPECT_EQ(probed.front(), "/dev/ttyS0");
    EXPECT_EQ(probed.back(), "/dev/ttyS15");
  }
}

TEST_F(SerialProbe, DevicePatternFromTheEnvironment) {
  ::setenv("KOR_RS232_DEVICE", "/tmp/x/port%d.dev", 1);
  // The pattern receives the port number less one, so port 16 gives port15.
  EXPECT_EQ(korcfg::SerialProbePath(1), "/tmp/x/port0.dev");
  EXPECT_EQ(korcfg::SerialProbePath(16), "/tmp/x/port15.dev");
  ::setenv("KOR_RS232_DEVICE", "/tmp/x/one", 1);
  // A pattern without %d names the same device for each port, which is why all 16 ports answer
  // below.
  EXPECT_EQ(korcfg::SerialProbePath(3), "/tmp/x/one");
  // Listed under the names callers know the ports by, whatever device was probed.
  korcfg::SetSerialProbe([](const std::string& path) { return path == "/tmp/x/one"; });
  auto ports = korcfg::EnumSerialPorts();
  ASSERT_EQ(ports.size(), 16u);
  EXPECT_EQ(ports[4].device, "/dev/ttyS4");
  ::unsetenv("KOR_RS232_DEVICE");
  EXPECT_EQ(korcfg::SerialProbePath(2), "/dev/ttyS1");
}

}  // namespace
}  // namespace kortest
