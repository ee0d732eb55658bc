// The network access of the shell's window and of every window its pages open:
// it adds the shell's window key (windowkey.h) to each request that the
// window's own pages, or the shell itself, send to the shell's address. A
// frame is the shell's when its security origin is the shell's, what it
// requested is at the shell's address, and so is every frame above it; a
// popup shows the origin of the page that opened it. Only the window's own
// page, while a load that the shell itself started has not yet shown a
// document, counts by what it asked for alone: a document of a unique origin
// (a data: address, a sandbox) is no one's, whatever it asks afterwards. A
// request that replaces a frame's document (a navigation, which another frame
// may have started) gets the key only while every frame of every page that
// uses this access is the shell's; one that goes without it gets the shell's
// refusal page from the access itself. The key is known only in memory: no
// cookie, no store, nothing a page can read. GUI thread only.
#ifndef QUILLAREND_WINDOWNETWORK_H
#define QUILLAREND_WINDOWNETWORK_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtWebKitWidgets/QWebPage>

class QWebFrame;

class WindowNetworkAccess : public QNetworkAccessManager {
  Q_OBJECT
 public:
  explicit WindowNetworkAccess(QObject* parent = nullptr);

  // The shell's page address (its scheme, host and port count) and the key
  // for it; set again when the root child reports its address. The shell then
  // loads that page into the window: until the window's main frame shows a
  // document (of the shell's or any other origin), its empty document counts
  // as the shell's by what it asked for.
  void setShell(const QUrl& pageUrl, const QByteArray& key);
  const QUrl& shellPage() const { return shell_; }
  // Whether the address is at the shell's scheme, host and port.
  bool atShell(const QUrl& url) const;

  // A page that uses this access: the window's own (windowPage) or one that a
  // page opened (a popup), opened by the shell's own pages or not (see
  // openedByShell). Not owned; a page that goes is forgotten.
  void addPage(QWebPage* page, bool windowPage, bool openedByShell = false);
  // Whether a popup's page was opened by the shell's own pages: every frame of
  // the page that opened it was the shell's then, and that page was the
  // window's or a popup that the shell's pages opened. The engine does not say
  // which frame opened a window, so a page that holds a frame of another site
  // opens only popups of no one's.
  bool openedByShell(const QWebPage* page) const;
  bool isWindowPage(const QWebPage* page) const { return page && page == windowPage_; }
  // Whether the popup is the shell's own: opened by the shell's pages, and every
  // frame of it is the shell's, or it still shows the empty first document that
  // its opener gave it (on its way to the shell's address or nowhere yet).
  bool shellsPopup(const QWebPage* page) const;
  // Forgets a page before it goes: a page being destroyed still sends requests
  // while its frames go, and must not be looked at then.
  void removePage(QWebPage* page);
  // Deletes the windows of the pages that pages opened (popups), while the
  // window's own page and this access are still there.
  void closePopups();

  // Whether the frame and every frame above it shows the shell's pages (see
  // above). Null (the shell's own code) counts as the shell's.
  bool fromShellPages(const QWebFrame* frame) const;
  // Whether every frame of the page is the shell's.
  bool wholePageIsShells(const QWebPage* page) const;
  // Every frame of every page that uses this access is the shell's.
  bool allPagesAreShells() const;
  // A page of another site is in a window of this access, or a frame is on its
  // way to one (a navigation away from the shell's address).
  bool anotherSiteInvolved() const;
  // Closes the windows that pages opened that the shell's pages did not open
  // or whose frames are not all the shell's.
  void closeForeignPopups();

  // The engine asks whether the frame may go to the request's address (a new
  // navigation or a redirect of one): whether it may carry the key is judged
  // now, while the pages that may have started it are still there. A
  // navigation that was never noted here is no one's.
  void noteNavigation(QWebFrame* frame, const QNetworkRequest& request, QWebPage::NavigationType type);

 signals:
  // A navigation to the shell's address went without the key, and the frame
  // got the shell's page that says so instead of the server's answer.
  void navigationRefused(QWebFrame* frame);

 protected:
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override;

 private:
  bool isShellFrame(const QWebFrame* frame) const;
  // A navigation as noted when it began, one per frame (the latest).
  struct Navigation {
    QPointer<QWebFrame> frame;
    QUrl url;
    bool keyed = false;
  };
  const Navigation* navigationOf(const QWebFrame* frame, const QUrl& url) const;
  // Whether the document that started the navigation was the shell's: the
  // referrer it sent is at the shell's address.
  bool startedByShellPage(const QNetworkRequest& request) const;

  QList<Navigation> navigations_;
  // Frames that were given the refusal page, and its address: after a redirect
  // the frame's requested address is still the other site's, yet the page it
  // shows is the shell's own.
  QList<Navigation> refused_;

  QUrl shell_;
  QByteArray key_;
  QPointer<QWebPage> windowPage_;
  QList<QPointer<QWebPage>> pages_;
  QList<const QWebPage*> shellOpened_;
  // A load of the shell's page that the shell started and that has not yet
  // shown a document in the window's main frame.
  mutable bool shellLoadPending_ = false;
};

namespace windownetwork {

// The page the shell shows in a frame whose navigation to the shell's address
// went without the key: it says why and leads back to the shell's page.
QByteArray refusalPage(const QUrl& shellPage);

}  // namespace windownetwork

#endif  // QUILLAREND_WINDOWNETWORK_H
