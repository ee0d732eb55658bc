/* A stand-in for korcfg.so in the KorCfgDL tests: every export as a trivial
   function. Built once whole and once with one export renamed away. */
#include "korcfgexports.h"

#define KORCFGFAKE_DEFINE(name) \
  int name(void) { return 1; }
KORCFG_EXPORTS(KORCFGFAKE_DEFINE)
