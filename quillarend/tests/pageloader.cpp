// pageloader: a web page in the window's engine (QtWebKit) outside the shell, as
// a browser of the desktop user would show it. Loads ADDRESS, lets the page run
// for SECONDS and appends a line "<status> <method> <path>" to LOG for every
// reply the page gets (status 0: no answer). Runs on the offscreen platform.
//   usage: pageloader ADDRESS SECONDS LOG
#include <QtCore/QFile>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtWebKitWidgets/QWebFrame>
#include <QtWebKitWidgets/QWebPage>
#include <QtWidgets/QApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "--help") == 0) {
    std::printf("usage: pageloader ADDRESS SECONDS LOG\n"
                "Loads ADDRESS in a QtWebKit page, lets it run for SECONDS and appends\n"
                "\"<status> <method> <path>\" to LOG for every reply the page gets.\n");
    return argc == 2 ? 0 : 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QString log = QString::fromLocal8Bit(argv[3]);
  QWebPage page;
  QObject::connect(page.networkAccessManager(), &QNetworkAccessManager::finished, [&](QNetworkReply* reply) {
    static const char* const kMethods[] = {"", "HEAD", "GET", "PUT", "POST", "DELETE", "CUSTOM"};
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QFile file(log);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
      file.write(QByteArray::number(status) + ' ' + kMethods[reply->operation()] + ' ' +
                 reply->url().path().toUtf8() + '\n');
  });
  page.mainFrame()->load(QUrl(QString::fromLocal8Bit(argv[1])));
  QTimer::singleShot(QString::fromLatin1(argv[2]).toInt() * 1000, &app, &QCoreApplication::quit);
  return app.exec();
}
