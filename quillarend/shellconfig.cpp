/*
 * Collects settings by key and derives from them the texts and numbers needed to start the server.
 * Both load and applyOverrideLines insert by key and the last writer wins, so overrides prevail
 * only when applied after load. The other lookups read the map as it stands at the call. Those
 * using operator[] add a missing key with an empty text, which is why they take the map non-const.
 */
#include "shellconfig.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QSettings>
#include <QtCore/QStringList>

#include "diag.h"

namespace shellconfig {

namespace {

void readFile(ShellConfig& config, const QString& path) {
  Diag() << "  ...";
  Diag() << "  Candidato a cfg em: " << QFileInfo(path).absoluteFilePath();
  QSettings ini(path, QSettings::IniFormat);
  ini.beginGroup(QStringLiteral("HTTP"));
  for (const QString& key : ini.childKeys()) config.insert(key, ini.value(key).toString());
  ini.endGroup();
}

}  // namespace

QString baseName(const QString& programFileName) {
  const int dot = programFileName.indexOf(QLatin1Char('.'));
  return dot > 0 ? programFileName.left(dot) : programFileName;
}

void load(ShellConfig& config, const QString& appDir, const QString& programFileName) {
  const QDir dir(appDir);
  Diag() << " Procurando cfg em " << dir.absolutePath() << "...";
  const QString own = baseName(programFileName) + QStringLiteral(".cfg");
  if (dir.exists(own)) {
    readFile(config, dir.filePath(own));
  } else {
    for (const QString& name : dir.entryList(QDir::Files)) {
      // The suffix test is case-sensitive: "a.cfg" is read, "A.CFG" is passed over.
      if (name.endsWith(QLatin1String(".cfg")) || name.endsWith(QLatin1String(".ini")))
        readFile(config, dir.filePath(name));
    }
  }
  Diag() << QString(79, QLatin1Char('=')).toUtf8().constData();
}

void applyOverrideLines(ShellConfig& config, const QByteArray& bytes) {
  // Everything from the first NUL byte on is ignored.
  const int nul = bytes.indexOf('\0');
  const QString text = QString::fromUtf8(nul >= 0 ? bytes.left(nul) : bytes);
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    if (line.startsWith(QLatin1Char(';'))) continue;
    const int eq = line.indexOf(QLatin1Char('='));
    // Skips lines without "=" or starting with it. The first "=" divides, so "A=b=c" sets A to
    // "b=c"; trimming also drops the CR of a CRLF line end.
    if (eq <= 0) continue;
    config.insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
  }
}

QString serverErrorMessage(ShellConfig& config) {
  QString message = config.contains(QStringLiteral("MESSAGE_ERR"))
                        ? config.value(QStringLiteral("MESSAGE_ERR"))
                        : QStringLiteral("Error starting web server.\n"
                                         "Is the port used by another application?");
  message.replace(QLatin1String("[PORT]"), config[QStringLiteral("PORT")]);
  // Override lines keep a backslash and "n" as two characters, so their line breaks arise only
  // here.
  message.replace(QLatin1String("\\n"), QLatin1String("\n"));
  return message;
}

QString folderPart(const ShellConfig& config) {
  const auto it = config.find(QStringLiteral("FOLDER"));
  return it == config.end() ? QString() : *it + QLatin1Char('/');
}

const char kServerAddress[] = "127.0.0.1";

QString pageUrl(const QString& port, const ShellConfig& config) {
  return QStringLiteral("http://") + QLatin1String(kServerAddress) + QLatin1Char(':') + port + QLatin1Char('/') +
         folderPart(config);
}

bool port(ShellConfig& config, quint16* result) {
  bool ok = false;
  const int value = config[QStringLiteral("PORT")].toInt(&ok, 10);
  // The upper bound keeps the cast below from wrapping: 65536 would become 0. On failure *result
  // stays untouched.
  if (!ok || value < 1 || value > 65535) return false;
  *result = static_cast<quint16>(value);
  return true;
}

QString missingPortMessage(ShellConfig& config) {
  const QString text = config[QStringLiteral("PORT")];
  // A missing PORT and an empty one both read as empty text here.
  if (text.isEmpty())
    return QStringLiteral("No PORT in section HTTP of the settings: the web server needs one.");
  return QStringLiteral("PORT \"%1\" in section HTTP of the settings is not a port number "
                        "from 1 to 65535.")
      .arg(text);
}

}  // namespace shellconfig
