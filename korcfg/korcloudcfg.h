// The five cloud settings that the configuration library keeps in
// korcloud.json ("log", "userId", "computerId", "computerName", "broker"). The
// cloud connector keeps its own settings and its tokens in the same file and
// writes it as indented JSON; this side reads the whole file as JSON and
// writes it back with the connector's members unchanged, atomically, readable
// by its owner only (it holds the connector's secrets).
#pragma once

#include <string>

#include "korcfgapi.h"

namespace korcfg {

// Fills cfg (all zero first) from the file; false when it cannot be read.
// Keys are matched without regard to letter case, the first match wins.
bool ReadCloudConfig(const std::string& path, korvalent_cloud_config* cfg);

// Writes the file: the record's non-empty texts in record order, then every
// member of the present file that is not one of the five, as one line of JSON.
// With first and second both given and not empty the user id written is
// Sha256Hex(Trim(first) + ";" + Trim(second)). False, leaving the file as it
// was, when a text is not UTF-8, the present file exists but cannot be read,
// or the new file cannot be written.
bool WriteCloudConfig(const std::string& path, const korvalent_cloud_config& cfg,
                      const char* first, const char* second);

}  // namespace korcfg
