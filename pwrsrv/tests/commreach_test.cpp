// The monitor's one line about a UPS it cannot reach tells a serial port that does
// not open (the device and the system's reason) from a unit that does not answer on
// a port that opened (the cable, the port, the model; under auto-detection also the
// units it never finds). korsrv runs lumoradrv or probeups over the serial library,
// with the installation's device pattern.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>
#include <string>

#include "daemonproc.h"
#include "korinst.h"
#include "upssimproc.h"

namespace {

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(CommReach, APortThatDoesNotOpenIsNamedWithTheReasonOnce) {
  struct Case {
    const char* name;
    const char* driver;
    bool device;  // a simulated unit that stays silent sits behind the port
    std::string ending;
  };
  const std::string notFound =
      " Unidades Orvo e Halvereth nunca sao encontradas pela deteccao automatica: escolha o modelo com o ckorcfg.";
  const Case cases[] = {
      {"no device", "lumoradrv", false,
       ": a porta nao abre (@DEV: No such file or directory); verifique a porta configurada."},
      {"a silent unit", "lumoradrv", true, "; verifique o cabo, a porta e o modelo."},
      {"a silent unit, auto-detection", "probeups", true, "; verifique o cabo, a porta e o modelo." + notFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korinst::Installation install;
    ASSERT_TRUE(korinst::LinkStaged(install));
    const int port = korinst::FreePort();
    ASSERT_NE(port, 0);
    const std::string ups = korinst::AddSerialUps(install, 0, 8, port);
    const std::string device = korinst::SerialDevice(install, 8);
    auto env = korinst::SafeEnv(install);
    if (std::string(c.driver) == "probeups") {
      ASSERT_TRUE(korinst::SetUpsKey(ups, "UPSDL", c.driver));
      ASSERT_TRUE(korinst::SetUpsKey(ups, "UPSTYPE", "0"));
      korinst::WriteFile(ups + "probeups.cfg", "[UPSCFG]\n0=movups01;2000\n");
      // Its search tries USB too: no unit there.
      for (const char* dir : {"usbdev/", "usbsys/"}) mkdir(install.file(dir).c_str(), 0755);
      env["KOR_HIDLINK_DEVROOT"] = install.file("usbdev/");
      env["KOR_HIDLINK_SYSROOT"] = install.file("usbsys/");
      env["KOR_HIDLINK_HIDDEV"] = KOR_STAGE_DIR "/hidsim.so";
    }
    std::string ending = c.ending;
    const size_t at = ending.find("@DEV");
    if (at != std::string::npos) ending.replace(at, 4, device);
    std::unique_ptr<korinst::UpsSim> sim;
    if (c.device) {
      sim = std::make_unique<korinst::UpsSim>(device);
      ASSERT_TRUE(sim->Ready());
      ASSERT_TRUE(sim->Send("silent 600000"));
    }
    korinst::Daemon korsrv(install, "korsrv");
    std::string err;
    ASSERT_TRUE(korsrv.Start(env, &err)) << err;
    // The whole line to its end: nothing more is said than the case's ending.
    const std::string line = "Erro: sem comunicacao com o UPS ha' 30 s (UPSDL = " + std::string(c.driver) +
                             ", COMMDL = rs232, COMMPORT = 8)" + ending + "\n";
    const std::string log = ups + "pwrsrv.log";
    EXPECT_TRUE(korinst::WaitUntil([&] { return Count(korinst::ReadFile(log), line) == 1; }, 90000))
        << korinst::ReadFile(log);
    EXPECT_EQ(Count(korinst::ReadFile(log), "Erro: sem comunicacao com o UPS"), 1) << korinst::ReadFile(log);
    EXPECT_EQ(korsrv.Stop(), 0);
  }
}

// "Auto" over USB with a unit in place of the bound one (port 1 bound to 1234, the unit
// attached carries 5678): the same line as for a fixed model, naming the binding, and the
// binding stays the administrator's. korsrv runs probeups with the Lumora driver as its
// one candidate, and hidlink sees only simulated HID units.
TEST(CommReach, AutoOverUsbTellsAUnitInPlaceOfTheBoundOneByItsBinding) {
  korinst::Installation install;
  ASSERT_TRUE(korinst::LinkStaged(install));
  const int port = korinst::FreePort();
  ASSERT_NE(port, 0);
  const std::string ups = korinst::AddSerialUps(install, 0, 1, port);
  for (const auto& [key, value] :
       {std::pair<const char*, const char*>{"UPSTYPE", "0"}, {"UPSDL", "probeups"}, {"COMMDL", "hidlink"}})
    ASSERT_TRUE(korinst::SetUpsKey(ups, key, value)) << key;
  korinst::WriteFile(ups + "probeups.cfg", "[UPSCFG]\n0=movups01;2000\n");
  const std::string bindings = install.file("hidlink.cfg");
  korinst::WriteFile(bindings, "[HIDLINK]\n1=1234\n");
  auto env = korinst::SafeEnv(install);
  for (const char* dir : {"usbdev/", "usbsys/"}) mkdir(install.file(dir).c_str(), 0755);
  env["KOR_HIDLINK_DEVROOT"] = install.file("usbdev/");
  env["KOR_HIDLINK_SYSROOT"] = install.file("usbsys/");
  env["KOR_HIDLINK_HIDDEV"] = KOR_STAGE_DIR "/hidsim.so";
  env["KOR_HIDSIM_UNITS"] = "id=5678 mode=lumora family=1 opt.model=4 opt.clock=0";
  korinst::Daemon korsrv(install, "korsrv");
  std::string err;
  ASSERT_TRUE(korsrv.Start(env, &err)) << err;
  const std::string line =
      "Erro: sem comunicacao com o UPS ha' 30 s (UPSDL = probeups, COMMDL = hidlink, COMMPORT = 1): a porta nao "
      "abre (" + bindings + ": [HIDLINK] 1 = 1234, mas a unidade USB presente tem o identificador 5678 (unidade "
      "trocada?)); verifique a porta configurada.";
  const std::string log = ups + "pwrsrv.log";
  EXPECT_TRUE(korinst::WaitUntil([&] { return Count(korinst::ReadFile(log), line) == 1; }, 90000))
      << korinst::ReadFile(log);
  EXPECT_EQ(korsrv.Stop(), 0);
  EXPECT_EQ(korinst::ReadFile(bindings), "[HIDLINK]\n1=1234\n") << "the binding is the administrator's to change";
  // The USB search took its lock inside the installation, not in the machine's /run/.
  const std::string usbLock = install.usbLockDir() + "hidlink.lock";
  EXPECT_EQ(access(usbLock.c_str(), F_OK), 0) << usbLock;
}

}  // namespace
