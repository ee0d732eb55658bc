// The network access of the shell's window and of every window its pages open:
// it adds the shell's window key (windowkey.h) to each request that the
// window's own pages, or the shell itself, send to the shell's address. A
// frame is the shell's when its security origin is the shell's, what it
// requested is at the shell's address, and so is every frame above it; a
// popup shows the origin of the page that opened it. Only the window's own
// page, before it shows anything, counts by what it asked for alone. A
// request that replaces a frame's document (a navigation, which another frame
// may have started) gets the key only while every frame of every page that
// uses this access is the shell's. The key is known only in memory: no
// cookie, no store, nothing a page can read. GUI thread only.
#ifndef QUILLAREND_WINDOWNETWORK_H
#define QUILLAREND_WINDOWNETWORK_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>

class QWebFrame;
class QWebPage;

class WindowNetworkAccess : public QNetworkAccessManager {
  Q_OBJECT
 public:
  explicit WindowNetworkAccess(QObject* parent = nullptr);

  // The shell's page address (its scheme, host and port count) and the key
  // for it; set again when the root child reports its address.
  void setShell(const QUrl& pageUrl, const QByteArray& key);

  // A page that uses this access: the window's own (windowPage) or one that a
  // page opened. Not owned; a page that goes is forgotten.
  void addPage(QWebPage* page, bool windowPage);
  // Forgets a page before it goes: a page being destroyed still sends requests
  // while its frames go, and must not be looked at then.
  void removePage(QWebPage* page);
  // Deletes the windows of the pages that pages opened (popups), while the
  // window's own page and this access are still there.
  void closePopups();

  // Whether the frame and every frame above it shows the shell's pages (see
  // above). Null (the shell's own code) counts as the shell's.
  bool fromShellPages(const QWebFrame* frame) const;

 protected:
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override;

 private:
  bool atShell(const QUrl& url) const;
  bool isShellFrame(const QWebFrame* frame) const;
  // Every frame of every page that uses this access is the shell's.
  bool allPagesAreShells() const;

  QUrl shell_;
  QByteArray key_;
  QPointer<QWebPage> windowPage_;
  QList<QPointer<QWebPage>> pages_;
};

#endif  // QUILLAREND_WINDOWNETWORK_H
