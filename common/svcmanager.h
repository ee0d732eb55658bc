// Processes and init-script services of this computer, one include for the users of all
// three parts: processes.h (running programs, process snapshots, user commands),
// initscripts.h (the init-script services) and owndaemon.h (the checked stop of this
// installation's own daemons and programs). Used by the configuration library's service
// API, the shutdown agent (user command, stopping and restarting the local monitor
// service), the REST module routes and the in-process client library.
#pragma once

#include "initscripts.h"
#include "owndaemon.h"
#include "processes.h"
