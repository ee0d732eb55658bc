#include "pwrsrv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fileutils.h"
#include "korcfgdl.h"

PWRSrv::PWRSrv() {
  // A transfer keeps its file open from one request to the next.
  SetHeldDescriptors(FileSrv::kMaxOpen);
  protocol_.SetUnitWait([this](const std::function<int()>& wait) { return LendRequestLock(wait); });
}

PWRSrv::~PWRSrv() { SrvStop(); }

void PWRSrv::AddToLog(const std::string& text) {
  std::lock_guard<std::mutex> lock(logMutex_);
  log_.WriteLine(text);
}

int PWRSrv::SrvStart(const char* directory) {
  if (monitor_) return 1;
  if (directory == nullptr) return 0;
  upsDir_ = IncludePathDelimiter(directory);
  startError_.clear();
  if (!DirExists(upsDir_)) {
    // Listed in srvlist.cfg but not there: no log of its own can say so.
    startError_ = "a UPS directory listed in srvlist.cfg does not exist: " + upsDir_;
    return 0;
  }
  // Nothing of the directory is written (its logs emptied, its stale files removed, its
  // events logged) before this server holds it alone.
  std::string holdNote;
  if (!dirHold_.Take(upsDir_, &startError_, &holdNote)) return 0;
  {
    std::lock_guard<std::mutex> lock(logMutex_);
    log_.SetFile((upsDir_ + "tcpipsrv.log").c_str());
    log_.ClearFile();
  }
  if (!holdNote.empty()) {
    // Also on the terminal: a directory that takes no write just now may not keep the line.
    std::fprintf(stderr, "pwrsrv: %s.\n", holdNote.c_str());
    AddToLog("pwrsrv: " + holdNote + ".");
  }
  AddToLog("this::SrvStart()");

  AddToLog(std::string("KorCfgDL::GetPwrSrvConfig(") + directory + ")");
  // Held until the monitor has read the same file: the library tells what it did not take
  // once while it stays loaded (on standard error), and the monitor takes those lines
  // into pwrsrv.log.
  KorCfgDL korcfg;
  if (!korcfg.Load(KorCfgDL::LibraryPath()) || !korcfg.GetPwrSrvConfig(directory, &config_, 0)) {
    AddToLog("Erro ao abrir/ler arquivo de configuracao.");
    startError_ = "the settings of " + upsDir_ + "pwrsrv.cfg cannot be read";
    return 0;
  }

  // Temporary files of replacements and transfers that a crash cut short; nothing
  // of this server's writes them until it runs.
  if (const int stale = FileSrv::RemoveStale(upsDir_)) {
    AddToLog("Arquivos temporarios antigos removidos: " + std::to_string(stale));
  }

  // The listener opens whatever the monitor's start gave: its clients then
  // get failure results instead of no answer.
  monitor_ = std::make_unique<SrvClass>();
  AddToLog(std::string("SrvClass::Start(") + directory + ")");
  monitor_->Start(directory);
  korcfg.Unload();
  monitorPort_ = std::make_unique<SrvClassMonitor>(*monitor_);
  // Also clears the request log's quiet flag and any transfer left from before.
  protocol_.Open(upsDir_, monitorPort_.get(), [this](const std::string& line) { AddToLog(line); });
  // What of pwrsrv.cfg was not taken goes where the configuration library's lines on the
  // other settings go: the monitor's log and the terminal that starts the daemon.
  for (const std::string& line : protocol_.SettingsLines()) {
    monitor_->AddToLog(line.c_str());
    std::fprintf(stderr, "pwrsrv: %s\n", line.c_str());
  }

  AddToLog("TCPIPSrv::Start(port: " + std::to_string(config_.port) + ")");
  errno = 0;
  started_ = Start(config_.port);
  if (!started_) {
    const int error = errno;
    startError_ = "the request port " + std::to_string(config_.port) + " of " + upsDir_ + " cannot be opened (" +
                  (error != 0 ? std::strerror(error) : "not a port number") + ")";
    AddToLog("Erro ao abrir a porta TCP " + std::to_string(config_.port) + ": " +
             (error != 0 ? std::strerror(error) : "numero de porta invalido") +
             "; os clientes nao alcancam este monitor.");
  }
  return started_ ? 1 : 0;
}

int PWRSrv::SrvStop() {
  if (started_) {
    AddToLog("this::SrvStop()");
    AddToLog("TCPIPSrv::Stop()");
    Stop();
    started_ = false;
  }
  // Transfers that their clients abandoned go with the server.
  protocol_.Close();
  if (monitor_) {
    AddToLog("SrvClass::Stop()");
    monitor_->Stop();
    monitorPort_.reset();
    monitor_.reset();
  }
  dirHold_.Release();
  return 1;
}

void PWRSrv::OnRequest(const std::string& ip, char* buf, uint32_t len) {
  OnRequest(ip.c_str(), buf, len);
}

void PWRSrv::OnRequest(const char* ip, char* buf, uint32_t len) { protocol_.OnRequest(ip, buf, len); }

void PWRSrv::OnConnRequest(ThConn& conn, char* buf, uint32_t len) {
  protocol_.OnRequest(conn.GetIPStr().c_str(), buf, len, &conn.GetPeerOwner(), conn.GetId());
}

void PWRSrv::OnConnEnd(ThConn& conn) { protocol_.ConnectionEnded(conn.GetId()); }

bool PWRSrv::IsQuickRequest(const char* buf, uint32_t len) { return PWRSrvProtocol::IsPoll(buf, len); }

PeerRank PWRSrv::RankPeer(const sockaddr_in& peer, const PeerOwner& owner) {
  return protocol_.GetAuth().RankPeer(IPLongToIPStr(peer.sin_addr.s_addr), owner);
}
