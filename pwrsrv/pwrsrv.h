// PWRSrv: the request server of one UPS directory. SrvStart (the service
// export) creates one per directory of the UPS list; each reads the
// directory's settings, creates and starts the directory's monitor (SrvClass)
// and then opens its TCP listener, so that clients can reach the monitor. A
// monitor that fails to start does not keep the listener closed: its clients
// get failure results instead.
//
// The listener is a TCPIPBinarySrv of 4096-byte frames; what a frame asks of
// the monitor is PWRSrvProtocol's (pwrsrvprotocol.h). Requests run on the
// listener's connection threads, one at a time; SrvStart and SrvStop on the
// host's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <mutex>

#include "cappedlog.h"
#include "korcfgapi.h"
#include "logclass.h"
#include "pwrsrvprotocol.h"
#include "srvclass.h"
#include "srvclassmonitor.h"
#include "tcpipsrv.h"
#include "upsdirhold.h"

class PWRSrv : public TCPIPBinarySrv {
 public:
  PWRSrv();
  // Stops a started server.
  ~PWRSrv() override;
  PWRSrv(const PWRSrv&) = delete;
  PWRSrv& operator=(const PWRSrv&) = delete;

  // Starts serving the UPS directory (a bare id such as "000" or a path): 1 at
  // once when the monitor exists already; otherwise the listener's start result
  // (0 when the settings cannot be read).
  virtual int SrvStart(const char* directory);
  // Closes the listener and its connections and the open file transfers, then
  // stops and deletes the monitor. Always 1.
  virtual int SrvStop();

  // A request frame from the peer ip: handled by the protocol, reply left in buf.
  void OnRequest(const std::string& ip, char* buf, uint32_t len) override;
  virtual void OnRequest(const char* ip, char* buf, uint32_t len);
  // The frame server's entry: the protocol also learns who owns the peer's socket
  // and which connection asks (transfers belong to it).
  void OnConnRequest(ThConn& conn, char* buf, uint32_t len) override;
  // The transfers of a connection that ended are closed.
  void OnConnEnd(ThConn& conn) override;
  // State and version polls go before other requests.
  bool IsQuickRequest(const char* buf, uint32_t len) override;
  // Ranks peers for the connection places by the protocol's rule (RequestAuth).
  PeerRank RankPeer(const sockaddr_in& peer, const PeerOwner& owner) override;

  // The monitor, null while the server is stopped. Owned by the server.
  SrvClass* GetMonitor() { return monitor_.get(); }
  const std::string& GetUpsDir() const { return upsDir_; }
  const korvalent_pwrsrv_config& GetConfig() const { return config_; }
  // Why the last SrvStart gave 0, one line naming the directory (also written to
  // tcpipsrv.log where the directory exists and this server holds it); empty after a
  // successful start.
  const std::string& GetStartError() const { return startError_; }

 protected:
  // One line in tcpipsrv.log of the UPS directory (from any thread).
  void AddToLog(const std::string& text);

  // tcpipsrv.log, emptied at each start; any peer can make it grow, so it is capped.
  std::mutex logMutex_;
  CappedTextLog log_;
  // The listener's start result; false while stopped.
  bool started_ = false;
  std::unique_ptr<SrvClass> monitor_;
  // The protocol's view of the monitor, alive as long as the monitor.
  std::unique_ptr<SrvClassMonitor> monitorPort_;
  // Request handling, the request log's quiet flag and the open file transfers.
  PWRSrvProtocol protocol_;
  // The server's own copy of the settings; only the TCP port is used here.
  korvalent_pwrsrv_config config_{};
  // Ends with "/".
  std::string upsDir_;
  // The hold of the UPS directory, taken before anything of the directory is written and
  // kept until the server has stopped: a second monitor of the installation, started
  // with another lock directory, writes nothing there.
  UpsDirHold dirHold_;
  std::string startError_;
};
