// File transfers of one server connection against a scripted monitor: downloads
// and uploads frame by frame, their progress, failures, cancellation and the
// temporary files they leave (none).
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "cliclass.h"
#include "framesrv_helper.h"

namespace {

// Bytes that do not compress, so the gzip spans several frames.
std::string Noise(size_t size, uint32_t seed = 7) {
  // Deterministic: the seed wraps modulo 2^32 and each byte is bits 16 to 23 of it, so the same
  // size and seed give the same content on each run.
  std::string bytes(size, '\0');
  for (auto& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<char>(seed >> 16);
  }
  return bytes;
}

// The fields start at -2 because -1 is a real value here (a total not yet known), so a field that
// was never filled in cannot pass for a reported one.
struct Progress {
  bool known = false;
  int32_t done = -2;
  int32_t total = -2;
  int percent = -2;
  int finished = -2;
};

class Transfer : public ::testing::Test {
 protected:
  // The server has to listen before the client starts, since its port is handed to Start. The test
  // body runs against a connected client; a failed ASSERT here keeps the body from running.
  void SetUp() override {
    ASSERT_TRUE(server.Start());
    cli->SetConnectDelay(200);
    ASSERT_TRUE(cli->Start("127.0.0.1", server.port(), "ups", 0));
    ASSERT_TRUE(WaitUntil([&] { return cli->IsConnected(); }, 5000));
  }

  Progress Read(int32_t id, bool download = true) {
    Progress p;
    p.known = download ? cli->FileDownloadProgress(id, &p.done, &p.total, &p.percent, &p.finished)
                       : cli->FileUploadProgress(id, &p.done, &p.total, &p.percent, &p.finished);
    return p;
  }
  // Waits for the transfer to finish and returns its last progress.
  Progress Finish(int32_t id, bool download = true) {
    // The lambda writes p on each poll, so the value returned is the one that satisfied the wait.
    // On a timeout the test records a failure and still gets the last state read.
    Progress p;
    EXPECT_TRUE(WaitUntil(
        [&] {
          p = Read(id, download);
          return p.known && p.finished == 1;
        },
        15000));
    return p;
  }
  // The private temporary directory holds no file once transfers are over.
  bool NoTempFiles() {
    // Execute() removes the temporary file before it sets its finished flag, so after Finish() the
    // first look should succeed. The wait serves tests that got here without seeing that flag.
    return WaitUntil([&] { return install.tmp().List().empty(); }, 3000);
  }

  // Declaration order matters: members are destroyed in reverse, so the client goes first, then
  // the server, and only then the monitor whose handler the server calls and the directories the
  // transfers write to.
  TestInstall install;
  TempDir local;
  FakeMonitor monitor;
  FrameServer server{monitor.Handler()};
  std::unique_ptr<CliClass> cli = std::make_unique<CliClass>();
};

TEST_F(Transfer, DownloadStoresTheFileDecompressedWithFullProgress) {
  const std::string content = Noise(12000);
  const std::string gzip = Gzip(content);
  // More than two chunks means at least three data replies. A gzip of 12100 bytes, for example,
  // takes (12100 + 4087) / 4088 = 3 data replies, and the empty one makes four reads.
  ASSERT_GT(gzip.size(), 2 * FILESRV_DOWNLOAD_CHUNK);
  monitor.SetFile("//LOGEVTFILE//", gzip);
  int32_t id = -1;
  ASSERT_TRUE(cli->FileDownload("//LOGEVTFILE//", (local / "logevt.rgt").c_str(), &id));
  EXPECT_EQ(id, 0);
  const Progress p = Finish(id);
  EXPECT_EQ(p.total, static_cast<int32_t>(gzip.size()));
  EXPECT_EQ(p.done, p.total);
  EXPECT_EQ(p.percent, 100);
  EXPECT_EQ(ReadFile(local / "logevt.rgt"), content);
  // One reply per 4088 bytes, then the empty reply that ends the file.
  EXPECT_EQ(server.Count(PWRSRV_CMD_READDOWNLOAD),
            static_cast<int>((gzip.size() + FILESRV_DOWNLOAD_CHUNK - 1) / FILESRV_DOWNLOAD_CHUNK) + 1);
  EXPECT_TRUE(NoTempFiles());
}

// FileDownload only starts the thread, so it returns true even here; the failure shows in the
// progress. Download() gives up on the reply to the open request, before it sets a total or makes
// a temporary file, which is why total keeps its initial -1 and no read request is sent.
TEST_F(Transfer, DownloadOfAMissingFileEndsAtOnceWithoutSize) {
  int32_t id = -1;
  ASSERT_TRUE(cli->FileDownload("nao-existe.rgt", (local / "x").c_str(), &id));
  const Progress p = Finish(id);
  EXPECT_EQ(p.total, -1);
  EXPECT_EQ(p.done, 0);
  EXPECT_EQ(p.percent, 0);
  EXPECT_EQ(server.Count(PWRSRV_CMD_READDOWNLOAD), 0);
  EXPECT_TRUE(local.List().empty());
  EXPECT_TRUE(NoTempFiles());
}

TEST_F(Transfer, ADownloadThatDoesNotDecompressIsAFailedTransfer) {
  // Raw noise instead of a gzip: both data frames arrive (4088 + 912 = 5000 bytes) along with the
  // empty reply, and only the unpacking fails. Download() then puts done back to 0, which is what
  // keeps it below the total of 5000.
  monitor.SetFile("//PWRSRVCFG//", Noise(5000, 3));
  WriteFile(local / "pwrsrv.cfg", "antigo");
  int32_t id = -1;
  ASSERT_TRUE(cli->FileDownload("//PWRSRVCFG//", (local / "pwrsrv.cfg").c_str(), &id));
  const Progress p = Finish(id);
  EXPECT_EQ(p.total, 5000);
  EXPECT_LT(p.done, p.total);
  EXPECT_LT(p.percent, 100);
  EXPECT_EQ(ReadFile(local / "pwrsrv.cfg"), "antigo") << "the local file stays as it was";
  EXPECT_TRUE(NoTempFiles());
}

TEST(TransferFromHostileServer, ADownloadStopsShortlyAfterTheAnnouncedSize) {
  // The server announces 1000 bytes and streams on for ever.
  TestInstall install;
  TempDir local;
  FakeMonitor monitor;
  // Requests other than the two download commands go on to the ordinary monitor handler, so the
  // client can connect as usual.
  const FrameServer::Handler plain = monitor.Handler();
  FrameServer server([&](const tcpipsrv_sendframe& request, tcpipsrv_sendframe& reply) {
    if (request.command == PWRSRV_CMD_OPENDOWNLOAD) {
      // The announced size becomes the client's total and sets its limit: 1000 + 4088 = 5088
      // bytes.
      const filesrv_handle h{1, 1000};
      reply.command = 1;
      reply.length = sizeof h;
      std::memcpy(reply.data, &h, sizeof h);
      return true;
    }
    if (request.command == PWRSRV_CMD_READDOWNLOAD) {
      reply.command = 1;
      reply.length = FILESRV_DOWNLOAD_CHUNK;
      std::memset(reply.data, 'z', FILESRV_DOWNLOAD_CHUNK);
      return true;
    }
    return plain(request, reply);
  });
  ASSERT_TRUE(server.Start());
  CliClass cli;
  ASSERT_TRUE(cli.Start("127.0.0.1", server.port(), "ups", 0));
  ASSERT_TRUE(WaitUntil([&] { return cli.IsConnected(); }, 5000));
  int32_t id = -1;
  ASSERT_TRUE(cli.FileDownload("//LOGEVTFILE//", (local / "logevt.rgt").c_str(), &id));
  int32_t done = 0, total = 0, finished = 0;
  int percent = 0;
  ASSERT_TRUE(WaitUntil(
      [&] { return cli.FileDownloadProgress(id, &done, &total, &percent, &finished) && finished == 1; },
      15000));
  // The first chunk alone takes done to 4088, past the total of 1000. The comparison holds because
  // Download() resets done to 0 when it gives up.
  EXPECT_LT(done, total) << "a failed transfer";
  // The first 4088 bytes fit under the limit of 5088. The second chunk would make 8176, so it is
  // dropped and no third read follows.
  EXPECT_LE(server.Count(PWRSRV_CMD_READDOWNLOAD), 2);
  EXPECT_FALSE(local.List().size() > 0) << "nothing stored";
  EXPECT_TRUE(WaitUntil([&] { return install.tmp().List().empty(); }, 3000));
  cli.Stop();
}

TEST_F(Transfer, IdsCountUpAndAFinishedTransferIsForgottenAtTheNextStart) {
  monitor.SetFile("a", Gzip("primeiro"));
  monitor.SetFile("b", Gzip("segundo"));
  int32_t first = -1, second = -1;
  ASSERT_TRUE(cli->FileDownload("a", (local / "a").c_str(), &first));
  ASSERT_TRUE(cli->FileDownload("b", (local / "b").c_str(), &second));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  Finish(first);
  Finish(second);
  EXPECT_EQ(ReadFile(local / "a"), "primeiro");
  EXPECT_EQ(ReadFile(local / "b"), "segundo");
  // A null id pointer is accepted and the counter still advances, so this transfer is number 2.
  // Starting it is also what clears the two finished ones; until then their progress could still
  // be read.
  ASSERT_TRUE(cli->FileDownload("a", (local / "c").c_str(), nullptr));
  EXPECT_FALSE(Read(first).known);
  EXPECT_FALSE(Read(second).known);
  EXPECT_FALSE(cli->FileCancelDownload(first));
  EXPECT_TRUE(Read(2).known) << "the id was not stored but the transfer is there";
}

TEST_F(Transfer, CancellingADownloadStopsItAndLeavesNoFile) {
  // Noise of 40000 bytes needs ten data frames (40000 / 4088 is 9.8), each held up by 150 ms, so
  // the cancellation has well over a second in which to land.
  monitor.SetFile("//LOGHISTDIA//", Gzip(Noise(40000)));
  monitor.SetDelay(PWRSRV_CMD_READDOWNLOAD, 150);
  int32_t id = -1;
  ASSERT_TRUE(cli->FileDownload("//LOGHISTDIA//", (local / "logdia.rgt").c_str(), &id));
  // Waiting for a read request puts the cancellation inside the frame loop, after the open reply
  // has set the total.
  ASSERT_TRUE(WaitUntil([&] { return server.Count(PWRSRV_CMD_READDOWNLOAD) >= 1; }, 5000));
  EXPECT_TRUE(cli->FileCancelDownload(id));
  // Either it already ended within the 200 ms and is forgotten, or it ends soon.
  ASSERT_TRUE(WaitUntil([&] { Progress p = Read(id); return !p.known || p.finished == 1; }, 5000));
  const Progress p = Read(id);
  // A forgotten transfer leaves done and total both at -2, which would fail the comparison, so it
  // is made only when the id is still known.
  if (p.known) {
    EXPECT_LT(p.done, p.total);
  }
  // An uncancelled run would send ten data reads plus the one answered by the empty reply, eleven
  // in all; fewer than ten shows that the loop stopped early.
  const int frames = server.Count(PWRSRV_CMD_READDOWNLOAD);
  EXPECT_LT(frames, 10);
  EXPECT_TRUE(NoTempFiles());
  EXPECT_TRUE(local.List().empty());
}

TEST_F(Transfer, UploadSendsTheGzipInChunksAndNamesTheDestinationLast) {
  const std::string content = Noise(9000, 11);
  WriteFile(local / "pwrsrv.cfg", content);
  int32_t id = -1;
  ASSERT_TRUE(cli->FileUpload((local / "pwrsrv.cfg").c_str(), "//PWRSRVCFG//", &id));
  const Progress p = Finish(id, false);
  EXPECT_GT(p.total, 0);
  EXPECT_EQ(p.done, p.total);
  EXPECT_EQ(p.percent, 100);
  auto uploads = monitor.Uploads();
  ASSERT_EQ(uploads.count("//PWRSRVCFG//"), 1u);
  // The monitor keeps what it received still compressed, so its size is compared with the total,
  // which counts gzip bytes, and the content only after Gunzip.
  EXPECT_EQ(uploads["//PWRSRVCFG//"].size(), static_cast<size_t>(p.total));
  EXPECT_EQ(Gunzip(uploads["//PWRSRVCFG//"]), content);

  // The vector below holds pointers into this copy, so it must stay alive and unchanged until the
  // last check.
  const auto frames = server.Requests();
  std::vector<const tcpipsrv_sendframe*> upload;
  for (const auto& f : frames) {
    if (f.command == PWRSRV_CMD_WRITEUPLOAD || f.command == PWRSRV_CMD_CLOSEUPLOAD) upload.push_back(&f);
  }
  // The chunk count is rounded up, because the last chunk may be short, and one more frame is the
  // close.
  ASSERT_EQ(upload.size(), (p.total + FILESRV_UPLOAD_CHUNK - 1) / FILESRV_UPLOAD_CHUNK + 1);
  filesrv_handle first;
  memcpy(&first, upload[0]->data, sizeof first);
  EXPECT_EQ(first.handle, 0u) << "the first chunk opens the transfer";
  EXPECT_EQ(first.size, p.total);
  // The 8 bytes are the filesrv_handle in front of the data in each upload frame.
  EXPECT_EQ(upload[0]->length, static_cast<int32_t>(8 + FILESRV_UPLOAD_CHUNK));
  filesrv_handle later;
  memcpy(&later, upload[1]->data, sizeof later);
  EXPECT_NE(later.handle, 0u) << "later chunks carry the server's handle";
  const tcpipsrv_sendframe* close = upload.back();
  EXPECT_EQ(close->command, PWRSRV_CMD_CLOSEUPLOAD);
  // The name's terminating zero is not counted: 8 bytes of handle plus 13 characters make 21.
  EXPECT_EQ(close->length, static_cast<int32_t>(8 + strlen("//PWRSRVCFG//")));
  EXPECT_EQ(std::string(close->data + 8), "//PWRSRVCFG//");
  EXPECT_TRUE(NoTempFiles());
}

// The gzip of an empty file still has a header and a trailer, so the total is above zero and there
// is one chunk to send.
TEST_F(Transfer, UploadOfAnEmptyFileIsOneChunkAndTheClose) {
  WriteFile(local / "vazio", "");
  int32_t id = -1;
  ASSERT_TRUE(cli->FileUpload((local / "vazio").c_str(), "vazio.cfg", &id));
  const Progress p = Finish(id, false);
  EXPECT_EQ(p.done, p.total);
  EXPECT_EQ(server.Count(PWRSRV_CMD_WRITEUPLOAD), 1);
  EXPECT_EQ(server.Count(PWRSRV_CMD_CLOSEUPLOAD), 1);
  EXPECT_EQ(Gunzip(monitor.Uploads()["vazio.cfg"]), "");
}

// Upload() sends the close frame only after reading its temporary file to the end. A refused chunk
// and a cancellation both leave the loop before that, so the monitor never learns a destination
// and stores nothing.
TEST_F(Transfer, AFailedOrCancelledUploadNeverNamesItsDestination) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool cancel;
  };
  const Case cases[] = {
      {"refused chunk", [&] { monitor.SetResult(PWRSRV_CMD_WRITEUPLOAD, 0); }, false},
      {"cancelled", [&] { monitor.SetDelay(PWRSRV_CMD_WRITEUPLOAD, 150); }, true},
  };
  WriteFile(local / "grande", Noise(40000, 5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    int32_t id = -1;
    ASSERT_TRUE(cli->FileUpload((local / "grande").c_str(), "//PWRSRVCFG//", &id));
    if (c.cancel) {
      ASSERT_TRUE(WaitUntil([&] { return server.Count(PWRSRV_CMD_WRITEUPLOAD) >= 1; }, 5000));
      EXPECT_TRUE(cli->FileCancelUpload(id));
    }
    ASSERT_TRUE(WaitUntil([&] { Progress p = Read(id, false); return !p.known || p.finished == 1; }, 8000));
    const Progress p = Read(id, false);
    if (p.known) {
      EXPECT_LT(p.done, p.total);
    }
    EXPECT_EQ(server.Count(PWRSRV_CMD_CLOSEUPLOAD), 0);
    EXPECT_TRUE(monitor.Uploads().empty());
    EXPECT_TRUE(NoTempFiles());
  }
}

// Compression fails before a size is known, so total stays -1 and the thread ends without a
// request. FileUpload itself still returns true, as it only starts the transfer.
TEST_F(Transfer, UploadOfAMissingLocalFileFailsWithoutTraffic) {
  int32_t id = -1;
  ASSERT_TRUE(cli->FileUpload((local / "nada").c_str(), "x", &id));
  const Progress p = Finish(id, false);
  EXPECT_EQ(p.total, -1);
  EXPECT_EQ(server.Count(PWRSRV_CMD_WRITEUPLOAD), 0);
  EXPECT_TRUE(NoTempFiles());
}

TEST_F(Transfer, AStoppedConnectionOrUnknownIdRefuses) {
  EXPECT_FALSE(Read(42).known);
  EXPECT_FALSE(cli->FileCancelUpload(42));
  cli->Stop();
  EXPECT_FALSE(cli->FileDownload("a", (local / "a").c_str(), nullptr));
  EXPECT_FALSE(cli->FileUpload((local / "a").c_str(), "a", nullptr));
}

TEST_F(Transfer, DeletingTheConnectionEndsARunningTransfer) {
  monitor.SetFile("lento", Gzip(Noise(60000)));
  // Each piece takes 5 s: the whole file would take over a minute.
  monitor.SetDelay(PWRSRV_CMD_READDOWNLOAD, 5000);
  ASSERT_TRUE(cli->FileDownload("lento", (local / "lento").c_str(), nullptr));
  ASSERT_TRUE(WaitUntil([&] { return server.Count(PWRSRV_CMD_READDOWNLOAD) >= 1; }, 60000));
  // Taken before the deletion starts, so the later count shows how many pieces were requested
  // while it ran.
  const int pieces = server.Count(PWRSRV_CMD_READDOWNLOAD);
  // The future's destructor waits for the task, so the fixture is not torn down while the client
  // is still being deleted, even if the assertion below fails.
  auto destroy = std::async(std::launch::async, [&] { cli.reset(); });
  // The limit is far above the 75 s or so that all fifteen pieces would take, so a deletion that
  // waited for the whole file would be caught by the piece count below, not by this timeout.
  ASSERT_EQ(destroy.wait_for(std::chrono::minutes(5)), std::future_status::ready);
  // At most the piece asked for meanwhile: a deletion that waited for the transfer would
  // have asked for every piece of the file.
  EXPECT_LE(server.Count(PWRSRV_CMD_READDOWNLOAD), pieces + 1);
  EXPECT_TRUE(NoTempFiles());
  EXPECT_TRUE(local.List().empty());
}

}  // namespace
