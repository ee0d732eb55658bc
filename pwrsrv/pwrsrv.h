// PWRSrv: the request server of one UPS directory. SrvStart (the service
// export) creates one per directory of the UPS list; each reads the
// directory's settings, creates and starts the directory's monitor (SrvClass)
// and then opens its TCP listener, so that clients can reach the monitor. A
// monitor that fails to start does not keep the listener closed: its clients
// get failure results instead.
//
// This unit holds the server's lifecycle; the listener and the request
// protocol are the TCP side's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "korcfgapi.h"
#include "logclass.h"
#include "srvclass.h"

class PWRSrv {
 public:
  PWRSrv();
  // Stops a started server.
  virtual ~PWRSrv();
  PWRSrv(const PWRSrv&) = delete;
  PWRSrv& operator=(const PWRSrv&) = delete;

  // Starts serving the UPS directory (a bare id such as "000" or a path): 1 at
  // once when the monitor exists already; otherwise the listener's start result
  // (0 when the settings cannot be read).
  virtual int SrvStart(const char* directory);
  // Closes the listener, then stops and deletes the monitor. Always 1.
  virtual int SrvStop();

  // The monitor, null while the server is stopped. Owned by the server.
  SrvClass* GetMonitor() { return monitor_.get(); }
  const std::string& GetUpsDir() const { return upsDir_; }
  const korvalent_pwrsrv_config& GetConfig() const { return config_; }

 protected:
  // One line in tcpipsrv.log of the UPS directory.
  void AddToLog(const std::string& text);

  // tcpipsrv.log, emptied at each start.
  TextLogClass log_;
  // Request logging is quiet while the same client repeats GetState.
  bool quiet_ = false;
  // The listener's start result; false while stopped.
  bool started_ = false;
  std::unique_ptr<SrvClass> monitor_;
  // The server's own copy of the settings; only the TCP port is used here.
  korvalent_pwrsrv_config config_{};
  // Ends with "/".
  std::string upsDir_;
};
