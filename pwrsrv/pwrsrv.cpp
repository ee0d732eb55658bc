#include "pwrsrv.h"

#include "fileutils.h"
#include "srvcfgdl.h"

PWRSrv::PWRSrv() = default;

PWRSrv::~PWRSrv() { SrvStop(); }

void PWRSrv::AddToLog(const std::string& text) { log_.WriteLine(text); }

int PWRSrv::SrvStart(const char* directory) {
  if (monitor_) return 1;
  if (directory == nullptr) return 0;
  upsDir_ = IncludePathDelimiter(directory);
  log_.SetFile((upsDir_ + "tcpipsrv.log").c_str());
  log_.ClearFile();
  AddToLog("this::SrvStart()");

  AddToLog(std::string("KorCfgDL::GetPwrSrvConfig(") + directory + ")");
  {
    SrvCfgDL korcfg;
    if (!korcfg.Load() || !korcfg.GetPwrSrvConfig(directory, &config_, 0)) {
      AddToLog("Erro ao abrir/ler arquivo de configuracao.");
      return 0;
    }
  }

  // The listener opens whatever the monitor's start gave: its clients then
  // get failure results instead of no answer.
  monitor_ = std::make_unique<SrvClass>();
  AddToLog(std::string("SrvClass::Start(") + directory + ")");
  monitor_->Start(directory);

  AddToLog("TCPIPSrv::Start(port: " + std::to_string(config_.port) + ")");
  quiet_ = false;
  started_ = true;
  return started_ ? 1 : 0;
}

int PWRSrv::SrvStop() {
  if (started_) {
    AddToLog("this::SrvStop()");
    AddToLog("TCPIPSrv::Stop()");
    started_ = false;
  }
  if (monitor_) {
    AddToLog("SrvClass::Stop()");
    monitor_->Stop();
    monitor_.reset();
  }
  return 1;
}
