/*
 * Translates between one JSON array and the two schedule files of a device, with "type" choosing
 * the file. Both handlers settle the device id and the configuration library before they touch a
 * file. Write also parses and checks the whole body first, so a refused item leaves both schedules
 * alone. Each list that opens has to be closed again, and since closing writes the file, Read can
 * change the files too.
 */
#include "scheduleroutes.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QVariantList>

#include <vector>

#include "bodyfields.h"
#include "config.h"
#include "qtjson.h"
#include "restcall.h"
#include "translatorhandler.h"

namespace scheduleroutes {

namespace {

constexpr int kPowerOn = 1;
constexpr int kPowerOff = 0;

struct Entry {
  int32_t datetime;
  int type;
};

// The schedule file of the directory for a kind (1 on, 0 off).
QByteArray ListFile(const QString& id, int type) {
  // No separator is put between path and id, so the path has to end in one.
  return QByteArray(GetKorvalentPath().c_str()) + id.toLatin1() +
         (type == kPowerOn ? "/poweron.rgt" : "/poweroff.rgt");
}

// The posted list; false (with the reason, the item named by its position,
// "[2].type") at the first item refused.
bool ReadItems(const QString& text, std::vector<Entry>* entries, bodyfields::Refusal* why) {
  bool parsed = false;
  const QVariant value = QtJson::parse(text, parsed);
  // An empty body counts as not JSON, whereas "[]" passes with no items and so clears both
  // schedules.
  if (!parsed || value.type() != QVariant::List) {
    *why = {QString(), parsed ? QStringLiteral("not a JSON array") : QStringLiteral("not JSON")};
    return false;
  }
  const QVariantList items = value.toList();
  for (int i = 0; i < items.size(); ++i) {
    const QString item = QStringLiteral("[%1]").arg(i);
    if (items[i].type() != QVariant::Map) {
      *why = {item, QStringLiteral("not an object")};
      return false;
    }
    const QVariantMap members = items[i].toMap();
    qint64 datetime = 0, type = 0;
    // These ranges are what makes the narrowing casts below lossless.
    if (!bodyfields::Integer(members, "datetime", INT32_MIN, INT32_MAX, &datetime, why) ||
        !bodyfields::Integer(members, "type", kPowerOff, kPowerOn, &type, why)) {
      // The reason names the bare member, so the item's position is put in front. Items before the
      // refused one are already in entries, and the caller has to discard them.
      why->member = item + QLatin1Char('.') + why->member;
      return false;
    }
    entries->push_back({static_cast<int32_t>(datetime), static_cast<int>(type)});
  }
  return true;
}

}  // namespace

void Read(RestCall& call) {
  QString id;
  if (!bodyfields::DeviceIdOf(call.request.path, "/config/agenda", &id)) return call.fail(400);
  if (!call.ensureConfig()) return;
  KorCfgDL& cfg = call.handler.korCfg;
  QStringList items;
  for (const int type : {kPowerOn, kPowerOff}) {
    void* list = cfg.OpenProgList(ListFile(id, type).constData());
    // A list that does not open is left out without an error; if neither opens, the answer is
    // "[]".
    if (!list) continue;
    const int count = cfg.GetProgListRegCount(list);
    for (int i = 0; i < count; ++i) {
      reg_proglist entry{};
      if (cfg.GetProgListRegByIndex(list, i, &entry)) {
        items << QStringLiteral("{\"datetime\":%1,\"type\":%2}").arg(entry).arg(type);
      }
    }
    cfg.CloseProgList(list);
  }
  // A power-on entry 100 and a power-off entry 200 give
  // [{"datetime":100,"type":1},{"datetime":200,"type":0}].
  call.answer(QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']'));
}

void Write(RestCall& call) {
  QString id;
  if (!bodyfields::DeviceIdOf(call.request.path, "/config/agenda", &id)) return call.fail(400);
  if (!call.ensureConfig()) return;
  std::vector<Entry> entries;
  bodyfields::Refusal why;
  if (!ReadItems(call.bodyText(), &entries, &why)) {
    qDebug() << "REST: schedule refused:" << TraceText(why.member) << TraceText(why.reason);
    return call.refuse(why);
  }
  KorCfgDL& cfg = call.handler.korCfg;
  void* on = cfg.OpenProgList(ListFile(id, kPowerOn).constData());
  void* off = cfg.OpenProgList(ListFile(id, kPowerOff).constData());
  // Both lists have to be open before either is cleared, or a failure on one side would lose the
  // other schedule.
  bool written = on && off;
  if (written) {
    cfg.ClearProgList(on);
    cfg.ClearProgList(off);
    for (Entry& entry : entries) {
      reg_proglist reg = entry.datetime;
      cfg.AddProgListReg(entry.type == kPowerOn ? on : off, &reg);
    }
  }
  // Closing writes a list: with one list missing, the other is written back
  // as it was read (past entries dropped), never emptied.
  if (on && !cfg.CloseProgList(on)) written = false;
  // Runs even when the first close failed, so that this list is closed as well. The two files are
  // written separately: a 500 can mean that one of them already holds the new entries.
  if (off && !cfg.CloseProgList(off)) written = false;
  qDebug() << "REST: schedule of" << id << entries.size() << "entries, written:" << written;
  call.answer(QStringLiteral("{\"status\":1}"), written ? 0 : 500);
}

}  // namespace scheduleroutes
