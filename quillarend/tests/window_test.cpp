// The arithmetic and text rules of the window and the web views, without a
// display: window placement, tray list pairing, window-name markers, fades,
// desktop links and the script strings the shell hands to a page; and, on the
// offscreen platform, what becomes of a window that a page opens.
#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QMimeData>
#include <QtCore/QPointer>
#include <QtCore/QThread>
#include <QtWebKit/QWebSettings>
#include <QtWebKitWidgets/QWebFrame>
#include <QtWidgets/QApplication>

#include "mainwindow.h"
#include "quillarendwebview.h"

TEST(Placement, FixedSizeCentredOnTheScreen) {
  struct Case {
    QSize screen;
    float f;
    int minW, maxW, minH, maxH;
    QRect expected;
  } cases[] = {
      {{1920, 1080}, 0.7f, 760, 760, 500, 500, {580, 290, 760, 500}},
      {{1280, 800}, 0.7f, 700, 700, 400, 400, {290, 200, 700, 400}},
      // The fractions count only between the bounds; the maximum wins over the minimum.
      {{1000, 1000}, 0.5f, 100, 900, 100, 900, {250, 250, 500, 500}},
      {{1000, 1000}, 0.5f, 800, 600, 100, 900, {200, 250, 600, 500}},
      {{641, 481}, 1.0f, 0, 10000, 0, 10000, {0, 0, 641, 481}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mainwindow::centredGeometry(c.screen, c.f, c.f, c.minW, c.maxW, c.minH, c.maxH), c.expected)
        << c.screen.width() << "x" << c.screen.height();
}

TEST(TrayLists, ArePairedByPositionAsFarAsTheShorterReaches) {
  struct Case {
    const char* what;
    QString ids, names, icons;
    QStringList texts;  // "-" for a separator, "*" marks bold, "+" an icon item
  } cases[] = {
      {"entry, separator, bold", "a\tb\tc", "Abrir\t-\t<b>Sair", "", {"Abrir+", "-", "*Sair"}},
      {"three ids, two names", "a\tb\tc", "Um\tDois", "x\ty\tz", {"Um+", "Dois+"}},
      {"icons for the first only", "a\tb\tc", "Um\tDois\tTres", "i.png", {"Um+", "Dois", "Tres"}},
      {"closing tag stays", "a", "<b>Negrito</b>", "", {"*Negrito</b>+"}},
      {"empty items count", "a\t\tc", "Um\t\tTres", "", {"Um+", "", "Tres"}},
      {"not Latin-1", "a", QString::fromUtf8("Ação ✓"), "", {QString::fromUtf8("Ação ?+")}},
  };
  for (const auto& c : cases) {
    QStringList texts;
    for (const mainwindow::TrayEntry& e : mainwindow::trayEntries(c.ids, c.names, c.icons))
      texts << (e.separator ? QStringLiteral("-")
                            : (e.bold ? QStringLiteral("*") : QString()) + e.text + (e.hasIcon ? "+" : ""));
    EXPECT_EQ(texts, c.texts) << c.what;
  }
  const QList<mainwindow::TrayEntry> entries = mainwindow::trayEntries("_SHOW\tf()", "A\tB", "");
  EXPECT_EQ(entries.value(1).id, QStringLiteral("f()"));
}

TEST(ScriptString, ReachesThePageAsThePlainText) {
  EXPECT_EQ(mainwindow::scriptString(QStringLiteral("/home/a/b.pdf")), QStringLiteral("\"/home/a/b.pdf\""));
  EXPECT_EQ(mainwindow::scriptString(QStringLiteral("a\"b\\c\nd')")), QStringLiteral("\"a\\\"b\\\\c\\nd')\""));
}

TEST(WindowMarkers, AreReadAnywhereInTheName) {
  struct Case {
    const char* name;
    bool onTop, splash;
    const char* fade;  // nullptr: no fade marker
  } cases[] = {
      {"_STAYONTOP__FADE:20_", true, false, "20"},
      {"x_SPLASHSCREEN_y_STAYONTOP_", true, true, nullptr},
      {"_FADE:15", false, false, "15"},
      {"_FADE:abc_", false, false, "abc"},
      {"_FADE:_", false, false, ""},
      {"_stayontop_", false, false, nullptr},
  };
  for (const auto& c : cases) {
    const webview::WindowMarkers m = webview::windowMarkers(QString::fromLatin1(c.name));
    EXPECT_EQ(m.stayOnTop, c.onTop) << c.name;
    EXPECT_EQ(m.splashScreen, c.splash) << c.name;
    EXPECT_EQ(m.fade.isNull(), c.fade == nullptr) << c.name;
    if (c.fade) {
      EXPECT_EQ(m.fade, QString::fromLatin1(c.fade)) << c.name;
    }
  }
}

TEST(Fades, StepsFollowTheFadeValue) {
  struct Case {
    const char* value;
    int in, out;
  } cases[] = {{"20", 20, -10}, {"150", 150, -75}, {"15", 15, -7}, {"abc", 0, -1}, {"-10", -10, -1}, {"1", 1, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(webview::fadeNumber(QString::fromLatin1(c.value)), c.in) << c.value;
    EXPECT_EQ(webview::fadeOutStep(QString::fromLatin1(c.value)), c.out) << c.value;
  }
}

TEST(DesktopLinks, MailAndExternalLinksGoToTheDesktop) {
  struct Case {
    const char* url;
    const char* handed;  // nullptr: the view navigates
  } cases[] = {{"mailto:a@b.example", "mailto:a@b.example"},
               {"http://x.example/a#_EXTERNAL_", "http://x.example/a"},
               {"http://x.example/a#_external_", nullptr},
               {"http://x.example/a#_EXTERNAL_b", nullptr},
               {"MAILTO:a@b.example", nullptr}};
  for (const auto& c : cases) {
    QString address;
    EXPECT_EQ(webview::desktopTarget(QString::fromLatin1(c.url), &address), c.handed != nullptr) << c.url;
    if (c.handed) {
      EXPECT_EQ(address, QString::fromLatin1(c.handed)) << c.url;
    }
  }
}

TEST(Popups, AWindowThatItsPageClosesIsDeleted) {
  // Nothing owns a window that a page opens: left alone once closed, each one
  // would stay in memory for as long as the shell runs.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "window_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QWebSettings::globalSettings()->setAttribute(QWebSettings::JavascriptCanOpenWindows, true);
  QPointer<QWidget> popup;
  {
    QuillarendWebView opener;
    opener.setHtml(QStringLiteral("<html><body>abre</body></html>"));
    const QWidgetList before = QApplication::topLevelWidgets();
    opener.page()->mainFrame()->evaluateJavaScript(QStringLiteral("var popup = window.open('about:blank', 'teste');"));
    for (QWidget* w : QApplication::topLevelWidgets())
      if (!before.contains(w) && qobject_cast<QuillarendWebView*>(w)) popup = w;
    ASSERT_FALSE(popup.isNull()) << "the page opened no window";
    opener.page()->mainFrame()->evaluateJavaScript(QStringLiteral("popup.close();"));
    QElapsedTimer waited;
    waited.start();
    while (!popup.isNull() && waited.elapsed() < 60000) {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QThread::msleep(10);
    }
    EXPECT_TRUE(popup.isNull()) << "the closed window is still there";
  }
  delete popup.data();
}

// Dragged data that the engine would take for a script address, in any of the
// forms a drag carries an address, is not taken; ordinary addresses and text are.
TEST(Drops, ScriptAddressesAreRecognisedInEveryFormADragCarries) {
  struct Case {
    const char* format;  // "urls" for the URL list, else a MIME type for the text
    const char* data;
    bool script;
  } cases[] = {
      {"urls", "javascript:alert(1)", true},
      {"urls", "JavaScript:alert(1)", true},
      {"text/uri-list", "http://example.invalid/\r\n  javascript:alert(1)", true},
      {"text/plain", "  javascript:void 0", true},
      {"text/html", "javascript:alert(1)", true},
      {"urls", "http://127.0.0.1:8080/painel/", false},
      {"text/plain", "a javascript: lesson", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    QMimeData data;
    if (QByteArray(c.format) == "urls") {
      data.setUrls({QUrl(QString::fromLatin1(c.data))});
    } else {
      data.setData(QString::fromLatin1(c.format), QByteArray(c.data));
    }
    EXPECT_EQ(webview::carriesScriptAddress(&data), c.script);
  }
  EXPECT_FALSE(webview::carriesScriptAddress(nullptr));
}
