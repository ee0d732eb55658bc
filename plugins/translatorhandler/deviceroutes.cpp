#include "deviceroutes.h"

#include <QtCore/QDebug>

#include <cstring>

#include "korvalentprotocoltranslator.h"
#include "restcall.h"
#include "translatorhandler.h"

namespace deviceroutes {

namespace {

// A command's reply: 1 done, 0 refused or failed; a refusal is no success.
void AnswerCommand(RestCall& call, int result) {
  if (result) {
    call.answerEmpty();
  } else {
    call.fail(500);
  }
}

}  // namespace

void Root(RestCall& call) {
  call.handler.ensureClient();  // started for the routes to come; the answer does not depend on it
  call.answer(QStringLiteral("{\"uri\": \"/mon/1.0\"}"));
}

void Version(RestCall& call) {
  void* client = call.ensureClient();
  if (!client) return;
  korvalent_version_info info{};
  const int result = call.handler.pwrCli.PWRSrvGetVersionInfo(client, 0, &info);
  qDebug() << "REST: version request:" << result;
  if (!result) {
    call.fail(501);
    return;
  }
  call.answerLatin1(translateGetVersion(&info));
}

void DeviceList(RestCall& call) {
  if (!call.ensureClient()) return;
  call.answer(QStringLiteral("{\"devices\": [\"000\"]}"));
}

void Shutdown(RestCall& call) {
  void* client = call.ensureClient();
  if (!client) return;
  const bool start = call.isMethod("HTTP_PUT");
  if (!start && !call.isMethod("HTTP_DELETE")) {
    call.answerEmpty();
    return;
  }
  if (!call.isConfirmed()) {
    call.fail(403);
    return;
  }
  PwrCliDL& cli = call.handler.pwrCli;
  const int result = start ? cli.PWRSrvSetLimitTimerManual(client, 0) : cli.PWRSrvCancelLimitTimer(client, 0);
  qDebug() << (start ? "Shutdown: " : "Shutdown cancel: ") << result;
  AnswerCommand(call, result);
}

void Discharge(RestCall& call) {
  QString id;
  if (!call.deviceId(&id)) return;
  void* client = call.ensureClient();
  if (!client) return;
  if (!call.isConfirmed()) {
    call.fail(403);
    return;
  }
  // The in-process client library has no discharge command.
  PwrCliDL& cli = call.handler.pwrCli;
  AnswerCommand(call, cli.PWRSrvDischargeBattery ? cli.PWRSrvDischargeBattery(client, 0) : 0);
}

void Autonomy(RestCall& call) {
  QString id;
  if (!call.deviceId(&id)) return;
  void* client = call.ensureClient();
  if (!client) return;
  // The value of a one-member object such as {"autonomy":1}, whatever the member's name.
  QString value = call.queryText();
  if (call.request.url.hasQuery()) value.remove(QLatin1Char(' '));
  const int colon = value.indexOf(QLatin1Char(':'));
  if (colon > 0) value = value.mid(colon + 1).remove(QLatin1Char('}'));
  if (value != QLatin1String("0") && value != QLatin1String("1")) {
    call.fail(400);
    return;
  }
  PwrCliDL& cli = call.handler.pwrCli;
  AnswerCommand(call, cli.PWRSrvChangeAutonomy ? cli.PWRSrvChangeAutonomy(client, 0, value.toInt()) : 0);
}

void DeviceState(RestCall& call) {
  QString id;
  if (!call.deviceId(&id)) return;
  void* client = call.ensureClient();
  if (!client) return;
  DeviceStateBlock block{};
  if (!call.handler.pwrCli.PWRSrvGetState(client, 0, &block.caps, &block.vars, &block.state, &block.fail,
                                          &block.timerId, &block.timerMs, &block.fullDischarge)) {
    call.fail(500);
    return;
  }
  uint32_t caps = 0;
  std::memcpy(&caps, &block.caps, sizeof caps);
  if (!block.state.connected) {
    // Without communication the server cannot know the UPS's capabilities:
    // show what its family offers.
    caps = (caps & ~NB_CAPABILITIES_ALL) | DefaultCapabilities(block.vars.family);
  }
  if (block.vars.family == 14) caps |= 1u << 8;  // family 14 always measures its temperature
  std::memcpy(&block.caps, &caps, sizeof caps);
  call.answerLatin1(translateDeviceGetStatus(&block));
}

}  // namespace deviceroutes
