// Lets a test library print its help when run as a program ("./simcomm.so --help"): the
// library carries an interpreter entry and a start function, as the C library itself does.
// Link the library with -Wl,-e,<entry>.
#pragma once

#include <unistd.h>

#define KOR_RUNNABLE_LIBRARY(entry, text)                                                   \
  extern "C" const char kor_interp_##entry[] __attribute__((section(".interp"), used)) =    \
      "/lib64/ld-linux-x86-64.so.2";                                                        \
  extern "C" __attribute__((force_align_arg_pointer, noreturn, used)) void entry() {        \
    static const char helpText[] = text;                                                    \
    ssize_t written = write(1, helpText, sizeof helpText - 1);                              \
    (void)written;                                                                          \
    _exit(0);                                                                               \
  }
