// korsensors run as a program in a temporary installation: the report from the
// newest history record, the per-user cache and its 5-second life, and a cache
// directory that someone else prepared.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "console_helper.h"
#include "dateutils.h"
#include "korcfgdl.h"
#include "osinfo.h"
#include "sensorsreport.h"

namespace fs = std::filesystem;
using contest::Install;

namespace {

// Bits count from the lowest bit of the first byte: bit 10 is mask 4 in byte 1. Bits are only ever
// set, so the record has to start zeroed.
void SetBit(void* record, int bit) { static_cast<uint8_t*>(record)[bit / 8] |= 1u << (bit % 8); }

// A communicating unit on battery with the given input voltage.
newlog_struct Entry(int32_t time, float vInput) {
  newlog_struct e;
  // Clears padding and unset fields too, because the record is written to files and compared byte
  // for byte.
  std::memset(&e, 0, sizeof e);
  e.time = time;
  e.log.marker = LOG_STRUCT_MARKER;
  e.log.version = LOG_STRUCT_VERSION;
  e.log.variaveis.family = 3;
  e.log.variaveis.model = 9;
  e.log.variaveis.vInput = vInput;
  e.log.variaveis.vOutput = 119.5f;
  e.log.variaveis.fOutput = 59.9f;
  e.log.variaveis.pOutput = 35;
  e.log.variaveis.vBattery = 12.5f;
  e.log.variaveis.cBattery = 100;
  e.log.variaveis.temperature = 31.25f;
  e.log.variaveis.version = 2.5f;
  nb_estado_flags state{};
  SetBit(&state, NB_ESTADO_CONNECTED);
  SetBit(&state, NB_ESTADO_OPBATTERY);
  SetBit(&state, NB_ESTADO_CALIBRATED);
  // Copying bytes to the offset of estado works whatever the declared type or alignment of that
  // field.
  std::memcpy(reinterpret_cast<uint8_t*>(&e.log) + offsetof(log_struct, estado), &state, sizeof state);
  return e;
}

// The history log is plain records back to back, oldest first, with no header, so the vector's
// memory is already the file's content.
std::string Bytes(const std::vector<newlog_struct>& entries) {
  return std::string(reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(newlog_struct));
}

std::string Bytes(const sensors::CacheRecord& c) { return std::string(reinterpret_cast<const char*>(&c), sizeof c); }

// Builds the cache file the program would have written for this record, except that the default
// model name is one korcfg.so would not give. That name in a report shows that the cache was its
// source. The strings must fit their fields: the version has 10 bytes including its terminator.
sensors::CacheRecord CacheOf(const newlog_struct& e, const char* model = "Cached Model") {
  sensors::CacheRecord c;
  std::memset(&c, 0, sizeof c);
  c.time = e.time;
  c.record = e.log;
  std::strcpy(c.version, "6.3.1");
  std::strcpy(c.model, model);
  return c;
}

// A loopback port this test holds bound without listening: a connection to it is
// refused, and no monitor of the machine can take it meanwhile. Without it the UPS
// directory's monitor would be whatever answers on the machine's port 4375.
class RefusingPort {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. When
  // any step fails port_ stays 0, and SetUp stops the test on that value.
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

class KorsensorsTest : public ::testing::Test {
 protected:
  // The cache path has to match the one the program derives from TMPDIR and its effective user id.
  // Nothing creates the directory here, so a test starts without a cache.
  void SetUp() override {
    ASSERT_NE(noMonitor_.port(), 0);
    AddUpsDir("000");
    cacheDir_ = inst_.Tmp() + "korsensors-" + std::to_string(geteuid()) + "/";
  }

  // A UPS directory whose monitor port answers nobody: the report comes from its log.
  void AddUpsDir(const std::string& id) {
    // An existing directory is accepted, so WriteLog can call this again for the same id; the
    // settings file is then simply written anew.
    fs::create_directories(inst_.Dir() + id);
    contest::WriteFile(inst_.Dir() + id + "/pwrsrv.cfg", "[TCPIP]\nPORT = " + std::to_string(noMonitor_.port()) + "\n");
  }

  // Each call is a new process, so two reports share nothing but the files in the installation and
  // the cache directory.
  contest::RunResult Report(const std::map<std::string, std::string>& env = {}) {
    return contest::Run({inst_.Program("korsensors")}, inst_.Env(env));
  }

  void WriteLog(const std::string& id, const std::vector<newlog_struct>& entries) {
    AddUpsDir(id);
    contest::WriteFile(inst_.Dir() + id + "/loghora.rgt", Bytes(entries));
  }

  // The model name korcfg.so gives for family 3, model 9 in this installation.
  std::string ModelName() {
    const char* old = std::getenv("KORVALENT_CONF");
    // The value is copied because setenv may invalidate the pointer from getenv. Afterwards old
    // only tells whether the variable was set, which decides between restoring and unsetting it.
    const std::string saved = old ? old : "";
    setenv("KORVALENT_CONF", inst_.Env().at("KORVALENT_CONF").c_str(), 1);
    KorCfgDL korcfg;
    // Zeroed so that a failed load yields an empty name instead of stray bytes.
    char name[30] = {};
    if (korcfg.Load(KorCfgDL::LibraryPath())) korcfg.GetUPSModelName(3, 9, name, sizeof name);
    if (old)
      setenv("KORVALENT_CONF", saved.c_str(), 1);
    else
      unsetenv("KORVALENT_CONF");
    return name;
  }

  // The report for a record made by Entry; the fixed numbers here repeat the constants there, so
  // the two must change together. Only the input voltage, the model and the temperature unit
  // differ between tests.
  static std::string Expected(const std::string& vInput, const std::string& model, const std::string& temp) {
    return "\nKorvalent Version: 6.3.1\nOS: " + GetOSVersion() +
           "\n\nModel: " + model +
           "\nFirmware Version: 2.5\nOpMode: (R): Modo Bateria\nStatus: (G): Rede Normal\n"
           "Vin : " + vInput + " V\nVout: 119.5 V\nFout: 59.9 Hz\nPout: 35 %\nVbat: 12.5 V\n"
           "LevelBat: 100 %\nTemp: 31.25 " + temp + "\n";
  }

  // Declared before inst_ and therefore destroyed after it, so the port stays taken for as long as
  // the installation exists.
  RefusingPort noMonitor_;
  Install inst_;
  std::string cacheDir_;
};

TEST_F(KorsensorsTest, ReportsTheNewestHistoryRecord) {
  const int32_t now = GetDateTime();
  WriteLog("000", {Entry(now - 1, 180), Entry(now, 220)});
  const std::string model = ModelName();
  ASSERT_FALSE(model.empty());
  const contest::RunResult r = Report();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Expected("220", model, "°C"));
  EXPECT_EQ(r.err, "");
  // A UPS directory without a settings file gets one with the defaults, and a line
  // (whatever answers on the default port then: only the line is looked at).
  fs::remove(inst_.Dir() + "000/pwrsrv.cfg");
  // Without this the next call could answer from the cache of the first and never look for the
  // missing settings file.
  fs::remove_all(cacheDir_);
  const contest::RunResult missing = Report();
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.err, "korcfg: " + inst_.Dir() + "000/pwrsrv.cfg does not exist: the defaults are used (UPSDL "
                         "probeups, COMMDL rs232, COMMPORT 2, PORT 4375) and written to it.\n");
}

TEST_F(KorsensorsTest, WritesTheDegreeSignOnlyWhereTheEncodingHasIt) {
  // The record is already 60 s old, so the cache left by the first run is stale for the second and
  // both runs read the log.
  WriteLog("000", {Entry(GetDateTime() - 60, 220)});
  struct Case {
    const char* lang;
    const char* unit;
  };
  for (const Case& c : {Case{"C.UTF-8", "31.25 °C"}, Case{"C", "31.25 oC"}}) {
    const contest::RunResult r = Report({{"LANG", c.lang}});
    EXPECT_NE(r.out.find(std::string("\nTemp: ") + c.unit + "\n"), std::string::npos) << c.lang << "\n" << r.out;
  }
}

TEST_F(KorsensorsTest, ASecondCallWithinFiveSecondsUsesTheCache) {
  // Only calls that come within the five seconds show the cache: on a busy machine two
  // calls may take longer, and are made again (from a fresh start).
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Every attempt has to undo the last one: the library was removed further down, and a leftover
    // cache could answer the first call.
    inst_.Link(KOR_STAGE_DIR "/korcfg.so", "korcfg.so");
    std::remove((cacheDir_ + "korsensors.tmp").c_str());
    const auto begun = std::chrono::steady_clock::now();
    WriteLog("000", {Entry(GetDateTime(), 220)});
    const contest::RunResult first = Report();
    ASSERT_EQ(first.status, 0) << first.err;
    // Neither a newer log nor a missing configuration library is noticed while the cache is fresh.
    WriteLog("000", {Entry(GetDateTime(), 230)});
    // A second call that tried to refresh would now exit with status 1, so success proves that it
    // stayed with the cache.
    std::remove((inst_.Dir() + "korcfg.so").c_str());
    const contest::RunResult second = Report();
    // The clock started before the record got its time, so the span covers the record's whole age.
    // The limit is 4 s rather than 5 because record times are whole seconds and may lie almost one
    // second back.
    if (std::chrono::steady_clock::now() - begun > std::chrono::seconds(4)) continue;
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
    return;
  }
  GTEST_SKIP() << "no two calls within five seconds on this machine";
}

TEST_F(KorsensorsTest, KeepsItsCacheInAPrivateDirectory) {
  const newlog_struct e = Entry(GetDateTime(), 220);
  WriteLog("000", {e});
  ASSERT_EQ(Report().status, 0);
  struct stat dir {}, file {};
  ASSERT_EQ(lstat(cacheDir_.c_str(), &dir), 0);
  EXPECT_TRUE(S_ISDIR(dir.st_mode));
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat((cacheDir_ + "korsensors.tmp").c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 077, 0u);
  // Nothing else may remain in the directory, such as a temporary file from writing the cache.
  EXPECT_EQ(contest::List(cacheDir_), std::vector<std::string>{"korsensors.tmp"});
  const std::string bytes = contest::ReadFile(cacheDir_ + "korsensors.tmp");
  // The layout is 72 bytes of time and record, the version at offset 72 and the model at 82, which
  // leaves 30 bytes for the name: 72 + 10 + 30 = 112. The strings below end at their first zero
  // byte, so the padding after them is not compared.
  ASSERT_EQ(bytes.size(), 112u);
  EXPECT_EQ(bytes.substr(0, 72), std::string(reinterpret_cast<const char*>(&e), 72));
  EXPECT_EQ(std::string(bytes.c_str() + 72), "6.3.1");
  EXPECT_EQ(std::string(bytes.c_str() + 82), ModelName());
}

TEST_F(KorsensorsTest, UsesAFreshCacheAndRefreshesAStaleOne) {
  struct Case {
    int32_t age;  // seconds the cached record lies behind now (negative: ahead)
    bool used;
  };
  // Age -3600 gives a cached time of now + 3600, an hour ahead. It has to count as stale, or a
  // clock set back would keep an old report alive until time caught up.
  const Case cases[] = {{0, true}, {30, false}, {-3600, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    const int32_t now = GetDateTime();
    fs::create_directories(cacheDir_);
    // create_directories leaves the mode to the umask, while the program expects a private
    // directory; the mode is therefore set explicitly.
    fs::permissions(cacheDir_, fs::perms::owner_all);
    // The cache says 111 V and the log 222 V, so the voltage printed names the source that was
    // used.
    contest::WriteFile(cacheDir_ + "korsensors.tmp", Bytes(CacheOf(Entry(now - c.age, 111))));
    WriteLog("000", {Entry(now, 222)});
    const contest::RunResult r = Report();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, Expected(c.used ? "111" : "222", c.used ? "Cached Model" : ModelName(), "°C"));
    sensors::CacheRecord after;
    const std::string bytes = contest::ReadFile(cacheDir_ + "korsensors.tmp");
    ASSERT_EQ(bytes.size(), sizeof after);
    std::memcpy(&after, bytes.data(), sizeof after);
    // A fresh cache must stay as it was, and a stale one must now hold the record from the log.
    EXPECT_EQ(after.record.variaveis.vInput, c.used ? 111.0f : 222.0f);
  }
}

TEST_F(KorsensorsTest, WithoutAWholeRecordReportsDisconnectedAndKeepsNoCache) {
  const std::string disconnected =
      "\nKorvalent Version: 6.3.1\nOS: " + GetOSVersion() +
      "\n\nModel: Desconectado\nFirmware Version: Desconhecido\nNobreak descalibrado\n"
      "OpMode: (Y): Desconectado\nStatus: (Y): Desconectado\n"
      "Vin : 0 V\nVout: 0 V\nFout: 0 Hz\nPout: 0 %\nVbat: 0 V\nLevelBat: 0 %\nTemp: 0 °C\n";
  struct Case {
    const char* name;
    const char* log;  // nullptr: no log file
  };
  // One byte short of a 72-byte record. The filler contains no zero byte, so passing it on as a C
  // string keeps all 71 bytes.
  const std::string shortLog(71, '\x55');
  for (const Case& c : {Case{"missing log", nullptr}, Case{"short log", shortLog.c_str()}}) {
    SCOPED_TRACE(c.name);
    std::remove((inst_.Dir() + "000/loghora.rgt").c_str());
    if (c.log) contest::WriteFile(inst_.Dir() + "000/loghora.rgt", c.log);
    const contest::RunResult r = Report();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, disconnected);
    // With no cache left behind, the next call looks at the log again instead of repeating the
    // disconnected report.
    EXPECT_FALSE(contest::Exists(cacheDir_ + "korsensors.tmp"));
  }
}

TEST_F(KorsensorsTest, ATornLastRecordIsIgnored) {
  const int32_t now = GetDateTime();
  std::string bytes = Bytes({Entry(now - 1, 210), Entry(now, 220)});
  // Two 72-byte records make 144 bytes, and cutting 30 leaves 114: one whole record and 42 bytes
  // of the next. Reading the last 72 bytes of the file would mix the two, so records must be
  // counted from the start.
  bytes.resize(bytes.size() - 30);
  contest::WriteFile(inst_.Dir() + "000/loghora.rgt", bytes);
  const contest::RunResult r = Report();
  EXPECT_EQ(r.out, Expected("210", ModelName(), "°C"));
}

TEST_F(KorsensorsTest, ReportsTheUpsDirectoryOfItsSettings) {
  const int32_t now = GetDateTime();
  WriteLog("000", {Entry(now, 220)});
  WriteLog("001", {Entry(now, 127)});
  contest::WriteFile(inst_.Dir() + "korsensors.cfg", "[KORSENSORS]\nNOBREAK = 001\n");
  EXPECT_EQ(Report().out, Expected("127", ModelName(), "°C"));
}

TEST_F(KorsensorsTest, WithoutTheConfigurationLibraryARefreshFails) {
  WriteLog("000", {Entry(GetDateTime(), 220)});
  std::remove((inst_.Dir() + "korcfg.so").c_str());
  const contest::RunResult r = Report();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error loading korcfg library.\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(KorsensorsTest, ACacheThatSomeoneElsePreparedIsNeitherReadNorWritten) {
  const int32_t now = GetDateTime();
  // The planted record carries the current time, so its age gives no reason to refuse it; only the
  // state of the directory or file does.
  const std::string planted = Bytes(CacheOf(Entry(now, 111), "Planted"));
  const std::string elsewhere = inst_.Root() + "elsewhere/";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string watched;  // a file that must keep the planted bytes
  };
  const Case cases[] = {
      {"directory is a link",
       [&] {
         fs::create_directories(elsewhere);
         contest::WriteFile(elsewhere + "korsensors.tmp", planted);
         // cacheDir_ ends with a slash, so parent_path only strips that slash and gives the name
         // of the cache directory itself, where the link has to stand.
         fs::create_directory_symlink(elsewhere, fs::path(cacheDir_).parent_path());
       },
       elsewhere + "korsensors.tmp"},
      {"directory open to all",
       [&] {
         fs::create_directories(cacheDir_);
         fs::permissions(cacheDir_, fs::perms::all);
         contest::WriteFile(cacheDir_ + "korsensors.tmp", planted);
       },
       cacheDir_ + "korsensors.tmp"},
      {"directory of another user",
       [&] {
         fs::create_directories(cacheDir_);
         fs::permissions(cacheDir_, fs::perms::owner_all);
         contest::WriteFile(cacheDir_ + "korsensors.tmp", planted);
         // Giving a directory to another user takes root's rights, so this case needs a run as
         // root. Root can read the file whatever the mode, so only a look at the owner can turn
         // this cache down.
         ASSERT_EQ(chown(cacheDir_.c_str(), 65534, 65534), 0);
       },
       cacheDir_ + "korsensors.tmp"},
      {"cache file is a link",
       [&] {
         fs::create_directories(elsewhere);
         contest::WriteFile(elsewhere + "korsensors.tmp", planted);
         fs::create_directories(cacheDir_);
         fs::permissions(cacheDir_, fs::perms::owner_all);
         // The directory itself is private and in order here, so the link in place of the cache
         // file is the only thing left to object to.
         fs::create_symlink(elsewhere + "korsensors.tmp", cacheDir_ + "korsensors.tmp");
       },
       elsewhere + "korsensors.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each case starts clean. remove_all deletes a link without following it, and the error code
    // keeps a path that is not there from throwing.
    fs::remove_all(fs::path(cacheDir_).parent_path(), ec);
    fs::remove(fs::path(cacheDir_).parent_path(), ec);
    fs::remove_all(elsewhere, ec);
    c.plant();
    WriteLog("000", {Entry(now, 222)});
    const contest::RunResult r = Report();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, Expected("222", ModelName(), "°C"));
    // The report above shows that the planted cache was not read; unchanged bytes show that the
    // refresh did not write through the link or into the foreign directory.
    EXPECT_EQ(contest::ReadFile(c.watched), planted);
  }
}

}  // namespace
