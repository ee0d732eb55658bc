// Reader of ".nar" web application packages: the entries' bytes, then a table
// of 130-byte records (name[114] NUL-padded UTF-8, offset u64 BE, size u64 BE),
// then an 8-byte big-endian pointer to that table as the last bytes of the file.
// The package is never held open: each read opens, seeks, reads and closes.
#ifndef QUILLAREND_NARPACKAGE_H
#define QUILLAREND_NARPACKAGE_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>

#include <sys/types.h>

#include <cstdint>

// Where one entry lies in the package.
struct TOC {
  int32_t offset;
  int32_t size;
};

namespace nar {

constexpr int kNameSize = 114;
constexpr int kRecordSize = 130;
constexpr int kTrailerSize = 8;

// The package to serve: the last "*.nar" of appDir in case-insensitive name
// order (absolute path), else "wapp.nar" relative to the working directory.
// Writes "  NAR carregado: " for every package seen.
QString choosePackage(const QString& appDir);

// Whether a package at path may be used by a process whose effective user is
// user: the package's settings and pages run with that process's rights, so
// only root and that user may be able to change it. The file and every
// directory from "/" down to it, along the path as given (made absolute from
// the working directory) and along its real path, must be owned by root or
// user and writable by nobody else; a directory that others may write counts
// only with its sticky bit (/tmp), where no one else can replace what root or
// user put there. False with the reason in *reason otherwise.
bool trustedLocation(const QString& path, uid_t user, QString* reason);

// The table of contents; empty for a package that cannot be read or whose
// trailer points outside it. A later record of the same name wins. Records
// whose offset or size do not fit a signed 32-bit number are left out, since
// the shell could not serve them.
QHash<QString, TOC> readToc(const QString& packagePath);

// The bytes of one entry; what exists of them when the package is shorter.
QByteArray readEntry(const QString& packagePath, const TOC& entry);

}  // namespace nar

#endif  // QUILLAREND_NARPACKAGE_H
