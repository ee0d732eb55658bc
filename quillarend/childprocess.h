// A program started with fork/execv and an argument vector (no shell), with a
// pipe to its standard input and one pipe that carries its standard output and
// error together. The elevation starts the root child through sudo with it;
// afterwards the relay thread reads the output while the main thread may only
// close the input or signal the program, so the object holds no Qt object and
// guards the process id with a mutex.
#ifndef QUILLAREND_CHILDPROCESS_H
#define QUILLAREND_CHILDPROCESS_H

#include <sys/types.h>

#include <QtCore/QByteArray>

#include <mutex>
#include <string>
#include <vector>

class ChildProcess {
 public:
  ChildProcess() = default;
  // Closes the pipes; the program, if still running, is left alone.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path) with argv as its arguments. False when the pipes
  // or the fork fail; a program that cannot be executed ends at once with 127.
  bool start(const std::vector<std::string>& argv);

  // Writes to the program's standard input; false when it is closed.
  bool writeInput(const QByteArray& bytes);
  // Closes the program's standard input: the root child ends on that.
  void closeInput();

  // Waits until output is waiting, the program has ended, or timeoutMs have
  // passed. True when the program has ended.
  bool waitForOutputOrEnd(int timeoutMs);
  // Waits up to timeoutMs for the end of the program; true when it has ended.
  bool waitForEnd(int timeoutMs);
  // Everything the program has written so far that was not read yet.
  QByteArray readAvailable();
  // Whether output is waiting to be read.
  bool hasUnreadOutput();

  // Whether the program has ended (it is reaped here, once).
  bool hasEnded();
  // Exit status (128 + signal for a killed program); -1 while running.
  int exitStatus();
  // Sends sig to the program unless it has ended and been reaped.
  void signal(int sig);

 private:
  std::mutex mutex_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// Runs argv[0] with argv, its output discarded and no input, and waits for it.
// Its exit status, or -1 when it could not be run.
int runQuietly(const std::vector<std::string>& argv);

#endif  // QUILLAREND_CHILDPROCESS_H
