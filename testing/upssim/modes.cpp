// The table of simulated families. A family mode is one row here.
#include "lumoramodes.h"
#include "upssim.h"
#include "veskmode.h"

namespace upssim {

namespace {

// One family: the exact, case-sensitive name for --mode, the text for --list-modes, and the
// factory. A plain function pointer suffices because the lambda in the table captures nothing.
struct ModeRow {
  const char* name;
  const char* description;
  std::unique_ptr<Mode> (*make)(const ModeOptions&);
};

const ModeRow kModes[] = {
    {"register",
     "generic 6-byte register protocol (identify, read, write, set/clear bits); "
     "--opt checksum=sum|addr",
     [](const ModeOptions& o) -> std::unique_ptr<Mode> { return std::make_unique<RegisterMode>(o); }},
    {"lumora", "Lumora UPS, families 1, 2, 4, 5, 7, 8, 9, 15 (--family)", MakeLumoraMode},
    {"halvereth", "Halvereth voltage stabiliser, family 6", MakeHalverethMode},
    {"orvo", "Orvo UPS, families 10 and 13 (--family); --baud 2560 for a 2560-baud unit", MakeOrvoMode},
    {"vesk",
     "Vesk UPS: broadcasts its status frame, never listens; --opt period=MS (200), "
     "length=N (30), model=N, rate=BAUD (garbled at other line rates)",
     MakeVeskMode},
};

}  // namespace

std::unique_ptr<Mode> MakeMode(const std::string& name, const ModeOptions& options,
                               std::string* error) {
  // A match hands over whatever the factory returns. Only an unknown name writes *error, and a
  // caller may pass null for it.
  for (const auto& row : kModes)
    if (name == row.name) return row.make(options);
  if (error) *error = "unknown mode '" + name + "'";
  return nullptr;
}

// Event help is an instance method, so each row's mode is built with default options just to be
// asked, then destroyed at the end of the statement.
std::string ListModes() {
  std::string out;
  for (const auto& row : kModes) {
    out += std::string("  ") + row.name + ": " + row.description + "\n";
    std::string events = row.make(ModeOptions{})->EventHelp();
    if (!events.empty()) out += events;
  }
  return out;
}

}  // namespace upssim
