// File transfer over loopback against a temporary UPS directory: downloads and
// uploads byte for byte, the log write pauses, the names that are refused, corrupt
// uploads, and the bounds on open transfers.
#include "filesrv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net_helper.h"
#include "srvtest_helper.h"
#include "pwrprobe.h"
#include "zlclass.h"

namespace {

using nettest::FileExists;
using nettest::LogTexts;
using nettest::RandomBytes;
using nettest::ReadFile;
using nettest::ScriptedMonitor;
using nettest::TempDir;
using nettest::WriteFile;

// The fixture runs a server and one client against a fresh root_: "000" is the UPS directory and
// "tmp" takes the value of TMP. Member order matters. ups_ and tmp_ are built from root_, so root_
// comes first, and the server is given a pointer to monitor_, so monitor_ is declared before
// server_ and destroyed after it.
class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(ups_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
    // Temporary files of both sides go here, so the test can see them all go.
    setenv("TMP", tmp_.c_str(), 1);
    // Both directories exist and TMP is set by now, so whatever the server creates from its first
    // moment on lands where TmpEmpty() looks.
    server_ = std::make_unique<nettest::ProtoServer>(ups_, &monitor_);
    ASSERT_TRUE(client_.Connect("127.0.0.1", server_->Port()));
  }
  void TearDown() override { unsetenv("TMP"); }

  std::string Ups(const std::string& name) const { return ups_ + "/" + name; }
  // Reads the log through server_, so it must not be called once a test has reset that pointer.
  std::vector<std::string> Log() { return LogTexts(server_->LogPath()); }
  // The server's temporary files lie in the UPS directory.
  size_t ServerTmp() {
    size_t n = 0;
    // rfind with start position 0 can match at the beginning of the name and nowhere else, which
    // makes it a prefix test. The log and the data files in the same directory are therefore not
    // counted.
    for (const std::string& name : nettest::ListEntries(ups_)) n += name.rfind(FileSrv::kTmpPrefix, 0) == 0 ? 1 : 0;
    return n;
  }
  bool TmpEmpty() { return nettest::CountEntries(tmp_) == 0 && ServerTmp() == 0; }
  // Compares whole entries: a line with an extra word or a different handle number does not match.
  bool LogHas(const std::string& line) {
    for (const std::string& l : Log()) {
      if (l == line) return true;
    }
    return false;
  }

  TempDir root_;
  std::string ups_ = root_.file("000");
  std::string tmp_ = root_.file("tmp");
  ScriptedMonitor monitor_;
  std::unique_ptr<nettest::ProtoServer> server_;
  PwrProbe client_;
};

TEST_F(Transfer, DownloadOfTheEventLogIsByteForByteWithItsWritesPaused) {
  // Random bytes hardly compress, so the gzip stays near 72000 bytes. At 4088 bytes a reply that
  // takes about 18 reads, enough to show that the pieces are joined in order.
  const std::string events = RandomBytes(72 * 1000, 1);
  WriteFile(Ups("logevt.rgt"), events);
  std::string error;
  ASSERT_TRUE(client_.Download("//LOGEVTFILE//", root_.file("copy"), &error)) << error;
  EXPECT_EQ(ReadFile(root_.file("copy")), events);
  // The whole call list is compared, so the test fails if the writes are paused again for a later
  // read, if they are resumed first, or if the pause is never lifted.
  EXPECT_EQ(monitor_.Calls(),
            (std::vector<std::string>{"DisableWriteEventLog", "EnableWriteEventLog"}));
  EXPECT_TRUE(TmpEmpty()) << "the temporary file is removed at the end";
  EXPECT_EQ(server_->Protocol().GetFileSrv().GetOpenCount(), 0u);
  EXPECT_TRUE(LogHas("this::OpenDownload()"));
  EXPECT_TRUE(LogHas("fclose(tempfile)"));
}

TEST_F(Transfer, HistoryLogsPauseTheHistoryWrites) {
  for (const char* name : {"loghora.rgt", "logdia.rgt", "logmes.rgt"}) {
    SCOPED_TRACE(name);
    WriteFile(Ups(name), RandomBytes(3000, 2));
    // The monitor keeps adding to its call list. Without clearing it here, the second name would
    // be compared with the calls of the first one as well.
    monitor_.ClearCalls();
    ASSERT_TRUE(client_.Download(name, root_.file("copy")));
    EXPECT_EQ(ReadFile(root_.file("copy")), ReadFile(Ups(name)));
    EXPECT_EQ(monitor_.Calls(),
              (std::vector<std::string>{"DisableWriteHistLog", "EnableWriteHistLog"}));
  }
  WriteFile(Ups("other.txt"), "x");
  monitor_.ClearCalls();
  ASSERT_TRUE(client_.Download("other.txt", root_.file("copy")));
  EXPECT_TRUE(monitor_.Calls().empty()) << "other files pause nothing";
}

TEST_F(Transfer, GzipOfExactlyOneChunkTakesOneReplyAndAnEmptyOne) {
  // Incompressible data grows by a fixed overhead: find the size whose gzip is 4088 bytes.
  std::string content;
  // Tries one size after another and stops at the first whose gzip has exactly the chunk's length.
  // If the overhead ever left the range of 1 to 188 bytes that this loop covers, content would
  // stay empty and the assertion below would end the test.
  for (size_t n = 3900; n < 4088 && content.empty(); ++n) {
    const std::string candidate = RandomBytes(n, 5);
    WriteFile(root_.file("probe"), candidate);
    ASSERT_EQ(CompressFile(root_.file("probe").c_str(), root_.file("probe.gz").c_str(), true), 1);
    if (ReadFile(root_.file("probe.gz")).size() == FILESRV_DOWNLOAD_CHUNK) content = candidate;
  }
  ASSERT_FALSE(content.empty());
  WriteFile(Ups("chunk.bin"), content);
  tcpipsrv_sendframe r;
  // The name is sent without a terminating zero: 9 is the length of "chunk.bin" alone.
  ASSERT_TRUE(client_.Command(PWRSRV_CMD_OPENDOWNLOAD, &r, "chunk.bin", 9));
  ASSERT_EQ(r.command, 1);
  ASSERT_EQ(r.length, 8);
  filesrv_handle h;
  std::memcpy(&h, r.data, sizeof h);
  EXPECT_NE(h.handle, 0u);
  // The size in the reply is that of the gzip to be fetched, not of the original file, which is
  // shorter here.
  EXPECT_EQ(h.size, 4088);
  ASSERT_TRUE(client_.Command(PWRSRV_CMD_READDOWNLOAD, &r, &h, sizeof h));
  EXPECT_EQ(r.command, 1);
  EXPECT_EQ(r.length, 4088);
  // A full chunk does not tell the client that it was the last one, so a gzip of exactly 4088
  // bytes needs a second read. Its empty but successful reply marks the end, and by then the
  // temporary file is gone.
  ASSERT_TRUE(client_.Command(PWRSRV_CMD_READDOWNLOAD, &r, &h, sizeof h));
  EXPECT_EQ(r.command, 1);
  EXPECT_EQ(r.length, 0);
  EXPECT_TRUE(TmpEmpty());
  // The transfer is closed: its handle is no longer known.
  ASSERT_TRUE(client_.Command(PWRSRV_CMD_READDOWNLOAD, &r, &h, sizeof h));
  EXPECT_EQ(r.command, 0);
  EXPECT_EQ(Log().back(), "ERROR: File not open");
}

// Log().back() sees the newest entry alone, so each of these checks has to follow its request
// before another one writes to the log.
TEST_F(Transfer, MissingFilesAndUnknownHandlesFail) {
  tcpipsrv_sendframe r;
  ASSERT_TRUE(client_.Command(PWRSRV_CMD_OPENDOWNLOAD, &r, "absent.rgt", 10));
  EXPECT_EQ(r.command, 0);
  EXPECT_EQ(r.length, 0);
  EXPECT_EQ(Log().back(), "ERROR: File not found: " + Ups("absent.rgt"));
  const filesrv_handle never{777, 0};
  ASSERT_TRUE(client_.Command(PWRSRV_CMD_READDOWNLOAD, &r, &never, sizeof never));
  EXPECT_EQ(r.command, 0);
  EXPECT_EQ(Log().back(), "ERROR: File not open");
  // A close request carries the 8-byte handle followed by the name. The 11 characters written at
  // offset 8 end at byte 18, so byte 19 keeps the zero from the fill and the request is 20 bytes
  // long.
  std::string closeData(8 + 12, '\0');
  std::memcpy(&closeData[0], &never, sizeof never);
  closeData.replace(8, 11, "//PWRSRVCFG");
  ASSERT_TRUE(client_.Command(PWRSRV_CMD_CLOSEUPLOAD, &r, closeData.data(), 20));
  EXPECT_EQ(r.command, 0);
  EXPECT_EQ(Log().back(), "ERROR: File not open");
  // For a write, handle 0 opens a new upload, but 777 is neither 0 nor open, so it is refused.
  // Unlike a failed open, which answers with no data, this failure still carries the 8 bytes of a
  // handle.
  ASSERT_TRUE(client_.Command(PWRSRV_CMD_WRITEUPLOAD, &r, &never, sizeof never));
  EXPECT_EQ(r.command, 0);
  EXPECT_EQ(r.length, 8);
}

TEST_F(Transfer, UploadReplacesTheSettingsFile) {
  WriteFile(Ups("pwrsrv.cfg"), "[UPS]\nUPSDL = probeups\n");
  // A mode that new files do not usually get (0644 under the common umask), so that the check
  // below can tell a kept mode from a default one.
  chmod(Ups("pwrsrv.cfg").c_str(), 0640);
  const std::string fresh = "[UPS]\nUPSDL = fakeups\n" + std::string(9000, '#') + "\n";
  WriteFile(root_.file("new.cfg"), fresh);
  std::string error;
  ASSERT_TRUE(client_.Upload(root_.file("new.cfg"), "//PWRSRVCFG//", &error)) << error;
  EXPECT_EQ(ReadFile(Ups("pwrsrv.cfg")), fresh);
  struct stat st;
  ASSERT_EQ(stat(Ups("pwrsrv.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its mode";
  EXPECT_TRUE(TmpEmpty());
  EXPECT_EQ(nettest::CountEntries(ups_), 2u) << "pwrsrv.cfg and tcpipsrv.log, nothing else";
  EXPECT_TRUE(LogHas("this::CloseUpload()"));
  // The monitor rewrites pwrsrv.cfg itself; it must not do so across the replacement.
  EXPECT_EQ(monitor_.Calls(),
            (std::vector<std::string>{"DisableWriteSettings", "EnableWriteSettings"}));
}

TEST_F(Transfer, UploadOfALogPausesItsWritesAndAnEmptyFileWorks) {
  WriteFile(root_.file("empty"), "");
  WriteFile(Ups("logdia.rgt"), "old");
  ASSERT_TRUE(client_.Upload(root_.file("empty"), "logdia.rgt"));
  // The old three bytes must be gone: an upload without content is a valid replacement, not a
  // request to leave the file alone.
  EXPECT_EQ(ReadFile(Ups("logdia.rgt")), "");
  EXPECT_EQ(monitor_.Calls(),
            (std::vector<std::string>{"DisableWriteHistLog", "EnableWriteHistLog"}));
  ASSERT_TRUE(client_.Upload(root_.file("empty"), "new-file.txt")) << "files may be created";
  EXPECT_TRUE(FileExists(Ups("new-file.txt")));
}

TEST_F(Transfer, CorruptUploadFailsAndLeavesTheFileAsItWas) {
  WriteFile(Ups("pwrsrv.cfg"), "original");
  WriteFile(root_.file("plain"), RandomBytes(20000, 9));
  ASSERT_EQ(CompressFile(root_.file("plain").c_str(), root_.file("plain.gz").c_str(), true), 1);
  std::string gz = ReadFile(root_.file("plain.gz"));
  // Inverts a single bit and keeps the length, so the damage shows only in the content. The second
  // payload is cut just before this byte: its data is intact but ends too early. The third has no
  // gzip header at all.
  gz[gz.size() / 2] ^= 0x40;
  const std::string payloads[] = {gz, gz.substr(0, gz.size() / 2), "not gzip at all"};
  for (const std::string& payload : payloads) {
    // Handle 0 in the first write asks for a new upload. The reply holds the handle it was given,
    // which is copied back into h, so later pieces and the close refer to the same transfer.
    filesrv_handle h{0, static_cast<int32_t>(payload.size())};
    tcpipsrv_sendframe r;
    for (size_t at = 0; at < payload.size(); at += FILESRV_UPLOAD_CHUNK) {
      const size_t n = std::min<size_t>(FILESRV_UPLOAD_CHUNK, payload.size() - at);
      std::string data(reinterpret_cast<char*>(&h), sizeof h);
      data += payload.substr(at, n);
      ASSERT_TRUE(client_.Command(PWRSRV_CMD_WRITEUPLOAD, &r, data.data(),
                                  static_cast<int32_t>(data.size())));
      // Pieces are accepted whatever they contain. The damage comes to light at the close, which
      // must fail before the target is touched.
      ASSERT_EQ(r.command, 1);
      std::memcpy(&h, r.data, sizeof h);
    }
    std::string close(reinterpret_cast<char*>(&h), sizeof h);
    close += "//PWRSRVCFG//";
    ASSERT_TRUE(client_.Command(PWRSRV_CMD_CLOSEUPLOAD, &r, close.data(),
                                static_cast<int32_t>(close.size())));
    EXPECT_EQ(r.command, 0);
    EXPECT_EQ(ReadFile(Ups("pwrsrv.cfg")), "original");
  }
  EXPECT_TRUE(TmpEmpty());
  EXPECT_EQ(nettest::CountEntries(ups_), 2u);
}

TEST_F(Transfer, NamesOutsideTheUpsDirectoryAreRefused) {
  WriteFile(root_.file("outside.txt"), "secret");
  ASSERT_EQ(symlink(root_.file("outside.txt").c_str(), Ups("link-out").c_str()), 0);
  ASSERT_EQ(mkdir(Ups("sub").c_str(), 0755), 0);
  // The link's target is relative to the directory that holds it, so sub/loop leads back to sub
  // itself. It has ".." in its target yet never leaves the UPS directory, which the download
  // further down relies on.
  ASSERT_EQ(symlink("../sub", Ups("sub/loop").c_str()), 0);
  WriteFile(Ups("sub/inner.txt"), "inner");
  ASSERT_EQ(mkfifo(Ups("fifo").c_str(), 0600), 0);
  // The list mixes absolute paths, climbs through existing and absent directories, prefixes
  // followed by an outside name, a link that leads out, and names that stay inside but are no
  // regular file: the directory itself, a subdirectory and a fifo.
  const std::string refused[] = {
      "/etc/passwd", "../x", "../outside.txt", "sub/../../outside.txt", "a/../../outside.txt",
      "//BASEDIR//outside.txt", "//UPSCONFIGDIR//../outside.txt", "link-out", "//NOMACRO//",
      "", "..", "sub/..", "fifo", "sub",
  };
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(client_.Download(name, root_.file("copy")));
    WriteFile(root_.file("payload"), "overwritten");
    EXPECT_FALSE(client_.Upload(root_.file("payload"), name));
  }
  // Proves that no refused upload wrote through link-out or one of the climbing names, even if the
  // client was told that it failed.
  EXPECT_EQ(ReadFile(root_.file("outside.txt")), "secret");
  EXPECT_TRUE(TmpEmpty());
  // Names inside, links staying inside and the directory prefix are fine.
  std::string path;
  EXPECT_TRUE(FileSrv::ResolveName("sub/inner.txt", ups_ + "/", &path));
  EXPECT_TRUE(client_.Download("sub/loop/inner.txt", root_.file("copy")));
  EXPECT_EQ(ReadFile(root_.file("copy")), "inner");
  EXPECT_TRUE(client_.Download("//UPSCONFIGDIR//sub/inner.txt", root_.file("copy")));
  EXPECT_TRUE(FileSrv::ResolveName("//LOGHISTMES//", ups_ + "/", &path));
  EXPECT_EQ(path, Ups("logmes.rgt"));
}

TEST_F(Transfer, OpenTransfersAreBoundedAndAbandonedOnesExpire) {
  WriteFile(Ups("logevt.rgt"), "e");
  // This is the running server's own object, so the limits set here apply to the requests that
  // follow.
  FileSrv& files = server_->Protocol().GetFileSrv();
  // Nothing expires while the places fill (however slow the machine).
  files.SetLimits(3, 600000);
  tcpipsrv_sendframe r;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client_.Command(PWRSRV_CMD_OPENDOWNLOAD, &r, "//LOGEVTFILE//", 14));
    EXPECT_EQ(r.command, 1);
  }
  ASSERT_TRUE(client_.Command(PWRSRV_CMD_OPENDOWNLOAD, &r, "//LOGEVTFILE//", 14));
  EXPECT_EQ(r.command, 0) << "a fourth open transfer is refused";
  EXPECT_EQ(Log().back(), "ERROR: Too many open transfers");
  EXPECT_EQ(ServerTmp(), 3u);
  // Left alone, they are dropped at a later request, their files removed.
  files.SetLimits(3, 400);
  // The wait has to send requests itself, since expiry is handled while one is served. Watching
  // the count alone would run into the timeout.
  ASSERT_TRUE(nettest::WaitUntil(
      [&] {
        tcpipsrv_sendframe poll;
        return client_.GetState("6.3", "x", &poll) && files.GetOpenCount() == 0;
      },
      60000));
  EXPECT_TRUE(TmpEmpty());
  ASSERT_TRUE(client_.Command(PWRSRV_CMD_OPENDOWNLOAD, &r, "//LOGEVTFILE//", 14));
  EXPECT_EQ(r.command, 1);
}

TEST_F(Transfer, ATransferBelongsToTheConnectionThatOpenedIt) {
  const std::string events = RandomBytes(72 * 1000, 7);
  WriteFile(Ups("logevt.rgt"), events);
  WriteFile(root_.file("plain"), RandomBytes(3 * FILESRV_UPLOAD_CHUNK, 8));
  ASSERT_EQ(CompressFile(root_.file("plain").c_str(), root_.file("plain.gz").c_str(), true), 1);
  const std::string upload = ReadFile(root_.file("plain.gz"));
  // The gzip must exceed one chunk, or there would be no moment at which the upload is begun but
  // incomplete.
  ASSERT_GT(upload.size(), FILESRV_UPLOAD_CHUNK);
  // The owner has read a piece of its download and written a piece of its upload.
  nettest::HalfDoneTransfers owners;
  ASSERT_TRUE(owners.Begin(client_, "//LOGEVTFILE//", upload));
  const uint32_t down = owners.download, up = owners.upload;

  // Another connection of the same peer reads, writes and closes neither.
  PwrProbe other;
  ASSERT_TRUE(other.Connect("127.0.0.1", server_->Port()));
  EXPECT_TRUE(nettest::RefusedOthersHandle(other, down));
  EXPECT_TRUE(nettest::RefusedOthersHandle(other, up));
  // The counts fit the kinds of request: reading applies to a download, while writing and closing
  // both apply to an upload.
  EXPECT_EQ(srvtest::CountLines(server_->LogPath(), "ERROR: Transferencia de outra conexao (handle: " +
                                                        std::to_string(down) + ")"),
            1);
  EXPECT_EQ(srvtest::CountLines(server_->LogPath(), "ERROR: Transferencia de outra conexao (handle: " +
                                                        std::to_string(up) + ")"),
            2);
  EXPECT_FALSE(FileExists(Ups("stolen.txt")));

  // The owner's transfers arrive whole.
  std::string downloaded;
  ASSERT_TRUE(owners.Finish(client_, "new.bin", &downloaded));
  EXPECT_EQ(downloaded, events);
  EXPECT_EQ(ReadFile(Ups("new.bin")), ReadFile(root_.file("plain")));

  // A connection that ends takes its open transfers with it, before the next request.
  const uint32_t left = nettest::OpenDownload(other, "//LOGEVTFILE//");
  ASSERT_NE(left, 0u);
  uint32_t leftUp = 0;
  ASSERT_TRUE(nettest::WritePiece(other, &leftUp, "abcd"));
  EXPECT_EQ(ServerTmp(), 2u);
  other.Close();
  FileSrv& files = server_->Protocol().GetFileSrv();
  // The polls come from client_, which stays connected; the closed connection can send nothing
  // more that would prompt the cleanup.
  EXPECT_TRUE(nettest::WaitUntil(
      [&] {
        tcpipsrv_sendframe poll;
        return client_.GetState("6.3", "x", &poll) && files.GetOpenCount() == 0;
      },
      30000));
  EXPECT_TRUE(TmpEmpty());
  EXPECT_TRUE(LogHas("Transferencia encerrada com a conexao (handle: " + std::to_string(left) + ")"));
}

TEST_F(Transfer, StoppingTheServerRemovesOpenTransfers) {
  WriteFile(Ups("logevt.rgt"), RandomBytes(10000, 4));
  tcpipsrv_sendframe r;
  ASSERT_TRUE(client_.Command(PWRSRV_CMD_OPENDOWNLOAD, &r, "//LOGEVTFILE//", 14));
  // Handle 0 with a total size of 4 starts an upload; the request is 8 bytes of handle plus
  // "abcd", 12 in all. Together with the download this leaves one temporary file of each kind
  // open.
  const filesrv_handle h{0, 4};
  std::string up(reinterpret_cast<const char*>(&h), sizeof h);
  up += "abcd";
  ASSERT_TRUE(client_.Command(PWRSRV_CMD_WRITEUPLOAD, &r, up.data(), 12));
  EXPECT_EQ(ServerTmp(), 2u);
  client_.Close();
  // Destroys the server while both transfers are open. TmpEmpty() still works afterwards because
  // it lists the directories on disk.
  server_.reset();
  EXPECT_TRUE(TmpEmpty());
}

}  // namespace
