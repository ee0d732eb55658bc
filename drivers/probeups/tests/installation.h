// A temporary installation directory for the auto-detecting driver's tests: the
// installation file names it (KORVALENT_CONF), the libraries that probeups loads are
// symbolic links into the staged build, hidlink.so is a USB port library without units,
// and a UPS directory holds probeups.cfg and the description files.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "ownthreads.h"
#include "testfiles.h"

namespace probetest {

class Installation {
 public:
  Installation() {
    mkdir((root / "dev").c_str(), 0755);
    korinst::WriteFile(root / "korvalent.conf", "[KORVALENT]\nPATH=" + root.dir() + "\n");
    setenv("KORVALENT_CONF", (root / "korvalent.conf").c_str(), 1);
    setenv("KOR_RS232_DEVICE", (root / "dev/ttyS%d").c_str(), 1);
    // The USB port library: one without units.
    unlink(Lib("hidlink").c_str());
    EXPECT_EQ(symlink(PROBEUPS_NOHID, Lib("hidlink").c_str()), 0);
    Link("rs232", "rs232");
  }
  ~Installation() {
    unsetenv("KORVALENT_CONF");
    unsetenv("KOR_RS232_DEVICE");
  }

  // <installation>/<stem>.so becomes a link to the staged <target>.so.
  void Link(const std::string& stem, const std::string& target) {
    const std::string path = Lib(stem);
    unlink(path.c_str());
    EXPECT_EQ(symlink((KOR_STAGE_DIR "/" + target + ".so").c_str(), path.c_str()), 0) << path;
  }
  std::string Lib(const std::string& stem) const { return root / (stem + ".so"); }
  // The serial device that the serial library opens for port 1.
  std::string Tty() const { return root / "dev/ttyS0"; }

  // probeups.cfg of the UPS directory with these rows.
  void Rows(const std::map<int, std::string>& rows) {
    std::string text = "[UPSCFG]\n";
    for (const auto& [key, value] : rows) text += std::to_string(key) + "=" + value + "\n";
    korinst::WriteFile(ups / "probeups.cfg", text);
  }

  korinst::TempDir root;
  korinst::TempDir ups;
};

}  // namespace probetest
