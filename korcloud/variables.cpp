/*
 * Builds the JSON form of a set of UPS readings under fixed keys. Scalar fields are inserted
 * directly, while the three sample vectors go through a helper that decides whether their key
 * appears at all. The object is made afresh on each call and the readings are left unchanged.
 */
#include "variables.h"

#include <QJsonArray>

namespace {

void insertSamples(QJsonObject& json, const char* key, const QVector<float>& samples) {
  // No key is added here, so a reader of the JSON must test for it and not count on an empty
  // array.
  if (samples.isEmpty()) return;
  QJsonArray array;
  // Qt keeps JSON fractions as double. The widening is exact, and array index i stays sample i.
  for (float s : samples) array.append(static_cast<double>(s));
  json.insert(QLatin1String(key), array);
}

}  // namespace

// QJsonObject sorts its keys, so the order of these inserts does not show in the output.
QJsonObject Variables::toJson() const {
  QJsonObject json;
  json.insert(QStringLiteral("family"), family_);
  json.insert(QStringLiteral("model"), model_);
  json.insert(QStringLiteral("name"), name_);
  json.insert(QStringLiteral("version"), version_);
  json.insert(QStringLiteral("vInput"), static_cast<double>(vInput_));
  json.insert(QStringLiteral("vOutput"), static_cast<double>(vOutput_));
  json.insert(QStringLiteral("iOutput"), static_cast<double>(iOutput_));
  json.insert(QStringLiteral("pOutput"), static_cast<double>(pOutput_));
  json.insert(QStringLiteral("fOutput"), static_cast<double>(fOutput_));
  json.insert(QStringLiteral("vBattery"), static_cast<double>(vBattery_));
  json.insert(QStringLiteral("cBattery"), static_cast<double>(cBattery_));
  json.insert(QStringLiteral("temperature"), static_cast<double>(temperature_));
  json.insert(QStringLiteral("icBattery"), icBattery_);
  json.insert(QStringLiteral("shutdownTimer"), shutdownTimer_);
  json.insert(QStringLiteral("powerOnTimer"), powerOnTimer_);
  json.insert(QStringLiteral("powerOffTimer"), powerOffTimer_);
  insertSamples(json, "sampVInput", sampVInput_);
  insertSamples(json, "sampVOutput", sampVOutput_);
  insertSamples(json, "sampIOutput", sampIOutput_);
  json.insert(QStringLiteral("nominalVInput"), static_cast<double>(nominalVInput_));
  json.insert(QStringLiteral("nominalVOutput"), static_cast<double>(nominalVOutput_));
  json.insert(QStringLiteral("nominalPOutput"), static_cast<double>(nominalPOutput_));
  json.insert(QStringLiteral("nominalFOutput"), static_cast<double>(nominalFOutput_));
  json.insert(QStringLiteral("nominalVBattery"), static_cast<double>(nominalVBattery_));
  return json;
}
