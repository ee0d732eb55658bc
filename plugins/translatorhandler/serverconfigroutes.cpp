#include "serverconfigroutes.h"

#include <QtCore/QDebug>

#include <cerrno>
#include <string>

#include "bodyfields.h"
#include "config.h"
#include "familyfiles.h"
#include "korcfglimits.h"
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
  comm.integer("number", c.commport);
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

// Reads the posted document into the record; false (with the reason) at the
// first member that is missing or refused. Every number is accepted in the
// range in which the configuration library reads it back, so a document read
// from the API is taken back unchanged, and nothing is stored that would read
// back as something else (the timers are kept in milliseconds in 32 bits, the
// discharge delay multiplied by 86400 seconds).
// The family settings stay out: see FamilySettings.
bool ReadBody(const QVariantMap& body, korvalent_pwrsrv_config* c, bodyfields::Refusal* why) {
  using bodyfields::Integer;
  using bodyfields::Text;
  namespace limits = korcfglimits;
  qint64 v = 0;
  QVariantMap unused;
  for (const char* object : {"upstype", "timers", "comm"}) {
    if (!bodyfields::Object(body, object, &unused, why)) return false;
  }
  struct Switch {
    const char* key;
    uint8_t* field;
  };
  for (const Switch& s : {Switch{"nbshutdown", &c->nbshutdown}, Switch{"nbstandby", &c->nbstandby},
                          Switch{"nbhistlog", &c->histlog}, Switch{"lowpowertimerwr", &c->lowpowertimerwr}}) {
    if (!Integer(body, s.key, 0, 1, &v, why)) return false;
    *s.field = static_cast<uint8_t>(v);
  }
  if (!Integer(body, "nbshutdowndelay", 0, limits::kMaxCount, &v, why)) return false;
  c->nbshutdowndelay = static_cast<int32_t>(v);
  if (!Integer(body, "tcpipport", limits::kMinPort, limits::kMaxPort, &v, why)) return false;
  c->port = static_cast<uint32_t>(v);
  if (!Integer(body, "upsfulldisch", -1, limits::kMaxCount, &v, why)) return false;
  c->upsfulldisch = static_cast<int32_t>(v);
  if (!Integer(body, "upsdischdelay", 0, limits::kMaxDischargeDays, &v, why)) return false;
  c->upsdischdelay = static_cast<int32_t>(v);
  if (!Integer(body, "lowpowertimer", 0, 255, &v, why)) return false;
  c->lowpowertimer = static_cast<uint8_t>(v);

  // Whether the type is one of upstype.cfg is checked by the caller.
  if (!Integer(body, "upstype.id", 0, INT32_MAX, &v, why)) return false;
  c->upstype = static_cast<int32_t>(v);
  // The type's name, programs and family come from upstype.cfg; what the
  // body says of them is not stored, but it may not overflow a field either.
  QByteArray text;
  struct TextField {
    const char* member;
    char* field;
    int width;
  };
  for (const TextField& t : {TextField{"upstype.name", c->name, 41}, TextField{"upstype.libname", c->upsdl, 21},
                             TextField{"upstype.korconfig", c->cfgprog, 21},
                             TextField{"upstype.korclient", c->cliprog, 21}}) {
    if (!bodyfields::Has(body, t.member)) continue;
    if (!Text(body, t.member, t.width, &text, why)) return false;
    qstrncpy(t.field, text.constData(), t.width);
  }
  if (bodyfields::Has(body, "upstype.family")) {
    if (!Integer(body, "upstype.family", -1, 15, &v, why)) return false;
    c->family = static_cast<int16_t>(v);
  }

  struct Timer {
    const char* member;
    uint32_t* field;
  };
  for (const Timer& t : {Timer{"timers.manual", &c->manual}, Timer{"timers.opbat", &c->opbat},
                         Timer{"timers.batbaixa", &c->batbaixa}, Timer{"timers.falha", &c->falha},
                         Timer{"timers.contreg", &c->contreg}}) {
    if (!Integer(body, t.member, 0, limits::kMaxTimerSeconds, &v, why)) return false;
    *t.field = static_cast<uint32_t>(v) * 1000u;
  }
  if (!Integer(body, "timers.batlevel", 0, limits::kMaxBatLevel, &v, why)) return false;
  c->batlevel = static_cast<uint32_t>(v);

  if (!Text(body, "comm.type", 8, &text, why)) return false;
  c->commtype = text == "rs232" ? KOR_COMM_RS232 : KOR_COMM_HIDLINK;
  // The library keeps any port number; the driver refuses one it cannot open.
  if (!Integer(body, "comm.number", INT32_MIN, INT32_MAX, &v, why)) return false;
  c->commport = static_cast<int32_t>(v);
  if (bodyfields::Has(body, "comm.libname")) {
    if (!Text(body, "comm.libname", 21, &text, why)) return false;
    qstrncpy(c->commdl, text.constData(), sizeof c->commdl);
  }
  if (bodyfields::Has(body, "comm.usbid")) {
    if (!Integer(body, "comm.usbid", 0, UINT32_MAX, &v, why)) return false;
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

}  // namespace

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
  bodyfields::Refusal why;
  int family = -1;
  bool valid = bodyfields::BodyObject(call.request.body, &body, &why) && cfg.GetPwrSrvDefConfig(&record) &&
               ReadBody(body, &record, &why);
  if (valid && !familyfiles::FamilyOfType(cfg, record.upstype, &family)) {
    why = {QStringLiteral("upstype.id"), QStringLiteral("not a UPS type of upstype.cfg")};
    valid = false;
  }
  if (!valid) {
    qDebug() << "REST: device settings refused:" << TraceText(why.member) << TraceText(why.reason);
    return call.refuse(why);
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

  // The stored type's description files are switched on before the store, so
  // that its battery-charge and sensitivity settings land in the files the
  // driver reads; a failed store puts every file back.
  qDebug() << "[A] type" << record.upstype << "family" << family << "lowpowertimer" << record.lowpowertimer;
  int reason = 0;
  const bool stored = familyfiles::SwitchAndStore(GetKorvalentPath(), dir.toStdString(), family, [&] {
    errno = 0;
    const bool done = cfg.SetPwrSrvConfig(dir.constData(), &record, 0) != 0;
    // Taken at once: putting the renamed files back sets errno again.
    reason = errno;
    return done;
  });
  qDebug() << "[B]" << stored;
  if (!stored) return call.storeFailed(reason);
  call.answer(QStringLiteral("{\"status\":1}"));
}

}  // namespace serverconfigroutes
