// The limit-timer countdown of a UPS in the cloud device record
// ("regressiveCounter"): whether one runs, its remaining milliseconds and its
// cause (the limit-timer id, -1 when none).
#pragma once

#include <QJsonObject>

class RegressiveCounter {
 public:
  RegressiveCounter() = default;
  virtual ~RegressiveCounter() = default;
  RegressiveCounter(const RegressiveCounter&) = default;
  RegressiveCounter& operator=(const RegressiveCounter&) = default;

  int getActive() const { return active_; }
  void setActive(int v) { active_ = v; }
  int getValue() const { return value_; }
  void setValue(int v) { value_ = v; }
  int getCause() const { return cause_; }
  void setCause(int v) { cause_ = v; }
  // All three 0.
  void clear() { active_ = value_ = cause_ = 0; }

  QJsonObject toJson() const {
    QJsonObject json;
    json.insert(QStringLiteral("active"), active_);
    json.insert(QStringLiteral("value"), value_);
    json.insert(QStringLiteral("cause"), cause_);
    return json;
  }

 private:
  int active_ = 0;
  int value_ = 0;
  int cause_ = 0;
};
