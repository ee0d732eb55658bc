// Starting a program of the system (the monitor's "shutdown now") without a
// shell: the program is looked up on PATH and run with an argument vector, in
// a process of its own that nobody waits for.
#pragma once

#include <string>
#include <vector>

#include "svcmanager.h"

// Starts argv[0] (looked up as FindOnPath does) with argv, detached from the
// caller: no shell, a new session, descriptors beyond 2 closed, not waited for.
// True when the program was found and its process was created.
bool RunDetached(const std::vector<std::string>& argv);
