#include "narpackage.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QtEndian>

#include <limits>

#include "diag.h"

namespace nar {

QString choosePackage(const QString& appDir) {
  QString candidate = QStringLiteral("wapp.nar");
  const QDir dir(appDir);
  for (const QString& name : dir.entryList(QDir::Files)) {
    if (!name.endsWith(QLatin1String(".nar"))) continue;
    candidate = dir.absoluteFilePath(name);
    Diag() << "  NAR carregado: " << candidate;
  }
  return candidate;
}

QHash<QString, TOC> readToc(const QString& packagePath) {
  QHash<QString, TOC> toc;
  QFile file(packagePath);
  if (!file.open(QIODevice::ReadOnly)) return toc;
  const qint64 size = file.size();
  if (size < kTrailerSize || !file.seek(size - kTrailerSize)) return toc;
  uchar trailer[kTrailerSize];
  if (file.read(reinterpret_cast<char*>(trailer), kTrailerSize) != kTrailerSize) return toc;
  const quint64 tableOffset = qFromBigEndian<quint64>(trailer);
  if (tableOffset > static_cast<quint64>(size - kTrailerSize) ||
      tableOffset > static_cast<quint64>(std::numeric_limits<int32_t>::max()) ||
      !file.seek(static_cast<qint64>(tableOffset)))
    return toc;

  constexpr quint64 kMax = static_cast<quint64>(std::numeric_limits<int32_t>::max());
  char record[kRecordSize];
  while (file.read(record, kRecordSize) == kRecordSize) {
    int nameLength = 0;
    while (nameLength < kNameSize && record[nameLength] != '\0') ++nameLength;
    const quint64 offset = qFromBigEndian<quint64>(reinterpret_cast<const uchar*>(record) + 114);
    const quint64 length = qFromBigEndian<quint64>(reinterpret_cast<const uchar*>(record) + 122);
    if (offset > kMax || length > kMax) continue;
    toc.insert(QString::fromUtf8(record, nameLength),
               TOC{static_cast<int32_t>(offset), static_cast<int32_t>(length)});
  }
  return toc;
}

QByteArray readEntry(const QString& packagePath, const TOC& entry) {
  QFile file(packagePath);
  if (!file.open(QIODevice::ReadOnly) || entry.offset < 0 || entry.size <= 0) return QByteArray();
  const qint64 available = file.size() - entry.offset;
  if (available <= 0 || !file.seek(entry.offset)) return QByteArray();
  return file.read(qMin<qint64>(entry.size, available));
}

}  // namespace nar
