// Shared pieces of localcli's tests: a temporary installation (korvalent.conf
// through KORVALENT_CONF, the staged korcfg.so and fakeups.so, UPS directory 000
// with its settings, pwrcli.cfg for the agent, HOME and a fake `shutdown` first on
// PATH) and localcli.so bound the way a client program binds it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pwrclidl.h"
#include "testfiles.h"

namespace localtest {

using korinst::ReadFile;
using korinst::ScopedEnv;
using korinst::TempDir;

bool WaitUntil(const std::function<bool()>& check, int ms);

class LocalInstall {
 public:
  // pwrsrvCfg: the text of 000/pwrsrv.cfg; empty leaves UPS directory 000 out.
  explicit LocalInstall(const std::string& pwrsrvCfg = DefaultPwrSrvCfg());
  LocalInstall(const LocalInstall&) = delete;
  LocalInstall& operator=(const LocalInstall&) = delete;

  // fakeups as the driver, short limit timers, no UPS shutdown order.
  static std::string DefaultPwrSrvCfg();

  std::string Dir() const { return dir_.dir(); }
  std::string Ups() const { return dir_.dir() + "000/"; }
  // Replaces the fakeups control file of 000 (see fakeups.so --help).
  void SetUpsState(const std::string& text) const;
  // The arguments of each call of the fake `shutdown`, one call a line.
  std::string ShutdownCalls() const { return ReadFile(dir_.dir() + "shutdown.calls"); }
  // Event numbers of 000/logevt.rgt, oldest first.
  std::vector<int> Events() const;

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// localcli.so from the staged installation, bound through PwrCliDL.
class LocalCli {
 public:
  LocalCli();
  bool Loaded() { return cli.IsLoaded(); }
  PwrCliDL cli;
};

}  // namespace localtest
