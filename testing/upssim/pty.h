// The master side of a pseudo-terminal for a simulated serial device. The simulator keeps
// one descriptor of the slave side open as well: the line then survives the driver closing
// and reopening its end (a master whose slave nobody holds reads nothing but EIO), and the
// slave's settings persist between the driver's opens.
#pragma once

#include <cstdint>
#include <string>

namespace upssim {

class Pty {
 public:
  Pty();  // opens a new pseudo-terminal in raw mode; check ok()
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return master_ >= 0; }
  const std::string& error() const { return error_; }
  int master() const { return master_; }
  // The path that a serial library opens, e.g. "/dev/pts/7".
  const std::string& slavePath() const { return slavePath_; }
  // Line speed that the far side last configured; 0 when it cannot be read.
  int32_t SlaveBaud() const;
  // Bytes written on the master that the slave side has received and nobody has read yet;
  // -1 when it cannot be asked. Lets a test wait until its bytes are really on the line
  // (the kernel hands them over to the slave asynchronously).
  int SlavePending() const;
  // Makes `path` a symbolic link to the slave (replacing a stale link); removed by the
  // destructor. Lets a device pattern such as "dir/ttyS%d" name this terminal.
  bool Link(const std::string& path);

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  std::string linkPath_;
  std::string error_;
};

}  // namespace upssim
