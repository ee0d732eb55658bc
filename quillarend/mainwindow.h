// MainWindow: the one top-level window of the shell's graphical modes. It
// shows the web application in its view, builds the tray icon and menu from
// the lists of the shell's own page (its entries go with the document that
// listed them), runs that page's commands, decides what closing and (in the
// client mode) minimising do, and handles that page's downloads and printing;
// a page of another site in the window has no say in any of it. In the
// plain and client modes it is also the web host (its own server, routing,
// plug-ins); in the elevated modes it shows what the root child serves and
// carries out the relay's lines. GUI thread only.
#ifndef QUILLAREND_MAINWINDOW_H
#define QUILLAREND_MAINWINDOW_H

#include <QtCore/QElapsedTimer>
#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtGui/QIcon>
#include <QtWebKit/QWebElement>
#include <QtWidgets/QMainWindow>

#include <memory>

#include "shellhost.h"

class QCloseEvent;
class QEvent;
class QHttpRequest;
class QHttpResponse;
class QHttpServer;
class QMenu;
class QNetworkReply;
class QSystemTrayIcon;
class QWebFrame;
class QuillarendWebView;
class PageWatchdog;
class WindowNetworkAccess;

class MainWindow : public QMainWindow, public ShellHost {
  Q_OBJECT
 public:
  MainWindow();
  // Tells every plug-in finishPlugin, in load order.
  ~MainWindow() override;

  // Fixed size from the screen fractions within the bounds, centred on the
  // default screen.
  void posiciona(float fw, float fh, int minW, int maxW, int minH, int maxH);

  // The package steps of start-up. 0 when a plug-in stopped the start-up.
  int init();
  // Starts the embedded server and points the view at the page. 0 when
  // another shell holds the port (it has come forward) or the error was shown.
  int startBrowser();
  void loadConfig();
  bool loadPlugins();
  QString getString(const QUrl& url);

  // "_QUIT" quits, "_SHOW" shows and raises the window, anything else is
  // evaluated as script in the page.
  void doActionId(const QString& id);
  // The page's translation of a text of the shell's own.
  QString trans(const QString& text);
  void createTrayIcon();
  void createTrayIconMenu();
  // An icon fetched over HTTP; empty on any failure.
  QIcon getImage(const QUrl& url);

  QuillarendWebView* webView() const { return view; }

  // The program's argument text, reported by "inst.inf".
  QString args;

 public slots:
  void doLoaded();
  void doAction();
  void doStatusChanged(const QString& text);
  void preHandleWeb(QHttpRequest* request, QHttpResponse* response);
  void handleWeb(QHttpRequest* request, QHttpResponse* response);
  void downloadContent(QNetworkReply* reply);
  void print(QWebFrame* frame);
  // One line of the root child's relay.
  void backendMessage(QString line);

 protected:
  bool event(QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

  void applyPackageTitle(const QString& title) override;
  void reportPluginStop(const QString& message) override;
  void showRequested() override;
  QString instInfoText() const override;

 private:
  QString evaluate(const QString& script);
  // Whether a "quillarend:" status text is a command of the shell's own main
  // page (see doStatusChanged); clears that page's status when it is.
  bool takeStatusCommand(const QString& text);
  // Whether the status text is the shell's own main page's (see takeStatusCommand).
  bool statusOfShellPage(const QString& text);
  // Opens a notice of the status text; at most kMaxNotices are open at once,
  // and while that many are, the newest one shows the text instead.
  void openStatusNotice(const QString& text);
  // Empties the tray menu: what a page put there goes with it.
  void clearTrayMenu();
  // Whether the main frame still shows the document that built the tray menu,
  // and that document is the shell's.
  bool trayDocumentShown();
  // The window is closed while a page still runs script that asks for dialogs:
  // the plug-ins finish and the process ends at once.
  void endNow();
  // Shows, raises and activates the window, at most once a second.
  void bringToFront();

  QuillarendWebView* view = nullptr;
  // The network access of the view and its popups; the application's, so that
  // it outlasts every window that uses it.
  WindowNetworkAccess* network = nullptr;
  // Ends the process when a page of another site holds the window's thread.
  PageWatchdog* watchdog = nullptr;
  // The server of the plain and client modes, from startBrowser until the window goes.
  std::unique_ptr<QHttpServer> httpServer;
  QIcon icon;
  QSystemTrayIcon* trayIcon = nullptr;
  QMenu* trayMenu = nullptr;
  bool trayVisible = false;
  QString trayActions;
  QString trayActionNames;
  QString lastStatus;
  // The document that built the tray menu: the main frame's document element
  // then, and the serial of the main frame's documents (one more for each new
  // document) then.
  QWebElement trayDocument;
  quint64 traySerial = 0;
  quint64 documentSerial = 0;
  QList<QPointer<QWidget>> notices;
  // When bringToFront last raised the window; whether a later request waits.
  QElapsedTimer lastRaise;
  bool raisePending = false;
};

namespace mainwindow {

// The geometry posiciona gives on a screen of the given size.
QRect centredGeometry(const QSize& screen, float fw, float fh, int minW, int maxW, int minH, int maxH);

// A tray menu entry built from the page's lists.
struct TrayEntry {
  bool separator = false;
  QString id;
  QString text;   // "<b>" removed
  bool bold = false;
  bool hasIcon = false;  // the icons list has an item here
  QString icon;
};
// Pairs the ids, names and icons lists (TAB-separated) by position.
QList<TrayEntry> trayEntries(const QString& ids, const QString& names, const QString& icons);

// A text as a script string literal in double quotes, so that a file name or
// path always reaches the page as the plain text it is.
QString scriptString(const QString& text);

}  // namespace mainwindow

#endif  // QUILLAREND_MAINWINDOW_H
