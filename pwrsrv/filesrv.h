// The file transfers of one request server (commands 16 to 19): a download sends the
// gzip of a whole file in 4088-byte replies, an upload collects a gzip in 4080-byte
// requests and unpacks it over the destination. Files are named by the file-name
// macros ("//LOGEVTFILE//", "//PWRSRVCFG//", ...) or by names inside the UPS
// directory; anything else (absolute paths, "..", links leading out of the
// directory, non-regular files) is refused. While a record log of the monitor is
// compressed or replaced, the monitor's writes to it pause.
//
// Open transfers are bounded in number, with a share kept for authorised peers, and
// closed (temporary file removed) when their client leaves them idle. Their
// temporary files lie in the UPS directory, named ".transfer.XXXXXX", so that a
// server that starts after a crash finds and removes the ones left behind.
//
// The shutdown agent runs the command of its settings file (pwrcli.cfg) as the
// administrator, so an upload over that file that would change the command (or
// switch it on) is refused unless every piece of it came from the administrator or
// the server's own user on this computer.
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
  // Places among them that only authorised peers may take.
  static constexpr uint32_t kReservedOpen = 8;
  // The prefix of the temporary files in the UPS directory.
  static constexpr const char* kTmpPrefix = ".transfer.";
  // Reads the command the agent would run from the settings file pwrcli.cfg of dir
  // ("" when none); false when the file cannot be read.
  using CommandReader = std::function<bool(const std::string& dir, std::string* command)>;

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
  void SetLimits(uint32_t maxOpen, uint32_t idleMs) {
    maxOpen_ = maxOpen;
    idleMs_ = idleMs;
  }
  // Replaces the reading of the agent's command (tests); by default the
  // configuration library reads it, as the agent does.
  void SetCommandReader(CommandReader reader) { readCommand_ = std::move(reader); }

  // The four handlers: each reads the request in the (unmasked) frame and leaves
  // the reply's result, length and data in it. trusted: the peer may change files,
  // read the files that hold secrets and take the reserved places. mayNameCommands:
  // the peer may write the agent's command (see above).
  void OpenDownload(tcpipsrv_sendframe& frame, bool trusted);
  void ReadDownload(tcpipsrv_sendframe& frame);
  void WriteUpload(tcpipsrv_sendframe& frame, bool mayNameCommands);
  void CloseUpload(tcpipsrv_sendframe& frame, bool mayNameCommands);

  // Closes the transfers idle for longer than the idle limit.
  void ExpireIdle();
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
    bool upload = false;
    FILE* file = nullptr;
    std::string path;
    uint32_t lastUse = 0;  // monotonic tick of the last command
    // Upload: every piece so far came from a writer that may name the agent's command.
    bool mayNameCommands = false;
  };

  void Log(const std::string& line);
  open_file_struct* Find(uint32_t handle, bool upload);
  uint32_t NewHandle();
  // A new empty temporary file ("" and a log line when none can be made).
  std::string NewTmpFile();
  // Lists an open transfer under a new handle; the entry stays valid until the next change.
  open_file_struct* Add(FILE* file, const std::string& path, bool upload);
  // Closes the file, removes the temporary file (logged) and drops the entry.
  void Drop(uint32_t handle);
  // Runs work with the monitor's writes paused for the file that path names.
  bool WithWritesPaused(const std::string& path, const std::function<bool()>& work);
  // Room for one more transfer (idle ones are closed first); trusted peers may
  // also take the reserved places.
  bool HasRoom(bool trusted);
  // Whether the unpacked upload tmp may replace dest: false when dest is the
  // agent's settings file and the upload would change the command it runs.
  bool KeepsAgentCommand(const std::string& tmp, const std::string& dest);

  std::string upsDir_;
  SrvMonitor* monitor_ = nullptr;
  LogFn log_;
  uint32_t maxOpen_ = kMaxOpen;
  uint32_t idleMs_ = kIdleMs;
  uint32_t nextHandle_ = 1;
  CommandReader readCommand_;
  std::vector<open_file_struct> open_;
};
