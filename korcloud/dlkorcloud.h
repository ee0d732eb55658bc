// The service object behind the handle of libkorcloud.so's SrvStart/SrvStop:
// sets up the log destination korcloud.log at the level of key "log" of
// korcloud.json and runs the connector KorCloudClient.
#pragma once

#include "korcloud.h"
#include "qlogger.h"

class KorCloudService {
 public:
  // Reads the log level and adds the log destination; never throws.
  KorCloudService();
  // Closes the logging kit, then destroys the connector. The host process goes on.
  virtual ~KorCloudService();
  // Starts the connector and logs the outcome; never throws. False only when there is
  // no korcloud.json: without an account there is nothing to post, and the host should
  // say so rather than run idle.
  virtual bool start();
  // Stops the connector; never throws.
  virtual void stop();
  virtual QLogger::QLoggerManager* getLogger() { return manager_; }
  virtual const QLogger::QLoggerManager* getLogger() const { return manager_; }

  // The connector, for tests that drive it directly.
  KorCloudClient& client() { return client_; }
  // 0 (TRACE) to 5 (FATAL), as read at construction.
  int getLogLevel() const { return level_; }

 private:
  KorCloudClient client_;
  QLogger::QLoggerManager* manager_ = nullptr;
  int level_ = 5;
};

extern "C" {
// Creates and starts the service, storing it through handle; 1, also when the
// connector failed to start; 0 for a NULL pointer and when korcloud.json is missing
// (one line in korcloud.log and on standard error).
__attribute__((visibility("default"))) int SrvStart(void** handle);
// Stops and deletes the service held through handle and clears it; 1.
__attribute__((visibility("default"))) int SrvStop(void** handle);
}
