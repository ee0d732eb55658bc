#include "zlclass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fileutils.h"
#include "thclass.h"

namespace {

constexpr size_t kBlock = 65536;
// windowBits for deflate/inflate: 15 plus 16 selects the gzip wrapper.
constexpr int kGzipWindow = 15 + 16;

// A source file opened for reading; only regular files are accepted. O_NONBLOCK
// keeps the open of a FIFO from waiting for a writer before it is refused.
class Source {
 public:
  Source() = default;
  ~Source() { Close(); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  bool Open(const char* path) {
    Close();
    fd_ = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      Close();
      return false;
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return true;
  }
  // Bytes read (0 at the end), -1 on an error.
  ssize_t Read(void* buffer, size_t length) {
    for (;;) {
      ssize_t n = ::read(fd_, buffer, length);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

bool Empty(const char* name) { return name == nullptr || *name == '\0'; }

// The argument rules shared by both directions; opens the source and the
// destination's replacement when they hold.
bool OpenPair(const char* src, const char* dst, bool overwrite, Source& in, AtomicFile& out) {
  if (Empty(src) || Empty(dst)) return false;
  if (!overwrite && FilePermToRead(dst)) return false;
  if (!in.Open(src)) return false;
  struct stat st;
  // A directory, FIFO or device under the destination name is never replaced.
  if (::stat(dst, &st) == 0 && !S_ISREG(st.st_mode)) return false;
  return out.Open(dst);
}

}  // namespace

bool ZLClass::CompressFile(const char* src, const char* dst, bool overwrite) {
  Source in;
  AtomicFile out;
  if (!OpenPair(src, dst, overwrite, in, out)) return false;

  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return false;
  }
  std::vector<unsigned char> plain(kBlock);
  std::vector<unsigned char> packed(kBlock);
  bool ok = true;
  int flush = Z_NO_FLUSH;
  while (ok && flush != Z_FINISH) {
    // A short pause per block keeps a large file from monopolising a processor.
    Delay(1);
    ssize_t n = in.Read(plain.data(), plain.size());
    if (n < 0) {
      ok = false;
      break;
    }
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = plain.data();
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = packed.data();
      z.avail_out = static_cast<uInt>(packed.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      size_t produced = packed.size() - z.avail_out;
      if (produced > 0 && !out.Write(packed.data(), produced)) ok = false;
    } while (ok && z.avail_out == 0);
  }
  deflateEnd(&z);
  return ok && out.Commit();
}

bool ZLClass::DecompressFile(const char* src, const char* dst, bool overwrite) {
  Source in;
  AtomicFile out;
  if (!OpenPair(src, dst, overwrite, in, out)) return false;

  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, kGzipWindow) != Z_OK) return false;
  std::vector<unsigned char> packed(kBlock);
  std::vector<unsigned char> plain(kBlock);
  bool ok = true;
  // True between the end of one gzip member and the start of the next; the file
  // must end in this state (an empty or cut-off stream is not a gzip file).
  bool memberEnded = false;
  bool anyMember = false;
  for (;;) {
    Delay(1);
    ssize_t n = in.Read(packed.data(), packed.size());
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    z.next_in = packed.data();
    z.avail_in = static_cast<uInt>(n);
    // Runs until this block is consumed and the inflater holds no pending output.
    do {
      if (memberEnded) {
        // gzip allows several members one after another, as gzip(1) reads them.
        inflateReset(&z);
        memberEnded = false;
      }
      z.next_out = plain.data();
      z.avail_out = static_cast<uInt>(plain.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      size_t produced = plain.size() - z.avail_out;
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) ok = false;
      // No progress with input left: the stream cannot be decoded.
      if (rc == Z_BUF_ERROR && produced == 0 && z.avail_in > 0) ok = false;
      if (ok && produced > 0 && !out.Write(plain.data(), produced)) ok = false;
      if (ok && rc == Z_STREAM_END) {
        memberEnded = true;
        anyMember = true;
        if (z.avail_in == 0) break;
      }
    } while (ok && (z.avail_in > 0 || z.avail_out == 0));
    if (!ok) break;
  }
  inflateEnd(&z);
  return ok && anyMember && memberEnded && out.Commit();
}

int CompressFile(const char* src, const char* dst, bool overwrite) {
  return ZLClass().CompressFile(src, dst, overwrite) ? 1 : 0;
}

int DecompressFile(const char* src, const char* dst, bool overwrite) {
  return ZLClass().DecompressFile(src, dst, overwrite) ? 1 : 0;
}
