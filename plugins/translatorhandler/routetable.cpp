/*
 * Maps a request to its route by a linear scan over a constant table of path test, method and
 * handler. Dispatch takes a row only when both the path test and the method fit, so one path can
 * spread over several rows by method. The path tests look at prefixes, suffixes and lengths and do
 * not check the device id, which is left to the routes. Because many tests overlap, a new row has
 * to be placed with regard to those above it.
 */
#include "routetable.h"

#include <QtCore/QString>

#include "agentroutes.h"
#include "batteryroutes.h"
#include "clientroutes.h"
#include "deviceroutes.h"
#include "logroutes.h"
#include "moduleroutes.h"
#include "restcall.h"
#include "scheduleroutes.h"
#include "serverconfigroutes.h"
#include "upstyperoutes.h"

namespace routes {

namespace {

// Path tests are case-sensitive and read the path without its query.
bool Is(const QString& path, const char* text) { return path == QLatin1String(text); }
// Longer names pass as well: "/mon/1.0/config/client" satisfies the "/mon/1.0/config/cli" test.
bool Begins(const QString& path, const char* text) { return path.startsWith(QLatin1String(text)); }
// Prefix and suffix may share characters: "/mon/1.0/device/log" passes both UnderDevice and the
// "/log" test, with one slash serving both.
bool Ends(const QString& path, const char* text) { return path.endsWith(QLatin1String(text)); }
bool Contains(const QString& path, const char* text) { return path.contains(QLatin1String(text)); }
// The closing slash keeps the device list, "/mon/1.0/device", out. The prefix is 16 characters
// long, so the size of 19 in the table means a three-character id and nothing after it.
bool UnderDevice(const QString& path) { return Begins(path, "/mon/1.0/device/"); }

// Plain function pointers suffice because the lambdas in the table capture nothing.
struct Route {
  bool (*matches)(const QString& path);
  // With null the route receives every method that no earlier row took, and has to tell them apart
  // itself where that matters.
  const char* method;  // "HTTP_GET", ...; null: any method
  // Returns nothing: a route that refuses the request writes that into the response, and the
  // request still counts as served.
  void (*serve)(RestCall& call);
};

// The order is part of the API: the first match wins, and several paths
// match more than one row (a 19-character device path is always the state).
const Route kRoutes[] = {
    {[](const QString& p) { return Is(p, "/mon/"); }, nullptr, deviceroutes::Root},
    {[](const QString& p) { return Is(p, "/mon/1.0/"); }, nullptr, deviceroutes::Version},
    {[](const QString& p) { return Is(p, "/mon/1.0/device"); }, nullptr, deviceroutes::DeviceList},
    {[](const QString& p) { return Is(p, "/mon/1.0/shutdown"); }, nullptr, deviceroutes::Shutdown},
    {[](const QString& p) { return UnderDevice(p) && Ends(p, "/discharge"); }, "HTTP_PUT", deviceroutes::Discharge},
    {[](const QString& p) { return UnderDevice(p) && Ends(p, "/autonomy"); }, "HTTP_PUT", deviceroutes::Autonomy},
    {[](const QString& p) { return UnderDevice(p) && p.size() == 19; }, nullptr, deviceroutes::DeviceState},
    {[](const QString& p) { return UnderDevice(p) && Ends(p, "/log"); }, "HTTP_GET", logroutes::ReadEventLog},
    {[](const QString& p) { return Begins(p, "/mon/1.0/log/reader"); }, "HTTP_POST", logroutes::ReadUploadedLog},
    {[](const QString& p) { return UnderDevice(p) && Ends(p, "/log"); }, "HTTP_DELETE", logroutes::ClearEventLog},
    {[](const QString& p) { return UnderDevice(p) && Ends(p, "/log/download"); }, nullptr,
     logroutes::DownloadEventLog},
    {[](const QString& p) { return UnderDevice(p) && Contains(p, "/histlog/"); }, "HTTP_GET", logroutes::HistoryLog},
    {[](const QString& p) { return Begins(p, "/mon/1.0/config/mon"); }, "HTTP_GET", upstyperoutes::Catalogue},
    {[](const QString& p) { return Is(p, "/mon/1.0/config/") || Is(p, "/mon/1.0/config"); }, "HTTP_GET",
     moduleroutes::Installed},
    {[](const QString& p) { return Begins(p, "/mon/1.0/config/shutdown"); }, "HTTP_GET", agentroutes::Read},
    {[](const QString& p) { return Begins(p, "/mon/1.0/config/shutdown"); }, "HTTP_POST", agentroutes::Write},
    {moduleroutes::IsModulePath, "HTTP_GET", moduleroutes::State},
    {moduleroutes::IsModulePath, "HTTP_POST", moduleroutes::Action},
    {[](const QString& p) { return Begins(p, "/mon/1.0/config/cli"); }, "HTTP_GET", clientroutes::Read},
    {[](const QString& p) { return Begins(p, "/mon/1.0/config/cli"); }, "HTTP_POST", clientroutes::Write},
    {[](const QString& p) { return UnderDevice(p) && Ends(p, "/config"); }, "HTTP_GET", serverconfigroutes::Read},
    {[](const QString& p) { return UnderDevice(p) && Ends(p, "/config"); }, "HTTP_POST", serverconfigroutes::Write},
    {[](const QString& p) { return UnderDevice(p) && Ends(p, "/config/agenda"); }, "HTTP_GET", scheduleroutes::Read},
    {[](const QString& p) { return UnderDevice(p) && Ends(p, "/config/agenda"); }, "HTTP_POST", scheduleroutes::Write},
    // Without the closing slash: a path with no id reaches the route and is refused there.
    {[](const QString& p) { return Begins(p, "/mon/1.0/device") && Ends(p, "/config/bat"); }, "HTTP_GET",
     batteryroutes::Read},
    {[](const QString& p) { return Begins(p, "/mon/1.0/device") && Ends(p, "/config/bat"); }, "HTTP_POST",
     batteryroutes::Write},
    {[](const QString& p) { return Begins(p, "/mon/1.0/config/environment"); }, "HTTP_GET", moduleroutes::Environment},
    {[](const QString& p) { return Begins(p, "/mon/1.0/config/modules"); }, "HTTP_GET", moduleroutes::List},
    {[](const QString& p) { return Begins(p, "/mon/1.0/config/modules/run"); }, nullptr, moduleroutes::Run},
};

}  // namespace

bool Dispatch(RestCall& call) {
  for (const Route& route : kRoutes) {
    if (!route.matches(call.request.path)) continue;
    // A wrong method moves on to the next row instead of ending the search: DELETE
    // "/mon/1.0/device/001/log" passes over the HTTP_GET row with the same path test and reaches
    // ClearEventLog. Likewise GET "/mon/1.0/config/modules/run" is taken by List, whose prefix
    // also fits, while PUT falls through to Run.
    if (route.method && !call.isMethod(route.method)) continue;
    route.serve(call);
    return true;
  }
  // One path that ends here is "/mon/1.0/device/": it is neither the device list nor long enough
  // for a device state.
  return false;
}

}  // namespace routes
