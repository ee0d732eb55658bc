#include "windownetwork.h"

#include <QtNetwork/QNetworkRequest>
#include <QtWebKitWidgets/QWebFrame>

#include "windowkey.h"

WindowNetworkAccess::WindowNetworkAccess(QObject* parent) : QNetworkAccessManager(parent) {}

void WindowNetworkAccess::setShell(const QUrl& pageUrl, const QByteArray& key) {
  shell_ = pageUrl;
  key_ = key;
}

bool WindowNetworkAccess::atShell(const QUrl& url) const {
  return shell_.isValid() && url.scheme() == shell_.scheme() &&
         url.host().compare(shell_.host(), Qt::CaseInsensitive) == 0 && url.port(80) == shell_.port(80);
}

bool WindowNetworkAccess::fromShellPages(const QWebFrame* frame) const {
  for (; frame; frame = frame->parentFrame()) {
    const QUrl shown = frame->url();
    // A frame that shows nothing yet (the first load, a new popup, an empty
    // child frame) speaks for the frame above it.
    if (shown.isEmpty() || shown.scheme() == QLatin1String("about")) continue;
    if (!atShell(shown)) return false;
  }
  return true;
}

QNetworkReply* WindowNetworkAccess::createRequest(Operation op, const QNetworkRequest& request,
                                                  QIODevice* outgoingData) {
  if (key_.isEmpty() || !atShell(request.url()) ||
      !fromShellPages(qobject_cast<const QWebFrame*>(request.originatingObject())))
    return QNetworkAccessManager::createRequest(op, request, outgoingData);
  QNetworkRequest keyed(request);
  keyed.setRawHeader(windowkey::kHeader, key_);
  return QNetworkAccessManager::createRequest(op, keyed, outgoingData);
}
