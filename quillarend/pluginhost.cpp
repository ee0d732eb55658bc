/*
 * Walks a directory's files, turns the matching ones into plug-in objects and sorts them by
 * outcome: a started plug-in joins the caller's list, a failed one is finished at once and leaves
 * its error text. A failure does not end the walk. The loader is local to one pass, and its
 * destruction does not unload the library.
 */
#include "pluginhost.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QPluginLoader>

#include <memory>

#include "diag.h"

namespace pluginhost {

namespace {

QString rule() { return QString(79, QLatin1Char('=')); }

QString printed(QObject* object) {
  QString text;
  QDebug(&text).nospace() << object;
  return text;
}

QString utf8UpToNul(const QByteArray& bytes) {
  const int nul = bytes.indexOf('\0');
  return QString::fromUtf8(nul >= 0 ? bytes.left(nul) : bytes);
}

}  // namespace

bool load(const QString& dir, QList<WebServerHandlerInterface*>& list, QString* stopMessage) {
  const QDir pluginDir(dir);
  Diag() << rule().toUtf8().constData();
  Diag() << " Procurando plugins em " << pluginDir.absolutePath() << "...";

  std::unique_ptr<QByteArray> lastError;
  for (const QString& name : pluginDir.entryList(QDir::Files)) {
    if (!name.endsWith(QLatin1String(".plugin")) && !name.endsWith(QLatin1String(".handler")))
      continue;
    const QString path = pluginDir.absoluteFilePath(name);
    Diag() << "  ...";
    Diag() << "  Candidato a plugin em: " << path;
    QPluginLoader loader(path);
    QObject* root = loader.instance();
    Diag() << "  :" << loader.fileName();
    Diag() << "  :" << printed(root).toUtf8().constData();
    if (!root) {
      Diag() << loader.errorString();
      continue;
    }
    Diag() << "  Plugin carregado: " << path;
    auto* plugin = qobject_cast<WebServerHandlerInterface*>(root);
    if (!plugin) continue;
    Diag() << "  Nome do plugin: " << plugin->getDescription();
    // Null means success; otherwise the returned array is owned here and freed.
    std::unique_ptr<QByteArray> error(plugin->initPlugin());
    if (!error) {
      Diag() << "  Plugin inicializado";
      list.append(plugin);
      continue;
    }
    plugin->finishPlugin();
    Diag() << "  Falha ao inicializar plugin: " << utf8UpToNul(*error);
    lastError = std::move(error);
  }
  Diag() << rule().toUtf8().constData();

  // Only the last failure decides: "!a" followed by "b" returns true, "b" followed by "!a" returns
  // false with "a" as the message.
  if (!lastError || !lastError->startsWith('!')) return true;
  *stopMessage = utf8UpToNul(*lastError).mid(1);
  return false;
}

}  // namespace pluginhost
