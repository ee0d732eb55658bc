#include "serverconfigroutes.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>

#include <string>
#include <utility>
#include <vector>

#include "bodyfields.h"
#include "config.h"
#include "korvalentprotocoltranslator.h"
#include "restcall.h"
#include "translatorhandler.h"

namespace serverconfigroutes {

namespace {

const char* const kChargeNames[] = {"CARGABATLO", "CARGABATHI"};
const char* const kSensitivityNames[] = {"SENSVLOW", "SENSLOW", "SENSNORMAL", "SENSHI", "SENSVHI"};

template <size_t N>
int IndexOf(const char* const (&names)[N], const QByteArray& text) {
  for (size_t i = 0; i < N; ++i) {
    if (text == names[i]) return static_cast<int>(i);
  }
  return -1;
}

std::string Document(const korvalent_pwrsrv_config& c) {
  std::string out = "{";
  Members doc(out);
  doc.integer("nbshutdown", c.nbshutdown ? 1 : 0);
  doc.integer("nbstandby", c.nbstandby ? 1 : 0);
  doc.integer("nbhistlog", c.histlog ? 1 : 0);
  doc.integer("nbshutdowndelay", c.nbshutdowndelay);
  doc.integer("tcpipport", c.port);
  doc.integer("upsfulldisch", c.upsfulldisch);
  doc.integer("upsdischdelay", static_cast<uint32_t>(c.upsdischdelay));
  doc.integer("lowpowertimer", c.lowpowertimer);
  doc.integer("lowpowertimerwr", c.lowpowertimerwr);
  Members type = doc.object("upstype");
  type.integer("id", static_cast<uint32_t>(c.upstype));
  type.text("name", bodyfields::FieldText(c.name));
  type.text("libname", bodyfields::FieldText(c.upsdl));
  type.integer("family", c.family);
  type.text("korconfig", bodyfields::FieldText(c.cfgprog));
  type.text("korclient", bodyfields::FieldText(c.cliprog));
  type.close();
  Members timers = doc.object("timers");
  timers.integer("manual", c.manual / 1000);
  timers.integer("opbat", c.opbat / 1000);
  timers.integer("batbaixa", c.batbaixa / 1000);
  timers.integer("falha", c.falha / 1000);
  timers.integer("contreg", c.contreg / 1000);
  timers.integer("batlevel", c.batlevel);
  timers.close();
  Members comm = doc.object("comm");
  comm.text("type", c.commtype == KOR_COMM_RS232 ? "rs232" : "usb");
  comm.text("libname", bodyfields::FieldText(c.commdl));
  comm.integer("number", static_cast<uint32_t>(c.commport));
  comm.integer("usbid", c.usbid);
  comm.close();
  Members specific = doc.object("specific");
  specific.text("icargabat", c.icargabat < 2 ? kChargeNames[c.icargabat] : "");
  specific.text("sensrede",
                c.envoltrede >= 0 && c.envoltrede < 5 ? kSensitivityNames[c.envoltrede] : "");
  specific.close();
  out += '}';
  return out;
}

// Reads the posted document into the record; false at the first member that
// is missing or refused. Limits keep every value meaningful where it ends up:
// the timers are stored in milliseconds in 32 bits, the discharge delay is
// multiplied by 86400 seconds, a serial port number runs from 1 to 100.
// The family settings stay out: see FamilySettings.
bool ReadBody(const QVariantMap& body, korvalent_pwrsrv_config* c) {
  using bodyfields::Integer;
  using bodyfields::Text;
  qint64 v = 0;
  QVariantMap type, timers, comm;
  if (!bodyfields::Object(body, "upstype", &type) || !bodyfields::Object(body, "timers", &timers) ||
      !bodyfields::Object(body, "comm", &comm)) {
    return false;
  }
  struct Switch {
    const char* key;
    uint8_t* field;
  };
  for (const Switch& s : {Switch{"nbshutdown", &c->nbshutdown}, Switch{"nbstandby", &c->nbstandby},
                          Switch{"nbhistlog", &c->histlog}, Switch{"lowpowertimerwr", &c->lowpowertimerwr}}) {
    if (!Integer(body, s.key, 0, 1, &v)) return false;
    *s.field = static_cast<uint8_t>(v);
  }
  if (!Integer(body, "nbshutdowndelay", 0, 86400, &v)) return false;
  c->nbshutdowndelay = static_cast<int32_t>(v);
  if (!Integer(body, "tcpipport", 1, 65535, &v)) return false;
  c->port = static_cast<uint32_t>(v);
  if (!Integer(body, "upsfulldisch", -1, INT32_MAX, &v)) return false;
  c->upsfulldisch = static_cast<int32_t>(v);
  if (!Integer(body, "upsdischdelay", 0, 3650, &v)) return false;
  c->upsdischdelay = static_cast<int32_t>(v);
  if (!Integer(body, "lowpowertimer", 0, 255, &v)) return false;
  c->lowpowertimer = static_cast<uint8_t>(v);

  if (!Integer(type, "id", 0, INT32_MAX, &v)) return false;
  c->upstype = static_cast<int32_t>(v);
  // The type's name, programs and family come from upstype.cfg; what the
  // body says of them is not stored, but it may not overflow a field either.
  QByteArray text;
  struct TextField {
    const char* key;
    char* field;
    int width;
  };
  for (const TextField& t : {TextField{"name", c->name, 41}, TextField{"libname", c->upsdl, 21},
                             TextField{"korconfig", c->cfgprog, 21}, TextField{"korclient", c->cliprog, 21}}) {
    if (!type.contains(QLatin1String(t.key))) continue;
    if (!Text(type, t.key, t.width, &text)) return false;
    qstrncpy(t.field, text.constData(), t.width);
  }
  if (type.contains(QStringLiteral("family"))) {
    if (!Integer(type, "family", -1, 15, &v)) return false;
    c->family = static_cast<int16_t>(v);
  }

  struct Timer {
    const char* key;
    uint32_t* field;
  };
  for (const Timer& t : {Timer{"manual", &c->manual}, Timer{"opbat", &c->opbat}, Timer{"batbaixa", &c->batbaixa},
                         Timer{"falha", &c->falha}, Timer{"contreg", &c->contreg}}) {
    if (!Integer(timers, t.key, 0, 86400, &v)) return false;
    *t.field = static_cast<uint32_t>(v) * 1000u;
  }
  if (!Integer(timers, "batlevel", 0, 100, &v)) return false;
  c->batlevel = static_cast<uint32_t>(v);

  if (!Text(comm, "type", 8, &text)) return false;
  c->commtype = text == "rs232" ? KOR_COMM_RS232 : KOR_COMM_HIDLINK;
  if (!Integer(comm, "number", 0, 100, &v)) return false;
  c->commport = static_cast<int32_t>(v);
  if (comm.contains(QStringLiteral("libname"))) {
    if (!Text(comm, "libname", 21, &text)) return false;
    qstrncpy(c->commdl, text.constData(), sizeof c->commdl);
  }
  if (comm.contains(QStringLiteral("usbid"))) {
    if (!Integer(comm, "usbid", 0, UINT32_MAX, &v)) return false;
    c->usbid = static_cast<uint32_t>(v);
  }

  return true;
}

// The battery-charge and line-sensitivity settings that "specific" names
// (exact, case-sensitive names); -1 for one it does not name.
void FamilySettings(const QVariantMap& body, int* charge, int* sensitivity) {
  QVariantMap specific;
  QByteArray text;
  *charge = *sensitivity = -1;
  if (!bodyfields::Object(body, "specific", &specific)) return;
  if (bodyfields::Text(specific, "icargabat", 16, &text)) *charge = IndexOf(kChargeNames, text);
  if (bodyfields::Text(specific, "sensrede", 16, &text)) *sensitivity = IndexOf(kSensitivityNames, text);
}

QString TwoDigits(int family) { return QStringLiteral("%1").arg(family, 2, 10, QLatin1Char('0')); }

// Renames of the family description files for a stored UPS type: the
// families of the type get their active file back, every other family keeps
// only its disabled copy. A rename whose source is missing or whose target
// exists changes nothing.
std::vector<std::pair<QString, QString>> FamilyRenames(const QString& install, const QString& id, uint32_t upsType) {
  std::vector<std::pair<QString, QString>> renames;
  const QString type = QString::number(upsType);
  for (int family = 0; family < 16; ++family) {
    const char* owner = FamilyTemplateType(family);
    if (!owner) continue;
    const QString nn = TwoDigits(family);
    for (const QString& dir : {install + id + QLatin1Char('/'), install + QStringLiteral("default/")}) {
      const QString active = dir + QStringLiteral("upscfg") + nn + QStringLiteral(".cfg");
      const QString disabled = dir + QStringLiteral("_upscfg") + nn + QStringLiteral(".cfgx");
      if (type == QLatin1String(owner)) {
        renames.emplace_back(disabled, active);
      } else {
        renames.emplace_back(active, disabled);
      }
    }
  }
  return renames;
}

}  // namespace

const char* FamilyTemplateType(int family) {
  static const char* const kOwners[16] = {"1", "3", "3", "2", "4", "4", "5", "3",
                                          "3", "3", "6", nullptr, "7", "8", "9", "10"};
  return family >= 0 && family < 16 ? kOwners[family] : nullptr;
}

void Read(RestCall& call) {
  QString id;
  if (!bodyfields::DeviceIdOf(call.request.path, "/config", &id)) return call.fail(400);
  if (!call.ensureConfig()) return;
  KorCfgDL& cfg = call.handler.korCfg;
  korvalent_pwrsrv_config record{};
  if (!cfg.GetPwrSrvConfig(id.toLatin1().constData(), &record, 0) && !cfg.GetPwrSrvDefConfig(&record)) {
    return call.fail(500);
  }
  call.answerLatin1(Document(record));
}

void Write(RestCall& call) {
  QString id;
  if (!bodyfields::DeviceIdOf(call.request.path, "/config", &id)) return call.fail(400);
  if (!call.ensureConfig()) return;
  KorCfgDL& cfg = call.handler.korCfg;
  const QByteArray dir = id.toLatin1();

  QVariantMap body;
  korvalent_pwrsrv_config record{};
  if (!bodyfields::BodyObject(call.request.body, &body) || !cfg.GetPwrSrvDefConfig(&record) || !ReadBody(body, &record)) {
    qDebug() << "REST: device settings refused";
    return call.fail(400);
  }
  int charge = -1, sensitivity = -1;
  FamilySettings(body, &charge, &sensitivity);
  if (charge < 0 || sensitivity < 0) {
    // A family without these settings (or an unknown name) keeps what the
    // directory holds rather than the library's defaults.
    korvalent_pwrsrv_config stored{};
    if (cfg.GetPwrSrvConfig(dir.constData(), &stored, 0)) {
      if (charge < 0) charge = static_cast<int>(stored.icargabat);
      if (sensitivity < 0) sensitivity = stored.envoltrede;
    }
  }
  if (charge >= 0) record.icargabat = static_cast<uint32_t>(charge);
  if (sensitivity >= 0) record.envoltrede = sensitivity;

  // The description files of the new type are switched in before the store,
  // so that its battery-charge and sensitivity settings land in the file the
  // server will read; a failed store switches them back.
  const QString install = QFile::decodeName(GetKorvalentPath().c_str());
  std::vector<std::pair<QString, QString>> done;
  for (const auto& [from, to] : FamilyRenames(install, id, static_cast<uint32_t>(record.upstype))) {
    if (QFile::exists(from) && !QFile::exists(to) && QFile::rename(from, to)) done.emplace_back(from, to);
  }
  qDebug() << "[A] type" << record.upstype << "lowpowertimer" << record.lowpowertimer << "renamed" << done.size();
  const int stored = cfg.SetPwrSrvConfig(dir.constData(), &record, 0);
  qDebug() << "[B]" << stored;
  if (!stored) {
    for (auto it = done.rbegin(); it != done.rend(); ++it) QFile::rename(it->second, it->first);
  }
  call.answer(QStringLiteral("{\"status\":1}"), stored ? 0 : 500);
}

}  // namespace serverconfigroutes
