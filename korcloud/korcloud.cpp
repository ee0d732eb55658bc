#include "korcloud.h"

#include <QFile>
#include <QJsonDocument>
#include <QUrl>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>

#include "config.h"
#include "constants.h"
#include "convutils.h"
#include "fileutils.h"
#include "jsonwriter.h"
#include "kor6trans.h"
#include "qlogger.h"

namespace {

// pwrcli bounds one exchange to 30 s and an HTTP transfer ends within about a
// second of the abort flag, so a cycle in progress ends well within this.
constexpr auto kStopWait = std::chrono::seconds(40);
constexpr long kConnectTimeout = 20;  // seconds
constexpr long kStallTimeout = 60;    // seconds without any byte moving

// Keys of korcloud.json that the connector does not interpret as token fields
// but must keep when it rewrites the file: its own two settings and the keys
// that the configuration library reads and writes.
const char* const kKeptKeys[] = {"tokenurl", "cainfo", "userId", "computerId", "computerName",
                                 "broker"};

void logInfo(const QString& message) { QLogger::QLog_Info(Constants::LOG_MODULE_NAME, message); }
void logError(const QString& message) { QLogger::QLog_Error(Constants::LOG_MODULE_NAME, message); }

// The log level of key "log" as the poll cycle reads it; anything else (also "FATAL") is 5.
QLogger::LogLevel cycleLevel(const QString& text) {
  const QString t = text.toUpper();
  if (t == QLatin1String("ERROR")) return QLogger::LogLevel::Error;
  if (t == QLatin1String("WARNING")) return QLogger::LogLevel::Warning;
  if (t == QLatin1String("INFO")) return QLogger::LogLevel::Info;
  if (t == QLatin1String("DEBUG")) return QLogger::LogLevel::Debug;
  if (t == QLatin1String("TRACE")) return QLogger::LogLevel::Trace;
  return QLogger::LogLevel::Fatal;
}

// The URL as log lines show it: without user name or password.
QString logUrl(const QString& url) { return QUrl(url).toString(QUrl::RemoveUserInfo); }

}  // namespace

KorCloudClient::KorCloudClient() : cli_(std::make_unique<PwrCliDL>()) {
  auth_.http().setAbortFlag(&abort_);
  http_.setAbortFlag(&abort_);
  auth_.http().setTimeouts(kConnectTimeout, kStallTimeout);
  http_.setTimeouts(kConnectTimeout, kStallTimeout);
}

KorCloudClient::~KorCloudClient() {
  {
    std::lock_guard<std::mutex> lock(cycleMutex_);
    stopping_ = true;
    abort_ = true;
  }
  TmrClass::Stop();
  // No OnTimer may run on a half-destroyed connector.
  EndThread();
  bool cancelledInCycle;
  {
    std::lock_guard<std::mutex> lock(cycleMutex_);
    cancelledInCycle = inCycle_;
  }
  if (cancelledInCycle) {
    // The timer thread was cancelled inside a cycle, maybe inside the client
    // library; unloading the library under it could crash the host, so it stays
    // mapped.
    (void)cli_.release();
    return;
  }
  if (cli_->IsLoaded() && handle_) {
    cli_->CliStop(handle_);
    handle_ = nullptr;
  }
}

int KorCloudClient::setInterval(int ms) {
  if (ms > 0 && ms != interval_) interval_ = ms;
  return ms;
}

int KorCloudClient::start() {
  try {
    // Replacements of the settings file that a crash cut short.
    if (const int stale = RemoveStaleTmpFiles(GetKorvalentPath(), Constants::CONFIG_FILENAME)) {
      logInfo(QStringLiteral("Removed %1 stale temporary file(s).").arg(stale));
    }
    const QString path = QString::fromStdString(GetKorvalentPath()) + QStringLiteral("pwrcli.so");
    logInfo(QStringLiteral("Loading library '") + path + QStringLiteral("'."));
    if (!cli_->Load(path.toStdString())) {
      logError(QStringLiteral("Error loading '") + path + QStringLiteral("'."));
      return kLoadFailed;
    }
    logInfo(QStringLiteral("Starting library '") + path + QStringLiteral("'."));
    handle_ = cli_->CliStart();
    if (!handle_) {
      logError(QStringLiteral("Error starting '") + path + QStringLiteral("'."));
      return kCliStartFailed;
    }
    {
      std::lock_guard<std::mutex> lock(cycleMutex_);
      stopping_ = false;
      abort_ = false;
    }
    TmrClass::Start(static_cast<uint32_t>(interval_));
    return kStarted;
  } catch (...) {
    logError(QStringLiteral("Unknown error loading pwrcli library."));
    return kStartException;
  }
}

int KorCloudClient::stop() {
  TmrClass::Stop();
  {
    std::unique_lock<std::mutex> lock(cycleMutex_);
    stopping_ = true;
    abort_ = true;
    if (!cycleDone_.wait_for(lock, kStopWait, [this] { return !inCycle_; })) {
      logError(QStringLiteral("Poll cycle did not end; pwrcli library left loaded."));
      return 0;
    }
  }
  if (!cli_->IsLoaded()) return 0;
  if (handle_) {
    logInfo(QStringLiteral("Stopping pwrcli library."));
    cli_->CliStop(handle_);
    handle_ = nullptr;
  }
  logInfo(QStringLiteral("Unloading pwrcli library."));
  cli_->Unload();
  return 0;
}

// --- settings file and token store -------------------------------------------------------------

QString KorCloudClient::getConfigFilename() {
  return QString::fromStdString(GetKorvalentPath()) + QLatin1String(Constants::CONFIG_FILENAME);
}

namespace {

// The file holds the client secret and the refresh token. One made by hand
// (mode 0644, say) is narrowed to its owner: the connector and the
// configuration library write it 0600 anyway, so no reader loses anything a
// written file would give it. One of another owner is left as it is, with a
// line that says why it is a risk: once for each file, owner and mode that
// *seen (when given) has not held yet, since the poll cycle reads the file every
// few seconds.
void keepPrivate(const QFile& file, QString* seen) {
  struct stat st;
  if (::fstat(file.handle(), &st) != 0) return;
  if ((st.st_mode & 077) == 0) {
    if (seen) seen->clear();
    return;
  }
  const QString mode = QString::number(st.st_mode & 07777, 8);
  if (st.st_uid == ::geteuid() && ::fchmod(file.handle(), st.st_mode & 0700) == 0) {
    if (seen) seen->clear();
    logError(QStringLiteral("Config file '") + file.fileName() + QStringLiteral("' was open to other users (mode 0") +
             mode + QStringLiteral("): made readable by its owner only."));
    return;
  }
  const QString state = QStringLiteral("%1:%2:%3:%4").arg(st.st_dev).arg(st.st_ino).arg(st.st_uid).arg(mode);
  if (seen) {
    if (*seen == state) return;
    *seen = state;
  }
  logError(QStringLiteral("Config file '") + file.fileName() + QStringLiteral("' is open to other users (mode 0") +
           mode + QStringLiteral(") and holds the client secret and refresh token: make it mode 0600."));
}

}  // namespace

QJsonObject KorCloudClient::readConfig(bool narrowMode, QString* openFileSeen) {
  const QString path = getConfigFilename();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    logError(QStringLiteral("Error opening config file '") + path + QStringLiteral("'."));
    return QJsonObject();
  }
  if (narrowMode) keepPrivate(file, openFileSeen);
  const QByteArray bytes = file.readAll();
  file.close();
  if (bytes.isEmpty()) {
    logError(QStringLiteral("Error reading config file '") + path + QStringLiteral("'."));
    return QJsonObject();
  }
  const QJsonDocument doc = QJsonDocument::fromJson(bytes);
  return doc.isObject() ? doc.object() : QJsonObject();
}

void KorCloudClient::applySettings(const QJsonObject& object) {
  keptSettings_ = QJsonObject();
  for (const char* key : kKeptKeys) {
    const QJsonValue v = object.value(QLatin1String(key));
    if (!v.isUndefined()) keptSettings_.insert(QLatin1String(key), v);
  }
  const QJsonValue tokenUrl = object.value(QLatin1String("tokenurl"));
  auth_.setTokenUrl(tokenUrl.isString() && !tokenUrl.toString().isEmpty()
                        ? tokenUrl.toString()
                        : QString::fromLatin1(GoogleAuth::GOOGLE_OAUTH2_GET_TOKEN));
  const QJsonValue caInfo = object.value(QLatin1String("cainfo"));
  const std::string ca = caInfo.isString() ? caInfo.toString().toStdString() : std::string();
  auth_.http().setCaInfo(ca);
  http_.setCaInfo(ca);
}

int KorCloudClient::readConfigFromFile() {
  const QJsonObject object = readConfig(true, &openFileSeen_);
  if (object.isEmpty()) return 2;
  auth_.setToken(GoogleToken(object));
  const QJsonValue log = object.value(QLatin1String("log"));
  logLevelText_ = log.isString() ? log.toString() : QString();
  if (logLevelText_.isEmpty()) logLevelText_ = QStringLiteral("FATAL");
  applySettings(object);
  return 0;
}

int KorCloudClient::writeConfig(const QJsonObject& object) {
  const QString path = getConfigFilename();
  // The file holds the client secret and the refresh token: owner-only, and
  // replaced as a whole so that a crash never leaves half a file.
  AtomicFile file;
  if (!file.Open(path.toStdString(), 0600)) {
    logError(QStringLiteral("Error opening (to write) config file '") + path + QStringLiteral("'."));
    return 2;
  }
  if (!file.Write(KorJson::toIndentedText(object).toStdString()) || !file.Commit()) {
    file.Discard();
    logError(QStringLiteral("Error writing config file '") + path + QStringLiteral("'."));
    return 2;
  }
  return 0;
}

int KorCloudClient::writeConfigToFile() {
  QJsonObject object = auth_.getToken().toJson();
  for (auto it = keptSettings_.begin(); it != keptSettings_.end(); ++it)
    object.insert(it.key(), it.value());
  object.insert(QStringLiteral("log"), logLevelText_);
  return writeConfig(object);
}

// --- token ---------------------------------------------------------------------------------------

int KorCloudClient::getGoogleTokenByCode() { return auth_.getTokenByAuthCode() == 0 ? 0 : 1; }

int KorCloudClient::getGoogleAccessToken() { return auth_.getTokenByRefreshToken() == 0 ? 0 : 1; }

void KorCloudClient::logTokenFailure() {
  if (auth_.lastStatus() == 0) {
    logError(QStringLiteral("Token request failed: ") +
             QString::fromStdString(auth_.lastTransferError()) + QStringLiteral("."));
    return;
  }
  QString line = QStringLiteral("Token endpoint answered HTTP ") +
                 QString::number(auth_.lastStatus());
  if (!auth_.lastErrorText().isEmpty())
    line += QStringLiteral(" with error '") + auth_.lastErrorText() + QStringLiteral("'");
  logError(line + QStringLiteral("."));
}

int KorCloudClient::login() {
  GoogleToken& token = auth_.getToken();
  if (!token.isAuthTokenExpired() && !token.getAccessToken().isEmpty()) return 0;

  bool noAccess = token.getAccessToken().isEmpty();
  bool noRefresh = token.getRefreshToken().isEmpty();
  bool noCode = token.getDeviceCode().isEmpty();
  if (noAccess && noRefresh && noCode) {
    const int r = readConfigFromFile();
    if (r != 0) return r;
    noAccess = token.getAccessToken().isEmpty();
    noRefresh = token.getRefreshToken().isEmpty();
    noCode = token.getDeviceCode().isEmpty();
  }
  if (noAccess && noRefresh && noCode) return 1;

  if (noRefresh && noAccess) {
    if (!auth_.isDeviceGrantDue()) {
      logInfo(QStringLiteral("Waiting for the device authorization interval."));
      return 1;
    }
    if (getGoogleTokenByCode() != 0) {
      logError(QStringLiteral("Error getting Google token by device code."));
      logTokenFailure();
      return 1;
    }
    if (!token.getRefreshToken().isEmpty()) {
      const int w = writeConfigToFile();
      if (w != 0) return w;
    }
  }

  if (token.isAuthTokenExpired()) {
    const QString before = token.getRefreshToken();
    if (getGoogleAccessToken() != 0) {
      logError(QStringLiteral("Error getting Google access token by refresh token."));
      logTokenFailure();
      return 1;
    }
    // The endpoint may rotate the refresh token; the old one may stop working.
    if (!token.getRefreshToken().isEmpty() && token.getRefreshToken() != before) {
      const int w = writeConfigToFile();
      if (w != 0) return w;
    }
  }

  // A grant answer without a token must not send "Bearer " with nothing behind it.
  if (token.getAccessToken().isEmpty()) {
    logError(QStringLiteral("No access token obtained; request not sent."));
    return 1;
  }
  return 0;
}

// --- requests ------------------------------------------------------------------------------------

namespace {

HttpRequest cloudRequest(const QString& url, const GoogleToken& token) {
  HttpRequest request{QUrl(url)};
  request.setRawHeader("Content-Type", "application/json");
  request.setRawHeader("Authorization", "Bearer " + token.getAccessToken().toLatin1());
  return request;
}

// Log line and result of one completed or failed exchange.
int exchangeResult(const char* method, const QString& url,
                   const std::optional<HttpResponse>& response, const HttpClient& http) {
  const QString head = QStringLiteral("HTTP ") + QLatin1String(method) + ' ' + logUrl(url);
  if (!response) {
    logError(head + QStringLiteral(" error."));
    logError(QStringLiteral("Transfer failed: ") + QString::fromStdString(http.lastError()) +
             QStringLiteral("."));
    return KorCloudClient::kNotCompleted;
  }
  if (!response->isSuccess()) {
    logError(head + QStringLiteral(" error: status ") + QString::number(response->status) +
             QStringLiteral("."));
    return KorCloudClient::kRejected;
  }
  logInfo(head + QStringLiteral(" OK."));
  return KorCloudClient::kPosted;
}

}  // namespace

int KorCloudClient::postDataFromComputer(const Computer& computer) {
  const int r = login();
  if (r != 0) return r;
  const GoogleToken& token = auth_.getToken();
  const QString url =
      QString::fromLatin1(Constants::COMPUTER_URI_PATTERN).arg(token.getHomeURI(), token.getComputerId());
  QJsonObject body = computer.toJson();
  body.insert(QStringLiteral("id"), token.getComputerId());
  body.remove(QStringLiteral("name"));
  const auto response = http_.put(cloudRequest(url, token), KorJson::toIndentedText(body));
  return exchangeResult("PUT", url, response, http_);
}

int KorCloudClient::postDataFromDevice(const char* deviceId, const DeviceStatus& device) {
  const int r = login();
  if (r != 0) return r;
  const GoogleToken& token = auth_.getToken();
  const QString url = QString::fromLatin1(Constants::DEVICE_URI_PATTERN)
                          .arg(token.getHomeURI(), token.getComputerId(),
                               QString::fromLatin1(deviceId));
  const auto response =
      http_.post(cloudRequest(url, token), KorJson::toIndentedText(device.toJson()));
  return exchangeResult("POST", url, response, http_);
}

// --- poll cycle ----------------------------------------------------------------------------------

void KorCloudClient::OnTimer() {
  {
    std::lock_guard<std::mutex> lock(cycleMutex_);
    if (stopping_) return;
    inCycle_ = true;
  }
  try {
    pollOnce();
  } catch (...) {
    logError(QStringLiteral("Unknown error in poll cycle."));
  }
  {
    std::lock_guard<std::mutex> lock(cycleMutex_);
    inCycle_ = false;
  }
  cycleDone_.notify_all();
}

void KorCloudClient::pollOnce() {
  Computer computer;
  DeviceStatus device;
  if (readConfigFromFile() == 0) {
    auto writer = QLogger::QLoggerManager::getInstance()->getLogWriter(Constants::LOG_MODULE_NAME);
    if (writer) writer->setLogLevel(cycleLevel(logLevelText_));
  }
  if (!cli_->IsLoaded() || !handle_) return;
  const int count = cli_->GetServerCount(handle_);
  for (int i = 0; i < count && !abort_; ++i) {
    const uint32_t index = static_cast<uint32_t>(i);
    korvalent_version_info version{};
    logInfo(QStringLiteral("PWRSrvGetVersionInfo..."));
    if (cli_->PWRSrvGetVersionInfo(handle_, index, &version) != 0 && !abort_) {
      Kor6Translator::translate(computer, &version);
      logInfo(QStringLiteral("postDataFromComputer..."));
      logInfo(QStringLiteral("Computer: Os: ") + computer.getOs() + QStringLiteral(", Ver: ") +
              computer.getVer());
      postDataFromComputer(computer);
    }
    if (abort_) break;

    nb_capabilities caps{};
    nb_variaveis vars{};
    nb_estado_flags state{};
    nb_falha_flags fail{};
    int32_t timerId = -1;
    uint32_t timerMs = 0;
    char fullDischarge = 0;
    logInfo(QStringLiteral("PWRSrvGetState(") + QString::number(i) + QStringLiteral(")..."));
    if (cli_->PWRSrvGetState(handle_, index, &caps, &vars, &state, &fail, &timerId, &timerMs,
                             &fullDischarge) != 0) {
      if (abort_) break;
      Kor6Translator::translate(device, &caps, &fail, &state, &vars, &timerId, &timerMs,
                                &fullDischarge);
      logInfo(QStringLiteral("postDataFromDevice..."));
      logInfo(QStringLiteral("Device: Name: ") + device.getVars().getName() +
              QStringLiteral(", Fam: ") + QString::number(device.getVars().getFamily()) +
              QStringLiteral(", Mod: ") + QString::number(device.getVars().getModel()));
      const std::string id = UIntToStr(index, 3, '0');
      postDataFromDevice(id.c_str(), device);
    }
  }
}
