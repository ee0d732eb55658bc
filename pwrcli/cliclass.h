// CliClass: one connection of the client library to one monitor server. It keeps
// itself connected (through its base TCPIPCli), asks the server's version once per
// connection and its UPS state every second, and keeps the last state in a cache
// that callers read without network traffic. Commands and file transfers of the
// client C interface travel on the same connection, one frame at a time.
//
// Locks: the request lock serialises every frame on the connection (poller,
// commands, transfers share one TCP stream); the connection lock guards the cache
// and the two change detectors and is held only for copies, never across the
// network, so a state read never waits for a request on the wire; the transfer
// lock guards the list of transfer threads, so progress can be read while a
// transfer's frame is on the wire.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmpbit.h"
#include "korcfgapi.h"
#include "pwrcliapi.h"
#include "pwrsrvproto.h"
#include "tcpipcli.h"
#include "thclass.h"

class CliClass;
class ThLoadFile;

// The poll timer of one connection: every 1000 ms, counted from the end of the
// previous tick, it asks for the server's version (once) and state.
class ThUpsReq : public TmrClass {
 public:
  explicit ThUpsReq(CliClass* owner = nullptr) : owner_(owner) {}
  ~ThUpsReq() override;
  void SetOwner(CliClass* owner) { owner_ = owner; }
  void OnTimer() override;

 private:
  CliClass* owner_;
};

class CliClass : public TCPIPCli {
 public:
  // The client version announced when the installation does not tell its own.
  static constexpr const char* kDefaultClientVersion = "5.0";
  // The version assumed for a server that does not answer GetVersion.
  static constexpr const char* kNoVersionServer = "4.0";
  static constexpr uint32_t kPollIntervalMs = 1000;

  // The older of two GetState layouts: a server writes the newest layout that
  // both it and its client know.
  static PwrSrvLayout OlderLayout(PwrSrvLayout a, PwrSrvLayout b);

  CliClass();
  // Stops the connection, then ends every transfer thread.
  ~CliClass() override;

  using TCPIPCli::SendRequest;
  using TCPIPCli::Start;

  // Sends one request frame and replaces it by the reply; false when not connected
  // or when the exchange fails (the connection then drops and reconnects).
  virtual bool SendRequest(tcpipsrv_sendframe* frame);
  // Deletes every transfer whose thread has finished.
  virtual void ClearThLoadFileTerminated();
  // Puts the cache back to the disconnected defaults (all capabilities, "AUTO",
  // no timers, not communicating, no limit timer).
  virtual void ClearUpsVars();
  // Starts a transfer thread with the next transfer id (stored in *id when given).
  virtual bool StartFileThread(bool download, const char* first, const char* second, int32_t* id);
  // Asks the transfer with that id to end and waits up to 200 ms; true when it existed.
  virtual bool StopFileThread(int32_t id);

  // Decoders of the GetState reply layouts (v6, 5.1, 5.0.1, 4) into the given records
  // (each optional). Bits a layout does not carry keep the value the records had.
  using StateDecoder = void(const void* data, nb_capabilities* caps, nb_variaveis* vars,
                            nb_estado_flags* state, nb_falha_flags* fail, int32_t* timerId,
                            uint32_t* timerMs, char* fullDischarge);
  virtual StateDecoder GetStateResponse_To_NBStruct;
  virtual StateDecoder GetStateResponse_v51_To_NBStruct;
  virtual StateDecoder GetStateResponse_v501_To_NBStruct;
  virtual StateDecoder GetStateResponse_v4_To_NBStruct;
  // Copies a GetVersion reply into info (byte 6 and byte 262 forced to 0).
  virtual void GetVersionResponse_To_VersionInfo(korvalent_version_info* info, const void* data);
  virtual void GetVersionResponse_v4_To_VersionInfo(korvalent_version_info* info,
                                                    const void* data);

  // Stop; address and port (a port above 65535 keeps the old pair); name and list
  // id; then Start().
  virtual bool Start(const char* ip, uint32_t port, const char* name, uint32_t id);
  // Address (at most 15 characters), name (at most 20) and port; true when srv was given.
  virtual bool GetServerInfo(kor_srv_struct* srv);
  // As above, and the list id when id is given; true when either was given.
  virtual bool GetServerInfo(kor_srv_struct* srv, uint32_t* id);

  // Commands: true only when the exchange succeeded and the server's result is 1.
  virtual bool PWRSrvRestart();
  // Copies the cache into each record given; false only when not started.
  virtual bool PWRSrvGetState(nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
                              nb_falha_flags* fail, int32_t* timerId, uint32_t* timerMs,
                              char* fullDischarge);
  // As PWRSrvGetState, in one copy under the connection lock; true only when the copy is
  // the server's answer to the connection's latest state request, false when it holds the
  // defaults (not started, not connected, no answer yet, or the server gave no state).
  bool PWRSrvGetAnsweredState(nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
                              nb_falha_flags* fail, int32_t* timerId, uint32_t* timerMs,
                              char* fullDischarge);
  // The milliseconds since the server last answered a request of this connection (of
  // any earlier connection to it too); false while it never has.
  bool PWRSrvGetReplyAge(uint32_t* ms);
  // Bits set (cleared) between the last two PWRSrvUpdateFlags; false when a pointer
  // is null; otherwise whether any bit is set in either output.
  virtual bool PWRSrvGetSetFlags(nb_estado_flags* state, nb_falha_flags* fail);
  virtual bool PWRSrvGetResetFlags(nb_estado_flags* state, nb_falha_flags* fail);
  // Feeds the cached state and failure bytes to the change detectors.
  virtual bool PWRSrvUpdateFlags();
  virtual bool PWRSrvSetUpsVar(int add, int variable);
  virtual bool PWRSrvSetLimitTimerManual();
  virtual bool PWRSrvCancelLimitTimer();
  virtual bool PWRSrvClearLog();
  // The server version text as the poller learned it ("" until known, "4.0" for a
  // server without GetVersion). The pointer stays valid as long as the connection.
  virtual const char* PWRSrvGetVersion();
  virtual bool PWRSrvGetVersionInfo(korvalent_version_info* info);
  virtual bool PWRSrvDischargeBattery();
  virtual bool PWRSrvChangeAutonomy(int value);

  // Transfers run on their own thread; the outcome is read from the progress.
  virtual bool FileDownload(const char* remote, const char* local, int32_t* id);
  virtual bool FileUpload(const char* local, const char* remote, int32_t* id);
  virtual bool FileCancelDownload(int32_t id);
  virtual bool FileCancelUpload(int32_t id);
  // Progress of the transfer with that id; false when the connection holds none.
  virtual bool FileDownloadProgress(int32_t id, int32_t* done, int32_t* total, int* percent,
                                    int* finished);
  virtual bool FileUploadProgress(int32_t id, int32_t* done, int32_t* total, int* percent,
                                  int* finished);

  // Starts polling; true at once when started.
  bool Start() override;
  // Ends polling and the connection and puts the cache back to the defaults.
  bool Stop() override;

  bool IsStarted() const { return started_; }
  // The client version this connection announces in its GetState requests.
  std::string GetClientVersion();
  // One poll: what the poll timer runs every second.
  void Poll(TmrClass* timer);
  // The lines of every connection of this library not taken yet (TakeClientNotes).
  static int TakeNotes(char* text, uint32_t size);

 protected:
  // A lost connection brings the defaults back at the next poll, even when the
  // reconnect timer has connected again meanwhile.
  void OnDisconnect(const std::string& host, uint32_t port) override;
  // A new connection is polled at once.
  void OnConnect(const std::string& host, uint32_t port) override;
  // On standard error as before, and kept for the host's log (TakeClientNotes).
  void OnLog(const std::string& text) override;

 private:
  void ClearUpsVarsLocked();
  // The copy of PWRSrvGetState; *answered tells whether it is the server's answer.
  bool CopyState(nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state, nb_falha_flags* fail,
                 int32_t* timerId, uint32_t* timerMs, char* fullDischarge, bool* answered);
  void SetVersionText(const std::string& text);
  // Notes that the server answered a request now.
  void Replied();
  // Builds the client-information block from the installation's version text.
  void BuildClientInfo();
  // One command frame with the given data; true when done (result 1).
  bool Command(int32_t code, const void* data = nullptr, uint32_t length = 0,
               tcpipsrv_sendframe* reply = nullptr);
  // The layout in which a GetState reply of `length` bytes is read.
  PwrSrvLayout ReplyLayout(uint32_t length);
  void Decode(PwrSrvLayout layout, const void* data, nb_capabilities* caps, nb_variaveis* vars,
              nb_estado_flags* state, nb_falha_flags* fail, int32_t* timerId, uint32_t* timerMs,
              char* fullDischarge);
  std::shared_ptr<ThLoadFile> FindTransfer(int32_t id);
  bool Progress(int32_t id, int32_t* done, int32_t* total, int* percent, int* finished);

  // Connection lock: the cache, the change detectors and the version text.
  ThLockClass lock_;
  // Request lock: one frame on the wire at a time, and the frame buffer.
  std::mutex requestLock_;
  // Transfer lock: the transfer list and the id counter.
  std::mutex transferLock_;
  std::vector<std::shared_ptr<ThLoadFile>> transfers_;
  ThUpsReq pollTimer_;
  // Guards starting and ending the poll timer against the reconnect timer's
  // OnConnect, which hurries the first poll of a new connection.
  std::mutex timerLock_;
  bool polling_ = false;

  nb_falha_flags fail_{};
  nb_estado_flags state_{};
  nb_variaveis vars_{};
  nb_capabilities caps_{};
  CmpBit failCmp_;
  CmpBit stateCmp_;
  int32_t timerId_ = -1;
  uint32_t timerMs_ = 0;
  char fullDischarge_ = 0;
  // Whether the cache holds the server's answer to the latest state request (false
  // with the defaults).
  bool answered_ = false;
  // When the server last answered a request (GetMonotonicTick), and whether it ever has.
  std::atomic<uint32_t> replyTick_{0};
  std::atomic<bool> replied_{false};

  int32_t nextTransferId_ = 0;
  char requestBuffer_[PWRSRV_FRAME_SIZE];
  std::string name_;
  uint32_t listId_ = 0;
  std::atomic<bool> started_{false};
  std::atomic<bool> lost_{false};
  // Fixed storage, so the pointer PWRSrvGetVersion hands out never dangles.
  char version_[8] = {};
  getstate_request clientInfo_{};
};
