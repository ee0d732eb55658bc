// The file transfers of one request server (commands 16 to 19): a download sends the
// gzip of a whole file in 4088-byte replies, an upload collects a gzip in 4080-byte
// requests and unpacks it over the destination. Files are named by the file-name
// macros ("//LOGEVTFILE//", "//PWRSRVCFG//", ...) or by names inside the UPS
// directory; anything else (absolute paths, "..", links leading out of the
// directory, non-regular files) is refused. While a record log of the monitor is
// compressed or replaced, the monitor's writes to it pause.
//
// A transfer belongs to the connection that opened it: a read, write or close of its
// handle from any other connection is refused like that of an unknown handle, so no
// peer reads, spoils or finishes another's transfer by guessing the counter. Open
// transfers are bounded in number, with a share kept for authorised peers (and of it
// one for root and the server's own user on this computer), and closed
// (temporary file removed) when their client leaves them idle or its connection ends. Their
// temporary files lie in the UPS directory, named ".transfer.XXXXXX", so that a
// server that starts after a crash finds and removes the ones left behind.
//
// The shutdown agent runs the command of its settings file (pwrcli.cfg) as the
// administrator and sends the stored mail password to the mail server named there,
// so an upload over that file that would change the command (or switch it on) or
// the mail destination (SERVER, PORT, USERNAME or CAFILE of section MAILSEND) is
// refused unless every piece of it came from the administrator or the server's own
// user on this computer. A PASSWORD key in such an upload never stays in pwrcli.cfg:
// from those two it moves into the password file pwrcli.pwd (mode 0600) once the
// settings are in place, so that an upload that fails changes neither; from anyone
// else it is dropped. The password file itself is never served and never written by
// a transfer, whatever name or directory leads to it.
//
// Lines that refuse a request (a refused name, an unknown or foreign handle, no room)
// go to the refusal writer, which the protocol rate-limits; without one they go to the log.
//
// The handlers run under the request server's one-request-at-a-time rule, so the
// object needs no lock of its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pwrsrvproto.h"

class SrvMonitor;

class FileSrv {
 public:
  using LogFn = std::function<void(const std::string&)>;

  // Most transfers open at once, and how long one may stay idle before it is dropped.
  static constexpr uint32_t kMaxOpen = 16;
  static constexpr uint32_t kIdleMs = 60000;
  // Places among them that only authorised peers may take, and among those the ones
  // that only root and the server's own user on this computer (IsRootOrOwnUser) take,
  // as they keep connection places of their own.
  static constexpr uint32_t kReservedOpen = 8;
  static constexpr uint32_t kOwnOpen = 4;
  // The prefix of the temporary files in the UPS directory.
  static constexpr const char* kTmpPrefix = ".transfer.";
  // What the agent takes from its settings file pwrcli.cfg that only the administrator
  // may set: the command it would run ("" when none) and the mail destination.
  struct AgentView {
    std::string command, server, username, caFile;
    uint32_t port = 0;
    bool operator==(const AgentView& o) const {
      return command == o.command && server == o.server && username == o.username && caFile == o.caFile &&
             port == o.port;
    }
  };
  // Reads the view from pwrcli.cfg of dir; false when the file cannot be read.
  using AgentReader = std::function<bool(const std::string& dir, AgentView* view)>;

  FileSrv() = default;
  // Closes every transfer and removes its temporary file.
  ~FileSrv();
  FileSrv(const FileSrv&) = delete;
  FileSrv& operator=(const FileSrv&) = delete;

  // The UPS directory (ending with "/"), the monitor whose logs pause (may be null)
  // and the text log's writer.
  void SetUpsDir(const std::string& dir) { upsDir_ = dir; }
  void SetMonitor(SrvMonitor* monitor) { monitor_ = monitor; }
  void SetLog(LogFn log) { log_ = std::move(log); }
  void SetRefusal(LogFn refuse) { refuse_ = std::move(refuse); }
  void SetLimits(uint32_t maxOpen, uint32_t idleMs) {
    maxOpen_ = maxOpen;
    idleMs_ = idleMs;
  }
  // Replaces the reading of the agent's settings (tests); by default the
  // configuration library reads them, as the agent does.
  void SetAgentReader(AgentReader reader) { readAgent_ = std::move(reader); }

  // The four handlers: each reads the request in the (unmasked) frame and leaves
  // the reply's result, length and data in it. conn: the connection the request came
  // on (ThConn::GetId; 0 for a caller without connections). trusted: the peer may
  // change files, read the files that hold secrets and take the reserved places.
  // mayNameCommands: the peer may write the agent's command (see above); root and the
  // server's own user on this computer, who also take the places kept for them.
  void OpenDownload(tcpipsrv_sendframe& frame, bool trusted, bool mayNameCommands, uint64_t conn);
  void ReadDownload(tcpipsrv_sendframe& frame, uint64_t conn);
  void WriteUpload(tcpipsrv_sendframe& frame, bool mayNameCommands, uint64_t conn);
  void CloseUpload(tcpipsrv_sendframe& frame, bool mayNameCommands, uint64_t conn);

  // Closes the transfers idle for longer than the idle limit: all, or those of one
  // connection.
  void ExpireIdle();
  void ExpireIdle(uint64_t conn);
  // The connections that hold such transfers.
  std::vector<uint64_t> IdleConnections() const;
  // Closes the transfers of a connection that ended.
  void CloseConnection(uint64_t conn);
  // Closes every transfer (the server stops).
  void CloseAll();
  size_t GetOpenCount() const { return open_.size(); }

  // The path a client's file name stands for in the UPS directory upsDir: a whole
  // file-name macro, or a relative name (optionally after "//UPSCONFIGDIR//") that
  // resolves, symbolic links followed, inside the directory (a file that does not
  // exist yet: its directory must). False for every other name.
  static bool ResolveName(const std::string& name, const std::string& upsDir, std::string* path);
  // Removes the temporary files (and check directories) that an earlier run left in
  // the UPS directory; returns how many.
  static int RemoveStale(const std::string& upsDir);

 private:
  // One open transfer: its temporary file, open for reading (download) or writing.
  struct open_file_struct {
    uint32_t handle = 0;
    uint64_t conn = 0;  // the connection that opened it
    bool upload = false;
    FILE* file = nullptr;
    std::string path;
    uint32_t lastUse = 0;  // monotonic tick of the last command
    // Upload: every piece so far came from a writer that may name the agent's command.
    bool mayNameCommands = false;
  };

  void Log(const std::string& line);
  void Refuse(const std::string& line);
  // The open transfer of that kind under handle when conn opened it; otherwise
  // null, with the refusal line written.
  open_file_struct* Find(uint32_t handle, bool upload, uint64_t conn);
  uint32_t NewHandle();
  // A new empty temporary file ("" and a log line when none can be made).
  std::string NewTmpFile();
  // Lists an open transfer under a new handle; the entry stays valid until the next change.
  open_file_struct* Add(FILE* file, const std::string& path, bool upload, uint64_t conn);
  // Closes the file, removes the temporary file (logged) and drops the entry.
  void Drop(uint32_t handle);
  // Runs work with the monitor's writes paused for the file that path names.
  bool WithWritesPaused(const std::string& path, const std::function<bool()>& work);
  // Room for one more transfer (idle ones are closed first); trusted peers may
  // also take the reserved places but those kept for own peers, own peers every place.
  bool HasRoom(bool trusted, bool own);
  // Whether path is the agent's settings file, and its password file, by any name.
  bool IsAgentFile(const std::string& path) const;
  bool IsPasswordFile(const std::string& path) const;
  // Replaces the agent's settings file dest with the upload tmp under the rules
  // above; whether it did.
  bool InstallAgentSettings(const std::string& tmp, const std::string& dest, bool mayNameCommands);

  std::string upsDir_;
  SrvMonitor* monitor_ = nullptr;
  LogFn log_;
  LogFn refuse_;
  uint32_t maxOpen_ = kMaxOpen;
  uint32_t idleMs_ = kIdleMs;
  uint32_t nextHandle_ = 1;
  AgentReader readAgent_;
  std::vector<open_file_struct> open_;
};
