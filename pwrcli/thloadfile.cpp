/*
 * Moves one gzip between a temporary file and the server, using a single frame buffer that carries
 * each request out and its reply back. Execute() picks the direction, removes the temporary file
 * and sets the finished flag last. The poller sees only the atomics: a failure is not reported as
 * such but shows as done differing from total. The handle, the paths and the FILE pointer are not
 * locked, so the thread has to end before another one touches them.
 */
#include "thloadfile.h"

#include <unistd.h>

#include <cstring>

#include "cliclass.h"
#include "fileutils.h"
#include "zlclass.h"

namespace {

// The pause between two frames of a transfer, which leaves room on the connection
// for the poller's GetState.
constexpr uint32_t kFramePauseMs = 1;
// A download takes at most the size the server announced plus this much: a server
// that streams on past it would otherwise fill the temporary directory.
constexpr int64_t kDownloadMargin = FILESRV_DOWNLOAD_CHUNK;

}  // namespace

ThLoadFile::ThLoadFile(CliClass* owner, bool download, int32_t id, const std::string& first,
                       const std::string& second)
    : owner_(owner), download_(download), id_(id), first_(first), second_(second) {}

// The thread must end first: it uses the temporary file and the strings of this class, which are
// gone by the time the base destructor runs.
ThLoadFile::~ThLoadFile() {
  EndThread();
  DropTempFile();
}

void ThLoadFile::Execute() {
  if (download_) {
    Download();
  } else {
    Upload();
  }
  DropTempFile();
  // Set last, so whoever sees it finds done and total final and the temporary file removed.
  finished_ = true;
}

// Both the thread and the destructor call this; clearing the pointer and the path makes a second
// call do nothing.
void ThLoadFile::DropTempFile() {
  if (tempFile_ != nullptr) {
    fclose(tempFile_);
    tempFile_ = nullptr;
  }
  if (!tempPath_.empty()) {
    unlink(tempPath_.c_str());
    tempPath_.clear();
  }
}

bool ThLoadFile::Download() {
  // The name is copied into the fixed data area of the frame, so its length is checked before the
  // memcpy.
  if (first_.size() > FILESRV_DOWNLOAD_NAME) return false;
  tcpipsrv_sendframe frame;
  memset(&frame, 0, sizeof frame);
  frame.command = PWRSRV_CMD_OPENDOWNLOAD;
  frame.length = static_cast<int32_t>(first_.size());
  memcpy(frame.data, first_.data(), first_.size());
  if (!owner_->SendRequest(&frame) || frame.command != 1 ||
      frame.length < static_cast<int32_t>(sizeof handle_)) {
    return false;
  }
  memcpy(&handle_, frame.data, sizeof handle_);
  // Returning here leaves total at -1 and done at 0, which reads as a failure.
  if (handle_.size <= 0) return false;
  total_ = handle_.size;
  done_ = 0;
  tempPath_ = GetTmpFileName();
  if (tempPath_.empty()) return false;
  tempFile_ = fopen(tempPath_.c_str(), "wb");
  if (tempFile_ == nullptr) return false;

  bool complete = false;
  while (!GetTerminated()) {
    memset(&frame, 0, sizeof frame);
    frame.command = PWRSRV_CMD_READDOWNLOAD;
    frame.length = sizeof handle_;
    memcpy(frame.data, &handle_, sizeof handle_);
    if (!owner_->SendRequest(&frame) || frame.command != 1) break;
    if (frame.length == 0) {
      complete = true;
      break;
    }
    if (frame.length < 0 || frame.length > static_cast<int32_t>(FILESRV_DOWNLOAD_CHUNK)) break;
    // Summed in 64 bits, because an announced size near INT32_MAX plus the margin would overflow
    // an int32_t.
    if (static_cast<int64_t>(done_) + frame.length > static_cast<int64_t>(total_) + kDownloadMargin) {
      done_ = 0;  // a failed transfer: done stays below total
      break;
    }
    const size_t length = static_cast<size_t>(frame.length);
    if (fwrite(frame.data, 1, length, tempFile_) != length) break;
    done_ += frame.length;
    SleepUnlessTerminated(kFramePauseMs);
  }
  // Closing flushes the buffered bytes, so a full disk may show only here. It must also happen
  // before DecompressFile opens the file by its path.
  const bool written = fclose(tempFile_) == 0;
  tempFile_ = nullptr;
  if (!complete || !written) return false;
  // A file that does not unpack is a failed transfer: done stays below total.
  if (DecompressFile(tempPath_.c_str(), second_.c_str(), true) != 1) {
    done_ = 0;
    return false;
  }
  // The bytes received may differ from the announced size within the margin, so success is marked
  // by making the two equal.
  done_ = total_.load();
  return true;
}

bool ThLoadFile::Upload() {
  done_ = 0;
  total_ = -1;
  tempPath_ = GetTmpFileName();
  if (tempPath_.empty()) return false;
  if (CompressFile(first_.c_str(), tempPath_.c_str(), true) != 1) return false;
  tempFile_ = fopen(tempPath_.c_str(), "rb");
  if (tempFile_ == nullptr) return false;
  if (fseek(tempFile_, 0, SEEK_END) != 0) return false;
  const long size = ftell(tempFile_);
  // The protocol carries the size as a 32-bit value, so a larger gzip is refused before anything
  // is sent.
  if (size < 0 || size > INT32_MAX || fseek(tempFile_, 0, SEEK_SET) != 0) return false;
  total_ = static_cast<int32_t>(size);
  // Handle 0 makes the first chunk open the transfer; the reply brings the handle that the
  // following chunks and the close send back.
  handle_.handle = 0;
  handle_.size = static_cast<int32_t>(size);

  tcpipsrv_sendframe frame;
  bool sent = false;
  while (!GetTerminated()) {
    memset(&frame, 0, sizeof frame);
    const size_t count = fread(frame.data + sizeof handle_, 1, FILESRV_UPLOAD_CHUNK, tempFile_);
    // A short last chunk is normal, so the end is recognised by a read of zero bytes, and ferror
    // tells it from a read error.
    if (count == 0) {
      if (ferror(tempFile_)) break;
      sent = true;
      break;
    }
    frame.command = PWRSRV_CMD_WRITEUPLOAD;
    frame.length = static_cast<int32_t>(count + sizeof handle_);
    memcpy(frame.data, &handle_, sizeof handle_);
    if (!owner_->SendRequest(&frame) || frame.command != 1 ||
        frame.length < static_cast<int32_t>(sizeof handle_)) {
      break;
    }
    memcpy(&handle_, frame.data, sizeof handle_);
    done_ += static_cast<int32_t>(count);
    SleepUnlessTerminated(kFramePauseMs);
  }
  // A failed or cancelled upload never names its destination, so the server
  // never unpacks an incomplete file.
  if (!sent || second_.size() > FILESRV_UPLOAD_NAME) return false;
  memset(&frame, 0, sizeof frame);
  frame.command = PWRSRV_CMD_CLOSEUPLOAD;
  frame.length = static_cast<int32_t>(sizeof handle_ + second_.size());
  memcpy(frame.data, &handle_, sizeof handle_);
  memcpy(frame.data + sizeof handle_, second_.data(), second_.size());
  if (!owner_->SendRequest(&frame) || frame.command != 1) return false;
  done_ = total_.load();
  return true;
}
