#include "quillarendwebview.h"

#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QDesktopServices>
#include <QtNetwork/QNetworkRequest>
#include <QtWebKitWidgets/QWebFrame>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include "diag.h"
#include "mainwindow.h"
#include "windownetwork.h"

namespace webview {

WindowMarkers windowMarkers(const QString& name) {
  WindowMarkers markers;
  markers.stayOnTop = name.contains(QLatin1String("_STAYONTOP_"));
  markers.splashScreen = name.contains(QLatin1String("_SPLASHSCREEN_"));
  const int fade = name.indexOf(QLatin1String("_FADE:"));
  if (fade >= 0) {
    const QString rest = name.mid(fade + 6);
    const int end = rest.indexOf(QLatin1Char('_'));
    markers.fade = end < 0 ? rest : rest.left(end);
    if (markers.fade.isNull()) markers.fade = QStringLiteral("");
  }
  return markers;
}

int fadeNumber(const QString& fadeValue) {
  bool ok = false;
  const int value = fadeValue.toInt(&ok, 10);
  return ok ? value : 0;
}

int fadeOutStep(const QString& fadeValue) {
  const int half = fadeNumber(fadeValue) / 2;
  return half >= 1 ? -half : -1;
}

bool desktopTarget(const QString& url, QString* address) {
  if (url.startsWith(QLatin1String("mailto:"))) {
    *address = url;
    return true;
  }
  if (url.endsWith(QLatin1String("#_EXTERNAL_"))) {
    *address = url.left(url.size() - 11);
    return true;
  }
  return false;
}

}  // namespace webview

QuillarendWebView::QuillarendWebView() : QWebView(nullptr) {
  auto* page = new QuillarendWebPage(this);
  // The view does not take a page it did not create as its own: parent it here
  // so that it goes with the view.
  page->setParent(this);
  setPage(page);
  fadeTimer = new QTimer(this);
  connect(fadeTimer, &QTimer::timeout, this, &QuillarendWebView::doPopupOpacity);
  connect(page, &QWebPage::geometryChangeRequested, this, &QuillarendWebView::doGeometryChange);
  connect(page, &QWebPage::windowCloseRequested, this, &QuillarendWebView::doClose);
  connect(this, &QWebView::titleChanged, this, &QuillarendWebView::doTitleChanged);
}

QuillarendWebView::~QuillarendWebView() {
  // The page (a child of this view) is destroyed after this body; while its
  // frames go it may still ask the access for requests, which must not then
  // look at the page.
  if (auto* access = qobject_cast<WindowNetworkAccess*>(page()->networkAccessManager()))
    access->removePage(page());
}

QWebView* QuillarendWebView::createWindow(QWebPage::WebWindowType type) {
  auto* view = new QuillarendWebView();
  // The popup uses the window's access and cookies. Whether its requests carry
  // the key is judged by its frames as the window's are: its first document has
  // the origin of the page that opened it.
  view->page()->setNetworkAccessManager(page()->networkAccessManager());
  if (auto* access = qobject_cast<WindowNetworkAccess*>(page()->networkAccessManager()))
    access->addPage(view->page(), false);
  // A popup neither keeps the shell running nor ends it when it closes, and it
  // goes (with its page) once closed: nothing else owns it.
  view->setAttribute(Qt::WA_QuitOnClose, false);
  view->setAttribute(Qt::WA_DeleteOnClose, true);
  if (type == QWebPage::WebModalDialog) view->setWindowModality(Qt::ApplicationModal);
  Diag() << "[Open]: " << QString::number(reinterpret_cast<quintptr>(view), 16);
  return view;
}

void QuillarendWebView::applyWindowMarkers(const QString& name) {
  const webview::WindowMarkers markers = webview::windowMarkers(name);
  Qt::WindowFlags flags = windowFlags();
  if (markers.stayOnTop) flags |= Qt::WindowStaysOnTopHint;
  if (markers.splashScreen) flags = (flags & ~Qt::WindowType_Mask) | Qt::SplashScreen;
  // Setting flags hides the widget and makes a new native window: only on a change.
  if (flags != windowFlags()) setWindowFlags(flags);
}

void QuillarendWebView::doTitleChanged(const QString& title) {
  Diag() << "[DoTitleChanged]";
  windowName = page()->mainFrame()->evaluateJavaScript(QStringLiteral("window.name")).toString();
  Diag() << "Title change: " << windowName;
  applyWindowMarkers(windowName);
  setVisible(true);
  setWindowTitle(title);
}

void QuillarendWebView::doGeometryChange(const QRect& geometry) {
  Diag() << "[DoGeometryChange]";
  setGeometry(geometry);
  if (fadeStep != 0) return;
  fadeValue.clear();
  const QString name = page()->mainFrame()->evaluateJavaScript(QStringLiteral("window.name")).toString();
  Diag() << "Geometry change: " << name;
  applyWindowMarkers(name);
  const webview::WindowMarkers markers = webview::windowMarkers(name);
  if (!markers.fade.isNull()) fadeValue = markers.fade;
  setFixedSize(geometry.width(), geometry.height());
  Diag() << name << " - " << "fadeIn: " << fadeValue;
  if (fadeValue.isEmpty()) {
    setVisible(true);
    return;
  }
  setWindowOpacity(0);
  setVisible(true);
  fadeStep = webview::fadeNumber(fadeValue);
  fadeTimer->start(100);
}

void QuillarendWebView::doPopupOpacity() {
  opacity += fadeStep;
  if (opacity > 100) {
    fadeTimer->stop();
    opacity = 100;
    setWindowOpacity(1.0);
    return;
  }
  setWindowOpacity(opacity / 100.0);
  if (opacity <= 0) {
    fadeTimer->stop();
    close();
  }
}

void QuillarendWebView::doClose() {
  Diag() << "[DoClose]";
  if (fadeValue.isEmpty()) {
    close();
    return;
  }
  fadeStep = webview::fadeOutStep(fadeValue);
  fadeTimer->start(100);
}

void QuillarendWebView::contextMenuEvent(QContextMenuEvent* event) {
  // No machine gets the engine's own menu (with the inspector).
  event->accept();
}

QuillarendWebPage::QuillarendWebPage(QuillarendWebView* view) : QWebPage(nullptr), view(view) {
  setForwardUnsupportedContent(true);
}

bool QuillarendWebPage::acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request,
                                                NavigationType type) {
  QString address;
  if (webview::desktopTarget(request.url().toString(), &address)) {
    QDesktopServices::openUrl(QUrl(address));
    return false;
  }
  return QWebPage::acceptNavigationRequest(frame, request, type);
}

QString QuillarendWebPage::chooseFile(QWebFrame* frame, const QString& suggestedFile) {
  const QString path = QWebPage::chooseFile(frame, suggestedFile);
  mainFrame()->evaluateJavaScript(QStringLiteral("quillarend_setFile(") + mainwindow::scriptString(path) +
                                  QLatin1Char(')'));
  return path;
}

void QuillarendWebPage::javaScriptAlert(QWebFrame*, const QString& message) {
  Diag() << "alert";
  QMessageBox::information(view, view->windowTitle(), message, QMessageBox::Ok);
}

bool QuillarendWebPage::javaScriptConfirm(QWebFrame*, const QString& message) {
  Diag() << "confirm";
  const QString yes = mainFrame()->evaluateJavaScript(QStringLiteral("trans('Sim')")).toString();
  const QString no = mainFrame()->evaluateJavaScript(QString::fromUtf8("trans('Não')")).toString();
  QMessageBox box(QMessageBox::Question, view->windowTitle(), message, QMessageBox::NoButton, view);
  QPushButton* first = box.addButton(yes, QMessageBox::AcceptRole);
  box.addButton(no, QMessageBox::RejectRole);
  box.setDefaultButton(first);
  box.setEscapeButton(static_cast<QAbstractButton*>(nullptr));
  box.exec();
  return box.clickedButton() == first;
}
