/*
 * Builds a throwaway installation for tests and reads back what happened in it. The constructor
 * lays out the files, then points the environment at them, so a LocalInstall must exist before the
 * code under test reads those variables. After that, tests steer the driver through its state file
 * and collect events from the log.
 */
#include "localcli_helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace localtest {

// The check runs before the deadline test, so it runs at least once even with ms at 0.
bool WaitUntil(const std::function<bool()>& check, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string LocalInstall::DefaultPwrSrvCfg() {
  return "[UPS]\nUPSTYPE = 3\nUPSDL = fakeups\nCOMMDL = rs232\nCOMMPORT = 1\nHISTLOG = 0\n"
         "NBSHUTDOWN = 0\nUPSFULLDISCH = 2000000000\n"
         "[TIMERS]\nMANUAL = 3\nOPBAT = 300\nBATBAIXA = 20\nFALHA = 20\nCONTREG = 20\n"
         "[TCPIP]\nPORT = 4375\n";
}

LocalInstall::LocalInstall(const std::string& pwrsrvCfg) {
  // Every path below is plain concatenation and relies on this ending in a slash.
  const std::string dir = dir_.dir();
  for (const char* sub : {"bin", "home"}) mkdir((dir + sub).c_str(), 0700);
  korinst::WriteFile(dir + "korvalent.conf", "[KORVALENT]\nPATH=" + dir + "\n");
  for (const char* lib : {"korcfg.so", "fakeups.so"})
    symlink((std::string(KOR_STAGE_DIR) + "/" + lib).c_str(), (dir + lib).c_str());
  korinst::WriteFile(dir + "korlang.cfg", ReadFile(KOR_STAGE_DIR "/korlang.cfg"));
  if (!pwrsrvCfg.empty()) {
    mkdir((dir + "000").c_str(), 0755);
    korinst::WriteFile(dir + "000/pwrsrv.cfg", pwrsrvCfg);
  }
  // The agent shuts the computer down without the hibernate path (no service to stop).
  korinst::WriteFile(dir + "pwrcli.cfg",
                       "[SHUTSRV]\nKORSRV=localhost;127.0.0.1;4375\nSYSTEMSHUTDOWN=1\n"
                       "SYSTEMHIBERNATE=0\nPOPUP=0\nMAILSEND=0\nRUNCOMMAND=0\n");
  chmod((dir + "pwrcli.cfg").c_str(), 0600);
  korinst::WriteFile(dir + "bin/shutdown",
                       "#!/bin/sh\necho \"$*\" >> '" + dir + "shutdown.calls'\n");
  chmod((dir + "bin/shutdown").c_str(), 0755);
  env_.push_back(std::make_unique<ScopedEnv>("KORVALENT_CONF", (dir + "korvalent.conf").c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("HOME", (dir + "home").c_str()));
  // bin comes first so that a lookup of shutdown finds the recording script, not the system's
  // command.
  env_.push_back(std::make_unique<ScopedEnv>("PATH", (dir + "bin:/usr/bin:/bin").c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("KOR_INIT_DIRS", (dir + "home").c_str()));
}

void LocalInstall::SetUpsState(const std::string& text) const {
  // Written beside the target and renamed over it, so a reader sees the old text or the new, never
  // half a file.
  korinst::WriteFile(Ups() + "fakeups.state.tmp", text);
  rename((Ups() + "fakeups.state.tmp").c_str(), (Ups() + "fakeups.state").c_str());
}

std::vector<int> LocalInstall::Events() const {
  const std::string bytes = ReadFile(Ups() + "logevt.rgt");
  std::vector<int> events;
  // Records are 72 bytes with the event number at offset 6; an incomplete last record is skipped,
  // so 150 bytes give two events.
  for (size_t at = 0; at + 72 <= bytes.size(); at += 72) {
    int16_t event;
    std::memcpy(&event, bytes.data() + at + 4 + 2, sizeof event);
    events.push_back(event);
  }
  return events;
}

LocalCli::LocalCli() { cli.Load(KOR_STAGE_DIR "/localcli.so"); }

}  // namespace localtest
