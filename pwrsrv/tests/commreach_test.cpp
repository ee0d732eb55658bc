// The monitor's one line about a UPS it cannot reach tells a serial port that does
// not open (the device and the system's reason) from a unit that does not answer on
// a port that opened (the cable, the port, the model). korsrv runs lumoradrv over
// the serial library, with the installation's device pattern.
#include <gtest/gtest.h>

#include <memory>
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
    bool device;  // a simulated unit that stays silent sits behind the port
    std::string ending;
  };
  const Case cases[] = {
      {"no device", false, ": a porta nao abre (@DEV: No such file or directory); verifique a porta configurada."},
      {"a silent unit", true, "; verifique o cabo, a porta e o modelo."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korinst::Installation install;
    ASSERT_TRUE(korinst::LinkStaged(install));
    const int port = korinst::FreePort();
    ASSERT_NE(port, 0);
    const std::string ups = korinst::AddSerialUps(install, 0, 8, port);
    const std::string device = korinst::SerialDevice(install, 8);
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
    ASSERT_TRUE(korsrv.Start(korinst::SafeEnv(install), &err)) << err;
    const std::string line =
        "Erro: sem comunicacao com o UPS ha' 30 s (UPSDL = lumoradrv, COMMDL = rs232, COMMPORT = 8)" + ending;
    const std::string log = ups + "pwrsrv.log";
    EXPECT_TRUE(korinst::WaitUntil([&] { return Count(korinst::ReadFile(log), line) == 1; }, 90000))
        << korinst::ReadFile(log);
    EXPECT_EQ(Count(korinst::ReadFile(log), "Erro: sem comunicacao com o UPS"), 1) << korinst::ReadFile(log);
    EXPECT_EQ(korsrv.Stop(), 0);
  }
}

}  // namespace
