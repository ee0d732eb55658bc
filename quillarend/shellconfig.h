// The shell's settings: a flat map of keys to texts from section HTTP of the
// INI file(s) beside the program, amended by the override lines a web
// application package may carry. MainWindow and BackEnd each fill their own
// copy with these functions; nothing here writes a settings file.
#ifndef QUILLAREND_SHELLCONFIG_H
#define QUILLAREND_SHELLCONFIG_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>

using ShellConfig = QHash<QString, QString>;

namespace shellconfig {

// The program's base name: its file name cut before the first "." unless that
// "." is the first character ("korcfg.bin" -> "korcfg", ".hidden" stays).
QString baseName(const QString& programFileName);

// Fills config from appDir: "<base name>.cfg" alone when it exists, otherwise
// every *.cfg and *.ini file in case-insensitive name order (later files win).
// Writes the search as diagnostic lines.
void load(ShellConfig& config, const QString& appDir, const QString& programFileName);

// Applies "key=value" override lines (UTF-8, ";" comments in the first column).
void applyOverrideLines(ShellConfig& config, const QByteArray& bytes);

// The server-error text: MESSAGE_ERR or the built-in one, with "[PORT]" and
// backslash-n substituted.
QString serverErrorMessage(ShellConfig& config);

// The folder part of the page URL: FOLDER + "/" when set, else empty.
QString folderPart(const ShellConfig& config);

// The one address the shell's server listens on, and the address of its pages:
// "http://127.0.0.1:" + port + "/" + folder part. The window goes to the
// address itself, never to the name "localhost", which may resolve to [::1]
// first, where any user of the computer may listen.
extern const char kServerAddress[];
QString pageUrl(const QString& port, const ShellConfig& config);

// The PORT setting as a usable TCP port (1 to 65535); false when it is
// missing or not such a number.
bool port(ShellConfig& config, quint16* result);

// The text reported when PORT gives no usable port.
QString missingPortMessage(ShellConfig& config);

}  // namespace shellconfig

#endif  // QUILLAREND_SHELLCONFIG_H
