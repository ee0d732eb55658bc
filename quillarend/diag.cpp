#include "diag.h"

#include <QtCore/QDebug>

// Marker lines are RelayLine's alone: nothing written here can hold one.
Diag::~Diag() { qDebug().noquote().nospace() << outside(line_); }

Diag& Diag::operator<<(const char* literal) {
  line_ += QString::fromUtf8(literal) + QLatin1Char(' ');
  return *this;
}

Diag& Diag::operator<<(const QString& value) {
  line_ += QLatin1Char('"') + value + QStringLiteral("\" ");
  return *this;
}

Diag& Diag::operator<<(long long number) {
  line_ += QString::number(number) + QLatin1Char(' ');
  return *this;
}

QString Diag::outside(QString text) {
  static const char* const kMarkers[] = {"[BROW]", "[SHOW]",  "[EXEC]", "[/EXEC]", "[/SHOW]",
                                         "[ERR]",  "[TITLE]", "[SC]",   "[STARTED]"};
  // Removing one marker can join the pieces of another ("[SH[SHOW]OW]"), so
  // repeat until nothing changes.
  for (;;) {
    const QString before = text;
    for (const char* marker : kMarkers) text.remove(QLatin1String(marker));
    if (text == before) return text;
  }
}
