// The bindings file hidlink.cfg in the installation directory: which UPS identifier each
// logical port is bound to, section HIDLINK for HID units and USBCDC for CDC units. Port p
// is filed and looked up under the key max(p, 1) (the configuration library and the
// auto-detecting driver use the same key). A value that is absent, empty, not a number or 0
// means that the port is not bound. Read-modify-write sequences run under the port search
// lock (filelocker.h); each write replaces the file atomically.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hidlink {

extern const char kHidSection[];  // "HIDLINK"
extern const char kCdcSection[];  // "USBCDC"

// Installation directory + "hidlink.cfg".
std::string BindingsPath();
// The port number a binding is filed under: max(port, 1).
int BindingPort(int port);

// Both sections as read at one moment: port number -> value text. Keys that are not
// numbers are kept under -1, so they never match a port.
class Bindings {
 public:
  // Reads the file afresh; a missing or unreadable file gives no bindings.
  void Load();

  const std::map<int, std::string>& Section(const char* section) const;
  // The value text of port max(port, 1); empty when absent.
  std::string Text(const char* section, int port) const;
  // The identifier bound to port max(port, 1); 0 when unbound.
  uint32_t Id(const char* section, int port) const;
  // The port whose value is the identifier; -1 when no port holds it (or the id is 0).
  int PortOf(const char* section, uint32_t id) const;

 private:
  std::map<int, std::string> hid_;
  std::map<int, std::string> cdc_;
};

// The identifier a value text stands for; 0 for anything that binds nothing.
uint32_t ParseId(const std::string& text);
// Files id under port max(port, 1) of the section; false when the file cannot be written.
bool WriteBinding(const char* section, int port, uint32_t id);

// Why the last search for the unit of port max(port, 1) found none, told by the export
// GetPortOpenError: kept only when the port is bound to `wanted` and units with other
// identifiers, bound to no port of the section, were attached (a replaced unit), as
// "<hidlink.cfg path>: [<section>] <key> = <wanted>, ..." naming them; any other outcome
// (the unit found, nothing attached) forgets the reason.
void NoteSearch(const char* section, int port, uint32_t wanted, const std::vector<uint32_t>& others);
// The reason kept for port max(port, 1); "" when none.
std::string SearchFailure(int port);

}  // namespace hidlink
