#include "relay.h"

#include <QtCore/QtGlobal>

#include <cstdlib>
#include <unistd.h>

#include "diag.h"

namespace relay {

namespace {

// The window command file is accepted up to 1999 ms after it was written,
// "gui.exec" up to 1799 ms: about two relay passes.
constexpr qint64 kShowFreshMs = 1999;
constexpr qint64 kExecFreshMs = 1799;

const char* markerText(Marker marker) {
  switch (marker) {
    case Marker::Title: return "[TITLE] ";
    case Marker::Err: return "[ERR] ";
    case Marker::SC: return "[SC] ";
    case Marker::Started: return "[STARTED]";
    case Marker::Brow: return "[BROW] ";
    case Marker::Show: return "[SHOW]";
  }
  return "";
}

void writeAll(const QByteArray& bytes) {
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(2, data, static_cast<size_t>(left));
    if (n <= 0) return;
    data += n;
    left -= n;
  }
}

void filterMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  writeAll((Diag::outside(message) + QLatin1Char('\n')).toLocal8Bit());
  if (type == QtFatalMsg) std::abort();
}

bool freshStamp(const QString& line, qint64 nowMs, qint64 freshMs) {
  const QString stamp = stampText(line);
  if (stamp.isEmpty()) return false;
  bool ok = false;
  const qint64 written = stamp.toLongLong(&ok, 10);
  // A stamp that is no number counts as written at 0: long ago. One from the
  // future counts as fresh.
  return nowMs - (ok ? written : 0) <= freshMs;
}

}  // namespace

RelayLine::RelayLine(Marker marker) : line_(QString::fromLatin1(markerText(marker)) + QLatin1Char(' ')) {}

RelayLine::~RelayLine() { writeAll((line_ + QLatin1Char('\n')).toLocal8Bit()); }

RelayLine& RelayLine::operator<<(const QString& value) {
  line_ += QLatin1Char('"') + Diag::outside(value) + QStringLiteral("\" ");
  return *this;
}

void installMessageFilter() { qInstallMessageHandler(filterMessage); }

QStringList completeLines(QString* partial, const QString& text) {
  QStringList pieces = (*partial + text).split(QLatin1Char('\n'));
  *partial = pieces.takeLast();
  QStringList lines;
  for (const QString& piece : pieces) lines << piece.trimmed();
  return lines;
}

bool forWindow(const QString& line) {
  if (line.startsWith(QLatin1String("[BROW]")) || line.startsWith(QLatin1String("[SHOW]"))) return true;
  return line.startsWith(QLatin1String("[EXEC]")) && line.contains(QLatin1String("[/EXEC]"));
}

QString stampText(const QString& line) {
  const int close = line.indexOf(QLatin1String("[/"));
  return close < 0 ? QString() : line.mid(close + 7);
}

bool acceptExecFile(const QString& line, const QString& remembered, qint64 nowMs) {
  if (line == remembered || !line.contains(QLatin1String("[/"))) return false;
  // Once a line has been handed on, a different one follows whatever its age.
  return !remembered.isEmpty() || freshStamp(line, nowMs, kExecFreshMs);
}

bool acceptShowFile(const QString& line, const QString& remembered, qint64 nowMs) {
  return line != remembered && freshStamp(line, nowMs, kShowFreshMs);
}

namespace {

// The texts between the pairs of double quotes of a line, in order.
QStringList quotedValues(const QString& line) {
  QStringList values;
  for (int open = line.indexOf(QLatin1Char('"')); open >= 0;) {
    const int close = line.indexOf(QLatin1Char('"'), open + 1);
    if (close < 0) break;
    values << line.mid(open + 1, close - open - 1);
    open = line.indexOf(QLatin1Char('"'), close + 1);
  }
  return values;
}

}  // namespace

QString browAddress(const QString& line) {
  const QStringList values = quotedValues(line);
  if (!values.isEmpty()) return values.first().trimmed();
  QString address = line;
  address.remove(QLatin1String("[BROW]"));
  return address.trimmed();
}

QByteArray browKey(const QString& line) { return quotedValues(line).value(1).trimmed().toLatin1(); }

QString errorMessage(const QString& output) {
  const int marker = output.indexOf(QLatin1String("[ERR] "));
  if (marker < 0) return QString();
  const int open = output.indexOf(QLatin1Char('"'), marker);
  if (open < 0) return QString();
  // RelayLine closes each value with a quote and a blank, and the line with a line feed.
  int close = output.indexOf(QLatin1String("\" \n"), open + 1);
  if (close < 0) close = output.lastIndexOf(QLatin1Char('"'));
  return close > open ? output.mid(open + 1, close - open - 1) : QString();
}

QString execCommand(const QString& line) {
  const int open = line.indexOf(QLatin1String("[EXEC]"));
  const int close = line.indexOf(QLatin1String("[/EXEC]"));
  if (open < 0 || close < 0 || close < open + 6) return QString();
  return line.mid(open + 6, close - open - 6);
}

}  // namespace relay
