// Shared pieces of the network-side tests: temporary directories and files, bounded
// polling, a scripted monitor behind the request protocol, and a request server on
// loopback that runs the protocol over real sockets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logclass.h"
#include "pwrprobe.h"
#include "pwrsrvprotocol.h"
#include "srvmonitor.h"
#include "srvtest_helper.h"
#include "tcpipsrv.h"

namespace nettest {

// A fresh directory under the temporary directory, removed with everything in it.
using korinst::TempDir;

// The file helpers and the bounded wait of the monitor server's test kit.
using srvtest::FileExists;
using srvtest::ReadFile;
using srvtest::WaitUntil;
using srvtest::WriteFile;
// Entries of a directory, "." and ".." not counted.
size_t CountEntries(const std::string& dir);
// Their names.
std::vector<std::string> ListEntries(const std::string& dir);
// The text part of each line of a dated text log ("dd/mm/yyyy hh:nn:ss tick text").
std::vector<std::string> LogTexts(const std::string& path);
// A value of type T at offset of a frame's data area.
template <typename T>
T At(const tcpipsrv_sendframe& f, size_t offset) {
  T v;
  std::memcpy(&v, f.data + offset, sizeof v);
  return v;
}

// n pseudo-random bytes, the same for the same seed.
std::string RandomBytes(size_t n, unsigned seed);

// Transfers run frame by frame, as a client that keeps them open between requests.
// The handle of a new download of name (0 when refused).
uint32_t OpenDownload(PwrProbe& client, const std::string& name);
// The next piece of download handle appended to gzip; false when refused, at the end
// (empty piece) or on a failed exchange.
bool ReadPiece(PwrProbe& client, uint32_t handle, std::string* gzip);
// Sends bytes as a piece of the upload under *handle (0: a new one, *handle then set);
// whether the server took it.
bool WritePiece(PwrProbe& client, uint32_t* handle, const std::string& bytes);
// Ends upload handle as name; the server's result.
bool CloseUpload(PwrProbe& client, uint32_t handle, const std::string& name);
// A download and an upload of one client, a piece of each done.
struct HalfDoneTransfers {
  uint32_t download = 0, upload = 0;
  // Opens a download of name and reads its first piece; writes the first piece of
  // uploadGzip in a new upload. False when anything is refused.
  bool Begin(PwrProbe& client, const std::string& name, const std::string& uploadGzip);
  // Reads the rest of the download, unpacked into *downloaded; writes the rest of the
  // upload and ends it as uploadName. False when anything fails.
  bool Finish(PwrProbe& client, const std::string& uploadName, std::string* downloaded);

  std::string gzip, uploadGzip;
};
// Whether client, on a connection that did not open transfer handle, is refused (result
// 0, no data) when it reads it, writes a piece to it and closes it as "stolen.txt".
bool RefusedOthersHandle(PwrProbe& client, uint32_t handle);

// A monitor whose answers the test sets and whose calls it records.
class ScriptedMonitor : public SrvMonitor {
 public:
  ScriptedMonitor();

  int Start(const char* directory) override;
  int Stop() override;
  int GetNBState(nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
                 nb_falha_flags* fail) override;
  int GetLimitTimer(int32_t* id, uint32_t* remaining) override;
  int GetFullDischargeStatus(char* status) override;
  void SetUpsVar(int varadd, int vaid) override;
  void SetLimitTimerManual() override;
  void CancelLimitTimer() override;
  int ClearLog() override;
  int DischargeBattery() override;
  int ChangeAutonomy(int mode) override;
  void DisableWriteHistLog() override;
  void EnableWriteHistLog() override;
  void DisableWriteEventLog() override;
  void EnableWriteEventLog() override;
  void DisableWriteSettings() override;
  void EnableWriteSettings() override;

  // Every call as one text ("SetUpsVar 1 2", "DisableWriteEventLog", ...).
  std::vector<std::string> Calls();
  void ClearCalls();
  // Answers.
  std::mutex mutex;
  PwrSrvState state;
  bool stateOk = true, timerOk = true, dischargeOk = true;
  int stopResult = 1, startResult = 1, commandResult = 1;
  // Milliseconds every GetNBState takes (a slow monitor).
  std::atomic<uint32_t> stateDelayMs{0};
  // Highest number of GetNBState calls seen running at once.
  std::atomic<int> inside{0}, maxInside{0};
  // Runs inside DisableWriteEventLog (to observe what happens while paused).
  std::function<void()> onEventPause;

 private:
  void Record(const std::string& call);
  std::vector<std::string> calls_;
};

// The request protocol on a loopback listener (port chosen by the system), with
// its text log in dir/tcpipsrv.log.
class ProtoServer : public TCPIPBinarySrv {
 public:
  // dir: the UPS directory (without trailing "/").
  ProtoServer(const std::string& dir, SrvMonitor* monitor);
  ~ProtoServer() override;
  void OnRequest(const std::string& ip, char* buf, uint32_t len) override;
  // With the owner of the peer's socket, as the daemon's request server does.
  void OnConnRequest(ThConn& conn, char* buf, uint32_t len) override;
  void OnConnEnd(ThConn& conn) override;
  uint16_t Port() const { return static_cast<uint16_t>(GetBoundPort()); }
  PWRSrvProtocol& Protocol() { return protocol_; }
  std::string LogPath() const { return dir_ + "/tcpipsrv.log"; }

 private:
  std::string dir_;
  std::mutex logMutex_;
  TextLogClass log_;
  PWRSrvProtocol protocol_;
};

// 127.0.0.1 in network byte order, for SetBindAddress.
uint32_t Loopback();

}  // namespace nettest
