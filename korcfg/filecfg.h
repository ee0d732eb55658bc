// An INI object that can also list the keys of a section in the order of the
// file. CfgClass enumerates keys in byte order of their names ("10" before
// "2"); the language texts (the first of two keys naming the same number wins)
// and the browse lists (entries by position) need them as the file has them.
#pragma once

#include <string>
#include <vector>

#include "cfgclass.h"

namespace korcfg {

class FileOrderCfg : public CfgClass {
 public:
  // The upper-cased key names of section in file order; keys that have no line
  // of their own (a file opened read-only) follow in name order.
  std::vector<std::string> KeysInFileOrder(const std::string& section);
};

}  // namespace korcfg
