#include "pdfprinthandler.h"

#include "printtextdocument.h"
#include "requestguard.h"

#include <QtCore/QDate>
#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryFile>
#include <QtCore/QUrl>
#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QGuiApplication>
#include <QtGui/QPageSize>
#include <QtGui/QPainter>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtPrintSupport/QPrinter>

#include <cmath>

namespace {

// Margins beyond this many millimetres cannot describe a sheet; holding them
// here keeps the conversion to whole millimetres defined.
constexpr float kMaxMarginMm = 100000.0f;

// Whole millimetres of a band measure: units of 0.35 mm plus offsetMm, with the
// fraction of the exact value dropped. The double nearest to 0.35 lies slightly
// below it and the product is taken without rounding, so 20 units give 6 mm.
int bandMillimetres(int32_t units, double offsetMm) {
  int exponent = 0;
  const double fraction = std::frexp(0.35, &exponent);
  const int shift = 53 - exponent;  // 0.35 == mantissa / 2^shift, exactly
  const __int128 mantissa = static_cast<__int128>(std::ldexp(fraction, 53));
  const __int128 numerator = mantissa * units + static_cast<__int128>(std::ldexp(offsetMm, shift));
  return static_cast<int>(numerator / (static_cast<__int128>(1) << shift));
}

int wholeMillimetres(float mm) { return static_cast<int>(std::max(-kMaxMarginMm, std::min(kMaxMarginMm, mm))); }

float readMargin(const QString& text) {
  bool ok = false;
  const float value = text.toFloat(&ok);
  return ok && std::isfinite(value) ? value : 0.0f;
}

// The URL's path and query, decoded, followed by the percent-decoded body.
QString combinedParameters(const ql_http_request& request) {
  QString text = request.url.path(QUrl::FullyDecoded);
  if (request.url.hasQuery()) text += QLatin1Char('?') + request.url.query(QUrl::FullyDecoded);
  text += text.indexOf(QLatin1Char('?'), 1) > 0 ? QLatin1Char('&') : QLatin1Char('?');
  text += QUrl::fromPercentEncoding(request.body);
  text.replace(QLatin1Char('+'), QLatin1Char(' '));
  text.replace(QLatin1String("%3E"), QLatin1String(">"));
  text.replace(QLatin1String("%3C"), QLatin1String("<"));
  if (text.indexOf(QLatin1Char('?'), 1) > 0) text = text.mid(text.indexOf(QLatin1Char('?')) + 1);
  return text;
}

void replaceDateMarkers(QString* itml, const QDate& today) {
  itml->replace(QLatin1String("[DATE]"), today.toString(QStringLiteral("dd/MM/yyyy")));
  itml->replace(QLatin1String("[DATE_EN]"), today.toString(QStringLiteral("MM/dd/yyyy")));
}

bool looksLikeWholePdf(const QByteArray& bytes) {
  return bytes.startsWith("%PDF-") && bytes.right(32).contains("%%EOF");
}

}  // namespace

PDFPrintHandler::PDFPrintHandler() = default;

PDFPrintHandler::~PDFPrintHandler() = default;

QString PDFPrintHandler::transformPath(const QString& path) { return path; }

QByteArray* PDFPrintHandler::transformData(const QByteArray& data) { return new QByteArray(data); }

QString PDFPrintHandler::getDescription() { return QStringLiteral("PDF Print web handler"); }

QByteArray* PDFPrintHandler::initPlugin() { return nullptr; }

int PDFPrintHandler::finishPlugin() {
  qDebug() << "finish.plugin";
  return 0;
}

QString PDFPrintHandler::getParametro(const QString& name, const QString& params) {
  const QString key = name + QLatin1Char('=');
  const int at = params.indexOf(key);
  if (at < 0) return QString();
  const int from = at + key.size();
  const int end = params.indexOf(QLatin1Char('&'), from);
  return params.mid(from, end < 0 ? -1 : end - from);
}

double PDFPrintHandler::mmToPixels(const QPrinter& printer, int mm) {
  return mm * 0.039370147 * printer.resolution();
}

void PDFPrintHandler::readSettings(const QString& params) {
  marginLeft = readMargin(getParametro(QStringLiteral("marginLeft"), params));
  marginTop = readMargin(getParametro(QStringLiteral("marginTop"), params));
  marginRight = readMargin(getParametro(QStringLiteral("marginRight"), params));
  marginBottom = readMargin(getParametro(QStringLiteral("marginBottom"), params));

  defaultStyles.clear();
  const QString styleList = getParametro(QStringLiteral("defaultStyle"), params);
  if (!styleList.isEmpty()) {
    for (const QString& item : styleList.split(QLatin1Char(' '))) {
      const QStringList parts = item.split(QLatin1Char('='));
      if (parts.size() < 2) continue;  // no "=": nothing to store
      QString value = parts.at(1);
      value.remove(QLatin1Char('\''));
      value.remove(QLatin1Char('"'));
      value.remove(QLatin1String("%22"));
      defaultStyles.insert(parts.at(0), value);
    }
  }

  headerHeight = 56;
  footerHeight = 15;
  const QString headerHeightText = getParametro(QStringLiteral("headerHeight"), params);
  if (!headerHeightText.isEmpty()) headerHeight = headerHeightText.toInt();
  const QString footerHeightText = getParametro(QStringLiteral("footerHeight"), params);
  if (!footerHeightText.isEmpty()) footerHeight = footerHeightText.toInt();
}

bool PDFPrintHandler::handleRequest(const ql_http_request& request, ql_http_response& response) {
  if (!request.path.endsWith(QLatin1String("print.aspx"))) return false;
  // Any method prints, and a print makes the shell fetch pictures: a page of
  // another site gets the same answer as for a request that changes something.
  if (!requestguard::IsOwnOrigin(request.headers.value(QStringLiteral("origin")),
                                 request.headers.value(QStringLiteral("host")))) {
    qDebug() << "print: refused, foreign Origin";
    response.status = 403;
    return true;
  }
  if (busy_) {
    // Only reachable if something spins this thread's event loop mid-print:
    // the fields belong to the print in progress.
    response.status = 503;
    return true;
  }
  busy_ = true;
  struct Release {
    bool* flag;
    ~Release() { *flag = false; }
  } release{&busy_};

  qDebug() << "print!";
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // Fonts, and with them every text layout, need a GUI application object
    // (the offscreen platform will do); without one Qt crashes the process.
    qDebug() << "print: this process has no GUI application object, so it cannot lay out text";
    response.status = 500;
    return true;
  }
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  // Qt gives an empty temporary path when TMPDIR names no directory; the file
  // would then land in the root directory.
  const QString tempDir = QDir::tempPath();
  QTemporaryFile pdfFile(tempDir + QLatin1String("/pdfprint-XXXXXX.pdf"));
  if (tempDir.isEmpty() || !QFileInfo(tempDir).isDir() || !pdfFile.open()) {
    qDebug() << "print: no temporary file:" << pdfFile.errorString();
    response.status = 500;
    return true;
  }
  pdfFile.close();
  printer.setOutputFileName(pdfFile.fileName());

  PrintTextDocument content;
  QTextCursor cursor(&content);

  const QString params = combinedParameters(request);
  // The parameter text is request data: only its size goes to the trace, which
  // the shell's root child relays to the desktop session.
  qDebug() << "print: parameters of" << params.size() << "characters";

  const QString pageSize = getParametro(QStringLiteral("pageSize"), params);
  QPageSize::PageSizeId paper = QPageSize::A4;
  if (pageSize == QLatin1String("Letter")) paper = QPageSize::Letter;
  if (pageSize == QLatin1String("A5")) paper = QPageSize::A5;
  printer.setPageSize(QPageSize(paper));

  readSettings(params);
  printer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);

  const QString contentItml = getParametro(QStringLiteral("content"), params);
  header = getParametro(QStringLiteral("header"), params);
  footer = getParametro(QStringLiteral("footer"), params);
  const QDate today = QDate::currentDate();
  replaceDateMarkers(&footer, today);
  replaceDateMarkers(&header, today);

  ITMLRenderer renderer(contentItml, &fetcher_);
  // The bands are rendered again for every page; their nesting is the same each time.
  if (renderer.nestsTooDeeply() || ITMLRenderer(header).nestsTooDeeply() || ITMLRenderer(footer).nestsTooDeeply()) {
    qDebug() << "print: refused, a template nests elements more than" << ITMLRenderer::kMaxNesting << "deep";
    response.status = 400;
    response.data = new QByteArray(QByteArrayLiteral("[QL] Print template nested too deeply"));
    return true;
  }
  // One slow picture server must not hold the shell's server for every picture
  // of every page.
  fetcher_.setTotalTimeLimit(pictureTimePerPrintMs_);

  qDebug() << "print.A";
  {
    renderer.draw(cursor, defaultStyles);
    qDebug() << "print.B";
    prepareLayout(printer, content, pageFrames(printer).body.size());
    cursor.insertHtml(QString::fromLatin1(renderer.markup()));
  }
  qDebug() << "print.C";

  if (!printDocument(printer, content)) {
    qDebug() << "print: the printer did not start";
    response.status = 500;
    return true;
  }
  qDebug() << "print.D";

  QFile written(pdfFile.fileName());
  const QByteArray bytes = written.open(QIODevice::ReadOnly) ? written.readAll() : QByteArray();
  if (!looksLikeWholePdf(bytes)) {
    qDebug() << "print: the PDF file is incomplete," << bytes.size() << "bytes";
    response.status = 500;
    return true;
  }
  response.data = new QByteArray(bytes);
  response.headers = new QStringList(QStringLiteral("Content-Type:application/pdf"));
  qDebug() << "print.E";
  return true;
}

PDFPrintHandler::PageFrames PDFPrintHandler::pageFrames(const QPrinter& printer) const {
  const QRect page = printer.pageLayout().paintRectPixels(printer.resolution());
  const double width = page.width();
  const double height = page.height();

  const double left = mmToPixels(printer, wholeMillimetres(marginLeft));
  const double top = mmToPixels(printer, wholeMillimetres(marginTop));
  const double right = mmToPixels(printer, wholeMillimetres(marginRight));
  const double bottom = mmToPixels(printer, wholeMillimetres(marginBottom));
  const double headerBandHeight = mmToPixels(printer, bandMillimetres(headerHeight, 0));
  const double footerBandHeight = mmToPixels(printer, bandMillimetres(footerHeight, 0));
  const double footerReserve = mmToPixels(printer, bandMillimetres(footerHeight, 2));
  const double footerOffset = mmToPixels(printer, bandMillimetres(footerHeight, 0.5));

  PageFrames frames;
  frames.body = QRectF(left, top + headerBandHeight, width - (left + right),
                       height - (top + bottom) - (headerBandHeight + footerReserve));
  frames.headerBand = QRectF(left, top, width - (left + right), headerBandHeight);
  frames.footerBand = QRectF(left, height - bottom - footerOffset, width - (left + right), footerBandHeight);
  return frames;
}

void PDFPrintHandler::prepareLayout(QPrinter& printer, QTextDocument& document, const QSizeF& pageSize) {
  // Laying a long document out is the costliest step of a print: do it once,
  // with the final paint device and page size.
  const bool sameDevice = document.documentLayout()->paintDevice() == &printer;
  document.documentLayout()->setPaintDevice(&printer);
  if (!sameDevice || document.pageSize() != pageSize) document.setPageSize(pageSize);
}

bool PDFPrintHandler::printDocument(QPrinter& printer, QTextDocument& document, QWidget*) {
  QPainter painter;
  if (!painter.begin(&printer)) return false;
  const PageFrames frames = pageFrames(printer);
  prepareLayout(printer, document, frames.body.size());
  const int pageCount = document.pageCount();
  for (int i = 0; i < pageCount; ++i) {
    if (i > 0) printer.newPage();
    paintPage(printer, i, pageCount, painter, document, frames.body, frames.headerBand, frames.footerBand);
  }
  return painter.end();
}

void PDFPrintHandler::paintPage(QPrinter& printer, int page, int pageCount, QPainter& painter,
                                QTextDocument& document, const QRectF& body, const QRectF& headerBand,
                                const QRectF& footerBand) {
  const QRectF paper = printer.paperRect(QPrinter::DevicePixel);
  painter.drawRect(QRectF(0, 0, paper.width(), paper.height()));

  const double y = page * document.pageSize().height();
  if (!header.isEmpty()) paintBand(printer, header, page, pageCount, painter, headerBand);
  if (!footer.isEmpty()) paintBand(printer, footer, page, pageCount, painter, footerBand);

  painter.save();
  painter.setClipRect(body);
  painter.translate(0, -y);
  painter.translate(body.topLeft());
  // Only this page's slice shows through the clip; telling the layout so lets it
  // skip the rest of the document, which keeps a long print linear in its length.
  QAbstractTextDocumentLayout::PaintContext context;
  context.clip = QRectF(0, y, body.width(), body.height());
  document.documentLayout()->draw(&painter, context);
  painter.restore();
}

void PDFPrintHandler::paintBand(QPrinter& printer, const QString& itml, int page, int pageCount,
                                QPainter& painter, const QRectF& band) {
  painter.save();
  PrintTextDocument document;
  document.documentLayout()->setPaintDevice(&printer);
  document.setPageSize(band.size());
  QTextCursor cursor(&document);

  QString text = itml;
  text.replace(QLatin1String("[PAG]"), QString::number(page + 1));
  text.replace(QLatin1String("[PAGS]"), QString::number(pageCount));
  ITMLRenderer renderer(text, &fetcher_);
  renderer.draw(cursor, defaultStyles);
  cursor.insertHtml(QString::fromLatin1(renderer.markup()));

  painter.setClipRect(band);
  painter.translate(band.topLeft());
  document.drawContents(&painter);
  painter.restore();
}
