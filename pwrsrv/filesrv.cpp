/*
 * Serves file downloads and uploads in pieces through gzip temporary files, each listed in open_
 * under a handle. A download packs the whole file first, then hands the gzip out chunk by chunk
 * until an empty reply ends it. An upload gathers pieces under the handle its first write created;
 * the destination name comes only with the close, which unpacks the file or passes it to
 * InstallAgentSettings. Handlers set a failure reply first and turn it into success late, so an
 * early return answers with failure. Drop takes an entry off the list and deletes its temporary
 * file.
 */
#include "filesrv.h"

#include "writepause.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "fileutils.h"
#include "cfgclass.h"
#include "korcfgdl.h"
#include "logtext.h"
#include "mailsecret.h"
#include "srvmonitor.h"
#include "strutils.h"
#include "thclass.h"
#include "zlclass.h"

namespace {

// The shutdown agent's settings file. Its mail password lives in pwrcli.pwd, but an
// older file that no store has rewritten may still hold it: only peers that may change
// things may fetch it.
const char kSecretMacro[] = "//PWRCLICFG//";
const char kUpsDirPrefix[] = "//UPSCONFIGDIR//";

// A name travels NUL-terminated in the data area; one without a NUL ends at max.
std::string NameAt(const tcpipsrv_sendframe& frame, uint32_t offset, uint32_t max) {
  const char* p = frame.data + offset;
  return std::string(p, strnlen(p, max));
}

filesrv_handle HandleOf(const tcpipsrv_sendframe& frame) {
  filesrv_handle h;
  std::memcpy(&h, frame.data, sizeof h);
  return h;
}

// With h null the data area stays as it was, so the request's bytes can still be read afterwards.
// The request's length is overwritten in either case, so a handler that needs it must save it
// first.
void Reply(tcpipsrv_sendframe& frame, bool ok, const filesrv_handle* h) {
  frame.command = ok ? 1 : 0;
  frame.length = h ? static_cast<int32_t>(sizeof *h) : 0;
  if (h) std::memcpy(frame.data, h, sizeof *h);
}

std::string RealPath(const std::string& path) {
  std::string real;
  if (char* r = ::realpath(path.c_str(), nullptr)) {
    real = r;
    ::free(r);
  }
  return real;
}

// The slash joined to realDir keeps siblings out: for /ups, /ups/a passes while /ups2/a does not.
// The directory itself and an empty path fail too.
bool Inside(const std::string& real, const std::string& realDir) {
  return !real.empty() && real.size() > realDir.size() + 1 &&
         real.compare(0, realDir.size() + 1, realDir + "/") == 0;
}

// True for a name that is one macro and nothing else: in //PWRSRVCFG// (13 characters) the first
// slash after the leading two is at 11, which is size - 2. //UPSCONFIGDIR//a.txt does not end in
// two slashes, so it is handled as a relative name.
bool IsWholeMacro(const std::string& name) {
  return name.size() > 4 && name.compare(0, 2, "//") == 0 &&
         name.compare(name.size() - 2, 2, "//") == 0 && name.find('/', 2) == name.size() - 2;
}

// A file's path with its directory resolved (symbolic links followed), so that two
// names of one file compare equal also when the file does not exist.
std::string CanonicalFile(const std::string& path) {
  // Only the directory is resolved; a link in the last component keeps its own name. If the
  // directory cannot be resolved, the path comes back unchanged.
  const std::string dir = RealPath(ExtractFilePath(path).empty() ? "." : ExtractFilePath(path));
  return dir.empty() ? path : dir + "/" + ExtractFileName(path);
}

// The agent reads its settings through the configuration library; so does this check.
bool ReadAgentView(const std::string& dir, FileSrv::AgentView* view) {
  KorCfgDL korcfg;
  if (!korcfg.Load(KorCfgDL::LibraryPath())) return false;
  korvalent_shutsrv_config cfg;
  std::memset(&cfg, 0, sizeof cfg);
  if (korcfg.GetShutSrvConfig(dir.c_str(), &cfg) == 0) return false;
  auto text = [](const char* field, size_t size) { return std::string(field, strnlen(field, size)); };
  // The command counts only with its flag set, so an upload that merely switches on a command
  // already in the file also shows as a change.
  view->command = (cfg.flags & KOR_SHUT_RUNCOMMAND) != 0 ? text(cfg.cmdline, sizeof cfg.cmdline) : std::string();
  view->server = text(cfg.server, sizeof cfg.server);
  view->username = text(cfg.username, sizeof cfg.username);
  view->port = cfg.mail_port;
  using CaFileFn = int (*)(const char*, char*, uint32_t);
  // A library without this function makes the whole view fail, and an upload that needs the
  // comparison is then refused.
  const auto caFile = reinterpret_cast<CaFileFn>(korcfg.GetSymbol("GetShutSrvMailCaFile"));
  char path[4096] = {};
  if (!caFile || caFile(dir.c_str(), path, sizeof path) == 0) return false;
  view->caFile = path;
  return true;
}

bool IsReadableRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && FilePermToRead(path);
}

}  // namespace

FileSrv::~FileSrv() { CloseAll(); }

void FileSrv::Log(const std::string& line) {
  if (log_) log_(line);
}

void FileSrv::Refuse(const std::string& line) {
  if (refuse_) {
    refuse_(line);
  } else {
    Log(line);
  }
}

bool FileSrv::ResolveName(const std::string& name, const std::string& upsDir,
                          std::string* path) {
  if (name.empty()) return false;
  if (IsWholeMacro(name)) {
    std::string expanded = ParseMacroFileName(name, upsDir);
    if (expanded == name) return false;  // not one of the macros
    *path = expanded;
    return true;
  }
  std::string rel = name;
  if (rel.compare(0, std::strlen(kUpsDirPrefix), kUpsDirPrefix) == 0) {
    rel = rel.substr(std::strlen(kUpsDirPrefix));
  }
  if (rel.empty() || rel[0] == '/') return false;
  std::vector<std::string> parts;
  Tokenize(parts, rel.c_str(), '/');
  // Compared part by part, so a..b is accepted while a/../b is refused, even though it would lead
  // back inside.
  for (const std::string& part : parts) {
    if (part == "..") return false;
  }
  const std::string realDir = RealPath(upsDir);
  if (realDir.empty()) return false;
  const std::string candidate = IncludePathDelimiter(upsDir) + rel;
  struct stat st;
  // lstat, not stat, so that a link whose target is missing counts as existing: its real path is
  // then empty and the name is refused. With stat it would pass for a new file below.
  if (::lstat(candidate.c_str(), &st) == 0) {
    // Links are followed, but must end inside the directory.
    const std::string real = RealPath(candidate);
    if (!Inside(real, realDir)) return false;
    *path = real;
    return true;
  }
  // A file that does not exist yet: its directory must lie inside (or be) the UPS
  // directory. A download of it then fails as "not found".
  const std::string parent = RealPath(ExtractFilePath(candidate));
  // A parent that cannot be resolved is empty and passes neither test, so a name in a directory
  // that does not exist is refused.
  if (parent != realDir && !Inside(parent, realDir)) return false;
  const std::string file = ExtractFileName(candidate);
  if (file.empty() || file == "." || file == "..") return false;
  *path = parent + "/" + file;
  return true;
}

// Handle and direction must both match, so a download's handle used for an upload counts as
// unknown. Handle 0 matches nothing, because in WriteUpload it asks for a new transfer. The
// pointer holds only until open_ changes.
FileSrv::open_file_struct* FileSrv::Find(uint32_t handle, bool upload, uint64_t conn) {
  for (open_file_struct& e : open_) {
    if (handle == 0 || e.handle != handle || e.upload != upload) continue;
    if (e.conn == conn) return &e;
    // Answered as an unknown handle: the peer learns nothing of the other's transfer.
    Refuse(LogPrintf("ERROR: Transferencia de outra conexao (handle: %u)", handle));
    return nullptr;
  }
  Refuse("ERROR: File not open");
  return nullptr;
}

// After 4294967295 the counter wraps; 0 is skipped because it means a new upload, and a number
// still held by an open transfer is passed over.
uint32_t FileSrv::NewHandle() {
  for (;;) {
    uint32_t h = nextHandle_++;
    if (h == 0) continue;
    bool used = false;
    for (const open_file_struct& e : open_) used = used || e.handle == h;
    if (!used) return h;
  }
}

// mkostemp creates the file under a unique name, so the name stays taken after the descriptor is
// closed; callers reopen it by path. Until Add lists the file, the caller must remove it on
// failure.
std::string FileSrv::NewTmpFile() {
  std::string pattern = IncludePathDelimiter(upsDir_) + kTmpPrefix + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    Log("ERROR: Arquivo temporario nao criado.");
    return std::string();
  }
  ::close(fd);
  return name.data();
}

int FileSrv::RemoveStale(const std::string& upsDir) {
  int removed = 0;
  for (const std::string& path : StaleTmpEntries(upsDir)) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      removed += ::unlink(path.c_str()) == 0 ? 1 : 0;
    } else if (ExtractFileName(path).compare(0, std::strlen(kTmpPrefix), kTmpPrefix) == 0) {
      // A check directory of an upload over the agent's settings: its one file and
      // the temporary file of that file's unpacking.
      RemoveStaleTmpFiles(path, "pwrcli.cfg");
      ::unlink((path + "/pwrcli.cfg").c_str());
      removed += ::rmdir(path.c_str()) == 0 ? 1 : 0;
    }
  }
  return removed;
}

// Both sides are made canonical, so the file is recognised also when its directory is reached
// through a link.
bool FileSrv::IsAgentFile(const std::string& path) const {
  const std::string agentFile = ParseMacroFileName(kSecretMacro, upsDir_);
  return !agentFile.empty() && CanonicalFile(path) == CanonicalFile(agentFile);
}

bool FileSrv::IsPasswordFile(const std::string& path) const {
  const std::string agentFile = ParseMacroFileName(kSecretMacro, upsDir_);
  return mailsecret::IsPasswordFile(path, ExtractFilePath(CanonicalFile(agentFile)) + "/" + mailsecret::kFileName);
}

// Works on an unpacked copy in a directory of its own: takes PASSWORD out, compares the rest with
// the settings in place, stages the password, packs the copy into tmp again, unpacks that over
// dest and commits the password. ok carries a failure to the end, so later steps are skipped but
// the check directory is still cleared. tmp must be closed already, as it is read and then
// rewritten.
bool FileSrv::InstallAgentSettings(const std::string& tmp, const std::string& dest, bool mayNameCommands) {
  std::string pattern = IncludePathDelimiter(upsDir_) + kTmpPrefix + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) {
    Log("ERROR: Arquivo temporario nao criado.");
    return false;
  }
  const std::string checkDir = name.data();
  // The name must be pwrcli.cfg, since the view reader gets only a directory and looks for that
  // file in it.
  const std::string unpacked = checkDir + "/pwrcli.cfg";
  const std::string destDir = ExtractFilePath(CanonicalFile(dest));
  bool ok = DecompressFile(tmp.c_str(), unpacked.c_str(), true) == 1;
  // An uploaded PASSWORD leaves the settings, which every user may read.
  std::string password;
  bool hasPassword = false;
  if (ok) {
    RegCfgClass cfg;
    ok = cfg.Open(unpacked);
    if (!ok) Refuse(LogPrintf("ERROR: Arquivo de configuracao invalido: %s", CleanLogText(dest).c_str()));
    hasPassword = ok && cfg.KeyExists("MAILSEND", "PASSWORD");
    if (hasPassword) {
      password = Trim(cfg.ReadStr("MAILSEND", "PASSWORD", ""));
      ok = cfg.DeleteKey("MAILSEND", "PASSWORD") && cfg.FlushCache();
    }
  }
  if (ok && !mayNameCommands) {
    const AgentReader& read = readAgent_ ? readAgent_ : AgentReader(ReadAgentView);
    AgentView then, now;
    // If either view cannot be read there is nothing to compare, and the upload fails.
    ok = read(IncludePathDelimiter(checkDir), &then) && read(IncludePathDelimiter(destDir), &now);
    // An empty command passes, so a peer without the right may switch the command off, but may not
    // set or change one.
    if (ok && !then.command.empty() && then.command != now.command) {
      Refuse(LogPrintf("ERROR: Comando do agente so' pode ser definido pelo administrador: %s",
                       CleanLogText(dest).c_str()));
      ok = false;
    } else if (ok && (then.server != now.server || then.port != now.port || then.username != now.username ||
                      then.caFile != now.caFile)) {
      Refuse(LogPrintf("ERROR: Destino do correio so' pode ser mudado pelo administrador: %s",
                       CleanLogText(dest).c_str()));
      ok = false;
    }
  }
  // The password is written out before and put in place after the settings, so that
  // an upload that fails changes neither file.
  const bool storePassword = ok && hasPassword && mayNameCommands;
  mailsecret::PendingFile secret;
  if (storePassword) {
    ok = secret.Write(IncludePathDelimiter(destDir) + mailsecret::kFileName, password);
    if (!ok) Log("ERROR: Senha do correio nao gravada.");
  } else if (ok && hasPassword) {
    Log(LogPrintf("Senha do correio enviada descartada: %s", CleanLogText(dest).c_str()));
  }
  if (ok) {
    Log(LogPrintf("DecompressFile(from: %s, to: %s)", tmp.c_str(), CleanLogText(dest).c_str()));
    // Packed again from the checked copy, because the gzip as it arrived may still hold the
    // PASSWORD key. Only the unpacking over dest needs the pause.
    ok = CompressFile(unpacked.c_str(), tmp.c_str(), true) == 1 &&
         WithWritesPaused(dest, [&] { return DecompressFile(tmp.c_str(), dest.c_str(), true) == 1; });
  }
  if (ok && storePassword) {
    ok = secret.Commit();
    if (!ok) Log("ERROR: Senha do correio nao gravada.");
  }
  ::unlink(unpacked.c_str());
  ::rmdir(checkDir.c_str());
  return ok;
}

// Takes over the open file: from here on Drop closes it and removes path. push_back may move the
// list, so pointers from earlier Find or Add calls become invalid.
FileSrv::open_file_struct* FileSrv::Add(FILE* file, const std::string& path, bool upload, uint64_t conn) {
  open_file_struct entry;
  entry.handle = NewHandle();
  entry.conn = conn;
  entry.upload = upload;
  entry.file = file;
  entry.path = path;
  entry.lastUse = GetMonotonicTick();
  open_.push_back(entry);
  return &open_.back();
}

// file is null when CloseUpload has closed it already, hence the test. Erasing shifts the later
// entries down, so an index loop that calls this must not advance after it.
void FileSrv::Drop(uint32_t handle) {
  for (size_t i = 0; i < open_.size(); ++i) {
    if (open_[i].handle != handle) continue;
    if (open_[i].file) std::fclose(open_[i].file);
    Log(LogPrintf("remove(%s)", open_[i].path.c_str()));
    std::remove(open_[i].path.c_str());
    open_.erase(open_.begin() + static_cast<long>(i));
    return;
  }
}

void FileSrv::ExpireIdle() {
  for (uint64_t conn : IdleConnections()) ExpireIdle(conn);
}

std::vector<uint64_t> FileSrv::IdleConnections() const {
  const uint32_t now = GetMonotonicTick();
  std::vector<uint64_t> idle;
  for (const auto& entry : open_) {
    // The unsigned difference stays right when the tick wraps: last use at 4294967000 and now at
    // 704 gives 1000.
    if (now - entry.lastUse > idleMs_ && std::find(idle.begin(), idle.end(), entry.conn) == idle.end()) {
      idle.push_back(entry.conn);
    }
  }
  return idle;
}

void FileSrv::ExpireIdle(uint64_t conn) {
  const uint32_t now = GetMonotonicTick();
  for (size_t i = 0; i < open_.size();) {
    if (open_[i].conn == conn && now - open_[i].lastUse > idleMs_) {
      Log(LogPrintf("Transferencia abandonada (handle: %u)", open_[i].handle));
      Drop(open_[i].handle);
    } else {
      ++i;
    }
  }
}

void FileSrv::CloseConnection(uint64_t conn) {
  for (size_t i = 0; i < open_.size();) {
    if (open_[i].conn == conn) {
      Log(LogPrintf("Transferencia encerrada com a conexao (handle: %u)", open_[i].handle));
      Drop(open_[i].handle);
    } else {
      ++i;
    }
  }
}

void FileSrv::CloseAll() {
  while (!open_.empty()) Drop(open_.front().handle);
}

// Counts the open transfers of all peers together. With 16 places, reserved is 8 and kept is 4, so
// an ordinary peer gets in below 8 open transfers, an authorised one below 12 and an own one below
// 16. The halving scales this for small limits: with maxOpen_ 4 the bounds are 2, 3 and 4.
bool FileSrv::HasRoom(bool trusted, bool own) {
  ExpireIdle();
  const uint32_t reserved = std::min(kReservedOpen, maxOpen_ / 2);
  const uint32_t kept = std::min(kOwnOpen, reserved / 2);
  const uint32_t room = own ? maxOpen_ : trusted ? maxOpen_ - kept : maxOpen_ - reserved;
  if (open_.size() < room) return true;
  Refuse("ERROR: Too many open transfers");
  return false;
}

bool FileSrv::WithWritesPaused(const std::string& path, const std::function<bool()>& work) {
  // The pause lasts as long as this object, so it covers all of work and ends on return.
  WritePause<SrvMonitor> pause(monitor_, path);
  return work();
}

void FileSrv::OpenDownload(tcpipsrv_sendframe& frame, bool trusted, bool mayNameCommands, uint64_t conn) {
  Log("this::OpenDownload()");
  const std::string name = NameAt(frame, 0, FILESRV_DOWNLOAD_NAME);
  Reply(frame, false, nullptr);
  std::string path;
  if (!ResolveName(name, upsDir_, &path)) {
    Refuse(LogPrintf("ERROR: Nome de arquivo recusado: %s", CleanLogText(name).c_str()));
    return;
  }
  // By any of its names (a UPS directory may be the installation directory itself).
  // The password file goes to nobody: it is the agent's alone.
  if ((!trusted && IsAgentFile(path)) || IsPasswordFile(path)) {
    Refuse(LogPrintf("ERROR: Acesso negado ao arquivo: %s", CleanLogText(name).c_str()));
    return;
  }
  // The existence check too runs under the pause, which writes out the history samples
  // still in memory: a history file that the monitor's next one-minute write would make
  // exists by then.
  std::string tmp;
  const bool packed = WithWritesPaused(path, [&] {
    if (!IsReadableRegularFile(path)) {
      Refuse(LogPrintf("ERROR: File not found: %s", CleanLogText(path).c_str()));
      return false;
    }
    if (!HasRoom(trusted, mayNameCommands)) return false;
    tmp = NewTmpFile();
    if (tmp.empty()) return false;
    Log(LogPrintf("CompressFile(from: %s, to: %s)", CleanLogText(path).c_str(), tmp.c_str()));
    return CompressFile(path.c_str(), tmp.c_str(), true) == 1;
  });
  // An empty tmp means that nothing was created. A failed compression leaves tmp set, and the file
  // is removed below.
  if (tmp.empty()) return;
  Log(LogPrintf("fopen(%s)", tmp.c_str()));
  FILE* file = packed ? std::fopen(tmp.c_str(), "rb") : nullptr;
  struct stat st;
  // The reply carries the gzip's size as a signed 32-bit number, so one above 2147483647 bytes is
  // refused.
  if (!file || ::fstat(fileno(file), &st) != 0 || st.st_size > INT32_MAX) {
    if (file) std::fclose(file);
    std::remove(tmp.c_str());
    return;
  }
  const filesrv_handle h{Add(file, tmp, false, conn)->handle, static_cast<int32_t>(st.st_size)};
  Reply(frame, true, &h);
}

void FileSrv::ReadDownload(tcpipsrv_sendframe& frame, uint64_t conn) {
  Log("this::ReadDownload()");
  Log("fread(tempfile)");
  // Copied out first, because fread puts the chunk over the same data area.
  const filesrv_handle h = HandleOf(frame);
  Reply(frame, false, nullptr);
  open_file_struct* entry = Find(h.handle, false, conn);
  if (!entry) return;
  entry->lastUse = GetMonotonicTick();
  const size_t n = std::fread(frame.data, 1, FILESRV_DOWNLOAD_CHUNK, entry->file);
  if (n > 0) {
    frame.command = 1;
    frame.length = static_cast<int32_t>(n);
    return;
  }
  // No bytes means the end or an error. The end answers success with length 0: a gzip of 10000
  // bytes goes out as 4088, 4088, 1824 and then 0. ferror must be asked before Drop closes the
  // file.
  frame.command = std::ferror(entry->file) ? 0 : 1;
  Log("fclose(tempfile)");
  Drop(h.handle);
}

void FileSrv::WriteUpload(tcpipsrv_sendframe& frame, bool mayNameCommands, uint64_t conn) {
  Log("this::WriteUpload()");
  filesrv_handle h = HandleOf(frame);
  const int32_t length = frame.length;
  Reply(frame, false, &h);
  // Refuses negative and too short lengths before the unsigned subtraction below, which would wrap
  // to a huge count. The upper bound keeps fwrite within the frame's data.
  if (length < static_cast<int32_t>(sizeof h) || length > static_cast<int32_t>(PWRSRV_FRAME_DATA)) {
    return;
  }
  open_file_struct* entry = nullptr;
  if (h.handle == 0) {
    // Only authorised peers reach here (an upload changes something).
    if (!HasRoom(true, mayNameCommands)) return;
    const std::string tmp = NewTmpFile();
    if (tmp.empty()) return;
    Log(LogPrintf("fopen(%s)", tmp.c_str()));
    FILE* file = std::fopen(tmp.c_str(), "wb");
    if (!file) {
      std::remove(tmp.c_str());
      return;
    }
    entry = Add(file, tmp, true, conn);
    // Starts true so that the AND below takes the first piece's right. Later a single piece
    // without the right clears it for good: true, false, true ends as false.
    entry->mayNameCommands = true;
  } else {
    entry = Find(h.handle, true, conn);
    if (!entry) return;
  }
  entry->lastUse = GetMonotonicTick();
  entry->mayNameCommands = entry->mayNameCommands && mayNameCommands;
  h.handle = entry->handle;
  // Replies again because a new transfer's handle is known only now, and the client needs it for
  // the next pieces.
  Reply(frame, false, &h);
  Log("fwrite(tempfile)");
  const size_t n = static_cast<size_t>(length) - sizeof h;
  if (std::fwrite(frame.data + sizeof h, 1, n, entry->file) != n) {
    // A transfer that lost bytes can never unpack: drop it at once.
    Drop(entry->handle);
    return;
  }
  frame.command = 1;
}

void FileSrv::CloseUpload(tcpipsrv_sendframe& frame, bool mayNameCommands, uint64_t conn) {
  Log("this::CloseUpload()");
  Log("fclose(tempfile)");
  const filesrv_handle h = HandleOf(frame);
  const std::string name = NameAt(frame, sizeof h, FILESRV_UPLOAD_NAME);
  Reply(frame, false, nullptr);
  open_file_struct* entry = Find(h.handle, true, conn);
  if (!entry) return;
  // fclose writes out what is still buffered, so a failure here means an incomplete gzip and
  // nothing is installed. The pointer is cleared so that Drop does not close the file a second
  // time.
  const bool closed = std::fclose(entry->file) == 0;
  entry->file = nullptr;
  const std::string tmp = entry->path;
  // The closing peer needs the right as well, since it names the destination.
  const bool writerMayNameCommands = entry->mayNameCommands && mayNameCommands;
  std::string dest;
  bool ok = false;
  if (!ResolveName(name, upsDir_, &dest)) {
    Refuse(LogPrintf("ERROR: Nome de arquivo recusado: %s", CleanLogText(name).c_str()));
  } else if (IsPasswordFile(dest)) {
    Refuse(LogPrintf("ERROR: Acesso negado ao arquivo: %s", CleanLogText(name).c_str()));
  } else if (IsAgentFile(dest)) {
    ok = closed && InstallAgentSettings(tmp, dest, writerMayNameCommands);
  } else {
    Log(LogPrintf("DecompressFile(from: %s, to: %s)", tmp.c_str(), CleanLogText(dest).c_str()));
    ok = closed && WithWritesPaused(dest, [&] {
           return DecompressFile(tmp.c_str(), dest.c_str(), true) == 1;
         });
  }
  // Runs after success, refusal and failure alike, so a handle can be closed only once and a retry
  // must send every piece again.
  Drop(h.handle);
  frame.command = ok ? 1 : 0;
}
