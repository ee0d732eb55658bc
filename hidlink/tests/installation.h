// A temporary installation for hidlink's tests: a korvalent.conf of its own (through
// KORVALENT_CONF) naming an installation directory where the staged rs232.so and hidlink.so
// are linked in, empty device, sysfs and lock directories (the shared one and root's) behind
// hidlink's seam variables,
// and hidsim.so as the hiddev provider. Everything is undone when the object goes.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testfiles.h"
#include "cfgclass.h"

namespace hidlinktest {

constexpr const char kHidSimPath[] = KOR_STAGE_DIR "/hidsim.so";

class Installation {
 public:
  Installation() {
    dir = tmp_ / "inst/";
    devDir = tmp_ / "dev/";
    sysDir = tmp_ / "sys/";
    lockDir = tmp_ / "lock/";
    rootLockDir = tmp_ / "rootlock/";
    for (const std::string& d : {dir, devDir, sysDir, lockDir, rootLockDir}) {
      ::mkdir(d.c_str(), 0755);
      int fixed = ::chmod(d.c_str(), 0755);  // whatever the umask
      (void)fixed;
    }
    for (const char* lib : {"rs232.so", "hidlink.so"}) {
      int linked = ::symlink((std::string(KOR_STAGE_DIR "/") + lib).c_str(), (dir + lib).c_str());
      (void)linked;
    }
    conf = tmp_ / "korvalent.conf";
    korinst::WriteFile(conf, "[KORVALENT]\nPATH=" + dir + "\n");
    Set("KORVALENT_CONF", conf);
    Set("KOR_HIDLINK_DEVROOT", devDir);
    Set("KOR_HIDLINK_SYSROOT", sysDir);
    Set("KOR_HIDLINK_LOCKDIR", lockDir);
    Set("KOR_HIDLINK_ROOTLOCKDIR", rootLockDir);
    Set("KOR_HIDLINK_HIDDEV", kHidSimPath);
  }

  // A value of hidlink.cfg; "" when the file, the section or the key is missing.
  std::string Binding(const std::string& section, const std::string& key) const {
    CfgClass cfg;
    if (!cfg.OpenReadOnly(CfgPath())) return "";
    return cfg.ReadStr(section, key, "");
  }
  std::string CfgPath() const { return dir + "hidlink.cfg"; }
  void WriteCfg(const std::string& text) const { korinst::WriteFile(CfgPath(), text); }
  std::string Path(const std::string& name) const { return tmp_ / name; }
  // The lock file this process's searches take: root's own, or the shared one.
  std::string OwnLockFile() const {
    return (::geteuid() == 0 ? rootLockDir : lockDir) + "hidlink.lock";
  }

  std::string dir, devDir, sysDir, lockDir, rootLockDir, conf;

 private:
  void Set(const char* name, const std::string& value) {
    env_.push_back(std::make_unique<korinst::ScopedEnv>(name, value.c_str()));
  }

  korinst::TempDir tmp_;
  std::vector<std::unique_ptr<korinst::ScopedEnv>> env_;
};

// Polls `done` every 10 ms for up to limitMs; true as soon as it holds.
inline bool WaitUntil(const std::function<bool()>& done, int limitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

inline int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace hidlinktest
