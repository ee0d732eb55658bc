// PDFPrintHandler: the quillarend plug-in that answers every request whose path
// ends in "print.aspx" with a PDF document. The request carries three ITML
// templates (content, page header, page footer) and the page settings; the
// content becomes a rich-text document, is broken into pages between a header
// band and a footer band and printed through Qt's printer in PDF mode.
//
// The shell calls it on the thread of its HTTP server, one request at a time;
// the plug-in never runs that thread's event loop, so a request is finished
// before the next one reaches it (see RemoteImageFetcher).
#ifndef PDFPRINTHANDLER_PDFPRINTHANDLER_H
#define PDFPRINTHANDLER_PDFPRINTHANDLER_H

#include "itmlrenderer.h"
#include "remoteimagefetcher.h"
#include "webserverhandlerinterface.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QRectF>
#include <QtCore/QString>

#include <cstdint>

class QPainter;
class QPrinter;
class QTextDocument;
class QWidget;

class PDFPrintHandler : public QObject, public WebServerHandlerInterface {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.korvalent.quillarend.WebServerHandlerInterface/1.0")
  Q_INTERFACES(WebServerHandlerInterface)

 public:
  PDFPrintHandler();
  ~PDFPrintHandler() override;

  // Handles paths ending in "print.aspx" (any method): answers a PDF with
  // "Content-Type:application/pdf", status 400 when a template nests elements
  // too deeply (ITMLRenderer::kMaxNesting), or status 500 when no PDF could be
  // written.
  bool handleRequest(const ql_http_request& request, ql_http_response& response) override;

  // Pictures come from public addresses only (RemoteImageFetcher); the tests,
  // which have no public network, name the addresses they serve pictures from.
  void setPictureAddressRule(RemoteImageFetcher::AddressRule rule) { fetcher_.setAddressRule(rule); }
  // The time one print may spend fetching pictures, all pages' header and footer
  // included (kPictureTimePerPrintMs); the tests shorten it.
  void setPictureTimePerPrint(int ms) { pictureTimePerPrintMs_ = ms; }
  static constexpr int kPictureTimePerPrintMs = 20000;
  QString transformPath(const QString& path) override;  // unchanged
  QByteArray* transformData(const QByteArray& data) override;  // a new unchanged copy
  QString getDescription() override;
  QByteArray* initPlugin() override;  // null: always starts
  int finishPlugin() override;

  // The value behind the first "name=" anywhere in params, up to the next "&";
  // empty when "name=" does not occur.
  static QString getParametro(const QString& name, const QString& params);

  // mm whole millimetres in printer device units (the factor is 0.039370147, not 1/25.4).
  static double mmToPixels(const QPrinter& printer, int mm);

  // Lays document out on pages of the body's size and paints every page with its
  // bands; false when the painter could not start on the printer.
  bool printDocument(QPrinter& printer, QTextDocument& document, QWidget* parent = nullptr);

 private:
  // The body and the two bands of every page, in printer device units.
  struct PageFrames {
    QRectF body;
    QRectF headerBand;
    QRectF footerBand;
  };
  PageFrames pageFrames(const QPrinter& printer) const;
  // Makes document lay out on the printer in pages of pageSize.
  static void prepareLayout(QPrinter& printer, QTextDocument& document, const QSizeF& pageSize);
  void paintPage(QPrinter& printer, int page, int pageCount, QPainter& painter, QTextDocument& document,
                 const QRectF& body, const QRectF& headerBand, const QRectF& footerBand);
  void paintBand(QPrinter& printer, const QString& itml, int page, int pageCount, QPainter& painter,
                 const QRectF& band);
  // Step of handleRequest that fills the fields below from the parameter text.
  void readSettings(const QString& params);

  float marginLeft = 0;
  float marginTop = 0;
  float marginRight = 0;
  float marginBottom = 0;
  int32_t headerHeight = 56;  // units of 0.35 mm
  int32_t footerHeight = 15;  // units of 0.35 mm
  QString header;
  QString footer;
  StyleTable defaultStyles;

  RemoteImageFetcher fetcher_;
  int pictureTimePerPrintMs_ = kPictureTimePerPrintMs;
  bool busy_ = false;
};

#endif  // PDFPRINTHANDLER_PDFPRINTHANDLER_H
