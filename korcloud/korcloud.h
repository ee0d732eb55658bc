// The cloud connector: every 10 seconds, counted from the end of the previous
// cycle, it reads korcloud.json again, makes sure it holds a valid OAuth access
// token, and for every monitor server of the network client library's server
// list puts the server's computer record and posts its device record to the
// cloud API. Runs on its own timer thread; started and stopped by
// KorCloudService on the host's thread.
#pragma once

#include <QJsonObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "computer.h"
#include "devstatus.h"
#include "gauth.h"
#include "httpclient.h"
#include "pwrclidl.h"
#include "thclass.h"

class KorCloudClient : private TmrClass {
 public:
  // Results of start().
  enum StartResult { kStarted = 0, kLoadFailed = 4, kCliStartFailed = 5, kStartException = 6 };
  // Results of the post operations: 1 or 2 come from login.
  enum PostResult { kPosted = 0, kNotCompleted = 3, kRejected = 4 };

  KorCloudClient();
  ~KorCloudClient() override;

  // Loads pwrcli.so from the installation directory, starts it with its default
  // server list and starts the poll timer.
  int start();
  // Stops the timer, waits (bounded) for a cycle in progress, stops the client
  // library and unloads it; 0.
  int stop();

  int getInterval() const { return interval_; }
  // Accepts only a positive value that differs from the current one; returns its argument.
  int setInterval(int ms);

  // --- settings file and token store ----------------------------------------------------------
  static QString getConfigFilename();
  // The file's JSON object; empty when it cannot be read or holds no object.
  // With narrowMode a file that others may read is made owner-only (or, when
  // it is not this process's own, a log line says so; with openFileSeen, once
  // per file, owner and mode: it keeps what the last such line was about).
  static QJsonObject readConfig(bool narrowMode = false, QString* openFileSeen = nullptr);
  // 0: the token and the log level text were replaced from the file (narrowed
  // to its owner); 2: the file gave nothing.
  int readConfigFromFile();
  // Replaces the file atomically with mode 0600; 0, or 2 on failure.
  int writeConfig(const QJsonObject& object);
  // Stores the token, the log level text and the settings other programs keep there.
  int writeConfigToFile();
  QString getLogLevelText() const { return logLevelText_; }

  // --- token ----------------------------------------------------------------------------------
  // 0 when a usable access token is held (obtaining one as needed), else 1 or 2.
  int login();
  int getGoogleTokenByCode();
  int getGoogleAccessToken();
  GoogleAuth& getAuth() { return auth_; }

  // --- requests ------------------------------------------------------------------------------
  int postDataFromComputer(const Computer& computer);
  int postDataFromDevice(const char* deviceId, const DeviceStatus& device);

  // One poll cycle, as the timer runs it.
  void pollOnce();

 private:
  void OnTimer() override;
  void applySettings(const QJsonObject& object);
  void logTokenFailure();

  int interval_ = 10000;
  GoogleAuth auth_;
  HttpClient http_;
  std::unique_ptr<PwrCliDL> cli_;
  void* handle_ = nullptr;
  QString logLevelText_ = QStringLiteral("FATAL");
  // Settings of the file that the token does not carry but a rewrite must keep.
  QJsonObject keptSettings_;
  // The file, owner and mode the log last called open to other users; the
  // poll cycle reads the file every few seconds.
  QString openFileSeen_;

  // Stop handshake with the timer thread: stop() raises stopping_ (and abort_,
  // which ends an HTTP transfer in progress) and waits for inCycle_ to fall.
  std::mutex cycleMutex_;
  std::condition_variable cycleDone_;
  bool inCycle_ = false;
  bool stopping_ = false;
  std::atomic<bool> abort_{false};
};
