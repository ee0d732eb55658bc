// The device settings as an administrator changes them, end to end over the
// real parts: the korsrv daemon with the Lumora driver over the serial library,
// a simulated Lumora unit of family 1 on a pseudo-terminal, the real client
// library and the plug-in inside the real shell. Reading the settings, changing
// the battery charge and the sensitivity and saving must leave a monitored
// unit after the monitor restarts.
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "daemonproc.h"
#include "korinst.h"
#include "translator_helper.h"
#include "upssimproc.h"

using namespace trtest;

namespace {

class DeviceSettingsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(korinst::LinkStaged(install_));
    port_ = korinst::FreePort();
    ups_ = korinst::AddSerialUps(install_, 0, 1, port_);
    korinst::WriteFile(install_.file("pwrcli.cfg"), "[CLILIST]\n0 = e2e;127.0.0.1;" + std::to_string(port_) + "\n");
    env_ = korinst::SafeEnv(install_);
    // The shell and its plug-in find the installation through the environment.
    for (const auto& [name, value] : env_) {
      if (name != "PATH" && name != "HOME") ::setenv(name.c_str(), value.c_str(), 1);
    }
    sim_ = std::make_unique<korinst::UpsSim>(korinst::SerialDevice(install_, 1), "lumora", 1);
    ASSERT_TRUE(sim_->Ready()) << sim_->Output();
    std::string err;
    ASSERT_TRUE(korsrv_.Start(env_, &err)) << err;
    ASSERT_NO_FATAL_FAILURE(shell_.Start());
  }

  QJsonObject Get(const QByteArray& target) {
    const qltest::HttpReply reply = shell_.Send("GET", target);
    return QJsonDocument::fromJson(reply.body).object();
  }
  bool Communicates() {
    return Get("/mon/1.0/device/000")["status"].toObject()["connected"].toInt() == 1;
  }

  korinst::Installation install_;
  int port_ = 0;
  std::string ups_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<korinst::UpsSim> sim_;
  korinst::Daemon korsrv_{install_, "korsrv"};
  ShellWithPlugin shell_;
};

TEST_F(DeviceSettingsEndToEnd, SavedSettingsStayAndTheUnitCommunicatesAfterARestart) {
  ASSERT_TRUE(korinst::WaitUntil([&] { return Communicates(); }, 30000))
      << korinst::ReadFile(ups_ + "pwrsrv.log") << shell_.output().toStdString();

  QJsonObject doc = Get("/mon/1.0/device/000/config");
  ASSERT_EQ(doc["upstype"].toObject()["id"].toInt(), 3) << korinst::ReadFile(ups_ + "pwrsrv.cfg");
  ASSERT_EQ(doc["upstype"].toObject()["family"].toInt(), 1);
  QJsonObject specific = doc["specific"].toObject();
  specific["icargabat"] = "CARGABATHI";
  specific["sensrede"] = "SENSHI";
  doc["specific"] = specific;
  const qltest::HttpReply saved =
      shell_.Send("POST", "/mon/1.0/device/000/config", QJsonDocument(doc).toJson(QJsonDocument::Compact));
  ASSERT_EQ(saved.status, 200) << saved.body.toStdString();
  EXPECT_EQ(saved.body, "{\"status\":1}");

  const QJsonObject back = Get("/mon/1.0/device/000/config")["specific"].toObject();
  EXPECT_EQ(back["icargabat"].toString(), "CARGABATHI");
  EXPECT_EQ(back["sensrede"].toString(), "SENSHI");
  // The unit's family keeps its description file, with the new settings in it.
  const std::string family = korinst::ReadFile(ups_ + "upscfg01.cfg");
  EXPECT_NE(family.find("CARGABATHI"), std::string::npos) << family;
  EXPECT_NE(family.find("SENSHI"), std::string::npos);

  // The monitor reads its settings when it starts: after a restart the unit
  // is found again through its description file.
  EXPECT_EQ(korsrv_.Stop(), 0);
  ASSERT_TRUE(korinst::WaitUntil([&] { return !Communicates(); }, 30000));
  const size_t framesBefore = korinst::ReadFile(sim_->link() + ".frames").size();
  std::string err;
  ASSERT_TRUE(korsrv_.Start(env_, &err)) << err;
  EXPECT_TRUE(korinst::WaitUntil([&] { return Communicates(); }, 30000))
      << korinst::ReadFile(ups_ + "pwrsrv.log");
  EXPECT_GT(korinst::ReadFile(sim_->link() + ".frames").size(), framesBefore);
}

}  // namespace
