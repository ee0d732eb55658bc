// The driver interface: the four UPS state records and the ten C exports that every
// driver library (lumoradrv, orvodrv, probeups, ...) offers. Included by the drivers and by
// everyone who reads a UPS state: the monitor server copies these records into its logs and
// wire replies, so their layout is fixed to the byte (checked by the static_asserts below).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

// Capability bits (bit n is bit n%8 of byte n/8); a set bit means "available".
typedef struct nb_capabilities {
  uint32_t family : 1;
  uint32_t model : 1;
  uint32_t vInput : 1;
  uint32_t vOutput : 1;
  uint32_t iOutput : 1;
  uint32_t pOutput : 1;
  uint32_t fOutput : 1;
  uint32_t vBattery : 1;
  uint32_t temperature : 1;
  uint32_t cBattery : 1;
  uint32_t version : 1;
  uint32_t icBattery : 1;
  uint32_t shutdownTimer : 1;
  uint32_t powerOnTimer : 1;
  uint32_t powerOffTimer : 1;
  uint32_t nominalVBattery : 1;
  uint32_t nominalVInput : 1;
  uint32_t nominalPOutput : 1;
  uint32_t nominalVOutput : 1;
  uint32_t manualShutdown : 1;
  uint32_t progPowerOff : 1;
  uint32_t progPowerOn : 1;
  uint32_t setIcBattery : 1;
  uint32_t sampVInput : 1;
  uint32_t sampVOutput : 1;
  uint32_t sampIOutput : 1;
  uint32_t reserved : 6;  // never set by a driver
} nb_capabilities;

// Every capability a UPS may have: the framework's value before a family sets its own.
#define NB_CAPABILITIES_ALL 0x03FFFFFFu

// One waveform period: count samples (0..256), each a byte centred on 127.
typedef struct nb_sample_block {
  int32_t count;
  uint8_t samples[256];
} nb_sample_block;

// Measured and nominal values of one UPS. Measured values are 0 while it does not communicate.
typedef struct nb_variaveis {
  int16_t family;  // 0..15 as the UPS reports it; -1 before identification
  int16_t model;   // model number within the family; -1 before identification
  float vInput;
  float vOutput;
  float iOutput;
  float pOutput;
  float fOutput;
  float vBattery;
  float temperature;
  float cBattery;
  float version;
  int16_t icBattery;      // charging-current setting: 0 low, 1 high
  int32_t shutdownTimer;  // seconds until the UPS switches its output off; -1 none
  int32_t powerOnTimer;   // seconds until the programmed power-on; -1 none
  int32_t powerOffTimer;  // seconds until the programmed power-off; -1 none
  float nominalVBattery;
  float nominalVInput;
  float nominalPOutput;
  float nominalVOutput;
  char name[30];  // model name, NUL-terminated; "AUTO" while unknown
  nb_sample_block sampVInput;
  nb_sample_block sampVOutput;
  nb_sample_block sampIOutput;
} nb_variaveis;

// State bits; a set bit means the condition holds now.
typedef struct nb_estado_flags {
  uint32_t connected : 1;  // identified and read at least once since the last clear
  uint32_t opBattery : 1;
  uint32_t opStandby : 1;
  uint32_t opWarning : 1;
  uint32_t opStartup : 1;
  uint32_t lowFInput : 1;
  uint32_t highFInput : 1;
  uint32_t noSyncInput : 1;
  uint32_t syncInput : 1;
  uint32_t lowVInput : 1;
  uint32_t highVInput : 1;
  uint32_t noVInput : 1;
  uint32_t lowBattery : 1;
  uint32_t noiseInput : 1;
  uint32_t maxBattery : 1;
  uint32_t shutdownTimerActive : 1;
  uint32_t remoteControlActive : 1;
  uint32_t calibrated : 1;  // set by default when the state is cleared
  uint32_t opCheckup : 1;
  uint32_t fan : 1;
  uint32_t noBattery : 1;
  uint32_t oldBattery : 1;
  uint32_t highPOutput : 1;
  uint32_t moreBattery : 1;
  uint32_t lessBattery : 1;
  uint32_t reserved : 7;
} nb_estado_flags;

// Failure bits.
typedef struct nb_falha_flags {
  uint16_t overTemp : 1;
  uint16_t internal : 1;
  uint16_t endBattery : 1;
  uint16_t overLoad : 1;
  uint16_t shortCircuit : 1;
  uint16_t abnormalVOutput : 1;
  uint16_t abnormalVBattery : 1;
  uint16_t inverter : 1;
  uint16_t lowVInput : 1;
  uint16_t highPOutput : 1;
  uint16_t tiristor : 1;
  uint16_t reserved : 5;
} nb_falha_flags;

// Bit positions, for code that walks the records bit by bit (change detection, wire layouts).
enum {
  NB_ESTADO_CONNECTED = 0,
  NB_ESTADO_OPBATTERY = 1,
  NB_ESTADO_OPSTANDBY = 2,
  NB_ESTADO_OPWARNING = 3,
  NB_ESTADO_OPSTARTUP = 4,
  NB_ESTADO_LOWFINPUT = 5,
  NB_ESTADO_HIGHFINPUT = 6,
  NB_ESTADO_NOSYNCINPUT = 7,
  NB_ESTADO_SYNCINPUT = 8,
  NB_ESTADO_LOWVINPUT = 9,
  NB_ESTADO_HIGHVINPUT = 10,
  NB_ESTADO_NOVINPUT = 11,
  NB_ESTADO_LOWBATTERY = 12,
  NB_ESTADO_NOISEINPUT = 13,
  NB_ESTADO_MAXBATTERY = 14,
  NB_ESTADO_SHUTDOWNTIMERACTIVE = 15,
  NB_ESTADO_REMOTECONTROLACTIVE = 16,
  NB_ESTADO_CALIBRATED = 17,
  NB_ESTADO_OPCHECKUP = 18,
  NB_ESTADO_FAN = 19,
  NB_ESTADO_NOBATTERY = 20,
  NB_ESTADO_OLDBATTERY = 21,
  NB_ESTADO_HIGHPOUTPUT = 22,
  NB_ESTADO_MOREBATTERY = 23,
  NB_ESTADO_LESSBATTERY = 24,
  NB_ESTADO_BITS = 25
};

enum {
  NB_FALHA_OVERTEMP = 0,
  NB_FALHA_INTERNAL = 1,
  NB_FALHA_ENDBATTERY = 2,
  NB_FALHA_OVERLOAD = 3,
  NB_FALHA_SHORTCIRCUIT = 4,
  NB_FALHA_ABNORMALVOUTPUT = 5,
  NB_FALHA_ABNORMALVBATTERY = 6,
  NB_FALHA_INVERTER = 7,
  NB_FALHA_LOWVINPUT = 8,
  NB_FALHA_HIGHPOUTPUT = 9,
  NB_FALHA_TIRISTOR = 10,
  NB_FALHA_BITS = 11
};

enum {
  NB_CAP_FAMILY = 0,
  NB_CAP_MODEL = 1,
  NB_CAP_VINPUT = 2,
  NB_CAP_VOUTPUT = 3,
  NB_CAP_IOUTPUT = 4,
  NB_CAP_POUTPUT = 5,
  NB_CAP_FOUTPUT = 6,
  NB_CAP_VBATTERY = 7,
  NB_CAP_TEMPERATURE = 8,
  NB_CAP_CBATTERY = 9,
  NB_CAP_VERSION = 10,
  NB_CAP_ICBATTERY = 11,
  NB_CAP_SHUTDOWNTIMER = 12,
  NB_CAP_POWERONTIMER = 13,
  NB_CAP_POWEROFFTIMER = 14,
  NB_CAP_NOMINALVBATTERY = 15,
  NB_CAP_NOMINALVINPUT = 16,
  NB_CAP_NOMINALPOUTPUT = 17,
  NB_CAP_NOMINALVOUTPUT = 18,
  NB_CAP_MANUALSHUTDOWN = 19,
  NB_CAP_PROGPOWEROFF = 20,
  NB_CAP_PROGPOWERON = 21,
  NB_CAP_SETICBATTERY = 22,
  NB_CAP_SAMPVINPUT = 23,
  NB_CAP_SAMPVOUTPUT = 24,
  NB_CAP_SAMPIOUTPUT = 25,
  NB_CAP_BITS = 26
};

// The ten exports of a driver library, in the order in which UpsDL binds them. The handle
// is the driver object that Start creates; the caller owns the handle variable and the records.
// Delays are `long` seconds, as every driver and caller declares them (a callee declared
// `long` called with a 32-bit -1 would see 4294967295); a driver narrows them to its 32-bit
// fields itself (nbexports.h).
typedef int (*NBStartFn)(const char* commdl, int port, const char* configdir, void** handle);
typedef int (*NBStopFn)(void** handle);
typedef int (*NBGetNBStateFn)(void* handle, nb_capabilities* caps, nb_variaveis* vars,
                              nb_estado_flags* state, nb_falha_flags* fail);
typedef void (*NBSetVarFn)(void* handle, int varadd, int vaid);
typedef int (*NBShutdownNoBreakFn)(void* handle, long delay, int mode);
// The longest delay (seconds) that a Lumora unit's switch-off register holds: the Lumora
// driver orders a longer one (NBSHUTDOWNDELAY) as this, and the configuration library
// says so when it reads such a setting for that driver.
#define NB_LUMORA_MAX_SHUTDOWN_DELAY 254
typedef int (*NBProgPowerOffFn)(void* handle, long delay);
typedef int (*NBProgPowerOnFn)(void* handle, long delay, int semrede);
typedef int (*NBDischargeBatteryFn)(void* handle);
typedef int (*NBChangeAutonomyFn)(void* handle, int expand);
typedef int (*NBProgPowerLookTimerFn)(void* handle, int value);

#ifdef __cplusplus
}  // extern "C"

// The monitor server copies these records into its wire replies and logs; the layout is
// shared with older peers, so it must not move.
static_assert(sizeof(nb_capabilities) == 4, "nb_capabilities is one 32-bit word");
static_assert(sizeof(nb_estado_flags) == 4, "nb_estado_flags is one 32-bit word");
static_assert(sizeof(nb_falha_flags) == 2, "nb_falha_flags is one 16-bit word");
static_assert(sizeof(nb_sample_block) == 260, "sample block: count + 256 samples");
static_assert(sizeof(nb_variaveis) == 884, "nb_variaveis is 884 bytes");
static_assert(offsetof(nb_variaveis, vInput) == 4, "nb_variaveis layout");
static_assert(offsetof(nb_variaveis, version) == 36, "nb_variaveis layout");
static_assert(offsetof(nb_variaveis, icBattery) == 40, "nb_variaveis layout");
static_assert(offsetof(nb_variaveis, shutdownTimer) == 44, "nb_variaveis layout");
static_assert(offsetof(nb_variaveis, powerOffTimer) == 52, "nb_variaveis layout");
static_assert(offsetof(nb_variaveis, nominalVOutput) == 68, "nb_variaveis layout");
static_assert(offsetof(nb_variaveis, name) == 72, "nb_variaveis layout");
static_assert(offsetof(nb_variaveis, sampVInput) == 104, "nb_variaveis layout");
static_assert(offsetof(nb_variaveis, sampVOutput) == 364, "nb_variaveis layout");
static_assert(offsetof(nb_variaveis, sampIOutput) == 624, "nb_variaveis layout");

// Raw views of the bit records, for code that compares or stores them as words.
inline uint32_t NBBits(const nb_capabilities& r) { uint32_t v; memcpy(&v, &r, 4); return v; }
inline uint32_t NBBits(const nb_estado_flags& r) { uint32_t v; memcpy(&v, &r, 4); return v; }
inline uint32_t NBBits(const nb_falha_flags& r) { uint16_t v; memcpy(&v, &r, 2); return v; }
inline void NBSetBits(nb_capabilities& r, uint32_t v) { memcpy(&r, &v, 4); }
inline void NBSetBits(nb_estado_flags& r, uint32_t v) { memcpy(&r, &v, 4); }
inline void NBSetBits(nb_falha_flags& r, uint32_t v) { uint16_t w = static_cast<uint16_t>(v); memcpy(&r, &w, 2); }
#endif

// Declares the ten exports with C linkage; a driver library includes this in the file that
// defines them, so that its definitions are checked against the interface.
#define KOR_DRIVER_DECLARE_EXPORTS                                                              \
  extern "C" {                                                                                  \
  int Start(const char* commdl, int port, const char* configdir, void** handle);               \
  int Stop(void** handle);                                                                      \
  int GetNBState(void* handle, nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state, \
                 nb_falha_flags* fail);                                                         \
  void SetVar(void* handle, int varadd, int vaid);                                              \
  int ShutdownNoBreak(void* handle, long delay, int mode);                                      \
  int ProgPowerOff(void* handle, long delay);                                                   \
  int ProgPowerOn(void* handle, long delay, int semrede);                                       \
  int DischargeBattery(void* handle);                                                           \
  int ChangeAutonomy(void* handle, int expand);                                                 \
  int ProgPowerLookTimer(void* handle, int value);                                              \
  }
