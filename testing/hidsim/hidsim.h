// hidsim: simulated USB HID UPS units for tests of hidlink. The library exports the four
// hiddev provider calls of hidlink (hidlink/hiddevprovider.h), so hidlink loads it when
// KOR_HIDLINK_HIDDEV names it, and control calls with which a test adds units, plugs and
// unplugs them, reads their identifiers and the reports they received.
//
// A test loads hidsim.so by the same path as hidlink does (dlopen then gives both the same
// instance) and binds the control calls with HidSimControl. Units can also come from the
// environment: KOR_HIDSIM_UNITS holds unit specifications separated by ';', added when the
// library is first used (for tests that run hidlink in another process).
//
// A unit specification is blank-separated key=value words:
//   name=usb/hiddev0   device name under the device root (default usb/hiddev<unit>)
//   vendor=0x0425 product=0x0301   what HIDIOCGDEVINFO reports (these are the defaults)
//   id=N | id=none     identifier with marker in registers 0xFFE0-0xFFE7 (default 0)
//   feature=0|1        whether the unit has the identifier feature report (default 1)
//   mode=register family=1 opt.KEY=VALUE   the upssim UPS behind the tunnel
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Removes every unit and the journal.
void HidSimReset(void);
// Adds and starts a unit; its number (0, 1, ...), or -1 (HidSimLastError tells why).
int HidSimAddUnit(const char* spec);
// The reason of the last failed call ("" when none), valid until the next call.
const char* HidSimLastError(void);
// Plugs a unit in (1) or out (0): an unplugged unit fails every request. 1 for a known unit.
int HidSimPlug(int unit, int plugged);
// A frozen unit takes polls without ever answering them.
int HidSimFreeze(int unit, int frozen);
// The unit's identifier; returns 1 when the unit carries the marker, 0 when not, -1 for an
// unknown unit.
int HidSimGetId(int unit, uint32_t* id);
// Stores an identifier with marker (hasId 1) or erases the marker (hasId 0).
int HidSimSetId(int unit, int hasId, uint32_t id);
// Runs an upssim scenario command on the unit's UPS ("set 0x0100 0x64", "silent 2000").
int HidSimCommand(int unit, const char* command);
// Copies the journal of every unit ("U<unit> DATA 7 a0 04 ff e0 08 8b", "U0 POLL",
// "U1 FEATURE ...", one per line) into buffer, NUL-terminated and cut to size; returns the
// full length. Polls are left out when withPolls is 0.
int32_t HidSimJournal(char* buffer, int32_t size, int withPolls);
void HidSimClearJournal(void);
// Number of open descriptors.
int HidSimOpenCount(void);

#ifdef __cplusplus
}  // extern "C"

#include <string>

#include "simlibcontrol.h"

// Binds the control calls of hidsim.so for a test.
struct HidSimControl : SimLibControl {
  void (*Reset)() = nullptr;
  int (*AddUnitRaw)(const char*) = nullptr;
  const char* (*LastError)() = nullptr;
  int (*Plug)(int, int) = nullptr;
  int (*Freeze)(int, int) = nullptr;
  int (*GetId)(int, uint32_t*) = nullptr;
  int (*SetId)(int, int, uint32_t) = nullptr;
  int (*Command)(int, const char*) = nullptr;
  int32_t (*JournalCopy)(char*, int32_t, int) = nullptr;
  void (*ClearJournal)() = nullptr;
  int (*OpenCount)() = nullptr;

  explicit HidSimControl(const std::string& path) : SimLibControl(path) {
    Bind(Reset, "HidSimReset");
    Bind(AddUnitRaw, "HidSimAddUnit");
    Bind(LastError, "HidSimLastError");
    Bind(Plug, "HidSimPlug");
    Bind(Freeze, "HidSimFreeze");
    Bind(GetId, "HidSimGetId");
    Bind(SetId, "HidSimSetId");
    Bind(Command, "HidSimCommand");
    Bind(JournalCopy, "HidSimJournal");
    Bind(ClearJournal, "HidSimClearJournal");
    Bind(OpenCount, "HidSimOpenCount");
  }

  bool ok() const { return lib && Reset && AddUnitRaw && OpenCount; }
  int AddUnit(const std::string& spec) { return AddUnitRaw(spec.c_str()); }
  // The identifier a unit carries; -1 (as a 64-bit value) when it has no marker.
  int64_t Id(int unit) {
    uint32_t id = 0;
    return GetId(unit, &id) == 1 ? int64_t{id} : -1;
  }
  std::string Journal(bool withPolls = false) const {
    return CopiedText([&](char* buf, int32_t size) { return JournalCopy(buf, size, withPolls ? 1 : 0); });
  }
};
#endif
