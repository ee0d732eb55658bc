// ThLoadFile: one file transfer of a server connection, on a thread of its own.
// A download fetches the gzip of a server file frame by frame into a temporary
// file and decompresses it to the local destination; an upload compresses the
// local file and sends it frame by frame, naming the destination only once every
// chunk arrived, so the server never unpacks an incomplete file. The caller only
// starts it, polls its progress and may cancel it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "pwrsrvproto.h"
#include "thclass.h"

class CliClass;

class ThLoadFile : public ThClass {
 public:
  // download: first = remote name, second = local destination;
  // upload: first = local source, second = remote destination.
  ThLoadFile(CliClass* owner, bool download, int32_t id, const std::string& first,
             const std::string& second);
  ~ThLoadFile() override;

  void Execute() override;

  int32_t GetId() const { return id_; }
  bool IsDownload() const { return download_; }
  // Compressed bytes moved so far, and the compressed size (-1 until known).
  int32_t GetDone() const { return done_; }
  int32_t GetTotal() const { return total_; }
  // Set once the thread's work is over, whatever the outcome. The transfer
  // succeeded when done equals total.
  bool IsFinished() const { return finished_; }

 private:
  // Each returns whether the transfer succeeded; the temporary file is gone after.
  bool Download();
  bool Upload();
  // Closes and deletes the temporary file, when there is one.
  void DropTempFile();

  CliClass* owner_;
  bool download_;
  std::atomic<int32_t> done_{0};
  std::atomic<int32_t> total_{-1};
  int32_t id_;
  std::atomic<bool> finished_{false};
  filesrv_handle handle_{};
  std::string first_;
  std::string second_;
  std::string tempPath_;
  FILE* tempFile_ = nullptr;
};
