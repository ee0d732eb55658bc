#include "windowkey.h"

#include <QtCore/QRandomGenerator>

namespace windowkey {

const char kHeader[] = "X-Quillarend-Key";

QByteArray make() {
  quint32 words[8];
  QRandomGenerator::system()->fillRange(words);
  return QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
}

bool matches(const QString& headerValue, const QByteArray& key) {
  const QByteArray given = headerValue.trimmed().toLatin1();
  if (key.isEmpty() || given.size() != key.size()) return false;
  // Every byte is looked at whatever the first difference, so that the time an
  // answer takes says nothing about how much of a guess was right.
  unsigned char difference = 0;
  for (int i = 0; i < key.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ key[i]);
  return difference == 0;
}

}  // namespace windowkey
