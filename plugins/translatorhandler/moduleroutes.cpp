/*
 * Answers the REST routes that list the installation's modules, report and change their running
 * and autostart state, and start or stop them. Requests name a module by id, and the control
 * routes accept only the fixed ids of IsModuleId, because the id becomes part of file paths and of
 * programs to launch. State is pieced together from program files on disk, the process check of
 * the handler, the service manager and marker files, and Action changes those same sources.
 * Daemons are launched directly, while Action passes desktop programs on through the gui.exec
 * file. Nothing is cached between requests, so each answer reflects the system at that moment.
 */
#include "moduleroutes.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QSaveFile>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtNetwork/QHostInfo>
#include <QtNetwork/QNetworkInterface>

#include <cstdlib>
#include <string>

#include "bodyfields.h"
#include "config.h"
#include "korvalentprotocoltranslator.h"
#include "restcall.h"
#include "svcmanager.h"
#include "translatorhandler.h"

namespace moduleroutes {

namespace {

// The files and processes lists are alternatives: one existing file makes the module installed,
// one live process makes it running.
struct Module {
  const char* id;
  // Mask tested against the flags byte in Installed, not a bit position.
  uint8_t bit;
  QStringList files;
  QStringList processes;
};

// The five listed modules in list order; korbat is known only to the control routes.
const Module* Listed() {
  // Built once on the first call and kept, so the returned pointer stays valid. Installed and List
  // loop to a literal 5, which must change together with this array.
  static const Module modules[5] = {
      {"korsrv", 1, {"korsrv", "korsrv.exe"}, {"korsrv"}},
      {"shutsrv", 2, {"shutsrv", "shutsrv.exe"}, {"shutsrv"}},
      {"korcli", 4, {"korcli", "korcli.exe", "korcli00.exe", "korcli01.exe", "korcli06.exe"},
       {"korcli", "korcli00", "korcli01", "korcli06"}},
      {"korbrws", 16, {"korbrws", "korbrws.exe"}, {"korbrws"}},
      {"korcloud", 32, {"korcloud", "korcloud.exe"}, {"korcloud"}},
  };
  return modules;
}

// Ends in a slash in every case, since callers append bare file names to it.
QString InstallDir() {
  QString dir = QFile::decodeName(GetKorvalentPath().c_str());
  if (!dir.endsWith(QLatin1Char('/'))) dir += QLatin1Char('/');
  return dir;
}

// A variable that is set but empty counts as unset and gives the fallback. The result ends in a
// slash, as with InstallDir.
QString FromEnvironment(const char* name, const QString& fallback) {
  const char* value = std::getenv(name);
  QString dir = value && *value ? QFile::decodeName(value) : fallback;
  if (!dir.endsWith(QLatin1Char('/'))) dir += QLatin1Char('/');
  return dir;
}

// Autostart of korcli is expressed by which of two file names exists; switching it is a rename
// between them.
QString AutostartEntry(bool enabled) {
  return FromEnvironment("KOR_AUTOSTART_DIR", QStringLiteral("/etc/xdg/autostart")) +
         (enabled ? QStringLiteral("korcli.desktop") : QStringLiteral("korcli.desktop_disabled"));
}

// Hands a command to the shell's desktop process: one line, written to a
// temporary file beside gui.exec and renamed into place, so the reader never
// sees half a line and a planted link is replaced rather than followed.
void WriteGuiExec(const QString& command) {
  const QString dir = FromEnvironment("KOR_GUI_EXEC_DIR", QCoreApplication::applicationDirPath());
  QSaveFile file(dir + QStringLiteral("gui.exec"));
  if (!file.open(QIODevice::WriteOnly)) return;
  // The trailing milliseconds make the same command sent again later produce a different file
  // content.
  file.write(("[EXEC]" + command + "[/EXEC]" + QString::number(QDateTime::currentMSecsSinceEpoch())).toUtf8());
  if (!file.commit()) qDebug() << "REST: gui.exec not written";
}

// How long a stopped module may take to end on SIGTERM before it is killed.
constexpr long kModuleStopMs = 10000;

bool Running(RestCall& call, const QString& id) { return call.handler.proccessIsRunning(id); }

// Stops this installation's own program file of that name: a daemon through its lock
// file, a GUI program through /proc/<pid>/exe, checked before any signal; a process
// elsewhere that only shares the name (another installation's, another user's program)
// is left alone.
void StopModule(const QString& program) {
  std::string report;
  StopOwnProgram(program.toStdString(), kModuleStopMs, &report);
  qDebug() << "REST:" << report.c_str();
}

// Removes blanks and double quotes, as the body's tokens are searched.
QString Normalised(const QByteArray& body) {
  QString text = QString::fromUtf8(body);
  return text.remove(QLatin1Char(' ')).remove(QLatin1Char('"'));
}

// The program file that runs a module: the name itself or with ".exe"; the
// GUI client also under its numbered names. Empty when none exists.
QString ProgramOf(const QString& dir, const QString& name) {
  // Later checks overwrite earlier ones: with both forms present the ".exe" wins, and with
  // korcli00.exe and korcli06.exe alone the result is korcli06.exe.
  QString program;
  if (QFile::exists(dir + name)) program = name;
  if (QFile::exists(dir + name + QStringLiteral(".exe"))) program = name + QStringLiteral(".exe");
  if (program.isEmpty() && name == QLatin1String("korcli")) {
    for (const char* numbered : {"korcli00.exe", "korcli01.exe", "korcli06.exe"}) {
      if (QFile::exists(dir + QLatin1String(numbered))) program = QLatin1String(numbered);
    }
  }
  return program;
}

// Holds the service manager open for one request and closes it on every return path. Without a
// handle both calls do nothing, so status leaves the caller's values as they were and they must be
// initialised first.
class ServiceList {
 public:
  explicit ServiceList(KorCfgDL& cfg) : cfg_(cfg), handle_(cfg.OpenSvcManager()) {}
  ~ServiceList() {
    if (handle_) cfg_.CloseSvcManager(handle_);
  }
  void status(const QString& id, int* running, int* automatic) {
    if (handle_) cfg_.GetSvcStatus(handle_, id.toLatin1().constData(), running, automatic);
  }
  void setAuto(const QString& id, bool on) {
    if (handle_) cfg_.SetSvcAuto(handle_, id.toLatin1().constData(), on ? 1 : 0);
  }

 private:
  KorCfgDL& cfg_;
  void* handle_;
};

}  // namespace

bool IsModuleId(const QString& text) {
  for (const char* id : {"korsrv", "shutsrv", "korcli", "korbrws", "korcloud", "korbat"}) {
    if (text == QLatin1String(id)) return true;
  }
  return false;
}

// Tests only how the path goes on after the prefix, so longer text after an id passes too; State
// and Action check the last segment exactly.
bool IsModulePath(const QString& path) {
  static const QString prefix = QStringLiteral("/mon/1.0/config/");
  if (!path.startsWith(prefix)) return false;
  for (const char* id : {"korsrv", "shutsrv", "korcli", "korbrws", "korcloud", "korbat"}) {
    if (path.midRef(prefix.size()).startsWith(QLatin1String(id))) return true;
  }
  return false;
}

void Installed(RestCall& call) {
  if (!call.ensureConfig()) return;
  uint8_t flags = 0;
  call.handler.korCfg.GetKorvalentInstalledModules(&flags);
  QStringList members;
  for (int i = 0; i < 5; ++i) {
    // With flags 5 (1 + 4), korsrv and korcli get 1 and the other three get 0.
    members << QStringLiteral("\"%1\":%2").arg(QLatin1String(Listed()[i].id)).arg((flags & Listed()[i].bit) ? 1 : 0);
  }
  call.answer(QLatin1Char('{') + members.join(QLatin1Char(',')) + QLatin1Char('}'));
}

void Environment(RestCall& call) {
  QString ip;
  for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
    if (address.protocol() == QAbstractSocket::IPv4Protocol && address != QHostAddress(QHostAddress::LocalHost)) {
      ip = address.toString();
    }
  }
  const std::string host = QHostInfo::localHostName().toStdString();
  call.answer(QStringLiteral("{\"server\": {\"hostname\":") + QString::fromStdString(JsonString(host)) +
              QStringLiteral(",\"ip\":\"") + ip + QStringLiteral("\" } }"));
}

void List(RestCall& call) {
  const QString dir = InstallDir();
  QStringList items;
  for (int i = 0; i < 5; ++i) {
    const Module& m = Listed()[i];
    // 0 means no program file, 1 a file but no process, 2 a file and a process. Processes are
    // looked at only once a file is found.
    int state = 0;
    for (const QString& file : m.files) {
      if (QFile::exists(dir + file)) {
        state = 1;
        break;
      }
    }
    if (state == 1) {
      for (const QString& process : m.processes) {
        if (Running(call, process)) {
          state = 2;
          break;
        }
      }
    }
    items << QStringLiteral("{\"id\":\"%1\",\"state\":%2,\"auto\":false}").arg(QLatin1String(m.id)).arg(state);
  }
  call.answer(QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']'));
}

void State(RestCall& call) {
  const QString id = call.request.path.section(QLatin1Char('/'), -1);
  if (!IsModuleId(id)) return call.fail(500);
  if (!call.ensureConfig()) return;
  const QString dir = InstallDir();
  ServiceList services(call.handler.korCfg);
  int running = 0, automatic = 0;
  services.status(id, &running, &automatic);
  // The process check can only raise the value, so a module started outside the service manager
  // still counts as running.
  if (Running(call, id)) running = 1;
  const bool korcli = id == QLatin1String("korcli");
  const QString on = korcli ? AutostartEntry(true) : dir + id + QStringLiteral(".auto");
  const QString off = korcli ? AutostartEntry(false) : dir + id + QStringLiteral(".noauto");
  // A marker file overrides what the service manager said, and the enabled marker is looked at
  // first. If the service is automatic but only ".noauto" exists, the answer is 0; with neither
  // marker the service manager's value stands.
  if (QFile::exists(on)) {
    automatic = 1;
  } else if (QFile::exists(off)) {
    automatic = 0;
  }
  // start and stop are always opposites: a running module gives start 1, stop 0.
  call.answer(QStringLiteral("{\"start\":%1,\"stop\":%2,\"auto\":%3}")
                  .arg(running ? 1 : 0)
                  .arg(running ? 0 : 1)
                  .arg(automatic ? 1 : 0));
}

void Action(RestCall& call) {
  const QString id = call.request.path.section(QLatin1Char('/'), -1);
  if (!IsModuleId(id)) return call.fail(500);
  QVariantMap object;
  // The parsed object serves only to reject a bad body; the decisions below come from token
  // searches in the normalised text, where "stop": 1 reads stop:1.
  if (!bodyfields::BodyObject(call.request.body, &object)) return call.fail(400);
  if (!call.ensureConfig()) return;
  const QString dir = InstallDir();
  ServiceList services(call.handler.korCfg);
  const QString body = Normalised(call.request.body);
  auto holds = [&](const char* token) { return body.contains(QLatin1String(token)); };

  // stop:2 applies only to a running module, and skipping drops the start as well. So stop:2 with
  // start:1 restarts a running module but leaves a stopped one stopped. The auto tokens are
  // handled either way.
  const bool skip = holds("stop:2") && !Running(call, id);
  if (!skip) {
    // Stopping comes before starting, so a body holding both tokens is a restart.
    if (holds("stop:1") || holds("stop:2")) {
      qDebug() << "REST: stopping" << id;
      StopModule(id);
    }
    if (holds("start:1") || holds("start:2")) {
      qDebug() << "REST: starting" << id;
      if (id == QLatin1String("korcli")) {
        WriteGuiExec(QStringLiteral("gtk-launch korcli.desktop"));
      } else if (id == QLatin1String("korbat")) {
        WriteGuiExec(dir + QStringLiteral("korbat"));
      } else {
        QProcess::startDetached(dir + id, {});
      }
    }
  }

  const bool korcli = id == QLatin1String("korcli");
  const QString enabled = AutostartEntry(true), disabled = AutostartEntry(false);
  // Records which desktop entries existed before the renames below change them.
  QString info = id + QStringLiteral(":exists(korcli.desktop): ") + (QFile::exists(enabled) ? "1" : "0") + ";" + id +
                 QStringLiteral(":exists(korcli.desktop_disabled): ") + (QFile::exists(disabled) ? "1" : "0") +
                 ";" + body + ";";
  // On is handled before off, so a body with both tokens ends with autostart off.
  for (const bool on : {true, false}) {
    if (!holds(on ? "auto:1" : "auto:0")) continue;
    services.setAuto(id, on);
    if (korcli) {
      // QFile::rename refuses to overwrite, so when both entries exist the target is removed
      // first.
      if (QFile::exists(enabled) && QFile::exists(disabled)) QFile::remove(on ? enabled : disabled);
      const bool renamed = on ? QFile::rename(disabled, enabled) : QFile::rename(enabled, disabled);
      info += QStringLiteral("rename:") + (renamed ? "1" : "0") + ";";
    } else {
      const QString autoMarker = dir + id + QStringLiteral(".auto"), noAuto = dir + id + QStringLiteral(".noauto");
      // Only an existing marker is renamed; where neither exists, none is created.
      on ? QFile::rename(noAuto, autoMarker) : QFile::rename(autoMarker, noAuto);
    }
  }
  call.answer(QStringLiteral("{\"status\":1,\"info\":") + QString::fromStdString(JsonString(info.toStdString())) +
              QLatin1Char('}'));
}

void Run(RestCall& call) {
  QString text = call.request.url.hasQuery() ? call.request.url.query(QUrl::FullyDecoded)
                                             : call.request.url.toString();
  // A query of {"module": "korsrv"} becomes "module":"korsrv" here, and the next steps strip the
  // key and the outer quotes to leave korsrv.
  text.remove(QLatin1Char(' ')).remove(QLatin1Char('{')).remove(QLatin1Char('}'));
  if (!text.contains(QLatin1String("\"module\":"))) return call.fail(400);
  QString name = text.remove(QStringLiteral("\"module\":"));
  if (name.startsWith(QLatin1Char('"'))) name.remove(0, 1);
  if (name.endsWith(QLatin1Char('"'))) name.chop(1);
  // Only a module of the table: a name is a file of the installation
  // directory that this route starts as root or stops.
  if (!IsModuleId(name)) return call.fail(400);
  const QString dir = InstallDir();
  const QString program = ProgramOf(dir, name);
  if (program.isEmpty()) return call.fail(500);
  if (call.isMethod("HTTP_PUT")) {
    // The separate, empty argument list keeps a path with spaces in one piece. The detached
    // process outlives this one.
    QProcess::startDetached(dir + program, {});
  } else if (call.isMethod("HTTP_DELETE")) {
    StopModule(program);
  }
  // Reached by other methods too, which then neither start nor stop anything.
  call.answerEmpty();
}

}  // namespace moduleroutes
