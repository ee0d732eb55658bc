// The suite's own version: the text the monitor answers to GetVersion, the version an
// installation names to its monitors when its installation file names none (key VERSION),
// and what the daemons print for --version.
#pragma once

#define KORVALENT_VERSION "6.3"
