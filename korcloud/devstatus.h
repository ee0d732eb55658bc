// The device record that the connector posts for each monitored UPS: its
// capabilities, values, state, failures, countdown and the full-discharge flag.
#pragma once

#include <QJsonObject>

#include "capabilities.h"
#include "failures.h"
#include "rcounter.h"
#include "status.h"
#include "variables.h"

// Gathers five part records and one int into the JSON object posted for a UPS. The caller fills
// the parts through the setters, then toJson nests each part's own JSON under a fixed key. It does
// not ask whether a part was filled, so an untouched record still yields all six keys.
class DeviceStatus {
 public:
  DeviceStatus() = default;
  virtual ~DeviceStatus() = default;
  DeviceStatus(const DeviceStatus&) = default;
  DeviceStatus& operator=(const DeviceStatus&) = default;

  // The part getters return copies: getCaps().all() would change only a temporary. To alter a
  // part, get it, change the copy and pass it back to the setter.
  Capabilities getCaps() const { return caps_; }
  void setCaps(const Capabilities& v) { caps_ = v; }
  Variables getVars() const { return vars_; }
  void setVars(const Variables& v) { vars_ = v; }
  Status getStatus() const { return status_; }
  void setStatus(const Status& v) { status_ = v; }
  Failures getFailures() const { return failures_; }
  void setFailures(const Failures& v) { failures_ = v; }
  RegressiveCounter getRegressiveCounter() const { return regressiveCounter_; }
  void setRegressiveCounter(const RegressiveCounter& v) { regressiveCounter_ = v; }
  // -1 until filled, then 0 or 1.
  int getFullDischargeRequired() const { return fullDischargeRequired_; }
  void setFullDischargeRequired(int v) { fullDischargeRequired_ = v; }

  QJsonObject toJson() const {
    QJsonObject json;
    json.insert(QStringLiteral("caps"), caps_.toJson());
    json.insert(QStringLiteral("vars"), vars_.toJson());
    json.insert(QStringLiteral("status"), status_.toJson());
    json.insert(QStringLiteral("failures"), failures_.toJson());
    json.insert(QStringLiteral("regressiveCounter"), regressiveCounter_.toJson());
    // Before the setter has run this sends -1, which a receiver can tell apart from 0.
    json.insert(QStringLiteral("fullDischargeRequired"), fullDischargeRequired_);
    return json;
  }

 private:
  Capabilities caps_;
  Variables vars_;
  Status status_;
  Failures failures_;
  RegressiveCounter regressiveCounter_;
  int fullDischargeRequired_ = -1;
};
