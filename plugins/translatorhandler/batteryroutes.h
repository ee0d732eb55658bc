// The battery manager's settings of one UPS device under
// "/mon/1.0/device/<id>/config/bat": nine integers kept in a settings store of
// system scope (organisation "korvalent", application "korbat" + id, group
// "geral"), read and replaced as BatterySettingsJson.
#ifndef TRANSLATORHANDLER_BATTERYROUTES_H
#define TRANSLATORHANDLER_BATTERYROUTES_H

class RestCall;

namespace batteryroutes {

// GET: the nine values (0 for those never stored); 400 for an id that is not three digits.
void Read(RestCall& call);
// POST: a JSON object with all nine members as 32-bit integers; 400, nothing
// stored, otherwise. {"status":1}, status 500 when the store cannot be written.
void Write(RestCall& call);

}  // namespace batteryroutes

#endif  // TRANSLATORHANDLER_BATTERYROUTES_H
