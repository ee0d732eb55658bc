// ITMLRenderer: the markup it writes for each ITML element, and the pictures it
// registers in the target document.
#include "itmlrenderer.h"

#include "pdfprint_helper.h"
#include "printtextdocument.h"
#include "remoteimagefetcher.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtGui/QPainter>
#include <QtGui/QTextDocument>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

// Keeps the document beside the markup because drawing registers pictures in it. The heap
// allocation gives the document a fixed address, so moving a Rendered leaves the pictures where
// the markup's names can be looked up.
struct Rendered {
  QString markup;
  std::unique_ptr<PrintTextDocument> document;
};

// Draws a template into a fresh document and returns both results. The markup is not inserted
// here: a test that wants the laid-out page calls insertHtml itself. Without a fetcher, the
// template has to do with inline pictures.
Rendered Render(const QString& itml, const StyleTable& styles = {}, const RemoteImageFetcher* fetcher = nullptr) {
  Rendered result{QString(), std::make_unique<PrintTextDocument>()};
  QTextCursor cursor(result.document.get());
  ITMLRenderer renderer(itml, fetcher);
  renderer.draw(cursor, styles);
  // markup() yields Latin-1 bytes, and fromLatin1 turns each byte into the character of the same
  // number, so the comparison with expected strings loses nothing.
  result.markup = QString::fromLatin1(renderer.markup());
  return result;
}

// The same text as Full(""): a border cell that a side without a colour still adds, which keeps
// the border row as wide as the row of cells.
const QString kEmptyFull = QStringLiteral("<td bgcolor='' style='font-size:1px'></td>");
// A left or right border: a column of almost no width whose background is the line's colour.
QString Thin(const QString& colour) {
  return QStringLiteral("<td width='0.01' bgcolor='%1' style='font-size:1px'></td>").arg(colour);
}
// A top or bottom border, or the stretch of a border row above or below one cell. It has no width
// of its own and takes that of the column.
QString Full(const QString& colour) {
  return QStringLiteral("<td bgcolor='%1' style='font-size:1px'></td>").arg(colour);
}

// One row of a table-driven test. The name goes into the failure message, since cases share one
// loop and one expectation.
struct MarkupCase {
  const char* name;
  QString itml;
  StyleTable styles;
  QString expected;
};

}  // namespace

// Values come from the element's attribute first, then from the style table, then from a default
// such as 7pt. An attribute that is present but empty still wins: font-size='' with 10 in the
// table gives "font-size:pt;". The properties come out in a fixed order of family, size and
// weight, whatever the order of the table.
TEST(ITMLRenderer, WritesTheMarkupOfParagraphsTextAndUnknownNodes) {
  const MarkupCase cases[] = {
      {"root element renders its children only", "<doc><p>one</p><p>two</p></doc>", {},
       "<p style='font-size:7pt;'>one</p><p style='font-size:7pt;'>two</p>"},
      {"a comment first is the whole template", "<!-- note --><doc><p>one</p></doc>", {}, ""},
      {"names are case-sensitive", "<doc><P>upper</P></doc>", {}, "upper"},
      {"character data is not rendered", "<doc><![CDATA[hidden]]><p>seen</p></doc>", {},
       "<p style='font-size:7pt;'>seen</p>"},
      {"indentation adds nothing", "<doc>\n  <p>a</p>\n  <p>b</p>\n</doc>", {},
       "<p style='font-size:7pt;'>a</p><p style='font-size:7pt;'>b</p>"},
      {"font size from the style table", "<p>x</p>", {{"font-size", "10"}}, "<p style='font-size:10pt;'>x</p>"},
      {"an empty attribute hides the table's value", "<p font-size=''>x</p>", {{"font-size", "10"}},
       "<p style='font-size:pt;'>x</p>"},
      {"only bold adds weight", "<doc><p font-style='italic'>i</p><p font-style='bold'>b</p></doc>", {},
       "<p style='font-size:7pt;'>i</p><p style='font-size:7pt;font-weight:bold;'>b</p>"},
      {"style order and the rule per name", "<p font-size='9'>x</p>",
       {{"font-family", "Mono"}, {"font-style", "bold"}, {"font-size", "3"}},
       "<p style='font-family:Mono;font-size:9pt;font-weight:bold;'>x</p>"},
      {"text reaches the markup unescaped", "<p>a &lt; b</p>", {}, "<p style='font-size:7pt;'>a < b</p>"},
      {"not well-formed before the first element", "oops <p>", {}, ""},
      {"empty template", "", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.itml, c.styles).markup, c.expected) << c.name;
  }
}

// Checks the raw bytes instead of going through Render. The input is UTF-8: C3 A7 becomes the
// single byte E7 and C3 A3 becomes E3, while E2 82 AC, the euro sign, has no Latin-1 code and
// turns into a question mark.
TEST(ITMLRenderer, WritesLatin1AndAQuestionMarkForOtherCharacters) {
  ITMLRenderer renderer(QString::fromUtf8("<p>A\xC3\xA7\xC3\xA3o \xE2\x82\xAC</p>"));
  PrintTextDocument document;
  QTextCursor cursor(&document);
  renderer.draw(cursor, {});
  EXPECT_EQ(renderer.markup(), QByteArray("<p style='font-size:7pt;'>A\xE7\xE3o ?</p>"));
}

TEST(ITMLRenderer, BuildsTableRowsFromTheColumnCountWithBorderRows) {
  // A border row is left open here, because the closing tag stands at a different place for the
  // top and the bottom row: the top one runs straight into the "<tr>" of the cells, the bottom one
  // is closed after its border cells.
  const QString emptyRows = QStringLiteral("<tr height=1>") + kEmptyFull + kEmptyFull;
  const QString cell = QStringLiteral("<td style=''>%1</td>");
  // Four cells at two columns make two table rows. Each is written as top border row, cells,
  // bottom border row, so emptyRows appears four times. The widths 30% and 70% leave no trace in
  // the markup; the two entries just set the column count.
  const QString twoByTwo = QStringLiteral("<table width=100% cellspacing=0 border=0>") + emptyRows + "<tr>" +
                           cell.arg("a") + cell.arg("b") + "</tr>" + emptyRows + "</tr>" + emptyRows + "<tr>" +
                           cell.arg("c") + cell.arg("d") + "</tr>" + emptyRows + "</tr></table>";
  // Used for the table without cols, where each child fills a row by itself. The paragraph in the
  // second row takes a column as a cell would but adds no border cell, so its border rows are
  // expected empty.
  const QString oneCellRows = QStringLiteral("<tr height=1>") + kEmptyFull;
  const MarkupCase cases[] = {
      {"percentages only count columns", "<table cols='30%,70%'><td>a</td><td>b</td><td>c</td><td>d</td></table>",
       {}, twoByTwo},
      {"an empty table still has its rows", "<table/>", {},
       "<table width=100% cellspacing=0 border=0><tr height=1><tr></tr><tr height=1></tr></table>"},
      {"no cols: one column", "<table><td>a</td><p>b</p></table>", {},
       "<table width=100% cellspacing=0 border=0>" + oneCellRows + "<tr>" + cell.arg("a") + "</tr>" + oneCellRows +
           "</tr><tr height=1><tr><p style='font-size:7pt;'>b</p></tr><tr height=1></tr></table>"},
      {"a cell outside a table", "<td>x</td>", {}, cell.arg("x")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.itml, c.styles).markup, c.expected) << c.name;
  }
}

// Two columns and six cells give three rows, so even a header of two rows closes before the table
// ends. A count of 0 or one that is not a number opens no header section, and then no body section
// is closed at the end either.
TEST(ITMLRenderer, OpensAndClosesTheHeaderSectionAfterTheHeaderRows) {
  struct Case {
    QString headerRows;
    int closedAfterRow;  // 0: never closed
  };
  const Case cases[] = {{"1", 1}, {"2", 2}, {"0", 0}, {"x", 0}};
  for (const auto& c : cases) {
    const QString markup =
        Render("<table cols='a,b' headerRows='" + c.headerRows + "'>" + QString("<td>c</td>").repeated(6) + "</table>")
            .markup;
    const bool header = c.closedAfterRow > 0;
    EXPECT_EQ(markup.startsWith("<table width=100% cellspacing=0 border=0><thead>"), header) << c.headerRows.toStdString();
    EXPECT_EQ(markup.endsWith("</tbody></table>"), header);
    EXPECT_EQ(markup.count("</thead><tbody>"), header ? 1 : 0);
    if (header) {
      // Each table row ends "</tr>" (cells) + bottom border row + "</tr>".
      const QString head = markup.left(markup.indexOf("</thead><tbody>"));
      // With headerRows='2' the text before the switch holds two finished table rows, hence four
      // closing tags.
      EXPECT_EQ(head.count("</tr>"), 2 * c.closedAfterRow) << c.headerRows.toStdString();
    }
  }
}

// Five cells at three columns: the second row is written with the two cells that are left and is
// not padded to three.
TEST(ITMLRenderer, FillsARowBeforeStartingTheNext) {
  const QString markup = Render("<table cols='1,2,3'>" + QString("<td>c</td>").repeated(5) + "</table>").markup;
  // Pieces: top border and first cells, bottom border, top border and second cells, bottom border.
  const QStringList pieces = markup.split("</tr><tr height=1>");
  // An ASSERT, because the lines below index into the list and would run past its end if the split
  // gave fewer pieces.
  ASSERT_EQ(pieces.size(), 4);
  EXPECT_EQ(pieces[0].count("<td style=''>c</td>"), 3);
  EXPECT_EQ(pieces[2].count("<td style=''>c</td>"), 2);
}

// Alignment and background are written twice, as an HTML attribute and as a style property:
// align='right' also gives text-align:right. The second case sets the limit of the style table:
// padding and font-size are taken from it, but nowrap and colspan count just when the cell itself
// carries them.
TEST(ITMLRenderer, WritesCellStyleAttributesAndSpansInOrder) {
  const MarkupCase cases[] = {
      {"every attribute",
       "<td padding='2' align='right' valign='top' font-family='Mono' font-size='8' background-color='#eee' "
       "font-style='bold' nowrap='true' colspan='2' rowspan='3'>x</td>",
       {},
       "<td colspan='2' rowspan='3' align='right' valign='top' bgcolor='#eee' style='padding:2;text-align:right;"
       "vertical-align:top;font-family:Mono;font-size:8pt;background-color:#eee;font-weight:bold;white-space:nowrap;'>"
       "x</td>"},
      {"style table for rule names, not for nowrap or spans", "<td>x</td>",
       {{"padding", "1"}, {"nowrap", "true"}, {"colspan", "2"}, {"font-size", "6"}},
       "<td style='padding:1;font-size:6pt;'>x</td>"},
  };
  for (const auto& c : cases) {
    const QString markup = Render(c.itml, c.styles).markup;
    EXPECT_EQ(markup, c.expected) << c.name;
  }
}

// Borders are drawn as cells around the content cell. A left or right colour adds a thin cell to
// all three rows, so the columns stay in line: with left alone, each row has two cells, with both
// sides three. In the border rows the thin corner cells take the colour of the side, not that of
// the top or bottom.
TEST(ITMLRenderer, DrawsCellBordersAsExtraCells) {
  struct Case {
    const char* name;
    QString cellAttributes;
    StyleTable styles;
    QString topRow;     // border cells the cell adds to the top border row
    QString cellsRow;   // the row of cells
    QString bottomRow;  // border cells the cell adds to the bottom border row
  };
  const Case cases[] = {
      {"no border still adds a full cell", "", {}, kEmptyFull, "<td style=''>x</td>", kEmptyFull},
      {"border-color colours every side", "border-color='black'", {},
       Thin("black") + Full("black") + Thin("black"), Thin("black") + "<td style=''>x</td>" + Thin("black"),
       Thin("black") + Full("black") + Thin("black")},
      {"sides each in their colour",
       "border-color-top='red' border-color-bottom='blue' border-color-left='green'", {},
       Thin("green") + Full("red"), Thin("green") + "<td style=''>x</td>", Thin("green") + Full("blue")},
      {"border-color in the table overrides the cell's sides", "border-color-top='red'", {{"border-color", "gray"}},
       Thin("gray") + Full("gray") + Thin("gray"), Thin("gray") + "<td style=''>x</td>" + Thin("gray"),
       Thin("gray") + Full("gray") + Thin("gray")},
  };
  for (const auto& c : cases) {
    // A table without cols has one column, so the cell makes a complete row and the whole markup
    // can be compared, including the order of the border rows.
    const QString markup = Render("<table><td " + c.cellAttributes + ">x</td></table>", c.styles).markup;
    const QString expected = "<table width=100% cellspacing=0 border=0><tr height=1>" + c.topRow + "<tr>" +
                             c.cellsRow + "</tr><tr height=1>" + c.bottomRow + "</tr></table>";
    EXPECT_EQ(markup, expected) << c.name;
  }
}

// The border rows get one cell per table cell, not one per spanned column, so the count is two and
// not four for this cell over two columns.
TEST(ITMLRenderer, ASpanningCellHasOneBorderCell) {
  const QString markup = Render("<table cols='a,b'><td colspan='2'>wide</td></table>").markup;
  EXPECT_TRUE(markup.contains("<td colspan='2' style=''>wide</td>"));
  EXPECT_EQ(markup.count(kEmptyFull), 2);  // one in the top row, one in the bottom row
}

// While a row is being built, its top border is a marker in the markup, and the end of a row
// replaces the markers found so far. The inner row ends first, when the outer row's marker is
// already written, so both get the inner cell's colours.
TEST(ITMLRenderer, NestedTablesShareTheBorderRows) {
  const QString markup =
      Render("<table><td><table><td border-color-top='red' border-color-bottom='blue'>in</td></table></td></table>")
          .markup;
  // A marker left over would end up as text on the printed page.
  EXPECT_FALSE(markup.contains("[BORDER_LINE]"));
  // The inner table's first row end gives its top border row to the outer row as well;
  // the outer row's bottom border row continues from the inner table's last one.
  EXPECT_EQ(markup.count(Full("red")), 2);
  EXPECT_EQ(markup.count(Full("blue")), 2);
}

// Template text is not told apart from the renderer's own marker. The first typed marker stands
// before the row end and is replaced along with the real one; the second comes after the last row
// end and stays as text.
TEST(ITMLRenderer, ReplacesTheMarkerTypedInATemplateAtTheNextRowEnd) {
  const QString markup =
      Render("<doc><p>[BORDER_LINE]</p><table><td border-color-top='red'>x</td></table><p>[BORDER_LINE]</p></doc>")
          .markup;
  EXPECT_TRUE(markup.startsWith("<p style='font-size:7pt;'><tr height=1>" + Full("red") + "</p>"));
  EXPECT_TRUE(markup.endsWith("<p style='font-size:7pt;'>[BORDER_LINE]</p>"));
}

// The replacement does not look again at the text it has just put in. If it did, a border colour
// that contains the marker would be replaced by itself without end.
TEST(ITMLRenderer, KeepsMarkersThatABorderColourCarriesForTheNextRow) {
  const QString markup =
      Render("<table><td border-color-top='[BORDER_LINE]'>x</td><td border-color-top='red'>y</td></table>").markup;
  // The first row's top border row holds the marker as a colour; the second row end replaces it.
  EXPECT_FALSE(markup.contains("[BORDER_LINE]"));
  // Once in the second row's own border, and once inside the first row's colour attribute, where
  // the marker stood.
  EXPECT_EQ(markup.count(Full("red")), 2);
}

// Sizes in the template are multiplied by 1.35: 100x50 becomes a box of 135 by 67.5. A picture is
// fitted into the box with its proportions kept; without a source, a square with the shorter side
// of the box is reserved.
TEST(ITMLRenderer, SizesPicturesIntoTheirBox) {
  // Four times as wide as high, so the width decides the fit: 135 / 4 = 33.75, which is below the
  // box height of 67.5.
  const QString wide = PngDataUrl(SolidImage(400, 100, Qt::red));
  // The place markers are box width, box height and the attributes of the img element after its
  // align. The aligned case puts align in front of the third marker before filling it in.
  const QString box = "<table width='%1' height='%2' cellspacing=0 cellpadding=0><tr><td align=center valign=middle>"
                      "<img%3 /></td></tr></table>";
  const MarkupCase cases[] = {
      {"wide picture in a 100x50 box", "<img src='" + wide + "' size='100x50'/>", {},
       box.arg("135", "67.5", " src='/base64_generated_1.png' width='135' height='33.75'")},
      {"no x: a square box", "<img src='" + wide + "' size='100'/>", {},
       box.arg("135", "135", " src='/base64_generated_1.png' width='135' height='33.75'")},
      {"upper-case X is unreadable", "<img size='100X50'/>", {}, box.arg("0", "0", " width='0' height='0'")},
      {"no source: a square picture area", "<img size='100x50'/>", {},
       box.arg("135", "67.5", " width='67.5' height='67.5'")},
      {"no size: no widths",
       "<img src='" + wide + "'/>", {},
       "<table cellspacing=0 cellpadding=0><tr><td align=center valign=middle><img src='/base64_generated_1.png' />"
       "</td></tr></table>"},
      {"aligned", "<img align='center' size='10x10'>children are not rendered</img>", {},
       "<p align='center'>" +
           QString(box).replace("<img%3", "<img align='center'%3").arg("13.5", "13.5", " width='13.5' height='13.5'") +
           "</p>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.itml, c.styles).markup, c.expected) << c.name;
  }
}

// Form decoding turns "+" into a blank, which would spoil the Base64 text, so the renderer has to
// undo it. The numbering starts again at 1 with each renderer; the other tests rely on that name
// too.
TEST(ITMLRenderer, RegistersInlinePicturesUnderNumberedNames) {
  // A PNG whose Base64 text holds "+", which the request decoding turns into blanks.
  QImage image;
  QString url;
  // Tries widths, and a colour that changes with them, until the encoded text contains a plus
  // sign. The loop stops with image and url still belonging together.
  for (int width = 1; width < 200 && !url.contains('+'); ++width) {
    image = SolidImage(width, 3, QColor(width, 255 - width, 77));
    url = PngDataUrl(image);
  }
  // Without a plus sign the blanked URL would equal the original and the test would prove nothing.
  ASSERT_TRUE(url.contains('+'));
  const QString blanked = QString(url).replace('+', ' ');
  const auto rendered = Render("<doc><img src='" + blanked + "'/><img src='" + PngDataUrl(SolidImage(5, 5, Qt::blue)) + "'/></doc>");
  const QVariant first = rendered.document->resource(QTextDocument::ImageResource, QUrl("/base64_generated_1.png"));
  const QVariant second = rendered.document->resource(QTextDocument::ImageResource, QUrl("/base64_generated_2.png"));
  // Decoding may choose another pixel format, so the picture is converted to that of the original
  // before the two are compared.
  EXPECT_EQ(first.value<QImage>().convertToFormat(QImage::Format_RGB32), image);
  EXPECT_EQ(second.value<QImage>().size(), QSize(5, 5));
  EXPECT_TRUE(rendered.markup.contains("src='/base64_generated_1.png'"));
  EXPECT_TRUE(rendered.markup.contains("src='/base64_generated_2.png'"));
}

// The sizes tell three outcomes apart in the 100x50 box. A decoded 4:1 picture gives 135 by 33.75.
// When no bytes were had (status 404, or a source that is not fetched), the square of 67.5 is
// used. Bytes that do not decode fill the whole box of 135 by 67.5.
TEST(ITMLRenderer, NamesTheMissingPictureForWhatItCannotShow) {
  LoopbackHttpServer server;
  server.AddRoute("/wide.png", {200, PngBytes(SolidImage(400, 100, Qt::green)), 0});
  server.AddRoute("/text", {200, QByteArray("no picture"), 0});
  QTemporaryDir dir;
  const QString localFile = dir.filePath("red.png");
  // A real picture with the same proportions as the served one: if the file were read, the height
  // would come out as 33.75 and the case would fail.
  SolidImage(400, 100, Qt::red).save(localFile);
  // The default rule accepts public addresses alone and would refuse the test server on the
  // loopback interface.
  RemoteImageFetcher fetcher(5000, RemoteImageFetcher::kDefaultSizeCap, &LoopbackOnly);

  struct Case {
    const char* name;
    QString src;
    QString expectedSizes;  // a 100x50 box: the fit shows whether a picture was found
    int expectedHits;
  };
  const QString fetched = server.Url("/wide.png");
  const Case cases[] = {
      {"fetched picture", fetched, " width='135' height='33.75'", 1},
      {"not found", server.Url("/none.png"), " width='67.5' height='67.5'", 1},
      {"not a picture", server.Url("/text"), " width='135' height='67.5'", 1},
      {"undecodable inline PNG", "data:image/png;base64,AAAA", " width='135' height='67.5'", 0},
      {"file URL", QUrl::fromLocalFile(localFile).toString(), " width='67.5' height='67.5'", 0},
      {"absolute path", localFile, " width='67.5' height='67.5'", 0},
      {"relative name", "red.png", " width='67.5' height='67.5'", 0},
  };
  for (const auto& c : cases) {
    // The server counts over its whole life and is shared by the cases, so each case compares the
    // difference. Zero hits shows that the source was turned down without a request.
    const int hitsBefore = server.Hits();
    const auto rendered = Render("<img src='" + c.src + "' size='100x50'/>", {}, &fetcher);
    // Tied to the text of the first case's name; rename both together.
    const bool shown = QString(c.name) == QLatin1String("fetched picture");
    const QString source = shown ? fetched : QString(PrintTextDocument::kMissingImage);
    EXPECT_TRUE(rendered.markup.contains("<img src='" + source + "'" + c.expectedSizes + " />"))
        << c.name << ": " << rendered.markup.toStdString();
    EXPECT_EQ(server.Hits() - hitsBefore, c.expectedHits) << c.name;
    if (shown) {
      const QImage image = rendered.document->resource(QTextDocument::ImageResource, QUrl(fetched)).value<QImage>();
      EXPECT_EQ(image.size(), QSize(400, 100));
    }
  }
}

// Compares a plain QTextDocument with PrintTextDocument for the same two spellings of an existing
// file, as path and as file URL.
TEST(PrintTextDocument, ShowsNoPictureItWasNotGiven) {
  QTemporaryDir dir;
  const QString localFile = dir.filePath("red.png");
  ASSERT_TRUE(SolidImage(8, 8, Qt::red).save(localFile));
  const QImage mark = PrintTextDocument::missingPictureMark();
  // Two null pictures would compare equal below, so the mark has to be a real picture first.
  ASSERT_FALSE(mark.isNull());
  for (const QString& name : {localFile, QUrl::fromLocalFile(localFile).toString()}) {
    QTextDocument plain;
    PrintTextDocument sealed;
    // The plain document shows why this one exists: it reads the file.
    EXPECT_TRUE(plain.resource(QTextDocument::ImageResource, QUrl(name)).isValid()) << name.toStdString();
    EXPECT_EQ(sealed.resource(QTextDocument::ImageResource, QUrl(name)).value<QImage>(), mark) << name.toStdString();
    // Other resource types get no substitute: a style sheet request yields an invalid value, not
    // the mark.
    EXPECT_FALSE(sealed.resource(QTextDocument::StyleSheetResource, QUrl(name)).isValid()) << name.toStdString();
  }
  // The name does not lead to a picture when it is opened as a file, so the mark cannot come from
  // the disk.
  EXPECT_TRUE(QImage(PrintTextDocument::kMissingImage).isNull());
}

namespace {

// The document drawn into a picture of its own size.
QImage Drawn(QTextDocument& document) {
  // A fixed width makes the layout repeatable, so two drawings can be compared pixel by pixel.
  document.setTextWidth(200);
  // An empty document could have a size of zero, and a painter cannot work on a null picture.
  QImage image(document.size().toSize().expandedTo(QSize(1, 1)), QImage::Format_RGB32);
  // A new QImage holds undefined pixels, which could pass for the colour a test looks for.
  image.fill(Qt::white);
  QPainter painter(&image);
  document.drawContents(&painter);
  return image;
}

}  // namespace

// Whatever a template writes, a value cannot end its attribute: no picture
// source, no element and no attribute of its own reaches the markup.
TEST(ITMLRenderer, EscapesTemplateValuesLikeText) {
  // The XML reader resolves entities before the renderer sees a value, so the escaping works on
  // the plain characters: colspan="2' y='&amp;" is read as 2' y='& and written as 2&#39;
  // y=&#39;&amp;. The quote then stays inside the attribute.
  const MarkupCase cases[] = {
      {"image alignment", "<img align=\"center' src='/p/x.png\" size=\"10\"/>", {},
       "<p align='center&#39; src=&#39;/p/x.png'><table width='13.5' height='13.5' cellspacing=0 cellpadding=0><tr>"
       "<td align=center valign=middle><img align='center&#39; src=&#39;/p/x.png' width='13.5' height='13.5' />"
       "</td></tr></table></p>"},
      {"paragraph style", "<p font-family=\"A'&gt;&lt;img src='/p/x.png'/&gt;\">t</p>", {},
       "<p style='font-family:A&#39;&gt;&lt;img src=&#39;/p/x.png&#39;/&gt;;font-size:7pt;'>t</p>"},
      {"style table value", "<p>t</p>", {{"font-size", "8'><img src='/p/x.png'/>"}},
       "<p style='font-size:8&#39;&gt;&lt;img src=&#39;/p/x.png&#39;/&gt;pt;'>t</p>"},
      {"cell attributes and spans", "<td background-color=\"red' x='\" colspan=\"2' y='&amp;\">t</td>", {},
       "<td colspan='2&#39; y=&#39;&amp;' bgcolor='red&#39; x=&#39;' style='background-color:red&#39; x=&#39;;'>t</td>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.itml, c.styles).markup, c.expected) << c.name;
  }
  // Border colours go into cells of their own.
  const QString markup = Render("<table><td border-color=\"b' src='/p/x.png\">t</td></table>").markup;
  // The template has no img element, so an unescaped src=' could come from the colour value and
  // nowhere else.
  EXPECT_FALSE(markup.contains("src='")) << markup.toStdString();
  EXPECT_TRUE(markup.contains(Thin("b&#39; src=&#39;/p/x.png")));
}

// A fetched picture whose URL holds characters that are escaped in the markup
// is still found under the name the markup gives it.
TEST(ITMLRenderer, ShowsFetchedPicturesWhoseUrlIsEscaped) {
  LoopbackHttpServer server;
  // The route is the request target as sent, query included, with a plain ampersand and plain
  // quotes.
  server.AddRoute("/p.png?a=1&b='2'", {200, PngBytes(SolidImage(40, 20, Qt::green)), 0});
  RemoteImageFetcher fetcher(5000, RemoteImageFetcher::kDefaultSizeCap, &LoopbackOnly);
  // The template is XML, so its ampersand is written as an entity here; the request goes out with
  // the plain character and matches the route.
  auto rendered = Render("<img src=\"" + server.Url("/p.png?a=1&amp;b='2'") + "\"/>", {}, &fetcher);
  EXPECT_TRUE(rendered.markup.contains("src='" + server.Url("/p.png?a=1&amp;b=&#39;2&#39;") + "'"))
      << rendered.markup.toStdString();
  // insertHtml resolves the entities again and asks the document for the plain URL. The picture
  // must therefore be registered under the unescaped name, although the markup shows the escaped
  // one.
  QTextCursor(rendered.document.get()).insertHtml(rendered.markup);
  EXPECT_FALSE(ColourBox(Drawn(*rendered.document), Qt::green).isNull());
}

// Whatever way a template names a local file (an attribute breaking out of
// its quotes, markup written as text, a style sheet property), the document
// draws the missing-picture mark and reads nothing from the disk.
TEST(ITMLRenderer, DrawsTheMissingPictureMarkForInjectedSources) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkdir("private"));
  const QString secret = dir.filePath("private/red.png");
  ASSERT_TRUE(SolidImage(60, 60, Qt::red).save(secret));
  // The owner keeps read access, and this process is the owner. A document that followed the name
  // could open the file, so the absence of red does not come from missing permissions.
  ASSERT_EQ(::chmod(secret.toLocal8Bit().constData(), 0600), 0);
  ASSERT_EQ(::chmod(dir.filePath("private").toLocal8Bit().constData(), 0700), 0);
  const QString fileUrl = QUrl::fromLocalFile(secret).toString();
  // Two defences are at work. Attribute values are escaped, so the quotes in the first two cases
  // do not end anything. Paragraph text is not escaped, so the third case does put an img element
  // into the markup, and there the document has to refuse the file.
  const QString cases[] = {
      "<img align=\"center' src='" + secret + "\" size=\"40\"/>",
      "<img align=\"center' src='" + fileUrl + "\" size=\"40\"/>",
      "<p>&lt;img src='" + secret + "' width=40 height=40 /&gt;</p>",
      "<td background-color=\"red; background-image:url(" + secret + ")\" padding='40'>x</td>",
      "<p font-family=\"x;background-image:url(" + secret + ")\">x</p>",
  };
  PrintTextDocument mark;
  // The reference has the same 40 by 40 size as the injected picture below, so the two drawings
  // can match exactly.
  QTextCursor(&mark).insertHtml("<img src='" + QString(PrintTextDocument::kMissingImage) + "' width=40 height=40 />");
  const QImage markDrawn = Drawn(mark);
  for (const QString& itml : cases) {
    auto rendered = Render(itml);
    QTextCursor(rendered.document.get()).insertHtml(rendered.markup);
    // A null box means that not one pixel near red was drawn.
    EXPECT_TRUE(ColourBox(Drawn(*rendered.document), Qt::red).isNull()) << itml.toStdString();
  }
  // The mark itself: the picture of a source that nothing was registered for.
  auto injected = Render("<p>&lt;img src='" + secret + "' width=40 height=40 /&gt;</p>");
  QTextCursor(injected.document.get()).insertHtml(injected.markup);
  EXPECT_EQ(Drawn(*injected.document), markDrawn);
}

// A template over the limit is refused as a whole. The count has to follow real element depth:
// self-closing elements and siblings add nothing, while levels brought in by an entity do.
TEST(ITMLRenderer, RendersNothingOfATemplateNestedTooDeeply) {
  const int limit = ITMLRenderer::kMaxNesting;
  // Opens the element the given number of times around a single x, so the depth equals levels when
  // it stands alone.
  auto nested = [](const QString& open, const QString& close, int levels) {
    return open.repeated(levels) + "x" + close.repeated(levels);
  };
  struct Case {
    const char* name;
    QString itml;
    bool tooDeep;
  };
  // The depths are chosen to catch a wrong count. In the case with comments, doc plus limit - 2
  // paragraphs stays below the limit, but counting one hidden unclosed pair would give limit + 1.
  // In the entity case, the visible limit - 5 levels would pass, and the 10 levels from the entity
  // bring it to limit + 5.
  const Case cases[] = {
      {"paragraphs at the limit", nested("<p>", "</p>", limit), false},
      {"one paragraph more", nested("<p>", "</p>", limit + 1), true},
      {"25000 paragraphs", nested("<p>", "</p>", 25000), true},
      {"30000 tables", nested("<table>", "</table>", 30000), true},
      {"tables and cells, unclosed", QString("<table><td>").repeated(20000), true},
      {"siblings do not add up", "<doc>" + QString("<p>x</p><td/><img src='a>b'/>").repeated(5000) + "</doc>", false},
      {"comments, character data, instructions and quoted values hide no levels",
       "<doc><!-- <p><p> --><![CDATA[<p><p>]]><?pi <p><p>?><p a='>' b=\"/>\">x</p>" +
           nested("<p>", "</p>", limit - 2) + "</doc>",
       false},
      {"a declaration's comment hides no levels",
       "<!DOCTYPE d [<!-- it's ] > -->]>" + nested("<p>", "</p>", limit + 1), true},
      {"levels that an entity of the template adds",
       "<!DOCTYPE d [<!ENTITY e \"" + nested("<p>", "</p>", 10) + "\">]>" +
           nested("<p>", "</p>", limit - 5).replace("x", "&e;"),
       true},
  };
  for (const Case& c : cases) {
    // Built directly, since Render does not hand out the renderer and nestsTooDeeply could not be
    // asked.
    ITMLRenderer renderer(c.itml);
    PrintTextDocument document;
    QTextCursor cursor(&document);
    renderer.draw(cursor, {});
    EXPECT_EQ(renderer.nestsTooDeeply(), c.tooDeep) << c.name;
    // Checks both directions: a refused template leaves no partial markup, and an accepted one
    // does produce some.
    EXPECT_EQ(renderer.markup().isEmpty(), c.tooDeep) << c.name;
  }
}
