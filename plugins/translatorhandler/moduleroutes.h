// The modules of the installation under "/mon/1.0/config": which are
// installed and running, the host's name and address, and per module its
// state, stop, start and automatic start; a module's program can also be run
// or killed by name. Programs are started with argument vectors; the GUI
// client and the battery manager go to the shell's desktop process through
// the command file gui.exec.
//
// Test seams (environment): KOR_AUTOSTART_DIR replaces "/etc/xdg/autostart/",
// KOR_GUI_EXEC_DIR the shell's program directory that holds gui.exec.
#ifndef TRANSLATORHANDLER_MODULEROUTES_H
#define TRANSLATORHANDLER_MODULEROUTES_H

#include <QtCore/QString>

class RestCall;

namespace moduleroutes {

// Whether text is one of the six module ids (korsrv, shutsrv, korcli,
// korbrws, korcloud, korbat).
bool IsModuleId(const QString& text);
// Whether the path is "/mon/1.0/config/" followed by a module id.
bool IsModulePath(const QString& path);

// GET "/mon/1.0/config": InstalledModulesJson.
void Installed(RestCall& call);
// GET "/mon/1.0/config/environment": HostEnvironmentJson.
void Environment(RestCall& call);
// GET "/mon/1.0/config/modules": ModuleListJson.
void List(RestCall& call);
// GET "/mon/1.0/config/<id>": ModuleStateJson; 500 when the last segment is no module id.
void State(RestCall& call);
// POST "/mon/1.0/config/<id>": stop/start/auto as the body object says;
// ModuleActionJson; 400 for a body that is no JSON object.
void Action(RestCall& call);
// PUT (start) or DELETE (kill) of the module named by the query
// {"module":"<id>"}: 400 without a module id, 500 without its program.
void Run(RestCall& call);

}  // namespace moduleroutes

#endif  // TRANSLATORHANDLER_MODULEROUTES_H
