#include "windownetwork.h"

#include <QtNetwork/QNetworkRequest>
#include <QtWebKit/QWebSecurityOrigin>
#include <QtWebKitWidgets/QWebFrame>
#include <QtWebKitWidgets/QWebPage>
#include <QtWidgets/QWidget>

#include <functional>

#include "windowkey.h"

WindowNetworkAccess::WindowNetworkAccess(QObject* parent) : QNetworkAccessManager(parent) {}

void WindowNetworkAccess::setShell(const QUrl& pageUrl, const QByteArray& key) {
  shell_ = pageUrl;
  key_ = key;
}

void WindowNetworkAccess::addPage(QWebPage* page, bool windowPage) {
  if (windowPage) windowPage_ = page;
  pages_.removeAll(QPointer<QWebPage>());
  pages_.append(page);
}

void WindowNetworkAccess::removePage(QWebPage* page) {
  if (windowPage_ == page) windowPage_ = nullptr;
  pages_.removeAll(QPointer<QWebPage>(page));
  pages_.removeAll(QPointer<QWebPage>());
}

void WindowNetworkAccess::closePopups() {
  const QList<QPointer<QWebPage>> pages = pages_;
  for (const QPointer<QWebPage>& page : pages)
    if (page && page != windowPage_) delete page->view();
}

bool WindowNetworkAccess::atShell(const QUrl& url) const {
  return shell_.isValid() && url.scheme() == shell_.scheme() &&
         url.host().compare(shell_.host(), Qt::CaseInsensitive) == 0 && url.port(80) == shell_.port(80);
}

bool WindowNetworkAccess::isShellFrame(const QWebFrame* frame) const {
  // In this engine a frame's url() stays empty after a document of another site
  // has loaded in it; its security origin and requested URL name that site.
  const QUrl requested = frame->requestedUrl();
  const bool requestedAtShell = atShell(requested);
  // What a frame last asked for: the original address, also while the answer
  // is a redirect to the shell's address.
  if (!requested.isEmpty() && requested.scheme() != QLatin1String("about") && !requestedAtShell) return false;
  const QWebSecurityOrigin origin = frame->securityOrigin();
  if (origin.scheme().isEmpty() && origin.host().isEmpty()) {
    // A unique origin (a data: document, a sandbox) or the first empty
    // document of a page: only the window's own page, before it shows
    // anything, counts, by the shell's address that the shell gave it.
    return !frame->parentFrame() && frame->page() == windowPage_ && requestedAtShell;
  }
  QUrl originUrl;
  originUrl.setScheme(origin.scheme());
  originUrl.setHost(origin.host());
  if (origin.port() > 0) originUrl.setPort(origin.port());
  return atShell(originUrl);
}

bool WindowNetworkAccess::fromShellPages(const QWebFrame* frame) const {
  for (; frame; frame = frame->parentFrame())
    if (!isShellFrame(frame)) return false;
  return true;
}

bool WindowNetworkAccess::allPagesAreShells() const {
  const std::function<bool(const QWebFrame*)> tree = [&](const QWebFrame* frame) {
    if (!isShellFrame(frame)) return false;
    for (const QWebFrame* child : frame->childFrames())
      if (!tree(child)) return false;
    return true;
  };
  for (const QPointer<QWebPage>& page : pages_)
    if (page && !tree(page->mainFrame())) return false;
  return true;
}

QNetworkReply* WindowNetworkAccess::createRequest(Operation op, const QNetworkRequest& request,
                                                  QIODevice* outgoingData) {
  const auto* frame = qobject_cast<const QWebFrame*>(request.originatingObject());
  // A request for a frame's document (its requested URL) may come from another
  // frame, of another site, that navigates this one (top.location, a form's
  // target, window.opener.location): the engine does not say which.
  const bool navigation = frame && request.url().adjusted(QUrl::RemoveFragment) ==
                                       frame->requestedUrl().adjusted(QUrl::RemoveFragment);
  if (key_.isEmpty() || !atShell(request.url()) || !fromShellPages(frame) || (navigation && !allPagesAreShells()))
    return QNetworkAccessManager::createRequest(op, request, outgoingData);
  QNetworkRequest keyed(request);
  keyed.setRawHeader(windowkey::kHeader, key_);
  return QNetworkAccessManager::createRequest(op, keyed, outgoingData);
}
