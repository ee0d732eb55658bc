#include "quillarendwebview.h"

#include <QtCore/QEventLoop>
#include <QtCore/QMimeData>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QDesktopServices>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QDragMoveEvent>
#include <QtGui/QDropEvent>
#include <QtNetwork/QNetworkRequest>
#include <QtWebKit/QWebSecurityOrigin>
#include <QtWebKitWidgets/QWebFrame>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QInputDialog>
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

QString originTitle(const QWebFrame* frame) {
  const QWebSecurityOrigin origin = frame->securityOrigin();
  if (origin.scheme().isEmpty() && origin.host().isEmpty()) {
    const QUrl requested = frame->requestedUrl().isEmpty() ? frame->url() : frame->requestedUrl();
    return requested.scheme() + QLatin1Char(':');
  }
  QString title = origin.scheme() + QStringLiteral("://") + origin.host();
  if (origin.port() > 0) title += QLatin1Char(':') + QString::number(origin.port());
  return title;
}

bool carriesScriptAddress(const QMimeData* data) {
  if (!data) return false;
  for (const QUrl& url : data->urls())
    if (url.scheme().compare(QLatin1String("javascript"), Qt::CaseInsensitive) == 0) return true;
  for (const QString& format : data->formats()) {
    if (!format.startsWith(QLatin1String("text/"))) continue;
    // Any text that the engine may read as an address: a link's text/uri-list,
    // text/plain, and the like.
    const QString text = QString::fromUtf8(data->data(format)).trimmed();
    for (const QString& line : text.split(QLatin1Char('\n')))
      if (line.trimmed().startsWith(QLatin1String("javascript:"), Qt::CaseInsensitive)) return true;
  }
  return false;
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

namespace {
int dialogsOpen = 0;
bool windowClosing = false;
std::function<void()> endHook;

// A page asks for a dialog or a window after the shell's window closed.
void endIfClosing() {
  if (windowClosing && endHook) endHook();
}

WindowNetworkAccess* accessOf(const QWebPage* page) {
  return qobject_cast<WindowNetworkAccess*>(page->networkAccessManager());
}
}  // namespace

int openDialogs() { return dialogsOpen; }
void markClosing() { windowClosing = true; }
bool closing() { return windowClosing; }
void setEndHook(const std::function<void()>& hook) { endHook = hook; }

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
  // Each document the popup shows is judged as it comes: one of another site
  // takes the shell's markers and geometry away before it is drawn.
  connect(page->mainFrame(), &QWebFrame::initialLayoutCompleted, this, &QuillarendWebView::reviewWindowKind);
  connect(page->mainFrame(), &QWebFrame::loadFinished, this, &QuillarendWebView::reviewWindowKind);
}

QuillarendWebView::~QuillarendWebView() {
  if (modalDialog) --webview::dialogsOpen;
  // The page (a child of this view) is destroyed after this body; while its
  // frames go it may still ask the access for requests, which must not then
  // look at the page.
  if (auto* access = qobject_cast<WindowNetworkAccess*>(page()->networkAccessManager()))
    access->removePage(page());
}

QWebView* QuillarendWebView::createWindow(QWebPage::WebWindowType type) {
  webview::endIfClosing();
  auto* view = new QuillarendWebView();
  // The popup uses the window's access and cookies. Whether its requests carry
  // the key is judged by its frames as the window's are: its first document has
  // the origin of the page that opened it.
  view->page()->setNetworkAccessManager(page()->networkAccessManager());
  WindowNetworkAccess* access = webview::accessOf(page());
  // The engine does not say which frame opens the window: the shell's pages
  // opened it only when every frame of this page is the shell's.
  const bool ofShell = access && access->openedByShell(page()) && access->wholePageIsShells(page());
  if (access) access->addPage(view->page(), false, ofShell);
  // A popup neither keeps the shell running nor ends it when it closes, and it
  // goes (with its page) once closed: nothing else owns it.
  view->setAttribute(Qt::WA_QuitOnClose, false);
  view->setAttribute(Qt::WA_DeleteOnClose, true);
  if (type == QWebPage::WebModalDialog) {
    // The engine runs a loop of its own until the dialog closes. Another site's
    // dialog window blocks no other window: the shell's window can still close.
    view->modalDialog = true;
    ++webview::dialogsOpen;
    if (ofShell) view->setWindowModality(Qt::ApplicationModal);
  }
  Diag() << "[Open]: " << QString::number(reinterpret_cast<quintptr>(view), 16);
  return view;
}

bool QuillarendWebView::showsShellPages() const {
  WindowNetworkAccess* access = webview::accessOf(page());
  if (!access) return false;
  if (access->isWindowPage(page())) return access->fromShellPages(page()->mainFrame());
  return access->shellsPopup(page());
}

void QuillarendWebView::applyWindowMarkers(const QString& name) {
  // Markers are the shell's popups' own: the window's own view never becomes
  // another kind of window, and a window that a page of another site opened,
  // or that shows one, stays (or becomes again) an ordinary window.
  WindowNetworkAccess* access = webview::accessOf(page());
  const webview::WindowMarkers markers = webview::windowMarkers(name);
  const bool any = markers.stayOnTop || markers.splashScreen || !markers.fade.isNull();
  if (!access || access->isWindowPage(page())) {
    if (any) Diag() << "window markers refused, the window's own view";
    return;
  }
  if (!access->shellsPopup(page())) {
    if (any) Diag() << "window markers refused, not the shell's window";
    reviewWindowKind();
    return;
  }
  Qt::WindowFlags flags = windowFlags();
  if (markers.stayOnTop) flags |= Qt::WindowStaysOnTopHint;
  if (markers.splashScreen) flags = (flags & ~Qt::WindowType_Mask) | Qt::SplashScreen;
  // Setting flags hides the widget and makes a new native window: only on a change.
  if (flags != windowFlags()) {
    setWindowFlags(flags);
    shellKind = true;
  }
}

void QuillarendWebView::reviewWindowKind() {
  if (!shellKind || showsShellPages()) return;
  WindowNetworkAccess* access = webview::accessOf(page());
  if (access && access->isWindowPage(page())) return;
  Diag() << "window markers and geometry dropped, the window shows another site";
  shellKind = false;
  fadeTimer->stop();
  fadeStep = 0;
  fadeValue.clear();
  opacity = 100;
  setWindowOpacity(1.0);
  setMinimumSize(0, 0);
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  const Qt::WindowFlags plain = (windowFlags() & ~(Qt::WindowType_Mask | Qt::WindowStaysOnTopHint)) | Qt::Window;
  if (plain != windowFlags()) setWindowFlags(plain);
  setVisible(true);
}

void QuillarendWebView::doTitleChanged(const QString& title) {
  Diag() << "[DoTitleChanged]";
  windowName = page()->mainFrame()->evaluateJavaScript(QStringLiteral("window.name")).toString();
  Diag() << "Title change: " << windowName;
  applyWindowMarkers(windowName);
  setVisible(true);
  // A page of another site does not title a window: its origin does.
  setWindowTitle(showsShellPages() ? title : webview::originTitle(page()->mainFrame()));
}

void QuillarendWebView::doGeometryChange(const QRect& geometry) {
  Diag() << "[DoGeometryChange]";
  // Only the shell's own pages place and size their windows.
  if (!showsShellPages()) {
    Diag() << "window geometry refused, not the shell's pages";
    reviewWindowKind();
    setVisible(true);
    return;
  }
  setGeometry(geometry);
  if (fadeStep != 0) return;
  fadeValue.clear();
  const QString name = page()->mainFrame()->evaluateJavaScript(QStringLiteral("window.name")).toString();
  Diag() << "Geometry change: " << name;
  applyWindowMarkers(name);
  WindowNetworkAccess* access = webview::accessOf(page());
  const bool popup = access && !access->isWindowPage(page());
  const webview::WindowMarkers markers = webview::windowMarkers(popup ? name : QString());
  if (!markers.fade.isNull()) fadeValue = markers.fade;
  setFixedSize(geometry.width(), geometry.height());
  if (popup) shellKind = true;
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
  // The engine does not say which frame asked (a frame of another site may
  // close its top window): the window's view closes only for a page that is
  // the shell's in every frame, and a popup of the shell's pages only while no
  // frame of another site is in it. A popup of another site's closes as it likes.
  WindowNetworkAccess* access = webview::accessOf(page());
  if (access) {
    const bool whole = access->wholePageIsShells(page());
    const bool refused = access->isWindowPage(page())
                             ? !whole
                             : !whole && access->fromShellPages(page()->mainFrame());
    if (refused) {
      Diag() << "window close refused, not from the shell's pages";
      return;
    }
  }
  if (fadeValue.isEmpty()) {
    close();
    return;
  }
  fadeStep = webview::fadeOutStep(fadeValue);
  fadeTimer->start(100);
}

void QuillarendWebView::dragEnterEvent(QDragEnterEvent* event) {
  if (webview::carriesScriptAddress(event->mimeData())) {
    event->ignore();
    return;
  }
  QWebView::dragEnterEvent(event);
}

void QuillarendWebView::dragMoveEvent(QDragMoveEvent* event) {
  if (webview::carriesScriptAddress(event->mimeData())) {
    event->ignore();
    return;
  }
  QWebView::dragMoveEvent(event);
}

void QuillarendWebView::dropEvent(QDropEvent* event) {
  if (webview::carriesScriptAddress(event->mimeData())) {
    Diag() << "dropped script address refused";
    event->ignore();
    return;
  }
  QWebView::dropEvent(event);
}

void QuillarendWebView::contextMenuEvent(QContextMenuEvent* event) {
  // No machine gets the engine's own menu (with the inspector).
  event->accept();
}

QuillarendWebPage::QuillarendWebPage(QuillarendWebView* view) : QWebPage(nullptr), view(view) {
  setForwardUnsupportedContent(true);
}

bool QuillarendWebPage::shellFrame(const QWebFrame* frame) const {
  WindowNetworkAccess* access = webview::accessOf(this);
  return access && access->fromShellPages(frame);
}

bool QuillarendWebPage::acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request,
                                                NavigationType type) {
  QString address;
  if (webview::desktopTarget(request.url().toString(), &address)) {
    // The desktop's handlers take orders from the shell's own main page alone
    // (a frame null: a window that this page opens). The engine does not say
    // which frame asks, so no page that uses the window's access may hold a
    // frame of another site then.
    WindowNetworkAccess* access = webview::accessOf(this);
    const bool mainPage = access && access->isWindowPage(this) && (!frame || frame == mainFrame());
    if (mainPage && access->allPagesAreShells()) {
      QDesktopServices::openUrl(QUrl(address));
    } else {
      Diag() << "desktop link refused, not from the shell's main page";
    }
    return false;
  }
  if (!QWebPage::acceptNavigationRequest(frame, request, type)) return false;
  if (WindowNetworkAccess* access = webview::accessOf(this)) access->noteNavigation(frame, request, type);
  return true;
}

QString QuillarendWebPage::chooseFile(QWebFrame* frame, const QString& suggestedFile) {
  if (shellFrame(frame)) {
    webview::endIfClosing();
    const QString path = QWebPage::chooseFile(frame, suggestedFile);
    // The chosen path goes to the shell's main page only while it is the shell's.
    if (shellFrame(mainFrame()))
      mainFrame()->evaluateJavaScript(QStringLiteral("quillarend_setFile(") + mainwindow::scriptString(path) +
                                      QLatin1Char(')'));
    return path;
  }
  // A frame of another site: its input gets what the user picks, the shell's
  // page hears nothing of it, and the chooser keeps no window from closing.
  Diag() << "file chooser of another site's frame";
  QFileDialog chooser(view);
  chooser.setFileMode(QFileDialog::ExistingFile);
  chooser.selectFile(suggestedFile);
  runDialog(chooser, frame);
  return chooser.result() == QDialog::Accepted ? chooser.selectedFiles().value(0) : QString();
}

void QuillarendWebPage::runDialog(QDialog& dialog, const QWebFrame* frame) {
  webview::endIfClosing();
  ++webview::dialogsOpen;
  if (shellFrame(frame)) {
    dialog.exec();
  } else {
    dialog.setWindowModality(Qt::NonModal);
    QEventLoop loop;
    QObject::connect(&dialog, &QDialog::finished, &loop, &QEventLoop::quit);
    dialog.show();
    loop.exec();
    dialog.hide();
  }
  --webview::dialogsOpen;
}

void QuillarendWebPage::javaScriptAlert(QWebFrame* frame, const QString& message) {
  Diag() << "alert";
  QMessageBox box(QMessageBox::Information, view->windowTitle(), message, QMessageBox::Ok, view);
  runDialog(box, frame);
}

bool QuillarendWebPage::javaScriptConfirm(QWebFrame* frame, const QString& message) {
  Diag() << "confirm";
  const QString yes = mainFrame()->evaluateJavaScript(QStringLiteral("trans('Sim')")).toString();
  const QString no = mainFrame()->evaluateJavaScript(QString::fromUtf8("trans('Não')")).toString();
  QMessageBox box(QMessageBox::Question, view->windowTitle(), message, QMessageBox::NoButton, view);
  QPushButton* first = box.addButton(yes, QMessageBox::AcceptRole);
  box.addButton(no, QMessageBox::RejectRole);
  box.setDefaultButton(first);
  box.setEscapeButton(static_cast<QAbstractButton*>(nullptr));
  runDialog(box, frame);
  return box.clickedButton() == first;
}

bool QuillarendWebPage::javaScriptPrompt(QWebFrame* frame, const QString& message, const QString& defaultValue,
                                         QString* result) {
  Diag() << "prompt";
  QInputDialog dialog(view);
  dialog.setWindowTitle(view->windowTitle());
  dialog.setLabelText(message);
  dialog.setTextValue(defaultValue);
  runDialog(dialog, frame);
  if (dialog.result() != QDialog::Accepted) return false;
  if (result) *result = dialog.textValue();
  return true;
}
