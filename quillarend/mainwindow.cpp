#include "mainwindow.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QSaveFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>
#include <QtGui/QCloseEvent>
#include <QtGui/QDesktopServices>
#include <QtGui/QGuiApplication>
#include <QtGui/QImageReader>
#include <QtGui/QPixmap>
#include <QtGui/QRegion>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtPrintSupport/QPrintDialog>
#include <QtPrintSupport/QPrinter>
#include <QtWebKit/QWebSettings>
#include <QtWebKitWidgets/QWebFrame>
#include <QtWidgets/QAction>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QSystemTrayIcon>
#include <QtWidgets/QVBoxLayout>

#include <fcntl.h>
#include <cstdio>
#include <unistd.h>

#include "diag.h"
#include "pagewatchdog.h"
#include "qhttpserver.h"
#include "quillarendcookiejar.h"
#include "quillarendwebview.h"
#include "relay.h"
#include "windownetwork.h"

namespace {

// A status notice stays this long, then closes and is freed.
constexpr int kNoticeMs = 5000;
// A window is brought to the front at most this often.
constexpr qint64 kRaiseIntervalMs = 1000;
constexpr int kNoticeWidth = 220;
constexpr int kNoticeHeight = 100;
// At most this many status notices are open at once.
constexpr int kMaxNotices = 3;

QString programName() {
  return shellconfig::baseName(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
}

// Where a PDF from the page is written before the desktop opens it: the
// user's own runtime folder (0700), never a fixed name in the shared /tmp.
QString printFilePath() {
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QStringLiteral("/print.pdf");
}

// Test seam: a shell with a server of its own and no relay line (plain and
// client modes) hands its window's key to the file that QUILLAREND_KEY_FILE names
// (a new file, 0600), so that a test can ask it as its window would. Only the
// user who sets the variable for their own process can have it written.
void writeKeyForTests(const QByteArray& key) {
  const QByteArray path = qgetenv("QUILLAREND_KEY_FILE");
  if (path.isEmpty()) return;
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, key.constData(), static_cast<size_t>(key.size()));
  (void)written;  // a test that finds no whole key fails on its own
  ::close(fd);
}

bool writeWhole(const QString& path, const QByteArray& bytes) {
  QSaveFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

}  // namespace

namespace mainwindow {

QRect centredGeometry(const QSize& screen, float fw, float fh, int minW, int maxW, int minH, int maxH) {
  int w = static_cast<int>(screen.width() * fw);
  w = std::min(std::max(w, minW), maxW);
  int h = static_cast<int>(screen.height() * fh);
  h = std::min(std::max(h, minH), maxH);
  return QRect((screen.width() - w) / 2, (screen.height() - h) / 2, w, h);
}

QList<TrayEntry> trayEntries(const QString& ids, const QString& names, const QString& icons) {
  const QStringList idList = ids.split(QLatin1Char('\t'));
  const QStringList nameList = names.split(QLatin1Char('\t'));
  const QStringList iconList = icons.split(QLatin1Char('\t'));
  QList<TrayEntry> entries;
  for (int i = 0; i < idList.size() && i < nameList.size(); ++i) {
    TrayEntry entry;
    const QString& name = nameList[i];
    if (name == QLatin1String("-")) {
      entry.separator = true;
      entries << entry;
      continue;
    }
    entry.id = idList[i];
    // Menu texts are Latin-1: other characters show as question marks.
    entry.text = QString::fromLatin1(name.toLatin1());
    if (entry.text.startsWith(QLatin1String("<b>"))) {
      entry.bold = true;
      entry.text = entry.text.mid(3);
    }
    entry.hasIcon = i < iconList.size();
    if (entry.hasIcon) entry.icon = iconList[i];
    entries << entry;
  }
  return entries;
}

QString scriptString(const QString& text) {
  QString quoted = QStringLiteral("\"");
  for (const QChar c : text) {
    switch (c.unicode()) {
      case '"': quoted += QStringLiteral("\\\""); break;
      case '\\': quoted += QStringLiteral("\\\\"); break;
      case '\n': quoted += QStringLiteral("\\n"); break;
      case '\r': quoted += QStringLiteral("\\r"); break;
      case 0x2028: quoted += QStringLiteral("\\u2028"); break;
      case 0x2029: quoted += QStringLiteral("\\u2029"); break;
      default: quoted += c;
    }
  }
  return quoted + QLatin1Char('"');
}

}  // namespace mainwindow

MainWindow::MainWindow()
    : QMainWindow(nullptr),
      ShellHost(QCoreApplication::applicationDirPath(),
                QFileInfo(QCoreApplication::applicationFilePath()).fileName()) {
  const QString own = appDir() + QLatin1Char('/') + programName() + QStringLiteral(".png");
  const bool ownExists = QFileInfo::exists(own);
  const QString iconPath = ownExists ? own : appDir() + QStringLiteral("/icone.png");
  Diag() << "[ICONE] " << iconPath << (ownExists ? "true" : "false");
  icon = QIcon(iconPath);
  setWindowIcon(icon);
  setWindowTitle(QStringLiteral("Quillarend"));

  view = new QuillarendWebView();
  network = new WindowNetworkAccess(QCoreApplication::instance());
  view->page()->setNetworkAccessManager(network);
  network->addPage(view->page(), true);
  // The network access manager takes the jar over.
  network->setCookieJar(new QuillarendCookieJar(nullptr));
  view->page()->setForwardUnsupportedContent(true);
  connect(view, &QWebView::loadFinished, this, [this](bool) { doLoaded(); });
  connect(view, &QWebView::statusBarMessage, this, &MainWindow::doStatusChanged);
  connect(view->page(), &QWebPage::unsupportedContent, this, &MainWindow::downloadContent);
  connect(view->page(), &QWebPage::printRequested, this, &MainWindow::print);
  // Each new document of the main frame: what the one before put in the tray goes.
  connect(view->page()->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this, [this] {
    ++documentSerial;
    clearTrayMenu();
  });
  // A frame led to the shell's address by another site shows why; the windows
  // that other sites opened close with it.
  connect(network, &WindowNetworkAccess::navigationRefused, this, [this] { network->closeForeignPopups(); });
  webview::setEndHook([this] { endNow(); });
  // Closing must not wait on a page of another site that never gives the
  // window's thread back: its plug-ins cannot be asked then, the process ends.
  watchdog = new PageWatchdog([this] { return network->anotherSiteInvolved(); }, pagewatchdog::kBoundMs,
                              [] {
                                Diag() << "a page of another site holds the window: ending now";
                                std::fflush(nullptr);
                                ::_exit(0);
                              },
                              this);
  // Once the window's loop is left nothing beats any more: the watch ends too.
  connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
    delete watchdog;
    watchdog = nullptr;
  });

  QWebSettings* settings = QWebSettings::globalSettings();
  settings->setAttribute(QWebSettings::PluginsEnabled, true);
  settings->setAttribute(QWebSettings::JavascriptEnabled, true);
  settings->setAttribute(QWebSettings::AutoLoadImages, true);
  settings->setAttribute(QWebSettings::JavaEnabled, false);
  settings->setAttribute(QWebSettings::JavascriptCanOpenWindows, true);
  settings->setAttribute(QWebSettings::XSSAuditingEnabled, false);
  settings->setAttribute(QWebSettings::DeveloperExtrasEnabled, true);

  setCentralWidget(view);
  loadConfig();
}

MainWindow::~MainWindow() {
  delete watchdog;
  // The view and its page go with the widget base, after this window's own
  // parts: a load that the page's teardown stops (loadFinished, a status text)
  // must not reach the window then.
  view->disconnect(this);
  view->page()->disconnect(this);
  view->page()->mainFrame()->disconnect(this);
  network->disconnect(this);
  webview::setEndHook(nullptr);
  trayDocument = QWebElement();
  // Popups are windows of their own that nothing else owns: they go before the
  // window's page, which they share the network access and cookies with.
  network->closePopups();
  for (WebServerHandlerInterface* plugin : pluginList) plugin->finishPlugin();
  delete trayMenu;
}

void MainWindow::posiciona(float fw, float fh, int minW, int maxW, int minH, int maxH) {
  const QRect geometry = mainwindow::centredGeometry(QGuiApplication::primaryScreen()->size(), fw, fh,
                                                     minW, maxW, minH, maxH);
  setGeometry(geometry);
  setFixedSize(geometry.size());
}

void MainWindow::loadConfig() { loadHostConfig(); }

bool MainWindow::loadPlugins() { return loadHostPlugins(); }

QString MainWindow::getString(const QUrl& url) { return fetchString(url); }

int MainWindow::init() {
  if (!initPackage()) return 0;
  // No web application at all: an empty page until a server of our own
  // replaces it.
  if (narFile.isEmpty() && wappDir.isEmpty()) view->setUrl(QUrl(QStringLiteral("about:blank")));
  return 1;
}

int MainWindow::startBrowser() {
  auto server = std::make_unique<QHttpServer>();
  connect(server.get(), &QHttpServer::newRequest, this, &MainWindow::preHandleWeb);
  connect(server.get(), &QHttpServer::endRequest, this, &MainWindow::handleWeb);
  QString message;
  switch (startServer(server.get(), &message)) {
    case StartResult::Listening: {
      httpServer = std::move(server);
      const QUrl page(pageUrl(config[QStringLiteral("PORT")]));
      network->setShell(page, windowKey());
      writeKeyForTests(windowKey());
      view->setUrl(page);
      return 1;
    }
    case StartResult::OtherInstance:
      break;
    case StartResult::Failed:
      QMessageBox::critical(this, windowTitle(), message, QMessageBox::Ok, QMessageBox::NoButton);
      break;
  }
  return 0;
}

void MainWindow::preHandleWeb(QHttpRequest* request, QHttpResponse*) { routePreHandle(request); }

void MainWindow::handleWeb(QHttpRequest* request, QHttpResponse* response) { route(request, response); }

void MainWindow::applyPackageTitle(const QString& title) { setWindowTitle(title); }

void MainWindow::reportPluginStop(const QString& message) {
  QMessageBox::critical(this, windowTitle(), message, QMessageBox::Ok, QMessageBox::NoButton);
}

void MainWindow::showRequested() { bringToFront(); }

QString MainWindow::instInfoText() const {
  return QStringLiteral("MODE=quillarend\nEXE=") + programFile() + QStringLiteral("\nARGS=") + args;
}

QString MainWindow::evaluate(const QString& script) {
  const QVariant answer = view->page()->mainFrame()->evaluateJavaScript(script);
  // Strings, booleans and numbers count; arrays, objects and errors give "".
  switch (answer.userType()) {
    case QMetaType::QString:
    case QMetaType::Bool:
    case QMetaType::Double:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
      return answer.toString();
    default:
      return QString();
  }
}

void MainWindow::doLoaded() {
  Diag() << "loaded: " << (trayVisible ? "true" : "false");
  // The title and the tray come from the shell's own page alone; a page of
  // another site in the window leaves the tray empty and is named by its origin.
  if (!network->fromShellPages(view->page()->mainFrame())) {
    setWindowTitle(webview::originTitle(view->page()->mainFrame()));
    clearTrayMenu();
    return;
  }
  setWindowTitle(evaluate(QStringLiteral("document.title")));
  if (!trayVisible) createTrayIcon();
  createTrayIconMenu();
}

void MainWindow::clearTrayMenu() {
  trayActions.clear();
  trayActionNames.clear();
  trayDocument = QWebElement();
  if (trayMenu) trayMenu->clear();
}

bool MainWindow::trayDocumentShown() {
  QWebFrame* main = view->page()->mainFrame();
  return !trayDocument.isNull() && traySerial == documentSerial && main->documentElement() == trayDocument &&
         network->fromShellPages(main);
}

void MainWindow::createTrayIcon() {
  Diag() << "tray.A";
  const QString ids = evaluate(QStringLiteral("quillarend_getTrayActions()"));
  Diag() << "tray.B";
  if (ids.isEmpty()) return;
  // An icon that never became visible is replaced, not left behind.
  delete trayIcon;
  delete trayMenu;
  Diag() << "tray.C";
  trayMenu = new QMenu();
  Diag() << "tray.D";
  trayIcon = new QSystemTrayIcon(this);
  Diag() << "tray.E";
  trayIcon->setContextMenu(trayMenu);
  Diag() << "tray.F";
  trayIcon->setIcon(icon);
  Diag() << "tray.G";
  trayIcon->setToolTip(windowTitle());
  Diag() << "tray.H";
  trayIcon->setVisible(true);
  Diag() << "tray.I";
  trayVisible = trayIcon->isVisible();
  Diag() << "tray.J";
}

void MainWindow::createTrayIconMenu() {
  const QString ids = evaluate(QStringLiteral("quillarend_getTrayActions()"));
  if (trayDocumentShown() && ids == trayActions &&
      evaluate(QStringLiteral("quillarend_getTrayActionNames()")) == trayActionNames)
    return;
  evaluate(QStringLiteral("setVar('BROWSER','quillarend')"));
  // The entries belong to the document that lists them: a page that offers
  // none leaves the menu empty.
  clearTrayMenu();
  trayActions = evaluate(QStringLiteral("quillarend_getTrayActions()"));
  trayActionNames = evaluate(QStringLiteral("quillarend_getTrayActionNames()"));
  const QString icons = evaluate(QStringLiteral("quillarend_getTrayActionIcons()"));
  trayDocument = view->page()->mainFrame()->documentElement();
  traySerial = documentSerial;
  if (trayActions.split(QLatin1Char('\t')).first().isEmpty() || !trayMenu) return;

  // The menu owns its actions, so that clearing it frees the old ones.
  for (const mainwindow::TrayEntry& entry : mainwindow::trayEntries(trayActions, trayActionNames, icons)) {
    if (entry.separator) {
      trayMenu->addSeparator();
      continue;
    }
    // No translations are installed, so the text stands as it is.
    auto* action = new QAction(entry.text, trayMenu);
    action->setData(entry.id);
    if (entry.bold) {
      QFont font = action->font();
      font.setWeight(QFont::Bold);
      action->setFont(font);
    }
    if (entry.hasIcon) action->setIcon(getImage(QUrl(view->url().toString() + entry.icon)));
    connect(action, &QAction::triggered, this, &MainWindow::doAction);
    trayMenu->addAction(action);
  }
}

QIcon MainWindow::getImage(const QUrl& url) {
  Diag() << url.toString();
  // The window's own access: an icon of the shell's pages needs the window's key.
  const std::unique_ptr<QNetworkReply> reply(network->get(QNetworkRequest(url)));
  QEventLoop loop;
  connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
  if (!reply->isFinished()) loop.exec();
  if (reply->error() != QNetworkReply::NoError) return QIcon();
  QImageReader reader(reply.get());
  reader.setAutoDetectImageFormat(true);
  return QIcon(QPixmap::fromImage(reader.read()));
}

void MainWindow::doAction() {
  auto* action = qobject_cast<QAction*>(sender());
  if (!action) return;
  const QString id = action->data().toString();
  // A script entry runs only in the document that listed it, while the window
  // shows it and it is the shell's.
  if (id != QLatin1String("_QUIT") && id != QLatin1String("_SHOW") && !trayDocumentShown()) {
    Diag() << "tray entry refused, its page is no longer shown";
    return;
  }
  doActionId(id);
}

void MainWindow::doActionId(const QString& id) {
  if (id == QLatin1String("_QUIT")) {
    QCoreApplication::quit();
  } else if (id == QLatin1String("_SHOW")) {
    showNormal();
    activateWindow();
    raise();
  } else {
    evaluate(id);
  }
}

QString MainWindow::trans(const QString& text) {
  return evaluate(QStringLiteral("trans(") + mainwindow::scriptString(text) + QLatin1Char(')'));
}

void MainWindow::doStatusChanged(const QString& text) {
  if (text.startsWith(QLatin1String("quillarend:"))) {
    if (takeStatusCommand(text)) doActionId(text.mid(11));
    return;
  }
  if (trayVisible && text != lastStatus && !text.isEmpty() && statusOfShellPage(text)) openStatusNotice(text);
  lastStatus = text;
}

bool MainWindow::statusOfShellPage(const QString& text) {
  QWebFrame* main = view->page()->mainFrame();
  return network->fromShellPages(main) &&
         main->evaluateJavaScript(QStringLiteral("window.status")).toString() == text;
}

bool MainWindow::takeStatusCommand(const QString& text) {
  // The engine reports window.status of every frame alike, without saying
  // which one set it. A command counts only when the main frame shows the
  // shell's pages and its own window.status holds the text: a frame of
  // another site may not set the main frame's status.
  QWebFrame* main = view->page()->mainFrame();
  if (!network->fromShellPages(main) ||
      main->evaluateJavaScript(QStringLiteral("window.status")).toString() != text) {
    Diag() << "status command refused, not from the shell's main page";
    return false;
  }
  // Taken once: the same text set later by another frame repeats nothing.
  // Clearing reports an empty status, which is no status text of the page's.
  const QString shown = lastStatus;
  main->evaluateJavaScript(QStringLiteral("window.status = ''"));
  lastStatus = shown;
  return true;
}

void MainWindow::openStatusNotice(const QString& text) {
  notices.removeAll(QPointer<QWidget>());
  if (notices.size() >= kMaxNotices) {
    // As many notices as may be open are: the newest shows the text, and stays
    // its full time from now.
    QWidget* newest = notices.last();
    if (auto* label = newest->findChild<QLabel*>()) label->setText(text);
    if (auto* timer = newest->findChild<QTimer*>()) timer->start(kNoticeMs);
    return;
  }
  auto* notice = new QWidget(this, Qt::Window);
  notices.append(notice);
  notice->setWindowFlags(notice->windowFlags() | Qt::WindowStaysOnTopHint);
  // A notice neither keeps the shell running nor ends it when it closes.
  notice->setAttribute(Qt::WA_QuitOnClose, false);
  notice->setAttribute(Qt::WA_DeleteOnClose, true);
  const QSize screen = QGuiApplication::primaryScreen()->size();
  notice->setGeometry(screen.width() - kNoticeWidth, screen.height() - kNoticeHeight, kNoticeWidth,
                      kNoticeHeight);
  notice->setFixedSize(kNoticeWidth, kNoticeHeight);
  notice->setMask(QRegion(1, 1, kNoticeWidth, kNoticeHeight));
  auto* layout = new QVBoxLayout(notice);
  auto* label = new QLabel(text, notice);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  layout->addWidget(label);
  notice->show();
  auto* timer = new QTimer(notice);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, notice, &QWidget::close);
  timer->start(kNoticeMs);
}

void MainWindow::closeEvent(QCloseEvent* e) {
  // Only the shell's own page may turn closing into hiding, and not while a
  // page holds a dialog open: closing then closes, dialogs and all.
  if (webview::openDialogs() == 0 && network->fromShellPages(view->page()->mainFrame()) &&
      evaluate(QStringLiteral("quillarend_terminateOnClose()")) == QLatin1String("false")) {
    e->ignore();
    hide();
    return;
  }
  if (webview::openDialogs() > 0) Diag() << "closing with a page dialog open";
  webview::markClosing();
  e->accept();
}

void MainWindow::endNow() {
  Diag() << "closed while a page still asks for dialogs: ending now";
  for (WebServerHandlerInterface* plugin : pluginList) plugin->finishPlugin();
  std::fflush(nullptr);
  ::_exit(0);
}

bool MainWindow::event(QEvent* e) {
  if (e->type() == QEvent::WindowStateChange && isMinimized() && programName() == QLatin1String("korcli")) {
    e->ignore();
    setVisible(false);
    setVisible(true);
    setVisible(false);
    return true;
  }
  return QMainWindow::event(e);
}

void MainWindow::downloadContent(QNetworkReply* reply) {
  view->stop();
  // Downloads come from the shell's own main page and the shell's address alone:
  // a frame of another site neither writes the user's files nor opens them.
  QWebFrame* main = view->page()->mainFrame();
  if (reply->request().originatingObject() != main || !network->fromShellPages(main) ||
      !network->atShell(reply->url())) {
    Diag() << "download refused, not from the shell's main page";
    reply->abort();
    return;
  }
  QEventLoop loop;
  connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  if (!reply->isFinished()) loop.exec();
  const QByteArray body = reply->readAll();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QByteArray disposition = reply->rawHeader("Content-Disposition");
  Diag() << "Status: " << status;
  Diag() << "Len: " << body.size();
  Diag() << "Content-Disposition: " << QString::fromLatin1(disposition);
  const bool success = status >= 200 && status <= 210;

  if (reply->rawHeader("Content-Type").contains("pdf") && success) {
    Diag() << body.size() << " - " << QString::fromLatin1(reply->rawHeader("Content-Length"));
    const QString path = printFilePath();
    if (writeWhole(path, body)) QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    return;
  }

  const int nul = disposition.indexOf('\0');
  const QString header = QString::fromLatin1(nul >= 0 ? disposition.left(nul) : disposition);
  const int marker = header.indexOf(QLatin1String("filename="));
  // Without "filename=" there is no name to suggest.
  QString suggested = marker >= 0 ? header.mid(marker + 9) : QString();
  suggested.remove(QLatin1Char('"'));
  Diag() << "File: " << suggested;

  if (!success) {
    QMessageBox::critical(this, windowTitle(), trans(QString::fromUtf8("Não foi possível salvar o arquivo")),
                          QMessageBox::Ok);
    return;
  }
  QString caption = evaluate(QStringLiteral("quillarend_fileSaveTitle(") + mainwindow::scriptString(suggested) +
                             QLatin1Char(')'));
  QString filter = evaluate(QStringLiteral("quillarend_fileSaveFilter(") + mainwindow::scriptString(suggested) +
                            QLatin1Char(')'));
  if (filter.isEmpty()) filter = trans(QStringLiteral("Todos os arquivos (*.*)"));
  if (caption.isEmpty()) caption = trans(QStringLiteral("Salvar arquivo"));
  const QString chosen = QFileDialog::getSaveFileName(this, caption, suggested, filter);
  Diag() << "File: " << chosen;
  if (!chosen.isEmpty()) writeWhole(chosen, body);
}

void MainWindow::print(QWebFrame* frame) {
  if (!network->fromShellPages(frame)) {
    Diag() << "print refused, not from the shell's pages";
    return;
  }
  QPrinter printer(QPrinter::ScreenResolution);
  QPrintDialog dialog(&printer, nullptr);
  dialog.setWindowTitle(QStringLiteral("Print Document"));
  if (dialog.exec() == QDialog::Accepted) frame->print(&printer);
}

void MainWindow::bringToFront() {
  // Any page the desktop user visits may ask the keyless "show" route as often
  // as it likes: the window is raised at most once a second, and never hidden
  // on the way (hiding and mapping again makes it flicker and races with the
  // window manager). A request within the second is taken up at its end.
  if (lastRaise.isValid() && lastRaise.elapsed() < kRaiseIntervalMs) {
    if (!raisePending) {
      raisePending = true;
      QTimer::singleShot(static_cast<int>(kRaiseIntervalMs - lastRaise.elapsed()), this, [this] {
        raisePending = false;
        bringToFront();
      });
    }
    return;
  }
  lastRaise.start();
  showNormal();
  raise();
  activateWindow();
}

void MainWindow::backendMessage(QString line) {
  if (line.contains(QLatin1String("[BROW]"))) {
    const QUrl page(relay::browAddress(line));
    network->setShell(page, relay::browKey(line));
    view->setUrl(page);
  }
  if (line.contains(QLatin1String("[SHOW]"))) bringToFront();
  const QString command = relay::execCommand(line);
  if (!command.isEmpty()) {
    // Runs as the desktop user with the GUI's environment, never as root:
    // the line is split into an argument vector, no shell reads it.
    QStringList argv = QProcess::splitCommand(command);
    if (!argv.isEmpty()) {
      const QString program = argv.takeFirst();
      QProcess::startDetached(program, argv);
    }
  }
}
