// The in-process unit behind fakeups.so: a test that runs the monitor in its own process
// hands fakeups a table of calls (FakeUpsSetUnit, found with dlsym in the fakeups.so the
// test loaded itself, which is the one the monitor loads), and from then on the ten driver
// exports ask that unit instead of the control file. A command then reaches the unit at the
// moment the monitor gives it, so the unit judges it by its state then; the control file's
// journal is still written (a trace for a failing test). A null table goes back to the
// control file. The table is copied; `context` is the test's and must outlive its use.
#pragma once

#include <stdint.h>

#include "upsdriver.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FakeUnitHooks {
  void* context;
  // Start: 1 when the unit is reached (the driver starts), 0 when not (no device).
  int32_t (*start)(void* context);
  void (*stop)(void* context);
  int32_t (*getNBState)(void* context, nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
                        nb_falha_flags* fail);
  void (*setVar)(void* context, int32_t varadd, int32_t vaid);
  int32_t (*shutdownNoBreak)(void* context, int64_t delay, int32_t mode);
  int32_t (*progPowerOff)(void* context, int64_t delay);
  int32_t (*progPowerOn)(void* context, int64_t delay, int32_t semrede);
  int32_t (*dischargeBattery)(void* context);
  int32_t (*changeAutonomy)(void* context, int32_t expand);
  int32_t (*progPowerLookTimer)(void* context, int32_t value);
} FakeUnitHooks;

typedef void (*FakeUpsSetUnitFn)(const FakeUnitHooks* hooks);

#ifdef __cplusplus
}  // extern "C"
static_assert(sizeof(void*) == 8, "fakeups' unit table is laid out for 64-bit pointers");
static_assert(sizeof(FakeUnitHooks) == 11 * 8, "fakeups' unit table: a context and ten calls");
#endif
