// The log routes: the event log through the fake client library's file
// transfer (selection, export download, upload, emptying) and the history
// logs of UPS directory 000, over logs written with LogClass.
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include "translator_helper.h"

using namespace trtest;

namespace {

// The first second of a day, as the logs count local time.
constexpr int32_t kDay = 1704067200;
// Widened before the multiplication: 1704067200 * 1000 does not fit in 32 bits.
constexpr qint64 kDayMs = qint64(kDay) * 1000;

// The event log fixture: (date-time, event code).
const std::vector<std::pair<int32_t, int16_t>> kEvents = {
    {kDay - 1, 10},      // the day before: status
    {kDay, 3},           // failures
    {kDay + 3600, 36},   // shutdown
    {kDay + 86399, 50},  // the last second of the day: shutdown
    {kDay + 86400, 52},  // the next day: failures
    {kDay + 90000, 45},  // others
    {kDay + 90001, -1},  // others
    {kDay + 90002, 0},   // others
    {kDay + 90003, 54},  // shutdown
    {kDay + 90004, 35},  // status
    {kDay + 90005, 9},   // failures
};

// Turns the short (time, event code) pairs into full log records in the same order. Record fills
// the other fields, so tests that need only times and codes can leave them out.
std::vector<std::pair<int32_t, log_struct>> Entries(const std::vector<std::pair<int32_t, int16_t>>& events) {
  std::vector<std::pair<int32_t, log_struct>> entries;
  for (const auto& [time, event] : events) entries.emplace_back(time, Record(event));
  return entries;
}

// Yields an empty array also when the body is no such document, so tests for an empty log compare
// the whole body where the form matters.
QJsonArray Lines(const Reply& reply) { return Json(reply.body)["lines"].toArray(); }

class LogRoutes : public PluginTest {
 protected:
  // Writes the log, starts the plug-in and then names the file as what the fake server hands over.
  // Callers wrap it in ASSERT_NO_FATAL_FAILURE because a failed assertion leaves only this
  // function, and the test would go on without a running plug-in.
  void StartWithEventLog(const std::vector<std::pair<int32_t, int16_t>>& events = kEvents) {
    serverLog_ = inst_.path("server-logevt.rgt");
    WriteLog(serverLog_, Entries(events));
    ASSERT_NO_FATAL_FAILURE(Start());
    inst_.script("download.0=" + serverLog_ + "\n");
  }
  // Kept so that a test can compare a download with the file itself or name it again in a new
  // script.
  QString serverLog_;
};

}  // namespace

TEST_F(LogRoutes, SelectsRecordsByCategoryAndDay) {
  ASSERT_NO_FATAL_FAILURE(StartWithEventLog());
  const QByteArray day = QByteArray::number(kDayMs);
  struct Case {
    QByteArray query;
    std::vector<int> events;
  };
  // "since" is compared to the millisecond: kDayMs + 1 already drops the record at kDay. "until"
  // names a day by its start and takes in all of it: until=kDayMs keeps kDay + 86399 and drops
  // kDay + 86400. An unreadable "since" sets no limit, while an unreadable "until" lets nothing
  // through. Categories are case sensitive, and a list of them keeps the log's order:
  // status,shutdown gives 10, 36, 50, 54, 35.
  const Case cases[] = {
      {"", {10, 3, 36, 50, 52, 45, -1, 0, 54, 35, 9}},
      {"?filter=status", {10, 35}},
      {"?filter=failures", {3, 52, 9}},
      {"?filter=shutdown", {36, 50, 54}},
      {"?filter=others", {45, -1, 0}},
      {"?filter=status,shutdown", {10, 36, 50, 54, 35}},
      {"?filter=Status", {}},
      {"?since=" + day + "&until=" + day, {3, 36, 50}},
      {"?until=" + day + "&since=" + day + "&filter=shutdown", {36, 50}},
      {"?since=" + QByteArray::number(kDayMs + 1), {36, 50, 52, 45, -1, 0, 54, 35, 9}},
      {"?until=" + QByteArray::number(kDayMs - 86400000), {10}},
      {"?since=abc", {10, 3, 36, 50, 52, 45, -1, 0, 54, 35, 9}},
      {"?until=abc", {}},
      {"?since=5&filter=status", {10, 35}},
      {"?filter=failures&since=" + QByteArray::number(kDayMs + 86400000), {52, 9}},
      {"?filter%3Dstatus", {10, 35}},  // the query is read decoded
  };
  for (const Case& c : cases) {
    const Reply reply = Get("/mon/1.0/device/000/log" + c.query);
    EXPECT_EQ(reply.status, 0) << c.query.toStdString();
    EXPECT_EQ(Events(reply.body), c.events) << c.query.toStdString();
  }
  // Items carry the record's date in milliseconds, its event and its texts.
  const QJsonObject first = Lines(Get("/mon/1.0/device/000/log?filter=failures"))[0].toObject();
  // Read as a double because the milliseconds exceed an int, for which toInt would return its
  // default, 0.
  EXPECT_EQ(first["datetime"].toDouble(), double(kDayMs));
  EXPECT_EQ(first["vars"].toObject()["vInput"].toDouble(), 127.5);
  EXPECT_EQ(first["status"].toObject()["connected"].toInt(), 1);
  EXPECT_EQ(first["failures"].toObject().size(), 12);
}

TEST_F(LogRoutes, AnyThreeDigitIdReadsTheFirstServersLog) {
  ASSERT_NO_FATAL_FAILURE(StartWithEventLog({{kDay, 10}}));
  EXPECT_EQ(Events(Get("/mon/1.0/device/007/log").body), std::vector<int>({10}));
  // The id 007 still leads to server 0; it selects nothing.
  EXPECT_TRUE(inst_.journal().contains("FileDownload 0 //LOGEVTFILE//"));
}

TEST_F(LogRoutes, DownloadIsTheServersLogByteForByte) {
  ASSERT_NO_FATAL_FAILURE(StartWithEventLog());
  const QDateTime before = QDateTime::currentDateTime();
  const Reply reply = Get("/mon/1.0/device/000/log/download");
  const QDateTime after = QDateTime::currentDateTime();
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.body, ReadFile(serverLog_));
  // Each record takes 72 bytes, so the 11 events make 792.
  EXPECT_EQ(reply.body.size(), int(kEvents.size() * 72));
  ASSERT_EQ(reply.headers.size(), 2);
  EXPECT_EQ(reply.headers[0], "Content-Type:application/octet-stream");
  const QRegularExpressionMatch name = QRegularExpression(
      "^Content-Disposition:attachment;filename=\"(\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2})\\.kor\"$")
                                           .match(reply.headers[1]);
  ASSERT_TRUE(name.hasMatch()) << reply.headers[1].toStdString();
  const QDateTime stamp = QDateTime::fromString(name.captured(1), "yyyy-MM-dd_hh-mm-ss");
  // The file name holds whole seconds, so it can lie up to a second before the time noted: a
  // request at 05.8 is stamped 05.
  EXPECT_GE(stamp, before.addSecs(-1));
  EXPECT_LE(stamp, after);

  // The export read back by the page gives the lines the server's log gives.
  for (const QByteArray& query : {QByteArray(), QByteArray("?filter=shutdown&since=") + QByteArray::number(kDayMs)}) {
    // The exported bytes go back as the upload, with and without a query, so the reader must parse
    // and select just as the log route does.
    const Reply uploaded = Call(plugin_, "HTTP_POST", "/mon/1.0/log/reader" + query, reply.body);
    EXPECT_EQ(uploaded.status, 202);
    EXPECT_EQ(uploaded.body, Get("/mon/1.0/device/000/log" + query).body);
  }
}

TEST_F(LogRoutes, UploadsThatHoldNoLog) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Reply empty = Call(plugin_, "HTTP_POST", "/mon/1.0/log/reader", QByteArray());
  // An upload is answered with 202 even when it holds nothing; an empty one is an empty log and no
  // error.
  EXPECT_EQ(empty.status, 202);
  EXPECT_EQ(empty.body, QByteArray("{\"lines\": []}"));
  // Nine bytes, less than one 72-byte record.
  const Reply garbage = Call(plugin_, "HTTP_POST", "/mon/1.0/log/reader", QByteArray("not a log"));
  EXPECT_EQ(garbage.status, 202);
  EXPECT_EQ(Lines(garbage).size(), 0);
  EXPECT_EQ(inst_.journal(), QStringList({"CliStart"}));  // the server is not asked
}

TEST_F(LogRoutes, EmptyingTheLogNeedsTheConfirmation) {
  ASSERT_NO_FATAL_FAILURE(StartWithEventLog());
  for (const char* target : {"/mon/1.0/device/000/log", "/mon/1.0/device/000/log?{\"confirm\":0}",
                             "/mon/1.0/device/000/log?confirm"}) {
    const Reply refused = Call(plugin_, "HTTP_DELETE", target);
    EXPECT_EQ(refused.status, 403) << target;
    EXPECT_FALSE(refused.hasBody);
  }
  // Checked after all three refusals, then once more through the log itself, which still has its
  // 11 records.
  EXPECT_FALSE(inst_.journal().contains("PWRSrvClearLog 0"));
  EXPECT_EQ(Lines(Get("/mon/1.0/device/000/log")).size(), int(kEvents.size()));

  // The confirmation is read decoded here too: the query stands for {"confirm": 1}.
  const Reply done = Call(plugin_, "HTTP_DELETE", "/mon/1.0/device/000/log?%7B%22confirm%22:%201%7D");
  EXPECT_EQ(done.status, 204);
  EXPECT_TRUE(inst_.journal().contains("PWRSrvClearLog 0"));
  EXPECT_EQ(Get("/mon/1.0/device/000/log").body, QByteArray("{\"lines\": []}"));

  // The download is named again next to the failure, so that the clearing is the one call that
  // goes wrong. The answer must then be 500 and not the 204 of a cleared log.
  inst_.script("download.0=" + serverLog_ + "\nfail.PWRSrvClearLog=1\n");
  EXPECT_EQ(Call(plugin_, "HTTP_DELETE", "/mon/1.0/device/000/log?{\"confirm\":1}").status, 500);
}

TEST_F(LogRoutes, ATransferThatBringsNoFileIsAnError) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The transfer itself is accepted here, but no file comes of it; in the second script the call
  // to start it fails. Both end as 500, never as an empty log.
  inst_.script("download.0=" + inst_.path("no-such-log.rgt") + "\n");
  for (const char* target : {"/mon/1.0/device/000/log", "/mon/1.0/device/000/log/download"}) {
    const Reply reply = Get(target);
    EXPECT_EQ(reply.status, 500) << target;
    EXPECT_FALSE(reply.hasBody) << target;
  }
  inst_.script("download.0=" + inst_.path("no-such-log.rgt") + "\nfail.FileDownload=1\n");
  EXPECT_EQ(Get("/mon/1.0/device/000/log").status, 500);
}

TEST_F(LogRoutes, AStalledTransferEndsWithinTheTimeLimit) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // setProperty does not complain about an undeclared name, it just adds a dynamic property. That
  // the limit was really used shows in the status below.
  PluginObject()->setProperty("downloadTimeLimitMs", 300);
  // The transfer ends (without the file) at the 2000th look at its progress: the route
  // looks every 10 ms at most, so only a limit below 20 s can end it first, and the
  // default minute would see it end instead.
  inst_.script(QStringLiteral("download.0=hang 2000\n"));
  const Reply reply = Get("/mon/1.0/device/000/log/download");
  // 504 also tells this end from a transfer that finished without a file, which gives 500.
  EXPECT_EQ(reply.status, 504) << "the limit set, not the default";
  EXPECT_FALSE(reply.hasBody);
  EXPECT_FALSE(reply.hasHeaders);
  EXPECT_TRUE(inst_.journal().contains("FileCancelDownload 0 1")) << "ended by the limit";
}

TEST_F(LogRoutes, HistoryLogsAsJsonOrTable) {
  // Three logs with different codes and lengths, so a letter that opens the wrong file shows at
  // once.
  WriteLog(inst_.path("000/loghora.rgt"), Entries({{kDay, 21}, {kDay + 3600, 22}}));
  WriteLog(inst_.path("000/logdia.rgt"), Entries({{kDay, 31}}));
  WriteLog(inst_.path("000/logmes.rgt"), Entries({{kDay, 41}, {kDay + 86400, 42}, {kDay + 172800, 43}}));
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* segment;
    std::vector<int> events;
    bool table;
  };
  // The first letter decides, in either case, and the rest is ignored: "HI" is H. H, D and M give
  // the hour, day and month log as JSON, and the letter after each one (I, E, N) gives the same
  // log as a table.
  const Case cases[] = {
      {"H", {21, 22}, false}, {"h", {21, 22}, false}, {"HI", {21, 22}, false}, {"D", {31}, false},
      {"M", {41, 42, 43}, false}, {"I", {21, 22}, true}, {"e", {31}, true}, {"N", {41, 42, 43}, true},
  };
  for (const Case& c : cases) {
    const Reply reply = Get(QByteArray("/mon/1.0/device/000/histlog/") + c.segment);
    EXPECT_EQ(reply.status, 0) << c.segment;
    if (!c.table) {
      EXPECT_EQ(Events(reply.body), c.events) << c.segment;
      continue;
    }
    const QStringList rows = QString::fromUtf8(reply.body).split('\n');
    // Two records, for instance, make four parts: the header, two rows and the empty text after
    // the last line feed.
    ASSERT_EQ(rows.size(), int(c.events.size()) + 2) << c.segment;  // header, rows, the text after the last LF
    EXPECT_TRUE(rows[0].startsWith("#DATETIME\tEVENT\tVARS_VINPUT\t"));
    EXPECT_EQ(rows.last(), "");
    for (size_t i = 0; i < c.events.size(); ++i) {
      // Row 0 is the header, so record i stands in row i + 1.
      const QStringList columns = rows[int(i) + 1].split('\t');
      EXPECT_EQ(columns.size(), 32);
      EXPECT_EQ(columns[1].toInt(), c.events[i]);
    }
  }
  // Takes the first column of the first row after the header: the table gives its times in
  // milliseconds, like the JSON form.
  EXPECT_EQ(QString::fromUtf8(Get("/mon/1.0/device/000/histlog/N").body).section('\n', 1, 1).section('\t', 0, 0),
            QString::number(kDayMs));
  for (const char* target : {"/mon/1.0/device/000/histlog/X", "/mon/1.0/device/000/histlog/",
                             "/mon/1.0/device/000/histlog/1"}) {
    const Reply reply = Get(target);
    // A wrong or missing letter is an error of the request, unlike a path that no route matches,
    // which ends with status 0.
    EXPECT_EQ(reply.status, 400) << target;
    EXPECT_FALSE(reply.hasBody);
  }
}

TEST_F(LogRoutes, MissingHistoryLogsAreEmpty) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A history log that does not exist yet is read as empty, whereas an event log that the server
  // does not deliver is an error.
  EXPECT_EQ(Get("/mon/1.0/device/000/histlog/D").body, QByteArray("{\"lines\": []}"));
  const QByteArray table = Get("/mon/1.0/device/000/histlog/E").body;
  EXPECT_TRUE(table.startsWith("#DATETIME\tEVENT\t"));
  // One line feed means the header alone.
  EXPECT_EQ(table.count('\n'), 1);
}

TEST_F(LogRoutes, WithoutTheConfigurationLibraryTheLogsAreAnError) {
  ASSERT_TRUE(QFile::remove(inst_.path("korcfg.so")));
  // The hour log is there, so the 500 is due to the library; a missing log would give an empty
  // list.
  WriteLog(inst_.path("000/loghora.rgt"), Entries({{kDay, 21}}));
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const char* target : {"/mon/1.0/device/000/histlog/H", "/mon/1.0/device/000/log"}) {
    EXPECT_EQ(Get(target).status, 500) << target;
  }
  // The same empty upload is answered with 202 when the library is present.
  EXPECT_EQ(Call(plugin_, "HTTP_POST", "/mon/1.0/log/reader", QByteArray()).status, 500);
  EXPECT_EQ(Get("/mon/1.0/device/000").status, 0);  // the state needs only the client library
}
