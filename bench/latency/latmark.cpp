// bench_latency_mark: the fake `wall`, `notify-send` and `shutdown` of the latency
// benchmark's installation (linked under those names first on the daemons' PATH).
// Each run appends one line to the file named by KOR_BENCH_MARKS:
//   NAME MONOTONIC_NS TEXT
// where the time is taken first thing, on the clock the benchmark reads, and TEXT is
// what wall read on its input or the other commands' arguments, on one line. It never
// does what the real command does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

int main(int argc, char** argv) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;

  std::string name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::printf("usage: link this program as wall, notify-send or shutdown; each run appends\n"
                "\"NAME MONOTONIC_NS TEXT\" to $KOR_BENCH_MARKS (TEXT: wall's input, else the arguments)\n");
    return 0;
  }
  std::string text;
  if (name == "wall") {
    char buf[4096];
    ssize_t got;
    while ((got = read(0, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
  } else {
    for (int i = 1; i < argc; ++i) text += std::string(i > 1 ? " " : "") + argv[i];
  }
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();

  const char* file = std::getenv("KOR_BENCH_MARKS");
  if (file == nullptr || *file == '\0') return 0;
  const std::string line = name + " " + std::to_string(ns) + " " + text + "\n";
  const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  // One write of the whole line: O_APPEND keeps lines of concurrent runs apart.
  const ssize_t written = write(fd, line.data(), line.size());
  close(fd);
  return written == static_cast<ssize_t>(line.size()) ? 0 : 1;
}
