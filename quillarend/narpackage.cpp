/*
 * Picks a package file, judges from owners and mode bits whether it may be used, and reads its
 * table and entries. choosePackage yields a path, readToc turns the table of that file into a
 * hash, and readEntry takes a TOC from the hash back to bytes. trustedLocation stands apart from
 * the reading: it sends two forms of the path through trustedChain, which puts each leading part
 * to trustedEntry. Nothing is kept between calls, so a TOC means something only with the file it
 * was read from.
 */
#include "narpackage.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QtEndian>

#include <sys/stat.h>

#include <limits>

#include "diag.h"

namespace nar {

namespace {

// One component of the path: a directory on the way (last false) or the file.
bool trustedEntry(const QByteArray& path, bool last, uid_t user, QString* reason) {
  struct stat st;
  const QString name = QFile::decodeName(path);
  if (::lstat(path.constData(), &st) != 0) {
    *reason = name + QStringLiteral(" cannot be examined");
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != user) {
    *reason = name + QStringLiteral(" belongs to user %1").arg(st.st_uid);
    return false;
  }
  // A link's own mode means nothing; where it leads is checked along the real path.
  if (S_ISLNK(st.st_mode)) return true;
  if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) {
    *reason = name + (last ? QStringLiteral(" is no regular file") : QStringLiteral(" is no directory"));
    return false;
  }
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // The sticky bit excuses a directory, never the last component: a directory with mode 1777
  // passes, one with 0775 fails, and so does a file with 0664.
  if (othersWrite && (last || !(st.st_mode & S_ISVTX))) {
    *reason = name + QStringLiteral(" may be written by other users");
    return false;
  }
  return true;
}

bool trustedChain(const QString& absolutePath, uid_t user, QString* reason) {
  const QByteArray native = QFile::encodeName(absolutePath);
  if (!native.startsWith('/')) {
    *reason = absolutePath + QStringLiteral(" is no absolute path");
    return false;
  }
  if (!trustedEntry("/", false, user, reason)) return false;
  const QList<QByteArray> parts = native.split('/');
  int lastPart = parts.size() - 1;
  while (lastPart > 0 && parts[lastPart].isEmpty()) --lastPart;
  QByteArray prefix;
  for (int i = 1; i <= lastPart; ++i) {
    if (parts[i].isEmpty()) continue;
    // For "/opt/a.nar" this tests "/opt" and then "/opt/a.nar"; "/" was tested before the loop.
    prefix += '/' + parts[i];
    if (!trustedEntry(prefix, i == lastPart, user, reason)) return false;
  }
  return true;
}

}  // namespace

bool trustedLocation(const QString& path, uid_t user, QString* reason) {
  const QFileInfo info(path);
  const QString real = info.canonicalFilePath();
  if (real.isEmpty()) {
    *reason = path + QStringLiteral(" cannot be examined");
    return false;
  }
  // Both walks are needed: trustedEntry accepts a link without following it, so only the real path
  // covers the directories behind it.
  return trustedChain(QDir::cleanPath(info.absoluteFilePath()), user, reason) && trustedChain(real, user, reason);
}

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
  // Compared unsigned, before the cast, so that a pointer with its top bit set is refused instead
  // of turning negative.
  if (tableOffset > static_cast<quint64>(size - kTrailerSize) ||
      tableOffset > static_cast<quint64>(std::numeric_limits<int32_t>::max()) ||
      !file.seek(static_cast<qint64>(tableOffset)))
    return toc;

  constexpr quint64 kMax = static_cast<quint64>(std::numeric_limits<int32_t>::max());
  char record[kRecordSize];
  // There is no record count; a short read ends the table. With two records 268 bytes remain: 130,
  // 130, then the 8 trailer bytes, which stop the loop.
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
  // An entry at offset 100 with size 50 in a file of 120 bytes yields 20 bytes.
  const qint64 available = file.size() - entry.offset;
  if (available <= 0 || !file.seek(entry.offset)) return QByteArray();
  return file.read(qMin<qint64>(entry.size, available));
}

}  // namespace nar
