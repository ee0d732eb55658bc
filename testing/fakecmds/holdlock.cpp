// holdlock FILE PROGRAM [ARG...]: a stand-in for one of the suite's daemons in tests of
// what reads lock files. Opens (or creates, mode 0640) FILE, takes the lock a daemon
// takes on it (a write lock of its open file description), writes its own process id
// there as the whole content and then executes PROGRAM with ARGs; the process keeps the
// id and the lock as long as PROGRAM runs. Status 126 when the lock cannot be taken,
// 127 when PROGRAM does not start.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(stderr, "Usage: holdlock FILE PROGRAM [ARG...]\n"
                         "Takes FILE's lock as the suite's daemons do, writes the process id\n"
                         "there and runs PROGRAM with the lock held.\n");
    return argc == 2 ? 0 : 2;
  }
  const int fd = open(argv[1], O_RDWR | O_CREAT, 0640);  // inherited by PROGRAM
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    std::perror("holdlock");
    return 126;
  }
  const std::string text = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    std::perror("holdlock");
    return 126;
  }
  execv(argv[2], argv + 2);
  std::perror("holdlock");
  return 127;
}
