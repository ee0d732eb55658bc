#include "windownetwork.h"

#include <QtCore/QTimer>
#include <QtNetwork/QNetworkRequest>
#include <QtWebKit/QWebSecurityOrigin>
#include <QtWebKitWidgets/QWebFrame>
#include <QtWebKitWidgets/QWebPage>
#include <QtWidgets/QWidget>

#include <cstring>
#include <functional>

#include "diag.h"
#include "windowkey.h"

namespace {

// The answer the window gives itself for a navigation to the shell's address
// that goes without the key: the shell's page that says why, made here, never
// asked of the server.
class RefusalReply : public QNetworkReply {
 public:
  RefusalReply(QNetworkAccessManager::Operation op, const QNetworkRequest& request, const QByteArray& body,
               QObject* parent)
      : QNetworkReply(parent), body_(body) {
    setRequest(request);
    setUrl(request.url());
    setOperation(op);
    setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/html; charset=utf-8"));
    setHeader(QNetworkRequest::ContentLengthHeader, body_.size());
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 403);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QByteArrayLiteral("Forbidden"));
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // The engine connects to the reply after it has it.
    QTimer::singleShot(0, this, [this] {
      emit metaDataChanged();
      emit readyRead();
      setFinished(true);
      emit finished();
    });
  }
  void abort() override {}
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override { return body_.size() - read_ + QIODevice::bytesAvailable(); }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    const qint64 count = qMin<qint64>(maxSize, body_.size() - read_);
    if (count <= 0) return body_.size() == read_ ? -1 : 0;
    std::memcpy(data, body_.constData() + read_, static_cast<size_t>(count));
    read_ += count;
    return count;
  }

 private:
  QByteArray body_;
  qint64 read_ = 0;
};

}  // namespace

namespace windownetwork {

QByteArray refusalPage(const QUrl& shellPage) {
  const QString back = shellPage.toString(QUrl::FullyEncoded).toHtmlEscaped();
  return QStringLiteral(
             "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Acesso recusado</title>\n"
             "<style>html, body { margin: 0; height: 100%; font-family: sans-serif; background: #ffffff; }\n"
             "a { display: block; box-sizing: border-box; height: 100%; padding: 32px; color: #202020;"
             " text-decoration: none; }\nb { color: #1050a0; text-decoration: underline; }</style></head>\n"
             "<body><a id=\"voltar\" href=\"%1\"><p>Esta p\u00e1gina n\u00e3o foi aberta: o pedido n\u00e3o veio"
             " das p\u00e1ginas do configurador, mas de uma p\u00e1gina de outro site.</p>\n"
             "<p>As janelas que outros sites abriram foram fechadas.</p>\n"
             "<p><b>Voltar ao configurador</b></p></a></body></html>\n")
      .arg(back)
      .toUtf8();
}

}  // namespace windownetwork

WindowNetworkAccess::WindowNetworkAccess(QObject* parent) : QNetworkAccessManager(parent) {}

void WindowNetworkAccess::setShell(const QUrl& pageUrl, const QByteArray& key) {
  shell_ = pageUrl;
  key_ = key;
  shellLoadPending_ = true;
}

void WindowNetworkAccess::addPage(QWebPage* page, bool windowPage, bool openedByShell) {
  if (windowPage) windowPage_ = page;
  pages_.removeAll(QPointer<QWebPage>());
  pages_.append(page);
  if (openedByShell) shellOpened_.append(page);
}

void WindowNetworkAccess::removePage(QWebPage* page) {
  if (windowPage_ == page) windowPage_ = nullptr;
  pages_.removeAll(QPointer<QWebPage>(page));
  pages_.removeAll(QPointer<QWebPage>());
  shellOpened_.removeAll(page);
}

bool WindowNetworkAccess::openedByShell(const QWebPage* page) const {
  return page && (page == windowPage_ || shellOpened_.contains(page));
}

bool WindowNetworkAccess::shellsPopup(const QWebPage* page) const {
  if (!openedByShell(page)) return false;
  if (wholePageIsShells(page)) return true;
  const QWebFrame* main = page->mainFrame();
  const QWebSecurityOrigin origin = main->securityOrigin();
  const QUrl shown = main->url();
  const QUrl requested = main->requestedUrl();
  const bool empty = shown.isEmpty() || shown.scheme() == QLatin1String("about");
  const bool toShell = requested.isEmpty() || requested.scheme() == QLatin1String("about") || atShell(requested);
  return origin.scheme().isEmpty() && origin.host().isEmpty() && empty && toShell && main->childFrames().isEmpty();
}

void WindowNetworkAccess::closePopups() {
  const QList<QPointer<QWebPage>> pages = pages_;
  for (const QPointer<QWebPage>& page : pages)
    if (page && page != windowPage_) delete page->view();
}

void WindowNetworkAccess::closeForeignPopups() {
  const QList<QPointer<QWebPage>> pages = pages_;
  for (const QPointer<QWebPage>& page : pages) {
    if (!page || page == windowPage_ || shellsPopup(page)) continue;
    // Closed windows go with their page once the engine is done with them.
    if (page->view()) page->view()->close();
  }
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
  if (!requested.isEmpty() && requested.scheme() != QLatin1String("about") && !requestedAtShell) {
    bool refusal = false;
    for (const Navigation& shown : refused_)
      if (shown.frame == frame && shown.url == frame->url().adjusted(QUrl::RemoveFragment)) refusal = true;
    if (!refusal) return false;
  }
  const QWebSecurityOrigin origin = frame->securityOrigin();
  const bool windowMain = !frame->parentFrame() && frame->page() == windowPage_;
  if (origin.scheme().isEmpty() && origin.host().isEmpty()) {
    // A unique origin (a data: document, a sandbox) or the empty document of a
    // page: only the window's own page, while the load of the shell's page that
    // the shell itself started has shown nothing yet, counts, by the shell's
    // address that the shell gave it. What a document of a unique origin asks
    // for later (a load that never shows: an answer 204, a download, a stop)
    // does not make it the shell's.
    if (!windowMain || !shellLoadPending_ || !requestedAtShell) return false;
    const QUrl shown = frame->url();
    return shown.isEmpty() || shown.scheme() == QLatin1String("about") || atShell(shown);
  }
  // The window's main frame shows a document of its own origin: the shell's
  // first load is over, whatever it shows.
  if (windowMain) shellLoadPending_ = false;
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

bool WindowNetworkAccess::wholePageIsShells(const QWebPage* page) const {
  const std::function<bool(const QWebFrame*)> tree = [&](const QWebFrame* frame) {
    if (!isShellFrame(frame)) return false;
    for (const QWebFrame* child : frame->childFrames())
      if (!tree(child)) return false;
    return true;
  };
  return page && tree(page->mainFrame());
}

bool WindowNetworkAccess::allPagesAreShells() const {
  for (const QPointer<QWebPage>& page : pages_)
    if (page && !wholePageIsShells(page)) return false;
  return true;
}

bool WindowNetworkAccess::startedByShellPage(const QNetworkRequest& request) const {
  const QByteArray referrer = request.rawHeader("Referer");
  return !referrer.isEmpty() && atShell(QUrl::fromEncoded(referrer));
}

void WindowNetworkAccess::noteNavigation(QWebFrame* frame, const QNetworkRequest& request,
                                         QWebPage::NavigationType type) {
  if (!frame) return;
  for (int i = navigations_.size() - 1; i >= 0; --i)
    if (!navigations_[i].frame || navigations_[i].frame == frame) navigations_.removeAt(i);
  Navigation noted;
  noted.frame = frame;
  noted.url = request.url().adjusted(QUrl::RemoveFragment);
  if (!key_.isEmpty() && atShell(noted.url)) {
    const bool windowMain = !frame->parentFrame() && frame->page() == windowPage_;
    // Who started it: the shell itself (the load of its page that it started,
    // before the window has shown anything, which names no referrer), a
    // document of the shell's (its referrer), or a reload of what the shell's
    // frame shows.
    const bool shellsLoad = windowMain && shellLoadPending_ && noted.url == shell_.adjusted(QUrl::RemoveFragment) &&
                            request.rawHeader("Referer").isEmpty();
    const bool reload = type == QWebPage::NavigationTypeReload &&
                        frame->url().adjusted(QUrl::RemoveFragment) == noted.url;
    noted.keyed = shellsLoad || (fromShellPages(frame) && allPagesAreShells() && (startedByShellPage(request) || reload));
  }
  navigations_.append(noted);
}

const WindowNetworkAccess::Navigation* WindowNetworkAccess::navigationOf(const QWebFrame* frame,
                                                                        const QUrl& url) const {
  for (const Navigation& noted : navigations_)
    if (noted.frame == frame && noted.url == url) return &noted;
  return nullptr;
}

bool WindowNetworkAccess::anotherSiteInvolved() const {
  if (!allPagesAreShells()) return true;
  for (const Navigation& noted : navigations_)
    if (noted.frame && !noted.url.isEmpty() && noted.url.scheme() != QLatin1String("about") && !atShell(noted.url))
      return true;
  return false;
}

QNetworkReply* WindowNetworkAccess::createRequest(Operation op, const QNetworkRequest& request,
                                                  QIODevice* outgoingData) {
  auto* frame = qobject_cast<QWebFrame*>(request.originatingObject());
  // A request for a frame's document (its requested URL, or an address the
  // engine asked about for it: a redirect) may come from another frame, of
  // another site, that navigates this one (top.location, a form's target,
  // window.opener.location): the engine says only which document it came from.
  const QUrl address = request.url().adjusted(QUrl::RemoveFragment);
  const Navigation* noted = frame ? navigationOf(frame, address) : nullptr;
  const bool navigation =
      frame && (noted || address == frame->requestedUrl().adjusted(QUrl::RemoveFragment));
  if (key_.isEmpty() || !atShell(request.url()))
    return QNetworkAccessManager::createRequest(op, request, outgoingData);
  if (fromShellPages(frame) && (!navigation || (noted && noted->keyed && allPagesAreShells()))) {
    QNetworkRequest keyed(request);
    keyed.setRawHeader(windowkey::kHeader, key_);
    return QNetworkAccessManager::createRequest(op, keyed, outgoingData);
  }
  if (!navigation) return QNetworkAccessManager::createRequest(op, request, outgoingData);
  // A frame led to the shell's address by a page of another site: it shows why
  // instead of the server's bare refusal, and leads back.
  Diag() << "navigation refused, not from the window: " << Diag::outside(request.url().path());
  for (int i = refused_.size() - 1; i >= 0; --i)
    if (!refused_[i].frame || refused_[i].frame == frame) refused_.removeAt(i);
  Navigation shown;
  shown.frame = frame;
  shown.url = address;
  refused_.append(shown);
  QPointer<QWebFrame> refused(frame);
  QTimer::singleShot(0, this, [this, refused] {
    if (refused) emit navigationRefused(refused);
  });
  return new RefusalReply(op, request, windownetwork::refusalPage(shell_), this);
}
