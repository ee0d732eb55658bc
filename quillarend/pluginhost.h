// Finds, loads and initialises the plug-ins of the shell's HTTP server: files
// ending ".plugin" or ".handler" in the program's directory, loaded with Qt's
// plug-in loader in case-insensitive name order. Plug-ins stay loaded until
// the process ends; their root objects are never deleted.
#ifndef QUILLAREND_PLUGINHOST_H
#define QUILLAREND_PLUGINHOST_H

#include <QtCore/QList>
#include <QtCore/QString>

#include "webserverhandlerinterface.h"

namespace pluginhost {

// Appends every plug-in of dir whose initPlugin succeeded to list, in load
// order, writing the search as diagnostic lines. Returns false when the last
// plug-in that failed to initialise gave a text beginning with "!"; that text
// without the "!" is then in *stopMessage.
bool load(const QString& dir, QList<WebServerHandlerInterface*>& list, QString* stopMessage);

}  // namespace pluginhost

#endif  // QUILLAREND_PLUGINHOST_H
