#include "bindings.h"

#include <algorithm>
#include <mutex>

#include "cfgclass.h"
#include "config.h"
#include "convutils.h"
#include "strutils.h"

namespace hidlink {

const char kHidSection[] = "HIDLINK";
const char kCdcSection[] = "USBCDC";

std::string BindingsPath() { return GetKorvalentPath() + "hidlink.cfg"; }

int BindingPort(int port) { return std::max(port, 1); }

uint32_t ParseId(const std::string& text) {
  // Identifiers are unsigned 32-bit; the reader keeps the bit pattern of values past
  // the signed range, so "4278124286" reads back as written.
  return static_cast<uint32_t>(StrToIntDef(Trim(text), 0));
}

void Bindings::Load() {
  hid_.clear();
  cdc_.clear();
  CfgClass cfg;
  if (!cfg.OpenReadOnly(BindingsPath())) return;
  for (auto* target : {&hid_, &cdc_}) {
    const char* section = target == &hid_ ? kHidSection : kCdcSection;
    const uint32_t count = cfg.GetKeyCount(section);
    for (uint32_t i = 0; i < count; ++i) {
      const int port = StrToIntDef(cfg.GetKeyName(section, i), -1);
      (*target)[port] = cfg.ReadStr(section, i, "");
    }
  }
  cfg.Close();
}

const std::map<int, std::string>& Bindings::Section(const char* section) const {
  return std::string(section) == kCdcSection ? cdc_ : hid_;
}

std::string Bindings::Text(const char* section, int port) const {
  const auto& map = Section(section);
  auto it = map.find(BindingPort(port));
  return it == map.end() ? std::string() : it->second;
}

uint32_t Bindings::Id(const char* section, int port) const {
  return ParseId(Text(section, port));
}

int Bindings::PortOf(const char* section, uint32_t id) const {
  if (id == 0) return -1;
  for (const auto& [port, text] : Section(section))
    if (port >= 1 && ParseId(text) == id) return port;
  return -1;
}

bool WriteBinding(const char* section, int port, uint32_t id) {
  CfgClass cfg;
  // A missing file opens empty (the write creates it); one that exists but cannot be read
  // is refused, so the bindings of other ports are never replaced by an empty file.
  if (!cfg.Open(BindingsPath())) return false;
  const bool written = cfg.WriteUInt(section, std::to_string(BindingPort(port)), id);
  return cfg.Close() && written;
}

namespace {

std::mutex g_failureMutex;
std::map<int, std::string> g_failures;  // port key -> reason

}  // namespace

void NoteSearch(const char* section, int port, uint32_t wanted, const std::vector<uint32_t>& others) {
  std::string reason;
  if (wanted != 0 && !others.empty()) {
    reason = BindingsPath() + ": [" + section + "] " + std::to_string(BindingPort(port)) + " = " +
             std::to_string(wanted) + ", mas a unidade USB presente tem ";
    reason += others.size() == 1 ? "o identificador " : "os identificadores ";
    for (size_t i = 0; i < others.size(); ++i) reason += (i ? ", " : "") + std::to_string(others[i]);
    reason += " (unidade trocada?)";
  }
  std::lock_guard<std::mutex> lock(g_failureMutex);
  if (reason.empty()) {
    g_failures.erase(BindingPort(port));
  } else {
    g_failures[BindingPort(port)] = reason;
  }
}

std::string SearchFailure(int port) {
  std::lock_guard<std::mutex> lock(g_failureMutex);
  auto it = g_failures.find(BindingPort(port));
  return it == g_failures.end() ? std::string() : it->second;
}

}  // namespace hidlink
