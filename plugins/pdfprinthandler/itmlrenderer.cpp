#include "itmlrenderer.h"

#include "printtextdocument.h"
#include "remoteimagefetcher.h"

#include <QtCore/QBuffer>
#include <QtCore/QDebug>
#include <QtCore/QUrl>
#include <QtGui/QImage>
#include <QtGui/QImageReader>
#include <QtGui/QTextDocument>

#include <algorithm>

namespace {

const QByteArray kBorderLine = QByteArrayLiteral("[BORDER_LINE]");
const QString kInlinePngPrefix = QStringLiteral("data:image/png;base64,");

// A few hundred bytes of PNG can announce a picture of gigabytes; anything
// larger than this many pixels is treated as a picture that did not decode.
constexpr qint64 kMaxImagePixels = qint64(8192) * 8192;

// A value of the template (attribute or default style) as it goes between the
// single quotes of a markup attribute: escaped like text, so that it can neither
// end the attribute nor open an element. Qt reads a single-quoted value as
// written (entities stay as they are), so no value can smuggle a picture source
// or anything else past the renderer.
QString attributeText(const QString& value) {
  QString text = value.toHtmlEscaped();
  text.replace(QLatin1Char('\''), QLatin1String("&#39;"));
  return text;
}

// An attribute of the element only, escaped.
QString attribute(const QDomElement& element, const QString& name) {
  return attributeText(element.attribute(name));
}

// The style rule: the element's own attribute (even an empty one), else the
// default style table's entry; false when neither has the name. The value is
// escaped.
bool styleValue(const QDomElement& element, const StyleTable& styles, const QString& name, QString* value) {
  if (element.hasAttribute(name)) {
    *value = attribute(element, name);
    return true;
  }
  const auto it = styles.constFind(name);
  if (it == styles.constEnd()) return false;
  *value = attributeText(it.value());
  return true;
}

// format null: detect it from the data.
QImage decodeImage(const QByteArray& bytes, const char* format) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, format);
  const QSize size = reader.size();
  if (!size.isValid() || qint64(size.width()) * size.height() > kMaxImagePixels) return QImage();
  return reader.read();
}

// printf's %g: at most six significant digits, shortest form.
QString number(double value) { return QString::number(value, 'g', 6); }

QString thinBorderCell(const QString& colour) {
  return QLatin1String("<td width='0.01' bgcolor='") + colour + QLatin1String("' style='font-size:1px'></td>");
}

QString fullBorderCell(const QString& colour) {
  return QLatin1String("<td bgcolor='") + colour + QLatin1String("' style='font-size:1px'></td>");
}

// The deepest element nesting that the template's text writes, read from its
// tags alone (comments, character data, processing instructions and
// declarations skipped); stops once it passes limit. Counting needs no parse:
// Qt's XML parser descends once per level on the thread's stack, so a few ten
// thousand levels end the process before a parsed tree could be measured.
int writtenNesting(const QString& text, int limit) {
  const int n = text.size();
  int i = 0;
  auto skipPast = [&](const char* end) {
    const int at = text.indexOf(QLatin1String(end), i);
    i = at < 0 ? n : at + int(qstrlen(end));
  };
  auto startsHere = [&](const char* token) { return text.midRef(i, int(qstrlen(token))) == QLatin1String(token); };
  int depth = 0;
  int deepest = 0;
  while (i < n) {
    i = text.indexOf(QLatin1Char('<'), i);
    if (i < 0) break;
    if (startsHere("<!--")) {
      skipPast("-->");
    } else if (startsHere("<![CDATA[")) {
      skipPast("]]>");
    } else if (startsHere("<?")) {
      skipPast("?>");
    } else if (startsHere("<!")) {
      // A declaration (DOCTYPE with its internal subset): up to the '>' outside
      // quotes, brackets, comments and processing instructions.
      ++i;
      int brackets = 0;
      QChar quote;
      while (i < n) {
        if (quote.isNull() && startsHere("<!--")) {
          skipPast("-->");
          continue;
        }
        if (quote.isNull() && startsHere("<?")) {
          skipPast("?>");
          continue;
        }
        const QChar c = text.at(i++);
        if (!quote.isNull()) {
          if (c == quote) quote = QChar();
        } else if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
          quote = c;
        } else if (c == QLatin1Char('[')) {
          ++brackets;
        } else if (c == QLatin1Char(']')) {
          --brackets;
        } else if (c == QLatin1Char('>') && brackets <= 0) {
          break;
        }
      }
    } else {
      // A tag: up to the '>' outside quoted attribute values.
      const bool closing = i + 1 < n && text.at(i + 1) == QLatin1Char('/');
      ++i;
      QChar quote;
      QChar previous;
      while (i < n) {
        const QChar c = text.at(i++);
        if (!quote.isNull()) {
          if (c == quote) quote = QChar();
        } else if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
          quote = c;
        } else if (c == QLatin1Char('>')) {
          break;
        }
        previous = c;
      }
      if (closing) {
        if (depth > 0) --depth;
      } else if (previous != QLatin1Char('/') && ++depth > deepest) {
        deepest = depth;
        if (deepest > limit) break;
      }
    }
  }
  return deepest;
}

// The deepest element nesting of the parsed tree (entities of the template's
// own declarations can add levels the text does not show), walked without
// recursion.
int treeNesting(const QDomDocument& dom) {
  int depth = 0;
  int deepest = 0;
  QDomNode node = dom.firstChild();
  while (!node.isNull()) {
    if (node.isElement()) deepest = std::max(deepest, depth + 1);
    if (node.hasChildNodes()) {
      node = node.firstChild();
      ++depth;
      continue;
    }
    while (!node.isNull() && node.nextSibling().isNull()) {
      node = node.parentNode();
      --depth;
      if (depth < 0 || node.isDocument()) return deepest;
    }
    if (!node.isNull()) node = node.nextSibling();
  }
  return deepest;
}

}  // namespace

ITMLRenderer::ITMLRenderer(const QString& itml, const RemoteImageFetcher* fetcher) : fetcher_(fetcher) {
  if (writtenNesting(itml, kMaxNesting) > kMaxNesting) {
    tooDeep_ = true;
    return;
  }
  dom.setContent(itml, false);
  if (treeNesting(dom) > kMaxNesting) {
    tooDeep_ = true;
    dom.clear();
  }
}

void ITMLRenderer::write(const QString& text) { html += text.toLatin1(); }

void ITMLRenderer::draw(QTextCursor& cursor, const StyleTable& defaultStyles, const QDomNode& start) {
  if (tooDeep_) return;
  const QDomNode node = start.isNull() ? dom.firstChild() : start;
  if (node.isNull()) return;
  const QString name = node.nodeName();
  if (name == QLatin1String("p")) {
    drawParagraph(node.toElement(), cursor, defaultStyles);
  } else if (name == QLatin1String("table")) {
    drawTable(node.toElement(), cursor, defaultStyles);
  } else if (name == QLatin1String("td")) {
    drawCell(node.toElement(), cursor, defaultStyles);
  } else if (name == QLatin1String("img")) {
    drawImage(node.toElement(), cursor);
  } else if (name == QLatin1String("#text")) {
    write(node.nodeValue());
  } else {
    drawChildren(node, cursor, defaultStyles);
  }
}

void ITMLRenderer::drawChildren(const QDomNode& node, QTextCursor& cursor, const StyleTable& styles) {
  for (QDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling()) draw(cursor, styles, child);
}

void ITMLRenderer::drawParagraph(const QDomElement& p, QTextCursor& cursor, const StyleTable& styles) {
  QString style;
  QString value;
  if (styleValue(p, styles, QStringLiteral("font-family"), &value)) style += QLatin1String("font-family:") + value + ';';
  if (styleValue(p, styles, QStringLiteral("font-size"), &value)) {
    style += QLatin1String("font-size:") + value + QLatin1String("pt;");
  } else {
    style += QLatin1String("font-size:7pt;");
  }
  if (styleValue(p, styles, QStringLiteral("font-style"), &value) && value == QLatin1String("bold")) {
    style += QLatin1String("font-weight:bold;");
  }
  write(QLatin1String("<p style='") + style + QLatin1String("'>"));
  drawChildren(p, cursor, styles);
  write(QStringLiteral("</p>"));
}

void ITMLRenderer::drawImage(const QDomElement& img, QTextCursor& cursor) {
  QString imageAttributes;
  QString boxAttributes;
  const bool aligned = img.hasAttribute(QStringLiteral("align"));
  const QString align = attribute(img, QStringLiteral("align"));
  if (aligned) imageAttributes += QLatin1String(" align='") + align + '\'';

  bool haveImage = false;  // false: no "src" or a failed fetch; the fit then uses a square
  QImage image;
  if (img.hasAttribute(QStringLiteral("src"))) {
    const QString src = img.attribute(QStringLiteral("src"));
    QTextDocument* document = cursor.document();
    QString source = src;
    if (src.startsWith(kInlinePngPrefix)) {
      // The request decoding turned every "+" of the Base64 text into a blank.
      QString payload = src.mid(kInlinePngPrefix.size());
      payload.replace(QLatin1Char(' '), QLatin1Char('+'));
      image = decodeImage(QByteArray::fromBase64(payload.toLatin1()), "PNG");
      source = QLatin1String("/base64_generated_") + QString::number(imageCounter) + QLatin1String(".png");
      ++imageCounter;
      if (document) document->addResource(QTextDocument::ImageResource, QUrl(source), image);
      haveImage = true;
    } else {
      QByteArray body;
      // The markup names the picture by the escaped text, which is what the
      // rich-text engine then looks up.
      source = attributeText(src);
      if (fetcher_ && fetcher_->fetch(QUrl(src), &body)) {
        image = decodeImage(body, nullptr);
        if (document) document->addResource(QTextDocument::ImageResource, QUrl(source), image);
        haveImage = true;
      }
    }
    // Qt's rich-text engine reads a source it finds no picture for as a local
    // file name; point it at nothing instead.
    if (image.isNull()) source = QLatin1String(PrintTextDocument::kMissingImage);
    imageAttributes += QLatin1String(" src='") + source + '\'';
  }

  if (img.hasAttribute(QStringLiteral("size"))) {
    const QString size = img.attribute(QStringLiteral("size"));
    const int x = size.indexOf(QLatin1Char('x'));
    const int w = x >= 0 ? size.left(x).toInt() : size.toInt();
    const int h = x >= 0 ? size.mid(x + 1).toInt() : w;
    const float boxWidth = float(w * 1.35);
    const float boxHeight = float(h * 1.35);
    boxAttributes += QLatin1String(" width='") + number(boxWidth) + QLatin1String("' height='") + number(boxHeight) + '\'';
    // A picture that did not decode has size 0 x 0: r is NaN and the box stays.
    const float r = haveImage ? float(image.width()) / float(image.height()) : 1.0f;
    const float q = boxWidth / boxHeight;
    float width = boxWidth;
    float height = boxHeight;
    if (r > q) {
      height = boxWidth / r;
    } else if (r < q) {
      width = r * boxHeight;
    }
    imageAttributes += QLatin1String(" width='") + number(width) + QLatin1String("' height='") + number(height) + '\'';
  }

  const QString markup = QLatin1String("<table") + boxAttributes +
                         QLatin1String(" cellspacing=0 cellpadding=0><tr><td align=center valign=middle><img") +
                         imageAttributes + QLatin1String(" /></td></tr></table>");
  if (aligned) {
    write(QLatin1String("<p align='") + align + QLatin1String("'>") + markup + QLatin1String("</p>"));
  } else {
    write(markup);
  }
}

void ITMLRenderer::drawTable(const QDomElement& table, QTextCursor& cursor, const StyleTable& styles) {
  // Only the number of "cols" parts counts; the parts themselves (widths) are not used.
  const int columns = table.attribute(QStringLiteral("cols")).split(QLatin1Char(',')).size();
  const int headerRows = table.attribute(QStringLiteral("headerRows")).toInt();
  int childCount = 0;
  for (QDomNode child = table.firstChild(); !child.isNull(); child = child.nextSibling()) ++childCount;
  // The "cols" text comes from the request: it stays out of the trace, which
  // the shell's root child relays to the desktop session.
  qDebug() << "Table! - cells =" << childCount << "- size=" << columns;

  write(QStringLiteral("<table width=100% cellspacing=0 border=0>"));
  if (headerRows > 0) write(QStringLiteral("<thead>"));
  startRow();
  int cellsInRow = 0;
  int index = 0;
  for (QDomNode child = table.firstChild(); !child.isNull(); child = child.nextSibling(), ++index) {
    if (cellsInRow == columns) {
      endRow();
      if (index / columns == headerRows) write(QStringLiteral("</thead><tbody>"));
      startRow();
      cellsInRow = 0;
    }
    // Every child takes a cell's place, whatever it is.
    draw(cursor, styles, child);
    ++cellsInRow;
  }
  endRow();
  if (headerRows > 0) write(QStringLiteral("</tbody>"));
  write(QStringLiteral("</table>"));
}

void ITMLRenderer::startRow() {
  write(QLatin1String(kBorderLine) + QLatin1String("<tr>"));
  borderTopRow = QStringLiteral("<tr height=1>");
  borderBottomRow = QStringLiteral("<tr height=1>");
}

void ITMLRenderer::endRow() {
  // The row's cells have built its top border row by now; it goes where the row
  // started. Each row end replaces every marker still in the markup, so a marker
  // can only lie behind the previous row end. The "</tr>" written right after
  // that point keeps a marker from straddling it.
  const QByteArray topRow = borderTopRow.toLatin1();
  QByteArray tail = html.mid(markerScanFrom_);
  if (tail.contains(kBorderLine)) {
    tail.replace(kBorderLine, topRow);
    html.truncate(markerScanFrom_);
    html += tail;
  }
  // A border colour can itself hold the marker text; such copies wait for the
  // next row end, as every marker does.
  if (!topRow.contains(kBorderLine)) markerScanFrom_ = html.size();
  write(QStringLiteral("</tr>"));
  write(borderBottomRow);
  write(QStringLiteral("</tr>"));
}

void ITMLRenderer::drawCell(const QDomElement& td, QTextCursor& cursor, const StyleTable& styles) {
  QString style;
  QString cellAttributes;
  QString value;
  if (styleValue(td, styles, QStringLiteral("padding"), &value)) style += QLatin1String("padding:") + value + ';';
  if (styleValue(td, styles, QStringLiteral("align"), &value)) style += QLatin1String("text-align:") + value + ';';
  if (styleValue(td, styles, QStringLiteral("valign"), &value)) style += QLatin1String("vertical-align:") + value + ';';
  if (styleValue(td, styles, QStringLiteral("font-family"), &value)) style += QLatin1String("font-family:") + value + ';';
  if (styleValue(td, styles, QStringLiteral("font-size"), &value)) style += QLatin1String("font-size:") + value + QLatin1String("pt;");
  if (styleValue(td, styles, QStringLiteral("background-color"), &value)) {
    style += QLatin1String("background-color:") + value + ';';
  }
  if (styleValue(td, styles, QStringLiteral("font-style"), &value) && value == QLatin1String("bold")) {
    style += QLatin1String("font-weight:bold;");
  }
  if (td.attribute(QStringLiteral("nowrap")) == QLatin1String("true")) style += QLatin1String("white-space:nowrap;");

  if (styleValue(td, styles, QStringLiteral("align"), &value)) cellAttributes += QLatin1String("align='") + value + QLatin1String("' ");
  if (styleValue(td, styles, QStringLiteral("valign"), &value)) cellAttributes += QLatin1String("valign='") + value + QLatin1String("' ");
  if (styleValue(td, styles, QStringLiteral("background-color"), &value)) {
    cellAttributes += QLatin1String("bgcolor='") + value + QLatin1String("' ");
  }

  QString spanAttributes;
  if (td.hasAttribute(QStringLiteral("colspan"))) {
    spanAttributes += QLatin1String("colspan='") + attribute(td, QStringLiteral("colspan")) + QLatin1String("' ");
  }
  if (td.hasAttribute(QStringLiteral("rowspan"))) {
    spanAttributes += QLatin1String("rowspan='") + attribute(td, QStringLiteral("rowspan")) + QLatin1String("' ");
  }

  QString top, bottom, left, right;
  styleValue(td, styles, QStringLiteral("border-color-top"), &top);
  styleValue(td, styles, QStringLiteral("border-color-bottom"), &bottom);
  styleValue(td, styles, QStringLiteral("border-color-left"), &left);
  styleValue(td, styles, QStringLiteral("border-color-right"), &right);
  if (styleValue(td, styles, QStringLiteral("border-color"), &value)) top = bottom = left = right = value;

  const QString leftCell = left.isEmpty() ? QString() : thinBorderCell(left);
  const QString rightCell = right.isEmpty() ? QString() : thinBorderCell(right);
  borderTopRow += leftCell + fullBorderCell(top) + rightCell;
  borderBottomRow += leftCell + fullBorderCell(bottom) + rightCell;

  write(leftCell);
  write(QLatin1String("<td ") + spanAttributes + cellAttributes + QLatin1String("style='") + style + QLatin1String("'>"));
  drawChildren(td, cursor, styles);
  write(QStringLiteral("</td>"));
  write(rightCell);
}
