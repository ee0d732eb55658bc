// The shell's web views: the main window's central view and every window a
// page opens. A view reads the markers of its page's window.name
// ("_STAYONTOP_", "_SPLASHSCREEN_", "_FADE:<n>_") to become a stay-on-top or
// splash window that fades in by n percent each 100 ms, fades out again on
// window.close(), and shows no context menu. Its page (QuillarendWebPage)
// turns dialogs and navigations into desktop behaviour. GUI thread only.
#ifndef QUILLAREND_QUILLARENDWEBVIEW_H
#define QUILLAREND_QUILLARENDWEBVIEW_H

#include <QtCore/QString>
#include <QtWebKitWidgets/QWebPage>
#include <QtWebKitWidgets/QWebView>

class QContextMenuEvent;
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

 private:
  void applyWindowMarkers(const QString& name);

  int opacity = 0;
  int fadeStep = 0;
  QString windowName;
  QString fadeValue;
  QTimer* fadeTimer = nullptr;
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

 private:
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

// Where a navigation goes: the view itself, or the desktop's handler with
// this address (mail links; links ending "#_EXTERNAL_" without that ending).
bool desktopTarget(const QString& url, QString* address);

}  // namespace webview

#endif  // QUILLAREND_QUILLARENDWEBVIEW_H
