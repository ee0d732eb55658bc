#include "logroutes.h"

#include <QtCore/QDateTime>
#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <functional>
#include <string>

#include "config.h"
#include "korvalentprotocoltranslator.h"
#include "restcall.h"
#include "thclass.h"
#include "translatorhandler.h"

namespace logroutes {

namespace {

// The page's category of an event code.
const char* Category(int16_t event) {
  if (event >= 10 && event <= 35) return "status";
  if ((event >= 2 && event <= 9) || (event >= 51 && event <= 53)) return "failures";
  if ((event >= 36 && event <= 40) || event == 50 || event >= 54) return "shutdown";
  return "others";
}

qint64 DecimalOrZero(const QString& text) {
  bool ok = false;
  const qint64 value = text.toLongLong(&ok, 10);
  return ok ? value : 0;
}

// Which records a reading route answers with: since= and until= in
// milliseconds since 1970 (until names the first millisecond of the last day
// taken), filter= a text holding category names; each optional.
class Selection {
 public:
  explicit Selection(const RestCall& call)
      : filter_(call.queryValue(QStringLiteral("filter"))),
        since_(call.queryValue(QStringLiteral("since"))),
        until_(call.queryValue(QStringLiteral("until"))),
        sinceMs_(DecimalOrZero(since_)),
        untilMs_(DecimalOrZero(until_)) {}

  bool takes(int32_t time, const log_struct& record) const {
    const qint64 ms = static_cast<qint64>(time) * 1000;
    if (!filter_.isEmpty() && !filter_.contains(QLatin1String(Category(record.event)))) return false;
    if (!since_.isEmpty() && ms < sinceMs_) return false;
    // The whole day that begins at until; written so that a huge until cannot overflow.
    if (!until_.isEmpty() && ms - 86399999 > untilMs_) return false;
    return true;
  }

 private:
  QString filter_, since_, until_;
  qint64 sinceMs_, untilMs_;
};

// Calls fn for every record of the log file that the reader can read, oldest
// first; a file that cannot be opened has none.
void ForEachRecord(KorCfgDL& cfg, const QString& path, const std::function<void(int32_t, const log_struct&)>& fn) {
  void* log = cfg.LogReaderOpen(path.toUtf8().constData());
  if (!log) return;
  const int count = cfg.LogReaderRegCount(log);
  for (int i = 0; i < count; ++i) {
    int32_t time = 0;
    log_struct record{};
    if (cfg.LogReaderReadReg(log, i, &time, &record)) fn(time, record);
  }
  cfg.LogReaderClose(log);
}

std::string ReadLogLines(KorCfgDL& cfg, const QString& path, const Selection& selection) {
  LogLinesJson json;
  ForEachRecord(cfg, path, [&](int32_t time, const log_struct& record) {
    if (selection.takes(time, record)) json.add(time, record);
  });
  return json.text();
}

// A private directory for the request's log file (mode 0700, removed with the object).
struct RequestDir {
  QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/translatorhandler-XXXXXX")};
  QString file(const char* name) const { return dir.filePath(QLatin1String(name)); }
};

int DownloadTimeLimitMs(RestCall& call) {
  bool ok = false;
  const int limit = call.handler.property("downloadTimeLimitMs").toInt(&ok);
  return ok && limit > 0 ? limit : kDownloadTimeLimitMs;
}

struct HistoryFile {
  char letter;
  const char* file;
  bool table;  // HistoryLogTsv instead of LogLinesJson
};

// Brings a file of the server to local; 0 when it arrived, else the status
// to answer: 500 when the transfer could not start, was lost or ended without
// the file, 504 when it did not end in time.
int DownloadTo(RestCall& call, void* client, const char* remote, const QString& local) {
  PwrCliDL& cli = call.handler.pwrCli;
  int32_t id = 0;
  if (!cli.FileDownload(client, 0, remote, local.toUtf8().constData(), &id)) return 500;
  const int limit = DownloadTimeLimitMs(call);
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    int finished = 0;
    if (!cli.FileDownloadProgress(client, 0, id, nullptr, nullptr, nullptr, &finished)) return 500;
    if (finished) break;
    if (clock.elapsed() >= limit) {
      cli.FileCancelDownload(client, 0, id);
      qDebug() << "REST: transfer of" << remote << "gave no end within" << limit << "ms";
      return 504;
    }
    Delay(10);
  }
  // The client library writes the file only when the whole log arrived.
  return QFileInfo::exists(local) ? 0 : 500;
}

int DownloadEventLogTo(RestCall& call, void* client, const QString& local) {
  return DownloadTo(call, client, "//LOGEVTFILE//", local);
}

// How long the history route waits for the local monitor to answer.
constexpr int kLocalMonitorWaitMs = 2000;

// The history log as the monitor of UPS directory 000 has it. The monitor keeps
// up to a minute of samples in memory and writes them out before a transfer, so
// the log is fetched through it (on loopback, at the port of its settings);
// where no monitor answers, nothing waits in memory and the file is read as it is.
QString CurrentHistory(RestCall& call, const QString& path, const HistoryFile& history,
                       const RequestDir& dir) {
  PwrCliDL& cli = call.handler.pwrCli;
  korvalent_pwrsrv_config config{};
  if (!dir.dir.isValid() || !cli.IsLoaded() || !call.handler.korCfg.GetPwrSrvConfig("000", &config, 0)) {
    return path;
  }
  void* client = cli.CliStart2("127.0.0.1", config.port, "REST");
  if (!client) return path;
  // Transfers need the connection up; a monitor that does not answer soon runs not.
  QElapsedTimer clock;
  clock.start();
  int16_t connected = 0;
  while (cli.GetServerInfoByIndex(client, 0, nullptr, nullptr, &connected, nullptr) && !connected &&
         clock.elapsed() < kLocalMonitorWaitMs) {
    Delay(10);
  }
  const QString local = dir.file(history.file);
  const int status = connected ? DownloadTo(call, client, history.file, local) : 500;
  cli.CliStop(client);
  return status == 0 ? local : path;
}

const HistoryFile kHistoryFiles[] = {
    {'H', "loghora.rgt", false}, {'D', "logdia.rgt", false}, {'M', "logmes.rgt", false},
    {'I', "loghora.rgt", true},  {'E', "logdia.rgt", true},  {'N', "logmes.rgt", true},
};

}  // namespace

void ReadEventLog(RestCall& call) {
  QString id;
  if (!call.deviceId(&id) || !call.ensureConfig()) return;
  void* client = call.ensureClient();
  if (!client) return;
  const Selection selection(call);
  RequestDir dir;
  if (!dir.dir.isValid()) return call.fail(500);
  const QString local = dir.file("logevt.rgt");
  if (const int status = DownloadEventLogTo(call, client, local)) return call.fail(status);
  call.answerLatin1(ReadLogLines(call.handler.korCfg, local, selection));
}

void ReadUploadedLog(RestCall& call) {
  if (!call.ensureConfig()) return;
  const Selection selection(call);
  RequestDir dir;
  if (!dir.dir.isValid()) return call.fail(500);
  const QString local = dir.file("export.kor");
  QFile file(local);
  if (!file.open(QIODevice::WriteOnly) || file.write(call.request.body) != call.request.body.size() ||
      !file.flush()) {
    return call.fail(500);
  }
  file.close();
  call.answerLatin1(ReadLogLines(call.handler.korCfg, local, selection), 202);
}

void ClearEventLog(RestCall& call) {
  QString id;
  if (!call.deviceId(&id)) return;
  void* client = call.ensureClient();
  if (!client) return;
  if (!call.isConfirmed()) return call.fail(403);
  if (!call.handler.pwrCli.PWRSrvClearLog(client, 0)) return call.fail(500);
  call.answerEmpty(204);
}

void DownloadEventLog(RestCall& call) {
  QString id;
  if (!call.deviceId(&id)) return;
  void* client = call.ensureClient();
  if (!client) return;
  const QString name = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss")) +
                       QStringLiteral(".kor");
  RequestDir dir;
  if (!dir.dir.isValid()) return call.fail(500);
  const QString local = dir.file("logevt.rgt");
  if (const int status = DownloadEventLogTo(call, client, local)) return call.fail(status);
  QFile file(local);
  if (!file.open(QIODevice::ReadOnly)) return call.fail(500);
  call.answerBytes(file.readAll());
  call.addHeader(QStringLiteral("Content-Type:application/octet-stream"));
  call.addHeader(QStringLiteral("Content-Disposition:attachment;filename=\"") + name + QLatin1Char('"'));
}

void HistoryLog(RestCall& call) {
  QString id;
  if (!call.deviceId(&id)) return;
  const QString letter = call.request.path.section(QLatin1Char('/'), -1).toUpper().left(1);
  const HistoryFile* history = nullptr;
  for (const HistoryFile& candidate : kHistoryFiles) {
    if (letter == QLatin1Char(candidate.letter)) history = &candidate;
  }
  if (!history) return call.fail(400);
  if (!call.ensureConfig()) return;
  // The history of this installation's first UPS, whatever the id: the
  // monitor server writes it here and the client library cannot fetch it.
  RequestDir dir;
  const QString path = CurrentHistory(call,
                                      QString::fromStdString(GetKorvalentPath()) + QStringLiteral("000/") +
                                          QLatin1String(history->file),
                                      *history, dir);
  KorCfgDL& cfg = call.handler.korCfg;
  if (history->table) {
    HistoryLogTsv tsv;
    ForEachRecord(cfg, path, [&](int32_t time, const log_struct& record) { tsv.add(time, record); });
    call.answerLatin1(tsv.text());
  } else {
    LogLinesJson json;
    ForEachRecord(cfg, path, [&](int32_t time, const log_struct& record) { json.add(time, record); });
    call.answerLatin1(json.text());
  }
}

}  // namespace logroutes
