// What the crash test writes into an installation and how it judges what it
// finds there after a SIGKILL: settings files made in numbered generations so
// that a file mixing two writes, or cut short, cannot pass for a whole one;
// text logs read line by line; record logs compared with their state before a
// run; files beside the real ones sorted into interrupted replacements and
// strays.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace crash {

// pwrsrv.cfg of generation gen for a unit on fakeups.so serving on port.
// Every history log on, UPSDISCHDELAY 0 (so the monitor plans a discharge for
// now and writes the plan back at every switch to battery) and LOWPOWERTIMERWR
// 1 (written back as 0 at the next start); the generation shows in
// NBSHUTDOWNDELAY (NBSHUTDOWN is off) and in a block of comment lines.
std::string PwrSrvCfg(int gen, int port);

// The generation of a pwrsrv.cfg text, or -1 with the fault in *fault: the
// text must be generation g's whole, with only the two keys the monitor itself
// writes (UPSFULLDISCH: -1 or a date-time in [earliest, latest];
// LOWPOWERTIMERWR: 0 or 1) changed, and g at most maxGen. *rewritten tells
// whether one of those two keys differs from what was uploaded.
int PwrSrvCfgGeneration(const std::string& text, int port, int maxGen, int32_t earliest,
                        int32_t latest, std::string* fault, bool* rewritten);

// A power schedule (int32 date-times) of generation gen: 1 + gen % 7 entries,
// base + gen * 60 + day * 86400.
std::string Schedule(int gen, int32_t base);
// The generation of a schedule's bytes, -1 with the fault in *fault.
int ScheduleGeneration(const std::string& bytes, int32_t base, int maxGen, std::string* fault);

// The first fault of a text log ("" when none): every line ended by a newline
// must read "DD/MM/YYYY HH:MM:SS <tick> <text>". A last line without its
// newline is no fault; *partial tells whether there was one.
std::string TextLogFault(const std::string& text, bool* partial);

// The event numbers the monitor writes.
bool KnownEvent(int event);

// Splits record-log bytes into 72-byte entries (a torn tail is dropped).
std::vector<std::string> Entries(const std::string& bytes);
// Where the records a run added begin in after: after must hold the newest
// records of before followed by the new ones; old records may be missing at the
// front only when after holds at least limit records (the trim keeps the newest
// limit), and then not all of them. The index of the first new record, -1 when
// after does not continue before.
long FirstNew(const std::vector<std::string>& before, const std::vector<std::string>& after,
              size_t limit);
// The 16-bit event number of an entry.
int EventOf(const std::string& entry);

// A directory's entries sorted by what they are.
struct DirScan {
  // Leftovers of an interrupted replacement (".NAME.XXXXXX" beside NAME), per NAME.
  std::map<std::string, int> interrupted;
  // Anything neither expected nor such a leftover.
  std::vector<std::string> strays;
};
DirScan ScanDir(const std::string& dir, const std::set<std::string>& expected);

}  // namespace crash
