// Test program for AlreadyRunning: binds korcfg.so, waits until the go file
// exists, writes the export's result to the result file and stays alive until
// the end file exists, so that two copies can see each other.
// Usage: alreadyrunning_probe KORCFG_SO GO_FILE RESULT_FILE END_FILE
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

bool WaitFor(const char* path) {
  for (int i = 0; i < 1000; ++i) {  // 20 s at most
    if (::access(path, F_OK) == 0) return true;
    ::usleep(20000);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s KORCFG_SO GO_FILE RESULT_FILE END_FILE\n", argv[0]);
    return 2;
  }
  void* lib = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return 3;
  auto alreadyRunning = reinterpret_cast<int (*)()>(::dlsym(lib, "AlreadyRunning"));
  if (alreadyRunning == nullptr || !WaitFor(argv[2])) return 4;
  const int result = alreadyRunning();
  const std::string tmp = std::string(argv[3]) + ".part";
  FILE* out = std::fopen(tmp.c_str(), "w");
  if (out == nullptr) return 5;
  std::fprintf(out, "%d", result);
  std::fclose(out);
  std::rename(tmp.c_str(), argv[3]);
  WaitFor(argv[4]);
  return 0;
}
