/*
 * Answers one device's nine battery settings as a JSON object and replaces them from a POST body.
 * Both routes get the device's store from OpenStore, which checks the id in the path, answers 400
 * itself on a mismatch and leaves the store inside its group. The same key table names the JSON
 * members and the stored values, so the two cannot drift apart.
 */
#include "batteryroutes.h"

#include <QtCore/QDebug>
#include <QtCore/QSettings>

#include <memory>

#include "bodyfields.h"
#include "restcall.h"

namespace batteryroutes {

namespace {

// The order here is the order of the members in the answer. The count 9 is repeated in the loops
// and in the value array of Write, so a new key means changing those too.
const char* const kKeys[9] = {"tmpDischargeTime", "tmpDischargeLoad", "tmpDischargeSamples",
                              "lastTestDateTime", "dischargeTime",    "dischargeLoad",
                              "shutdownBatLevel", "shutdownAutonomia", "dischargeDelay"};

// The id names the store's file, so only a three-digit id passes.
bool OpenStore(RestCall& call, std::unique_ptr<QSettings>* store) {
  QString id;
  if (!bodyfields::DeviceIdOf(call.request.path, "/config/bat", &id)) {
    call.fail(400);
    return false;
  }
  *store = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::SystemScope,
                                       QStringLiteral("korvalent"), QStringLiteral("korbat") + id);
  (*store)->beginGroup(QStringLiteral("geral"));
  return true;
}

}  // namespace

void Read(RestCall& call) {
  std::unique_ptr<QSettings> store;
  if (!OpenStore(call, &store)) return;
  QString text = QStringLiteral("{");
  for (int i = 0; i < 9; ++i) {
    if (i > 0) text += (i % 2 == 0) ? QStringLiteral(", ") : QStringLiteral(",");
    // Values are written by the write route only as whole numbers; anything
    // else found in the file reads as 0 rather than breaking the document.
    bool number = false;
    // The value goes through its text so that the number test covers whatever the file holds: "12"
    // reads as 12, while "abc" leaves number false and gives 0.
    const qlonglong value = store->value(QLatin1String(kKeys[i]), 0).toString().toLongLong(&number);
    text += QLatin1Char('"') + QLatin1String(kKeys[i]) + QStringLiteral("\":") + QString::number(number ? value : 0);
  }
  call.answer(text + QLatin1Char('}'));
}

void Write(RestCall& call) {
  QVariantMap body;
  qint64 values[9] = {};
  bodyfields::Refusal why;
  bool valid = bodyfields::BodyObject(call.request.body, &body, &why);
  // The loop stops at the first refusal, so why names the first bad member in key order.
  for (int i = 0; valid && i < 9; ++i)
    valid = bodyfields::Integer(body, kKeys[i], INT32_MIN, INT32_MAX, &values[i], &why);
  // Opened before the refusal is answered, so a bad id takes precedence over a bad body.
  std::unique_ptr<QSettings> store;
  if (!OpenStore(call, &store)) return;
  if (!valid) {
    qDebug() << "REST: battery manager settings refused:" << TraceText(why.member) << TraceText(why.reason);
    return call.refuse(why);
  }
  for (int i = 0; i < 9; ++i) store->setValue(QLatin1String(kKeys[i]), static_cast<int>(values[i]));
  store->endGroup();
  // Writes the pending values out now, so that the status read next covers the file access and not
  // just setValue.
  store->sync();
  const bool stored = store->status() == QSettings::NoError;
  qDebug() << "REST: battery manager settings stored:" << stored;
  call.answer(QStringLiteral("{\"status\":1}"), stored ? 0 : 500);
}

}  // namespace batteryroutes
