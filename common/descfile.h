// Which file a reader takes for a family's description in a UPS directory. A store of
// the UPS type keeps upscfgNN.cfg only for the families of that type and switches the
// others off (renamed _upscfgNN.cfgx); a type and driver set by hand in pwrsrv.cfg may
// name one of those. Every reader of a description (the drivers, the configuration
// library's settings read) goes by this one rule, so they all see the same file.
#pragma once

#include <string>

// dir + "upscfgNN.cfg" (NN: the family, two digits at least) when that file exists;
// otherwise dir + "_upscfgNN.cfgx" when only the switched-off copy stands there; otherwise
// the first name. dir ends with "/" (or is empty: the current directory).
std::string ReadableDescriptionFile(const std::string& dir, unsigned family);
