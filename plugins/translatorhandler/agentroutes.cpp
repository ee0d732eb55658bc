#include "agentroutes.h"

#include <QtCore/QDebug>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>

#include "bodyfields.h"
#include "config.h"
#include "korcfglimits.h"
#include "korvalentprotocoltranslator.h"
#include "restcall.h"
#include "serverentry.h"
#include "translatorhandler.h"

namespace agentroutes {

namespace {

using Record = korvalent_shutsrv_config;

// One member of an inner object and its field: a text of width bytes, a
// 32-bit number in [low, high], or a switch bit.
struct TextMember {
  const char* object;
  const char* key;
  char* (*field)(Record&);
  int width;
};
struct NumberMember {
  const char* object;
  const char* key;
  uint32_t* (*field)(Record&);
  qint64 low, high;
};
struct SwitchMember {
  const char* key;
  uint8_t bit;
};

#define KOR_TEXT(obj, key, member) \
  TextMember { obj, key, [](Record& r) -> char* { return r.member; }, sizeof(Record::member) }
#define KOR_NUMBER(obj, key, member, low, high) \
  NumberMember { obj, key, [](Record& r) -> uint32_t* { return &r.member; }, low, high }

// The members in document order, the switches aside. Intervals and delays are
// seconds, accepted as far as the configuration library reads them back.
using korcfglimits::kMaxCount;
using korcfglimits::kMaxPort;
using korcfglimits::kMinPort;
const NumberMember kServerPort = KOR_NUMBER("server", "tcpipport", port, kMinPort, kMaxPort);
const TextMember kServerTexts[] = {KOR_TEXT("server", "ip", ip), KOR_TEXT("server", "hostname", name)};
const SwitchMember kSwitches[] = {{"systemshutdown", KOR_SHUT_SYSTEMSHUTDOWN}, {"popup", KOR_SHUT_POPUP},
                                  {"mailsend", KOR_SHUT_MAILSEND}, {"runcommand", KOR_SHUT_RUNCOMMAND},
                                  {"systemhibernate", KOR_SHUT_SYSTEMHIBERNATE}};
const NumberMember kNumbers[] = {KOR_NUMBER("popup", "interval", popup_interval, 0, kMaxCount),
                                 KOR_NUMBER("runcommand", "delay", delay, 0, kMaxCount),
                                 KOR_NUMBER("mailsend", "interval", mail_interval, 0, kMaxCount),
                                 // 0: no mail, no connection attempt.
                                 KOR_NUMBER("mailsend", "tcpipport", mail_port, 0, kMaxPort)};
const TextMember kTexts[] = {
    KOR_TEXT("popup", "shutmessage", shutmessage),
    KOR_TEXT("popup", "cancelmessage", cancelmessage),
    KOR_TEXT("runcommand", "cmdline", cmdline),
    KOR_TEXT("mailsend", "server", server),
    KOR_TEXT("mailsend", "username", username),
    KOR_TEXT("mailsend", "from", from),
    KOR_TEXT("mailsend", "subject", subject),
    KOR_TEXT("mailsend", "to", to),
    KOR_TEXT("mailsend", "message", message),
    KOR_TEXT("mailsend", "cancelsubject", cancelsubject),
    KOR_TEXT("mailsend", "cancelmessage", mail_cancelmessage),
};

#undef KOR_TEXT
#undef KOR_NUMBER

Record ReadRecord(KorCfgDL& cfg) {
  Record record{};
  if (!cfg.GetShutSrvConfig(GetKorvalentPath().c_str(), &record)) {
    record = Record{};
    cfg.GetShutSrvDefConfig(&record);
  }
  return record;
}

std::string Document(Record& r) {
  std::string out = "{";
  Members doc(out);
  doc.integer("langid", static_cast<uint32_t>(r.langid));
  Members server = doc.object("server");
  server.text("ip", bodyfields::FieldText(r.ip));
  server.text("hostname", bodyfields::FieldText(r.name));
  server.integer("tcpipport", r.port);
  server.close();
  Members flags = doc.object("flags");
  for (const SwitchMember& s : kSwitches) flags.bit(s.key, (r.flags & s.bit) != 0);
  flags.close();
  Members popup = doc.object("popup");
  popup.integer("interval", r.popup_interval);
  popup.text("shutmessage", bodyfields::FieldText(r.shutmessage));
  popup.text("cancelmessage", bodyfields::FieldText(r.cancelmessage));
  popup.close();
  Members command = doc.object("runcommand");
  command.integer("delay", r.delay);
  command.text("cmdline", bodyfields::FieldText(r.cmdline));
  command.close();
  Members mail = doc.object("mailsend");
  mail.integer("interval", r.mail_interval);
  mail.text("server", bodyfields::FieldText(r.server));
  mail.integer("tcpipport", r.mail_port);
  mail.text("username", bodyfields::FieldText(r.username));
  mail.text("password", std::string());  // write-only
  mail.text("from", bodyfields::FieldText(r.from));
  mail.text("subject", bodyfields::FieldText(r.subject));
  mail.text("to", bodyfields::FieldText(r.to));
  mail.text("message", bodyfields::FieldText(r.message));
  mail.text("cancelsubject", bodyfields::FieldText(r.cancelsubject));
  mail.text("cancelmessage", bodyfields::FieldText(r.mail_cancelmessage));
  mail.close();
  out += '}';
  return out;
}

// The path of an inner object's member, "popup.interval".
QByteArray Path(const char* object, const char* key) { return QByteArray(object) + '.' + key; }

// Overwrites the record from the body; false (with the reason) at the first
// member missing or refused.
bool ReadBody(const QVariantMap& body, Record* r, bodyfields::Refusal* why) {
  QVariantMap unused;
  for (const char* object : {"server", "flags", "popup", "runcommand", "mailsend"}) {
    if (!bodyfields::Object(body, object, &unused, why)) return false;
  }
  QByteArray text;
  qint64 value = 0;
  auto readNumber = [&](const NumberMember& n) {
    if (!bodyfields::Integer(body, Path(n.object, n.key).constData(), n.low, n.high, &value, why)) return false;
    *n.field(*r) = static_cast<uint32_t>(value);
    return true;
  };
  if (!readNumber(kServerPort)) return false;
  for (const NumberMember& n : kNumbers) {
    if (!readNumber(n)) return false;
  }
  auto readTexts = [&](const TextMember* begin, const TextMember* end) {
    for (const TextMember* t = begin; t != end; ++t) {
      if (!bodyfields::Text(body, Path(t->object, t->key).constData(), t->width, &text, why)) return false;
      char* field = t->field(*r);
      std::memset(field, 0, static_cast<size_t>(t->width));
      std::memcpy(field, text.constData(), static_cast<size_t>(text.size()));
    }
    return true;
  };
  if (!readTexts(std::begin(kServerTexts), std::end(kServerTexts)) || !readTexts(std::begin(kTexts), std::end(kTexts))) {
    return false;
  }
  // The configuration library's rule for the server it reads back (KORSRV): a name or
  // address it would not take as stored is refused here, not stored and read as another.
  const serverentry::Fault fault = serverentry::ServerFault(bodyfields::FieldText(r->name),
                                                            bodyfields::FieldText(r->ip), r->port, sizeof r->ip - 1);
  if (fault != serverentry::Fault::kNone) {
    const std::string field = serverentry::FaultField(fault);
    if (why != nullptr) {
      why->member = QString::fromLatin1(field == "name" ? "server.hostname" : field == "port" ? "server.tcpipport"
                                                                                              : "server.ip");
      why->reason = QString::fromStdString(serverentry::FaultReason(fault, sizeof r->ip - 1));
    }
    return false;
  }
  for (const SwitchMember& s : kSwitches) {
    if (!bodyfields::Integer(body, Path("flags", s.key).constData(), 0, 1, &value, why)) return false;
    r->flags = static_cast<uint8_t>(value ? (r->flags | s.bit) : (r->flags & ~s.bit));
  }
  // The password is write-only, so a document read back carries it empty:
  // empty or absent keeps the stored one, null clears it.
  QVariantMap mail;
  bodyfields::Object(body, "mailsend", &mail);
  const auto password = mail.constFind(QStringLiteral("password"));
  if (password != mail.constEnd()) {
    if (password->isNull()) {
      std::memset(r->password, 0, sizeof r->password);
    } else {
      if (!bodyfields::Text(body, "mailsend.password", sizeof r->password, &text, why)) return false;
      if (!text.isEmpty()) bodyfields::CopyText(r->password, text);
    }
  }
  return true;
}

}  // namespace

void Read(RestCall& call) {
  if (!call.ensureConfig()) return;
  Record record = ReadRecord(call.handler.korCfg);
  call.answerLatin1(Document(record));
}

void Write(RestCall& call) {
  if (!call.ensureConfig()) return;
  KorCfgDL& cfg = call.handler.korCfg;
  QVariantMap body;
  Record record = ReadRecord(cfg);
  bodyfields::Refusal why;
  if (!bodyfields::BodyObject(call.request.body, &body, &why) || !ReadBody(body, &record, &why)) {
    qDebug() << "REST: shutdown agent settings refused:" << TraceText(why.member) << TraceText(why.reason);
    return call.refuse(why);
  }
  errno = 0;
  const int stored = cfg.SetShutSrvConfig(GetKorvalentPath().c_str(), &record);
  const int reason = errno;
  qDebug() << "REST: shutdown agent settings stored:" << stored;
  if (!stored) return call.storeFailed(reason);
  call.answer(QStringLiteral("{\"status\":1}"));
}

}  // namespace agentroutes
