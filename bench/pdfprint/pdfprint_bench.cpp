// Times the print plug-in on log reports of 10 and 50 pages, the way the shell
// calls it, and prints a plain table. The time per page should stay about the
// same: a report five times longer should take about five times as long.
//
// Usage: pdfprint_bench [path of pdfprinthandler.plugin]
#include "webserverhandlerinterface.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QPluginLoader>
#include <QtCore/QUrl>
#include <QtWidgets/QApplication>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

namespace {

const char* const kEvents[] = {
    "Falha na rede el\xC3\xA9trica", "Retorno da rede el\xC3\xA9trica", "Bateria baixa",
    "In\xC3\xAD" "cio do desligamento programado", "Teste de bateria conclu\xC3\xAD" "do", "Sobrecarga na sa\xC3\xAD" "da"};

QString TwoDigits(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

// An event-log report as the web application prints it: one table row per entry.
QByteArray LogReport(int rows) {
  QString content = QStringLiteral(
      "<doc><p font-size='12' font-style='bold'>Registro de eventos</p>"
      "<table cols='18%,12%,70%' headerRows='1'>"
      "<td background-color='#dddddd' font-style='bold' border-color-top='#000000' border-color-bottom='#000000'>"
      "Data</td>"
      "<td background-color='#dddddd' font-style='bold' border-color-top='#000000' border-color-bottom='#000000'>"
      "Hora</td>"
      "<td background-color='#dddddd' font-style='bold' border-color-top='#000000' border-color-bottom='#000000'>"
      "Evento</td>");
  const QString cell = QStringLiteral("<td border-color-bottom='#cccccc'>%1</td>");
  for (int i = 0; i < rows; ++i) {
    content += cell.arg(TwoDigits(i % 28 + 1) + '/' + TwoDigits(i % 12 + 1) + QStringLiteral("/2026"));
    content += cell.arg(TwoDigits(i % 24) + ':' + TwoDigits(i % 60) + ':' + TwoDigits(i * 7 % 60));
    content += cell.arg(QString::fromUtf8(kEvents[i % 6]));
  }
  content += QStringLiteral("</table></doc>");
  const QString header = QString::fromUtf8(
      "<table cols='50%,50%'><td font-size='9'>Korvalent - [DATE]</td>"
      "<td align='right' font-size='9'>P\xC3\xA1gina [PAG] de [PAGS]</td></table>");
  const QString footer = QString::fromUtf8("<p>Relat\xC3\xB3rio gerado em [DATE]</p>");
  QByteArray body = "pageSize=A4&marginLeft=10&marginRight=10&marginTop=5&marginBottom=5&"
                    "defaultStyle=font-family='DejaVu%20Sans'%20font-size=8";
  for (const auto& field : {std::make_pair("header", header), std::make_pair("footer", footer),
                            std::make_pair("content", content)}) {
    body += QByteArray("&") + field.first + '=' + QUrl::toPercentEncoding(field.second);
  }
  return body;
}

struct Run {
  qint64 ms = 0;
  int pages = 0;
  int bytes = 0;
};

Run PrintOnce(WebServerHandlerInterface* plugin, const QByteArray& body) {
  ql_http_request request;
  request.method = QStringLiteral("HTTP_POST");
  request.path = QStringLiteral("/print.aspx");
  request.url = QUrl(request.path);
  request.body = body;
  ql_http_response response{0, nullptr, nullptr};
  QElapsedTimer clock;
  clock.start();
  plugin->handleRequest(request, response);
  Run run;
  run.ms = clock.elapsed();
  std::unique_ptr<QByteArray> data(response.data);
  std::unique_ptr<QStringList> headers(response.headers);
  if (data) {
    run.bytes = data->size();
    // Qt's PDF writer opens every page object with this line.
    run.pages = data->count("/Type /Page\n");
  }
  return run;
}

// The largest number of rows that still fits on `pages` pages, so that every
// page of the report is full.
int RowsFor(WebServerHandlerInterface* plugin, int pages, int rowsPerPageGuess) {
  int low = 1;
  int high = rowsPerPageGuess * (pages + 1) * 3 / 2;
  while (low < high) {  // the smallest number that needs one page more
    const int middle = (low + high) / 2;
    if (PrintOnce(plugin, LogReport(middle)).pages <= pages) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low - 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_LOGGING_RULES", "default.debug=false");
  QApplication app(argc, argv);
  const QString path =
      argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(KOR_STAGE_DIR "/pdfprinthandler.plugin");
  QPluginLoader loader(path);
  auto* plugin = qobject_cast<WebServerHandlerInterface*>(loader.instance());
  if (!plugin) {
    std::printf("cannot load %s: %s\n", qPrintable(path), qPrintable(loader.errorString()));
    return 0;
  }

  const int probeRows = 200;
  const Run probe = PrintOnce(plugin, LogReport(probeRows));
  const int rowsPerPage = std::max(1, probeRows / std::max(1, probe.pages));
  const int targets[] = {10, 50};
  QByteArray bodies[2];
  int rows[2];
  for (int t = 0; t < 2; ++t) {
    rows[t] = RowsFor(plugin, targets[t], rowsPerPage);
    bodies[t] = LogReport(rows[t]);
  }
  // Best of several runs, the two sizes taken in turn, so that a busy machine
  // slows both alike.
  Run best[2];
  for (int repeat = 0; repeat < 5; ++repeat) {
    for (int t = 0; t < 2; ++t) {
      const Run run = PrintOnce(plugin, bodies[t]);
      if (repeat == 0 || run.ms < best[t].ms) best[t] = run;
    }
  }
  std::printf("%-8s %6s %6s %10s %8s %8s\n", "report", "pages", "rows", "bytes", "ms", "ms/page");
  qint64 times[2];
  for (int t = 0; t < 2; ++t) {
    times[t] = best[t].ms;
    std::printf("%-8s %6d %6d %10d %8lld %8.1f\n", targets[t] == 10 ? "10-page" : "50-page", best[t].pages, rows[t],
                best[t].bytes, static_cast<long long>(best[t].ms), double(best[t].ms) / std::max(1, best[t].pages));
  }
  std::printf("ratio 50-page / 10-page: %.2f (linear is about 5; must stay under 7)\n",
              double(times[1]) / double(std::max<qint64>(1, times[0])));
  return 0;
}
