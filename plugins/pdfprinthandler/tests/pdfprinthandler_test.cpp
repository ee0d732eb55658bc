// The print plug-in as the shell sees it: loaded through Qt's plug-in loader and
// asked to handle requests; its PDF answers are read back with poppler's tools.
#include "pdfprint_helper.h"
#include "pdfprinthandler.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDate>
#include <QtCore/QDir>
#include <QtCore/QPluginLoader>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

class PdfPrintHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_ = LoadPrintPlugin();
    ASSERT_NE(plugin_, nullptr);
    // The plug-in lives as long as the process: each test starts with the shell's rule.
    SetPictureAddressRule(&RemoteImageFetcher::isFetchableAddress);
    ASSERT_TRUE(dir_.isValid());
  }

  PrintReply PrintForm(const std::vector<std::pair<QString, QString>>& fields,
                       const QString& target = QStringLiteral("/print.aspx")) {
    PrintReply reply = Print(plugin_, dir_, target, FormBody(fields));
    EXPECT_TRUE(reply.handled);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.headers, QStringList{"Content-Type:application/pdf"});
    EXPECT_FALSE(reply.pdfPath.isEmpty());
    return reply;
  }

  // The handler's type information lives in the plug-in module, which the test loads
  // rather than links, so the undefined-behaviour check of the cast could not find it.
  __attribute__((no_sanitize("vptr"))) void SetPictureAddressRule(RemoteImageFetcher::AddressRule rule) {
    static_cast<PDFPrintHandler*>(plugin_)->setPictureAddressRule(rule);
  }

  WebServerHandlerInterface* plugin_ = nullptr;
  QTemporaryDir dir_;
};

// Text sits a little inside its band: the document margin and the font's ascent.
constexpr double kInsetMinPt = 1.5;
constexpr double kInsetMaxPt = 4.5;
constexpr double kNoBand = -1;

QString Paragraphs(const QString& prefix, int count, int fontSize) {
  QString itml = "<doc>";
  for (int i = 1; i <= count; ++i) itml += QString("<p font-size='%1'>%2%3</p>").arg(fontSize).arg(prefix).arg(i);
  return itml + "</doc>";
}

}  // namespace

TEST_F(PdfPrintHandler, ImplementsTheShellInterface) {
  EXPECT_EQ(plugin_->getDescription(), QStringLiteral("PDF Print web handler"));
  EXPECT_EQ(plugin_->transformPath("/a/b.html"), QStringLiteral("/a/b.html"));
  const QByteArray data("<html>ação</html>");
  std::unique_ptr<QByteArray> copy(plugin_->transformData(data));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*copy, data);
  EXPECT_NE(copy.get(), &data);
  EXPECT_EQ(plugin_->initPlugin(), nullptr);
  EXPECT_EQ(plugin_->finishPlugin(), 0);
  // One object per process, whoever asks.
  QPluginLoader again(QStringLiteral(KOR_STAGE_DIR "/pdfprinthandler.plugin"));
  EXPECT_EQ(qobject_cast<WebServerHandlerInterface*>(again.instance()), plugin_);
}

TEST_F(PdfPrintHandler, HandlesPathsEndingInPrintAspx) {
  struct Case {
    const char* target;
    bool handled;
  };
  const Case cases[] = {{"/print.aspx", true},   {"/reports/print.aspx", true}, {"/print.aspx?content=x", true},
                        {"/print.aspx/", false}, {"/PRINT.ASPX", false},        {"/mon/1.0/devices", false}};
  for (const Case& c : cases) {
    const PrintReply reply = Print(plugin_, dir_, c.target, FormBody({{"content", "<p>x</p>"}}));
    EXPECT_EQ(reply.handled, c.handled) << c.target;
    if (c.handled) {
      EXPECT_EQ(reply.headers, QStringList{"Content-Type:application/pdf"}) << c.target;
      EXPECT_TRUE(reply.body.startsWith("%PDF-")) << c.target;
    } else {
      // A declined request leaves the response as the shell set it.
      EXPECT_EQ(reply.status, 0);
      EXPECT_TRUE(reply.body.isEmpty());
      EXPECT_TRUE(reply.headers.isEmpty());
    }
  }
}

TEST_F(PdfPrintHandler, PrintsOnThePaperSizeAsked) {
  struct Case {
    const char* pageSize;
    double width, height;
  };
  const Case cases[] = {{"", 595.3, 841.9},     {"Letter", 612, 792},   {"A5", 419.5, 595.3},
                        {"letter", 595.3, 841.9}, {"A3", 595.3, 841.9}, {"Letter ", 595.3, 841.9}};
  for (const Case& c : cases) {
    const PrintReply reply = PrintForm({{"pageSize", c.pageSize}, {"content", "<p>x</p>"}});
    const auto pages = PdfPages(reply.pdfPath);
    ASSERT_EQ(pages.size(), 1u) << c.pageSize;
    EXPECT_NEAR(pages[0].width, c.width, 0.6) << c.pageSize;
    EXPECT_NEAR(pages[0].height, c.height, 0.6) << c.pageSize;
  }
}

TEST_F(PdfPrintHandler, ReadsParametersFromQueryAndBodyTheQueryFirst) {
  struct Case {
    const char* name;
    QString target;
    QByteArray body;
    double width;
  };
  const QByteArray content = FormBody({{"content", "<p>x</p>"}});
  const Case cases[] = {
      {"query only", "/print.aspx?pageSize=A5&content=%3Cp%3Ex%3C/p%3E", QByteArray(), 419.5},
      {"body only", "/print.aspx", "pageSize=Letter&" + content, 612},
      {"both: the query wins", "/print.aspx?pageSize=A5", "pageSize=Letter&" + content, 419.5},
  };
  for (const Case& c : cases) {
    const PrintReply reply = Print(plugin_, dir_, c.target, c.body, c.body.isEmpty() ? "HTTP_GET" : "HTTP_POST");
    ASSERT_FALSE(reply.pdfPath.isEmpty()) << c.name;
    const auto pages = PdfPages(reply.pdfPath);
    ASSERT_EQ(pages.size(), 1u) << c.name;
    EXPECT_NEAR(pages[0].width, c.width, 0.6) << c.name;
    EXPECT_TRUE(PageText(PdfWords(reply.pdfPath), 1).contains("x")) << c.name;
  }
}

TEST_F(PdfPrintHandler, DecodesPlusAsBlankAndEndsValuesAtAnyAmpersand) {
  const QByteArray body = "content=%3Cp%3Eleft+plus%2Bsign %26 cut%3C/p%3E&header=%3Cp%3Ehead%3C/p%3E";
  const PrintReply reply = Print(plugin_, dir_, "/print.aspx", body);
  const QString text = PageText(PdfWords(reply.pdfPath), 1);
  // The content ends at the decoded "&": the template breaks off and shows nothing.
  EXPECT_EQ(text, QStringLiteral("head"));
  const PrintReply plus = PrintForm({{"content", "<p>left+plus</p>"}});
  EXPECT_EQ(PageText(PdfWords(plus.pdfPath), 1), QStringLiteral("left plus"));
}

TEST_F(PdfPrintHandler, PlacesBandsAndBodyWhereMarginsAndBandHeightsPutThem) {
  struct Case {
    const char* name;
    std::vector<std::pair<QString, QString>> settings;
    double left, headerTop, bodyTop, footerTop;  // millimetres on A4
  };
  const Case cases[] = {
      {"defaults", {}, 0, 0, 19, 292},
      {"margins in whole millimetres",
       {{"marginLeft", "20.9"}, {"marginTop", "10"}, {"marginBottom", "15"}, {"marginRight", "30"}}, 20, 10, 29, 277},
      {"band heights of 0.35 mm units",
       {{"headerHeight", "40"}, {"footerHeight", "20"}}, 0, 0, 13, 290},  // footer offset 7.5 -> 7
      {"20 units are 6 mm", {{"headerHeight", "20"}}, 0, 0, 6, 292},
      {"100 units are 34 mm", {{"headerHeight", "100"}}, 0, 0, 34, 292},
      {"an empty height is the default", {{"headerHeight", ""}}, 0, 0, 19, 292},
      {"a height that is no number is 0 (the header is cut away)", {{"headerHeight", "x"}}, 0, kNoBand, 0, 292},
      {"a margin that is no number is 0", {{"marginLeft", "abc"}}, 0, 0, 19, 292},
  };
  for (const Case& c : cases) {
    auto fields = c.settings;
    fields.push_back({"header", "<p font-size='10'>HEAD</p>"});
    fields.push_back({"content", "<p font-size='10'>BODY</p>"});
    fields.push_back({"footer", "<p font-size='10'>FOOT</p>"});
    const PrintReply reply = PrintForm(fields);
    const auto words = PdfWords(reply.pdfPath);
    const PdfWord* head = FindWord(words, "HEAD");
    const PdfWord* body = FindWord(words, "BODY");
    const PdfWord* foot = FindWord(words, "FOOT");
    ASSERT_TRUE(body && foot) << c.name;
    ASSERT_EQ(head == nullptr, c.headerTop == kNoBand) << c.name;
    if (!head) head = body;  // nothing of the header to check
    const struct {
      const char* what;
      double actual, expectedMm;
    } checks[] = {{"header top", head->yMin, c.headerTop == kNoBand ? c.bodyTop : c.headerTop},
                  {"body top", body->yMin, c.bodyTop},
                  {"footer top", foot->yMin, c.footerTop}, {"header left", head->xMin, c.left},
                  {"body left", body->xMin, c.left},       {"footer left", foot->xMin, c.left}};
    for (const auto& check : checks) {
      const double inset = check.actual - check.expectedMm * kPointsPerMm;
      EXPECT_TRUE(inset > kInsetMinPt && inset < kInsetMaxPt)
          << c.name << ": " << check.what << " at " << check.actual << " pt, expected " << check.expectedMm << " mm";
    }
  }
}

TEST_F(PdfPrintHandler, BreaksPagesAtTheBodyBottomAboveTheFooterReserve) {
  struct Case {
    const char* footerHeight;
    double bodyBottomMm;  // A4: 297 - (footerHeight x 0.35 + 2), whole millimetres
  };
  for (const Case& c : {Case{"15", 290}, Case{"0", 295}, Case{"60", 274}}) {
    const PrintReply reply = PrintForm({{"footerHeight", c.footerHeight}, {"content", Paragraphs("w", 120, 10)}});
    const auto words = PdfWords(reply.pdfPath);
    double lowest = 0;
    for (const auto& word : words) {
      if (word.page == 1) lowest = std::max(lowest, word.yMax);
    }
    const double bottom = c.bodyBottomMm * kPointsPerMm;
    EXPECT_LT(lowest, bottom) << c.footerHeight;
    // The next line (about 12 pt with its paragraph spacing) would not have fitted.
    EXPECT_GT(lowest, bottom - 30) << c.footerHeight;
  }
}

TEST_F(PdfPrintHandler, NumbersPagesAndDatesInTheBands) {
  // Find how many of these paragraphs fill a page, then ask for two pages and one line.
  const PrintReply probe = PrintForm({{"content", Paragraphs("w", 60, 20)}});
  const auto probeWords = PdfWords(probe.pdfPath);
  const PdfWord* firstOnPage2 = nullptr;
  for (const auto& word : probeWords) {
    if (word.page == 2) {
      firstOnPage2 = &word;
      break;
    }
  }
  ASSERT_NE(firstOnPage2, nullptr);
  const int perPage = firstOnPage2->text.mid(1).toInt() - 1;
  ASSERT_GT(perPage, 1);

  const QDate today = QDate::currentDate();
  const PrintReply reply =
      PrintForm({{"header", "<p>Page [PAG] of [PAGS]</p>"},
                 {"footer", "<p>[DATE] [DATE_EN]</p>"},
                 {"content", Paragraphs("w", 2 * perPage + 1, 20).replace("</doc>", "<p>[DATE] [PAG]</p></doc>")}});
  const auto words = PdfWords(reply.pdfPath);
  ASSERT_EQ(PdfPages(reply.pdfPath).size(), 3u);
  for (int page = 1; page <= 3; ++page) {
    const QString text = PageText(words, page);
    EXPECT_TRUE(text.startsWith(QString("Page %1 of 3").arg(page))) << text.toStdString();
    EXPECT_TRUE(text.endsWith(today.toString("dd/MM/yyyy") + " " + today.toString("MM/dd/yyyy")))
        << text.toStdString();
  }
  // Markers in the content stay as they are.
  EXPECT_TRUE(PageText(words, 3).contains("[DATE] [PAG]"));
}

TEST_F(PdfPrintHandler, PrintsParagraphsInTheirStyleAndTheDefaultStyle) {
  struct Case {
    const char* name;
    QString defaultStyle;
    QString itml;
    double expectedPt;  // the font size the word is printed in
  };
  const Case cases[] = {
      {"no style: 7 pt", "", "<p>word</p>", 7},
      {"own size", "", "<p font-size='14'>word</p>", 14},
      {"size from the default style", "font-family='DejaVu Sans' font-size=21", "<p>word</p>", 21},
      {"a later item wins", "font-size=8 font-size=14", "<p>word</p>", 14},
      {"only the text between the first two =", "font-size=14=3", "<p>word</p>", 14},
      {"quotes are dropped", "font-size=%2214%22", "<p>word</p>", 14},
  };
  // A word's box height grows in proportion to its font size.
  const PrintReply reference = PrintForm({{"content", "<p font-size='10'>word</p>"}});
  const auto referenceWords = PdfWords(reference.pdfPath);
  const PdfWord* ten = FindWord(referenceWords, "word");
  ASSERT_NE(ten, nullptr);
  const double boxPerPoint = (ten->yMax - ten->yMin) / 10;
  for (const Case& c : cases) {
    const PrintReply reply = PrintForm({{"defaultStyle", c.defaultStyle}, {"content", c.itml}});
    const auto words = PdfWords(reply.pdfPath);
    const PdfWord* word = FindWord(words, "word");
    ASSERT_NE(word, nullptr) << c.name;
    EXPECT_NEAR((word->yMax - word->yMin) / boxPerPoint, c.expectedPt, 0.5) << c.name;
  }
}

TEST_F(PdfPrintHandler, KeepsLatin1Text) {
  const PrintReply reply = PrintForm({{"content", QString::fromUtf8("<p>Ação não é difícil \xE2\x82\xAC</p>")}});
  EXPECT_EQ(PageText(PdfWords(reply.pdfPath), 1), QString::fromUtf8("Ação não é difícil ?"));
}

TEST_F(PdfPrintHandler, LaysTablesOutInRowsAndRepeatsHeaderRows) {
  QString itml = "<table cols='30%,70%' headerRows='1'><td>Quando</td><td>Evento</td>";
  for (int i = 1; i <= 150; ++i) itml += QString("<td>t%1</td><td>e%1</td>").arg(i);
  itml += "</table>";
  const PrintReply reply = PrintForm({{"content", itml}});
  const auto words = PdfWords(reply.pdfPath);
  const PdfWord* t1 = FindWord(words, "t1");
  const PdfWord* e1 = FindWord(words, "e1");
  const PdfWord* t2 = FindWord(words, "t2");
  ASSERT_TRUE(t1 && e1 && t2);
  EXPECT_NEAR(e1->yMin, t1->yMin, 0.5);  // one row
  EXPECT_GT(e1->xMin, t1->xMax);
  EXPECT_NEAR(t2->xMin, t1->xMin, 0.5);  // next row, same column
  EXPECT_GT(t2->yMin, t1->yMax);
  const int pages = int(PdfPages(reply.pdfPath).size());
  ASSERT_GE(pages, 2);
  for (int page = 1; page <= pages; ++page) {
    const PdfWord* head = FindWord(words, "Quando", page);
    EXPECT_NE(head, nullptr) << "page " << page;
  }
}

TEST_F(PdfPrintHandler, DrawsCellBordersInTheirColour) {
  const PrintReply reply = PrintForm(
      {{"content", "<table cols='1,1'><td border-color='#0000ff' font-size='20'>boxed</td><td font-size='20'>free</td></table>"}});
  const auto words = PdfWords(reply.pdfPath);
  const PdfWord* boxed = FindWord(words, "boxed");
  const PdfWord* free = FindWord(words, "free");
  ASSERT_TRUE(boxed && free);
  const int dpi = 144;
  const double scale = dpi / 72.0;
  const QRect blue = ColourBox(RenderPage(reply.pdfPath, 1, dpi), QColor(0, 0, 255));
  ASSERT_FALSE(blue.isNull());
  // The border lines run round the boxed word and stop before the free one.
  const double middleY = (boxed->yMin + boxed->yMax) / 2 * scale;
  EXPECT_LT(blue.top(), middleY);
  EXPECT_GT(blue.bottom(), middleY);
  EXPECT_LE(blue.left(), boxed->xMin * scale + 1);
  EXPECT_GE(blue.right(), boxed->xMax * scale - 1);
  EXPECT_LT(blue.right(), free->xMin * scale);
  EXPECT_GT(blue.height(), 4);
}

TEST_F(PdfPrintHandler, SizesInlinePicturesAsAsked) {
  struct Case {
    const char* size;
    QSize picture;
    double width, height;  // pixels of the markup
  };
  const Case cases[] = {{"100x50", QSize(400, 100), 135, 33.75},
                        {"100x50", QSize(100, 100), 67.5, 67.5},
                        {"60", QSize(50, 100), 40.5, 81}};
  // The rich-text engine takes markup pixels at the screen's logical resolution.
  const double pointsPerPixel = 72.0 / QGuiApplication::primaryScreen()->logicalDotsPerInchY();
  for (const Case& c : cases) {
    const QString src = PngDataUrl(SolidImage(c.picture.width(), c.picture.height(), Qt::red));
    const PrintReply reply = PrintForm({{"content", "<img src='" + src + "' size='" + c.size + "'/>"}});
    const QRect red = ColourBox(RenderPage(reply.pdfPath, 1, 72), Qt::red);
    EXPECT_NEAR(red.width(), c.width * pointsPerPixel, 2.0) << c.size;
    EXPECT_NEAR(red.height(), c.height * pointsPerPixel, 2.0) << c.size;
  }
}

TEST_F(PdfPrintHandler, FetchesRemotePicturesButNeverLocalFiles) {
  LoopbackHttpServer server;
  SetPictureAddressRule(&LoopbackOnly);
  server.AddRoute("/green.png", {200, PngBytes(SolidImage(200, 100, Qt::green)), 0});
  const QString localFile = dir_.filePath("red.png");
  ASSERT_TRUE(SolidImage(200, 100, Qt::red).save(localFile));
  const QString itml = "<doc><img src='" + server.Url("/green.png") + "' size='100x50'/><img src='" +
                       QUrl::fromLocalFile(localFile).toString() + "' size='100x50'/><img src='" + localFile +
                       "' size='100x50'/></doc>";
  const PrintReply reply = PrintForm({{"content", itml}, {"header", "<img src='" + server.Url("/green.png") + "'/>"}});
  const QImage page = RenderPage(reply.pdfPath, 1, 72);
  EXPECT_FALSE(ColourBox(page, Qt::green).isNull());
  EXPECT_TRUE(ColourBox(page, Qt::red).isNull());
  EXPECT_EQ(server.Hits(), 2);  // content and the one page's header
}

// The plug-in runs as root: a template makes it send no request to this
// computer, the shell's own server included, whatever name it gives it.
TEST_F(PdfPrintHandler, FetchesNoPictureFromThisComputer) {
  LoopbackHttpServer own;
  own.AddRoute("/green.png", {200, PngBytes(SolidImage(200, 100, Qt::green)), 0});
  const QString port = QString::number(own.Port());
  for (const char* host : {"127.0.0.1", "localhost", "127.1", "0.0.0.0", "[::1]", "[::ffff:127.0.0.1]",
                              "user@127.0.0.1"}) {
    const QString src = "http://" + QString::fromLatin1(host) + ":" + port + "/green.png";
    const PrintReply reply = PrintForm({{"content", "<doc><img src='" + src + "' size='100x50'/></doc>"}});
    EXPECT_TRUE(ColourBox(RenderPage(reply.pdfPath, 1, 72), Qt::green).isNull()) << src.toStdString();
  }
  EXPECT_EQ(own.Hits(), 0);
}

// A template that names a local file, however it smuggles the name past the
// renderer, draws the missing-picture mark: the root child reads no file that
// only root may read, and a FIFO holds nothing up.
TEST_F(PdfPrintHandler, DrawsTheMissingPictureMarkForInjectedPaths) {
  ASSERT_TRUE(QDir(dir_.path()).mkdir("private"));
  const QString secret = dir_.filePath("private/red.png");
  ASSERT_TRUE(SolidImage(200, 200, Qt::red).save(secret));
  ASSERT_EQ(::chmod(secret.toLocal8Bit().constData(), 0600), 0);
  ASSERT_EQ(::chmod(dir_.filePath("private").toLocal8Bit().constData(), 0700), 0);
  const QString fifo = dir_.filePath("fifo");
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);

  // Someone reading the FIFO shows as a reader the writing end can open; the
  // watcher then lets the read end at once, so that a fault fails the test
  // instead of hanging it.
  std::atomic<bool> printing{true};
  std::atomic<int> fifoReaders{0};
  std::thread watcher([&] {
    while (printing) {
      const int fd = ::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ++fifoReaders;
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (const QString& path : {secret, fifo}) {
    // ("&" ends a parameter of the request, so no entity reaches a template.)
    const QString cases[] = {
        "<img align=\"center' src='" + path + "\" size=\"100\"/>",
        "<img align=\"center' src='" + QUrl::fromLocalFile(path).toString() + "\" size=\"100\"/>",
    };
    for (const QString& itml : cases) {
      const PrintReply reply = PrintForm({{"content", itml}, {"header", itml}});
      ASSERT_FALSE(reply.pdfPath.isEmpty());
      EXPECT_TRUE(ColourBox(RenderPage(reply.pdfPath, 1, 72), Qt::red).isNull()) << itml.toStdString();
    }
  }
  printing = false;
  watcher.join();
  EXPECT_EQ(fifoReaders.load(), 0);
}

// 25,000 paragraphs or 30,000 tables inside each other: answered with an
// error, and the process lives on.
TEST_F(PdfPrintHandler, RefusesTemplatesNestedTooDeeply) {
  const QString paragraphs = QString("<p>").repeated(25000) + "x" + QString("</p>").repeated(25000);
  const QString tables = QString("<table>").repeated(30000) + "x" + QString("</table>").repeated(30000);
  const char* parts[] = {"content", "header", "footer"};
  for (const char* part : parts) {
    for (const QString& itml : {paragraphs, tables}) {
      const PrintReply reply = Print(plugin_, dir_, "/print.aspx", FormBody({{part, itml}}));
      EXPECT_TRUE(reply.handled);
      EXPECT_EQ(reply.status, 400) << part;
      EXPECT_EQ(reply.body, QByteArray("[QL] Print template nested too deeply")) << part;
      EXPECT_TRUE(reply.headers.isEmpty());
    }
  }
  // A template within the bound still prints.
  const int levels = ITMLRenderer::kMaxNesting;
  const PrintReply reply = PrintForm({{"content", QString("<p>").repeated(levels) + "deep" + QString("</p>").repeated(levels)}});
  EXPECT_EQ(PageText(PdfWords(reply.pdfPath), 1), QStringLiteral("deep"));
}

// Five pictures at a server that takes the connection and never answers: the
// print ends once its time for pictures is spent, without trying the rest.
TEST_F(PdfPrintHandler, SpendsABoundedTimeOnThePicturesOfAPrint) {
  SilentListener hung;
  SetPictureAddressRule(&LoopbackOnly);
  QString itml = "<doc>";
  for (int i = 0; i < 5; ++i) itml += "<img src='" + hung.Url("/" + QString::number(i) + ".png") + "' size='50'/>";
  itml += "<p>after</p></doc>";
  const PrintReply reply = PrintForm({{"content", itml}});
  EXPECT_EQ(PageText(PdfWords(reply.pdfPath), 1), QStringLiteral("after"));
  // Each fetch may take its own limit of 10 s; the print's 20 s hold two.
  EXPECT_LT(hung.Connections(), 5);
  EXPECT_GE(PDFPrintHandler::kPictureTimePerPrintMs / RemoteImageFetcher::kDefaultTimeLimitMs, hung.Connections());
}

// Any method prints and a print fetches pictures: a page of another site is
// refused as for a request that changes something, whatever its method.
TEST_F(PdfPrintHandler, RefusesRequestsOfAForeignOrigin) {
  LoopbackHttpServer own;
  SetPictureAddressRule(&LoopbackOnly);
  own.AddRoute("/green.png", {200, PngBytes(SolidImage(20, 10, Qt::green)), 0});
  const QByteArray form = FormBody({{"content", "<doc><img src='" + own.Url("/green.png") + "'/></doc>"}});
  const QString host = "127.0.0.1:" + QString::number(own.Port());
  struct Case {
    const char* method;
    const char* origin;  // nullptr: none
    bool printed;
  } cases[] = {
      {"HTTP_GET", "http://evil.example", false},
      {"HTTP_POST", "http://evil.example", false},
      {"HTTP_GET", "null", false},
      {"HTTP_POST", nullptr, true},
      {"HTTP_GET", "http://127.0.0.1:", true},
  };
  int hits = 0;
  for (const Case& c : cases) {
    QHash<QString, QString> headers{{"host", host}};
    if (c.origin) headers.insert("origin", QString::fromLatin1(c.origin) + (c.printed ? host.mid(10) : QString()));
    const PrintReply reply = Print(plugin_, dir_, "/print.aspx", form, c.method, headers);
    EXPECT_TRUE(reply.handled);
    EXPECT_EQ(reply.status, c.printed ? 0 : 403) << c.method << " " << (c.origin ? c.origin : "-");
    EXPECT_EQ(!reply.pdfPath.isEmpty(), c.printed) << c.method;
    if (c.printed) ++hits;
    EXPECT_EQ(own.Hits(), hits) << c.method;
  }
}

TEST_F(PdfPrintHandler, RendersOneRequestAtATime) {
  LoopbackHttpServer server;
  SetPictureAddressRule(&LoopbackOnly);
  server.AddRoute("/slow.png", {200, PngBytes(SolidImage(10, 10, Qt::green)), 300});
  // A second request reaching the shell's server while the first one waits for
  // its picture would arrive as an event on this thread.
  bool secondServed = false;
  QTimer::singleShot(0, [&] {
    const PrintReply second = Print(plugin_, dir_, "/print.aspx", FormBody({{"content", "<p>second</p>"}}));
    secondServed = second.handled && !second.pdfPath.isEmpty();
  });
  const PrintReply first = PrintForm({{"content", "<doc><img src='" + server.Url("/slow.png") + "'/><p>outer</p></doc>"}});
  EXPECT_FALSE(secondServed);
  EXPECT_EQ(PageText(PdfWords(first.pdfPath), 1), QStringLiteral("outer"));
  QCoreApplication::processEvents();
  EXPECT_TRUE(secondServed);
}

TEST_F(PdfPrintHandler, PrintsOnePageForAnEmptyContent) {
  const PrintReply reply = PrintForm({{"header", "<p>only the head</p>"}});
  ASSERT_EQ(PdfPages(reply.pdfPath).size(), 1u);
  EXPECT_EQ(PageText(PdfWords(reply.pdfPath), 1), QStringLiteral("only the head"));
  // The sheet's outline: a hairline along the left and top edges.
  const QImage page = RenderPage(reply.pdfPath, 1, 72, false);
  int left = 0;
  int top = 0;
  for (int y = 0; y < page.height(); ++y) left += qGray(page.pixel(0, y)) < 128;
  for (int x = 0; x < page.width(); ++x) top += qGray(page.pixel(x, 0)) < 128;
  EXPECT_EQ(left, page.height());
  EXPECT_EQ(top, page.width());
}

TEST_F(PdfPrintHandler, AnswersAnErrorWhenNoPdfCanBeWritten) {
  const QByteArray saved = qgetenv("TMPDIR");
  qputenv("TMPDIR", dir_.filePath("missing").toLocal8Bit());
  const PrintReply reply = Print(plugin_, dir_, "/print.aspx", FormBody({{"content", "<p>x</p>"}}));
  if (saved.isNull()) {
    qunsetenv("TMPDIR");
  } else {
    qputenv("TMPDIR", saved);
  }
  EXPECT_TRUE(reply.handled);
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(reply.body.isEmpty());
}

TEST_F(PdfPrintHandler, LeavesNoTemporaryFilesBehind) {
  const QByteArray saved = qgetenv("TMPDIR");
  const QString temp = dir_.filePath("tmp");
  ASSERT_TRUE(QDir().mkpath(temp));
  qputenv("TMPDIR", temp.toLocal8Bit());
  PrintForm({{"content", "<p>x</p>"}});
  if (saved.isNull()) {
    qunsetenv("TMPDIR");
  } else {
    qputenv("TMPDIR", saved);
  }
  EXPECT_TRUE(QDir(temp).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

namespace {
QStringList* g_traces = nullptr;
void CaptureTrace(QtMsgType, const QMessageLogContext&, const QString& message) { g_traces->append(message); }
}  // namespace

TEST_F(PdfPrintHandler, KeepsRequestDataOutOfItsTraces) {
  // The shell's root child relays every trace line to the desktop session,
  // where "[EXEC]...[/EXEC]" runs a command.
  QStringList traces;
  g_traces = &traces;
  const QtMessageHandler previous = qInstallMessageHandler(CaptureTrace);
  const PrintReply reply = PrintForm(
      {{"content", "<table cols='[EXEC]xmessage cols[/EXEC]'><td>[EXEC]xmessage text[/EXEC]</td></table>"},
       {"header", "<p>[BROW] http://example.invalid/</p>"}});
  qInstallMessageHandler(previous);
  g_traces = nullptr;
  const QString all = traces.join('\n');
  EXPECT_FALSE(all.contains("[EXEC]"));
  EXPECT_FALSE(all.contains("xmessage"));
  EXPECT_FALSE(all.contains("[BROW]"));
  // The progress traces are still there, in order.
  int at = 0;
  for (const char* step : {"print!", "print.A", "print.B", "print.C", "print.D", "print.E"}) {
    const int found = traces.indexOf(step, at);
    EXPECT_GE(found, at) << step;
    at = std::max(at, found);
  }
  EXPECT_TRUE(PageText(PdfWords(reply.pdfPath), 1).contains("xmessage text"));
}
