// The part the simulators' control binders (SimCommControl, HidSimControl) share: the
// simulator library loaded with dlopen for a test, its control calls bound by name, and
// the whole text of a call that copies text out (its journal).
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <functional>
#include <string>

class SimLibControl {
 public:
  // Loads the library at path; lib stays null when it does not load, and so does every
  // call then.
  explicit SimLibControl(const std::string& path) : lib(dlopen(path.c_str(), RTLD_NOW)) {}
  ~SimLibControl() {
    if (lib) dlclose(lib);
  }
  SimLibControl(const SimLibControl&) = delete;
  SimLibControl& operator=(const SimLibControl&) = delete;

  void* lib = nullptr;

 protected:
  // f is the library's call of that name, or null when the library has none.
  template <class F>
  void Bind(F& f, const char* name) {
    f = lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
  }
  // The text of a copy call that gives its length for (nullptr, 0) and writes it with a
  // terminating NUL into a buffer of that length plus one.
  static std::string CopiedText(const std::function<int32_t(char*, int32_t)>& copy) {
    const int32_t n = copy(nullptr, 0);
    std::string s(static_cast<size_t>(n) + 1, '\0');
    copy(&s[0], n + 1);
    s.resize(static_cast<size_t>(n));
    return s;
  }
};
