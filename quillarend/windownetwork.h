// The network access of the shell's window and of every window its pages open:
// it adds the shell's window key (windowkey.h) to each request that the
// window's own pages, or the shell itself, send to the shell's address. A frame
// showing anything else (another site the window was led to, or a frame of such
// a site) gets no key, nor does any request to another address or port. The
// key is known only in memory: no cookie, no store, nothing a page can read.
// GUI thread only.
#ifndef QUILLAREND_WINDOWNETWORK_H
#define QUILLAREND_WINDOWNETWORK_H

#include <QtCore/QByteArray>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>

class QWebFrame;

class WindowNetworkAccess : public QNetworkAccessManager {
  Q_OBJECT
 public:
  explicit WindowNetworkAccess(QObject* parent = nullptr);

  // The shell's page address (its scheme, host and port count) and the key
  // for it; set again when the root child reports its address.
  void setShell(const QUrl& pageUrl, const QByteArray& key);

 protected:
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override;

 private:
  bool atShell(const QUrl& url) const;
  // Whether the frame that asks (null: the shell's own code) and every frame
  // above it shows the shell's pages or nothing yet.
  bool fromShellPages(const QWebFrame* frame) const;

  QUrl shell_;
  QByteArray key_;
};

#endif  // QUILLAREND_WINDOWNETWORK_H
