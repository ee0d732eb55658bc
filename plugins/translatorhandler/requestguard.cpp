/*
 * Judges header values and method names by their text alone, with no name lookup and no state kept
 * between calls. The host and origin tests belong together: IsOwnOrigin only compares the two
 * headers with each other, so IsLoopbackHost has to judge the host itself. A host that does not
 * parse is refused.
 */
#include "requestguard.h"

#include <QtCore/QRegularExpression>
#include <QtNetwork/QHostAddress>

namespace requestguard {

namespace {

bool IsPort(const QString& text) {
  static const QRegularExpression port(QStringLiteral("^[0-9]{1,5}$"));
  // The five-digit limit keeps toInt from overflowing; 65535 passes, 65536 and an empty port do
  // not.
  return port.match(text).hasMatch() && text.toInt() <= 65535;
}

}  // namespace

bool IsLoopbackHost(const QString& host) {
  const QString value = host.trimmed().toLower();
  QString name;
  QString port;
  if (value.startsWith(QLatin1Char('['))) {
    const int close = value.indexOf(QLatin1Char(']'));
    if (close < 0) return false;
    name = value.mid(1, close - 1);
    const QString rest = value.mid(close + 1);
    if (!rest.isEmpty()) {
      if (!rest.startsWith(QLatin1Char(':'))) return false;
      port = rest.mid(1);
      if (!IsPort(port)) return false;
    }
    const QHostAddress address(name);
    return address.protocol() == QAbstractSocket::IPv6Protocol && address.isLoopback();
  }
  const int colon = value.indexOf(QLatin1Char(':'));
  name = colon < 0 ? value : value.left(colon);
  // An IPv6 address without brackets ends here: "::1" leaves ":1" as its port.
  if (colon >= 0 && !IsPort(value.mid(colon + 1))) return false;
  if (name == QLatin1String("localhost")) return true;
  // Only the plain dotted form: "127.1" or "2130706433" are no names a browser sends for us.
  static const QRegularExpression dotted(QStringLiteral("^[0-9]{1,3}(\\.[0-9]{1,3}){3}$"));
  if (!dotted.match(name).hasMatch()) return false;
  const QHostAddress address(name);
  return address.protocol() == QAbstractSocket::IPv4Protocol && address.isLoopback();
}

bool IsOwnOrigin(const QString& origin, const QString& host) {
  if (origin.isEmpty()) return true;
  return origin.trimmed().compare(QStringLiteral("http://") + host.trimmed(), Qt::CaseInsensitive) == 0;
}

bool ChangesState(const QString& method) {
  // The match is exact, so an unknown or empty method counts as changing.
  return method != QLatin1String("HTTP_GET") && method != QLatin1String("HTTP_HEAD");
}

}  // namespace requestguard
