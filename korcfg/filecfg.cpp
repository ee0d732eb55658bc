#include "filecfg.h"

#include <unordered_map>

namespace korcfg {

std::vector<std::string> FileOrderCfg::KeysInFileOrder(const std::string& section) {
  std::vector<std::string> ordered;
  SectRec* sect = nullptr;
  LocateSection(section, &sect);
  if (sect == nullptr) return ordered;
  // Keys are tied to their lines by the address of the line text, which stays
  // put in the line list while the object lives.
  std::unordered_map<const std::string*, const std::string*> byLine;
  std::vector<std::string> lineless;
  for (auto& [name, rec] : sect->keys) {
    if (rec.line)
      byLine.emplace(&**rec.line, &name);
    else
      lineless.push_back(name);
  }
  ordered.reserve(sect->keys.size());
  for (const std::string& line : lines_) {
    auto it = byLine.find(&line);
    if (it != byLine.end()) ordered.push_back(*it->second);
  }
  ordered.insert(ordered.end(), lineless.begin(), lineless.end());
  return ordered;
}

}  // namespace korcfg
