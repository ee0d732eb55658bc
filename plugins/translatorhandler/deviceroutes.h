// The device routes of the web API: where the API lives, the monitor server's
// version, the device list, the commands (shutdown countdown, battery
// discharge test, autonomy mode) and the device state document. They talk to
// the first monitor server of the client library (server index 0); the device
// id of a path must be three digits but selects nothing else.
#ifndef TRANSLATORHANDLER_DEVICEROUTES_H
#define TRANSLATORHANDLER_DEVICEROUTES_H

class RestCall;

namespace deviceroutes {

// "/mon/": {"uri": "/mon/1.0"}, also while no client can be started.
void Root(RestCall& call);
// "/mon/1.0/": MonitorVersionJson; 501 when the server gives no version.
void Version(RestCall& call);
// "/mon/1.0/device": {"devices": ["000"]}.
void DeviceList(RestCall& call);
// "/mon/1.0/shutdown": PUT starts, DELETE cancels the manual countdown when
// confirmed (403 unconfirmed, 500 when the server refuses); other methods
// answer an empty body.
void Shutdown(RestCall& call);
// PUT ".../discharge": a confirmed battery discharge test (403 unconfirmed, 500 refused).
void Discharge(RestCall& call);
// PUT ".../autonomy": the value 0 or 1 of a one-member query object; 400 for
// any other value, 500 when the server refuses.
void Autonomy(RestCall& call);
// ".../device/<id>": DeviceStatusJson of the cached state.
void DeviceState(RestCall& call);

}  // namespace deviceroutes

#endif  // TRANSLATORHANDLER_DEVICEROUTES_H
