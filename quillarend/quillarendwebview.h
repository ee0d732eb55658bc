// The shell's web views: the main window's central view and every window a
// page opens. A popup reads the markers of its page's window.name
// ("_STAYONTOP_", "_SPLASHSCREEN_", "_FADE:<n>_") to become a stay-on-top or
// splash window that fades in by n percent each 100 ms, fades out again on
// window.close(), and shows no context menu. Markers, the geometry a page asks
// for, its title and window.close() count only while the view shows the
// shell's own pages (a popup: one that the shell's pages opened); a popup that
// another site's page takes over becomes an ordinary window again, and the
// window's own view never becomes another kind of window. Its page
// (QuillarendWebPage) turns dialogs and navigations into desktop behaviour:
// mail and external links go to the desktop only from the shell's own main
// page, and a dialog or file chooser of a frame of another site does not keep
// the shell's window from closing. GUI thread only.
#ifndef QUILLAREND_QUILLARENDWEBVIEW_H
#define QUILLAREND_QUILLARENDWEBVIEW_H

#include <QtCore/QString>
#include <QtWebKitWidgets/QWebPage>

class QWebFrame;

#include <functional>
#include <QtWebKitWidgets/QWebView>

class QContextMenuEvent;
class QDialog;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QMimeData;
class QTimer;

class QuillarendWebView : public QWebView {
  Q_OBJECT
 public:
  QuillarendWebView();
  // Takes its page off the window's network access before the page goes.
  ~QuillarendWebView() override;

 public slots:
  void doClose();
  void doGeometryChange(const QRect& geometry);
  void doPopupOpacity();
  void doTitleChanged(const QString& title);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  QWebView* createWindow(QWebPage::WebWindowType type) override;
  // A dragged script address (javascript:) is not taken: dropped on the view,
  // the engine would run it in the window's page.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void applyWindowMarkers(const QString& name);
  // Whether the view shows the shell's own pages: the window's view while its
  // main frame is the shell's, a popup while it is the shell's own.
  bool showsShellPages() const;
  // A popup that no longer shows the shell's pages loses what they gave it:
  // its markers, its fade and its fixed geometry.
  void reviewWindowKind();

  // The markers or the geometry of the shell's pages are applied.
  bool shellKind = false;

  int opacity = 0;
  int fadeStep = 0;
  QString windowName;
  QString fadeValue;
  QTimer* fadeTimer = nullptr;
  // A modal dialog window (showModalDialog) counts as an open page dialog.
  bool modalDialog = false;
};

class QuillarendWebPage : public QWebPage {
  Q_OBJECT
 public:
  explicit QuillarendWebPage(QuillarendWebView* view);

 protected:
  bool acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request, NavigationType type) override;
  QString chooseFile(QWebFrame* frame, const QString& suggestedFile) override;
  void javaScriptAlert(QWebFrame* frame, const QString& message) override;
  bool javaScriptConfirm(QWebFrame* frame, const QString& message) override;
  bool javaScriptPrompt(QWebFrame* frame, const QString& message, const QString& defaultValue,
                        QString* result) override;

 private:
  // Whether the frame shows the shell's pages, by the window's rule.
  bool shellFrame(const QWebFrame* frame) const;
  // Runs a dialog of a frame: modal for the shell's own frames as ever, without
  // modality for a frame of another site, so that the window's close request
  // still reaches the window.
  void runDialog(QDialog& dialog, const QWebFrame* frame);

  QuillarendWebView* view;
};

namespace webview {

// The markers of a window name.
struct WindowMarkers {
  bool stayOnTop = false;
  bool splashScreen = false;
  QString fade;  // text after "_FADE:" up to the next "_"; null without the marker
};
WindowMarkers windowMarkers(const QString& name);

// The fade value as a number (0 when it is none).
int fadeNumber(const QString& fadeValue);
// The opacity change per tick of the fade-out after window.close(): minus
// half the fade value, rounded toward zero, and at least one step, so that a
// fade-out always ends.
int fadeOutStep(const QString& fadeValue);

// The title a frame of another site gives its window: its origin
// ("scheme://host:port"), or the scheme of its address for a unique origin.
QString originTitle(const QWebFrame* frame);

// Whether dragged data carries a script address (javascript:).
bool carriesScriptAddress(const QMimeData* data);

// Where a navigation goes: the view itself, or the desktop's handler with
// this address (mail links; links ending "#_EXTERNAL_" without that ending).
bool desktopTarget(const QString& url, QString* address);

// The page dialogs (alerts, questions, modal dialog windows) open now.
int openDialogs();
// The shell's window has been closed for good: a page that asks for a dialog
// or a window from now on is still running script after the close (a loop of
// dialogs) and would hold the process, so the hook set here ends it at once.
void markClosing();
bool closing();
void setEndHook(const std::function<void()>& hook);

}  // namespace webview

#endif  // QUILLAREND_QUILLARENDWEBVIEW_H
