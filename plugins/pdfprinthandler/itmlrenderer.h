// ITMLRenderer turns one print template, written in ITML (a small XML vocabulary
// of paragraphs, tables, cells, images and text), into markup for Qt's rich-text
// engine. PDFPrintHandler makes one renderer for the content template of a
// request and a new one for the page header and footer of every page.
//
// Pictures are decoded (inline PNG) or fetched (http/https) by the renderer and
// registered as image resources of the target document, so that the markup only
// has to name them. Style values an element does not set itself come from the
// request's default style table.
#ifndef PDFPRINTHANDLER_ITMLRENDERER_H
#define PDFPRINTHANDLER_ITMLRENDERER_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtGui/QTextCursor>
#include <QtXml/QDomDocument>

#include <cstdint>

class RemoteImageFetcher;

// Style name to value ("font-size" -> "8"), from the request's "defaultStyle".
using StyleTable = QHash<QString, QString>;

class ITMLRenderer {
 public:
  // Elements nested deeper than this make a template that is not rendered at
  // all. The renderer and Qt's XML parser and rich-text layout all descend once
  // per level on the thread's stack (tens of thousands of levels end the
  // process), and the layout of tables inside tables takes time that doubles
  // with every level. Real templates nest a few levels.
  static constexpr int kMaxNesting = 24;

  // Parses itml without namespace processing; a parse error is not reported, the
  // renderer goes on with whatever the parser produced. A template that nests
  // elements deeper than kMaxNesting is not parsed (see nestsTooDeeply). Remote
  // pictures are fetched through fetcher, which must outlive the renderer; with
  // none they are treated as failed fetches.
  explicit ITMLRenderer(const QString& itml, const RemoteImageFetcher* fetcher = nullptr);

  // True when the template nests elements deeper than kMaxNesting; draw then
  // writes nothing.
  bool nestsTooDeeply() const { return tooDeep_; }

  // Renders start and everything below it into the markup; a null start means the
  // template's first top-level node. The cursor only serves to reach the target
  // document, where pictures are registered; nothing is inserted through it.
  void draw(QTextCursor& cursor, const StyleTable& defaultStyles, const QDomNode& start = QDomNode());

  // The markup written so far, one byte per character (ISO 8859-1; characters
  // outside it became "?"). Insert it with QString::fromLatin1.
  const QByteArray& markup() const { return html; }

 private:
  void drawChildren(const QDomNode& node, QTextCursor& cursor, const StyleTable& styles);
  void drawParagraph(const QDomElement& p, QTextCursor& cursor, const StyleTable& styles);
  void drawImage(const QDomElement& img, QTextCursor& cursor);
  void drawTable(const QDomElement& table, QTextCursor& cursor, const StyleTable& styles);
  void drawCell(const QDomElement& td, QTextCursor& cursor, const StyleTable& styles);
  void startRow();
  void endRow();
  void write(const QString& text);

  QByteArray html;
  QDomDocument dom;
  QString borderTopRow;
  QString borderBottomRow;
  int32_t imageCounter = 1;

  const RemoteImageFetcher* fetcher_;
  bool tooDeep_ = false;
  // Every "[BORDER_LINE]" before this offset of html has been replaced already,
  // so ending a table row only looks at what was written since the last row end
  // (a report of thousands of rows would otherwise rescan all of it every row).
  int markerScanFrom_ = 0;
};

#endif  // PDFPRINTHANDLER_ITMLRENDERER_H
