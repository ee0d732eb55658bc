/*
 * Answers the client settings as a JSON document and changes two of them, the language and the
 * colour scheme. Both routes load the whole record through ReadRecord; Write then alters the
 * members given in the body and hands the full record back to the library, so the server address,
 * host name, port and library name travel through unchanged.
 */
#include "clientroutes.h"

#include <QtCore/QDebug>

#include <cerrno>
#include <string>

#include "bodyfields.h"
#include "korvalentprotocoltranslator.h"
#include "restcall.h"
#include "translatorhandler.h"

namespace clientroutes {

namespace {

korvalent_client_config ReadRecord(KorCfgDL& cfg) {
  korvalent_client_config record{};
  // A failed read may have left part of the record filled, so it is cleared before the defaults
  // are requested. Write starts from those defaults too in that case.
  if (!cfg.GetClientConfig(&record)) {
    record = korvalent_client_config{};
    cfg.GetClientDefConfig(&record);
  }
  return record;
}


}  // namespace

void Read(RestCall& call) {
  if (!call.ensureConfig()) return;
  const korvalent_client_config c = ReadRecord(call.handler.korCfg);
  // The blanks after "server": and before the last brace are part of the document.
  const std::string text = "{\"langid\":" + std::to_string(static_cast<uint32_t>(c.langid)) +
                           ",\"server\": {\"ip\":" + JsonString(bodyfields::FieldText(c.ip)) +
                           ",\"hostname\":" + JsonString(bodyfields::FieldText(c.name)) +
                           ",\"tcpipport\":" + std::to_string(c.port) +
                           "},\"colorsch\":" + std::to_string(static_cast<uint32_t>(c.colorsch)) +
                           ",\"libname\":" + JsonString(bodyfields::FieldText(c.libname)) + " }";
  call.answerLatin1(text);
}

void Write(RestCall& call) {
  if (!call.ensureConfig()) return;
  QVariantMap body;
  // -1 marks a member that the body left out; the accepted range starts at 0, so no value from a
  // body can be mistaken for it.
  qint64 langid = -1, colorsch = -1;
  bodyfields::Refusal why;
  // The library keeps both as any 32-bit number, which the document shows unsigned.
  const bool valid =
      bodyfields::BodyObject(call.request.body, &body, &why) &&
      (!body.contains(QStringLiteral("langid")) || bodyfields::Integer(body, "langid", 0, UINT32_MAX, &langid, &why)) &&
      (!body.contains(QStringLiteral("colorsch")) ||
       bodyfields::Integer(body, "colorsch", 0, UINT32_MAX, &colorsch, &why));
  if (!valid) {
    qDebug() << "REST: client settings refused:" << TraceText(why.member) << TraceText(why.reason);
    return call.refuse(why);
  }
  KorCfgDL& cfg = call.handler.korCfg;
  korvalent_client_config record = ReadRecord(cfg);
  // The record field is signed: 4294967295 is stored as -1, and the cast to uint32_t in Read turns
  // it back into 4294967295.
  if (langid >= 0) record.langid = static_cast<int32_t>(static_cast<uint32_t>(langid));
  if (colorsch >= 0) record.colorsch = static_cast<int32_t>(static_cast<uint32_t>(colorsch));
  // Cleared first so that an old error is not reported for this write, and copied right after the
  // call because the logging below may change errno.
  errno = 0;
  const int stored = cfg.SetClientConfig(&record);
  const int reason = errno;
  qDebug() << "REST: client settings stored:" << stored;
  if (!stored) return call.storeFailed(reason);
  call.answerEmpty();
}

}  // namespace clientroutes
