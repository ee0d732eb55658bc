// Stores that fail as an administrator meets it (a full file system, a read-only one, a
// directory the user may not write), through korcfg.so's exports: the result is 0, errno
// names the system's reason, the note names the file and the reason, and the files stay
// as they were.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "brokenmedium.h"
#include "korcfg_helper.h"

namespace kortest {
namespace {

using korinst::Medium;

class StoreFailure : public KorCfgTest {
 protected:
  // Runs store inside the medium made of dir; the text tells its result, errno, whether
  // file kept its bytes, and the notes taken afterwards.
  std::string Run(Medium medium, const std::string& dir, const std::string& file, const std::function<int()>& store) {
    const std::string before = ReadFile(file);
    return korinst::InMedium(
        medium, dir,
        [&] {
          char drain[4096];
          while (cfg.TakeSettingsNotes(drain, sizeof drain) != 0) {
          }
          errno = 0;
          const int result = store();
          const int err = errno;
          std::string notes;
          char text[4096];
          while (cfg.TakeSettingsNotes(text, sizeof text) != 0) notes += text;
          return "result=" + std::to_string(result) + "\nerrno=" + std::strerror(err) + "\nnotes=" + notes;
        },
        [&] { return std::string("\nkept=") + (ReadFile(file) == before ? "yes" : "no") + "\n"; });
  }
};

TEST_F(StoreFailure, EveryStoreNamesTheSystemsReason) {
  // The ordinary user reaches the installation and the home directory, as on a computer.
  for (const std::string& dir : {inst() + "..", inst(), home()}) ::chmod(dir.c_str(), 0755);
  std::filesystem::create_directories(Path("000"));
  WriteFile(Path("000/pwrsrv.cfg"), "[UPS]\nCOMMPORT = 3\n[TIMERS]\nOPBAT = 300\n");
  WriteFile(Path("pwrcli.cfg"), "[SHUTSRV]\nPOPUP = 0\n");
  WriteFile(home() + ".korvalent", "[KORVALENT]\nLANGID = 0\n");
  struct Store {
    const char* what;
    std::string dir;   // made the medium
    std::string file;  // must keep its bytes
    std::function<int()> store;
  };
  const Store stores[] = {
      {"UPS directory settings", Path("000"), Path("000/pwrsrv.cfg"),
       [&] {
         korvalent_pwrsrv_config rec;
         cfg.GetPwrSrvConfig("000", &rec, 0);
         rec.opbat = 60000;
         return cfg.SetPwrSrvConfig("000", &rec, 0);
       }},
      {"agent settings", inst().substr(0, inst().size() - 1), Path("pwrcli.cfg"),
       [&] {
         korvalent_shutsrv_config rec;
         cfg.GetShutSrvConfig(nullptr, &rec);
         rec.flags |= KOR_SHUT_POPUP;
         std::strcpy(rec.password, "new secret");
         return cfg.SetShutSrvConfig(nullptr, &rec);
       }},
      {"client settings", home().substr(0, home().size() - 1), home() + ".korvalent",
       [&] {
         korvalent_client_config rec;
         cfg.GetClientConfig(&rec);
         rec.colorsch = 3;
         return cfg.SetClientConfig(&rec);
       }},
  };
  struct Case {
    Medium medium;
    int err;
  } cases[] = {{Medium::kFull, ENOSPC}, {Medium::kReadOnly, EROFS}, {Medium::kNotPermitted, EACCES}};
  for (const Store& s : stores) {
    for (const Case& c : cases) {
      const std::string what = std::string(s.what) + ", " + korinst::MediumName(c.medium);
      const std::string text = Run(c.medium, s.dir, s.file, s.store);
      if (text.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << text;
      EXPECT_NE(text.find("result=0\n"), std::string::npos) << what << "\n" << text;
      EXPECT_NE(text.find(std::string("errno=") + std::strerror(c.err) + "\n"), std::string::npos)
          << what << "\n" << text;
      EXPECT_NE(text.find("kept=yes\n"), std::string::npos) << what << "\n" << text;
      EXPECT_NE(text.find("notes=korcfg: the settings could not be stored: " + s.dir + "/"), std::string::npos)
          << what << "\n" << text;
      EXPECT_NE(text.find(std::string(" cannot be written: ") + std::strerror(c.err) + ".\n"), std::string::npos)
          << what << "\n" << text;
    }
  }
}

TEST_F(StoreFailure, ARefusedRecordIsNoSystemFailure) {
  WriteFile(Path("pwrcli.cfg"), "[SHUTSRV]\nPOPUP = 0\n");
  korvalent_shutsrv_config rec;
  cfg.GetShutSrvConfig(nullptr, &rec);
  std::strcpy(rec.shutmessage, "two\nlines");
  errno = 0;
  EXPECT_EQ(cfg.SetShutSrvConfig(nullptr, &rec), 0);
  EXPECT_EQ(errno, EINVAL);
  char text[4096];
  EXPECT_EQ(cfg.TakeSettingsNotes(text, sizeof text), 0);
}

}  // namespace
}  // namespace kortest
