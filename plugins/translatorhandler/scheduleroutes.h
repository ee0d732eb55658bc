// The power schedules of a UPS directory under
// "/mon/1.0/device/<id>/config/agenda": the date-times at which the monitor
// server switches the UPS on (poweron.rgt) and off (poweroff.rgt), read and
// replaced as one AgendaJson list through the configuration library.
#ifndef TRANSLATORHANDLER_SCHEDULEROUTES_H
#define TRANSLATORHANDLER_SCHEDULEROUTES_H

class RestCall;

namespace scheduleroutes {

// GET: [{"datetime":T,"type":1},...,{"datetime":T,"type":0},...], power-on
// entries first, each group ascending; past entries are dropped from the files.
void Read(RestCall& call);
// POST: an AgendaJson array replaces both schedules; 400, nothing written, for
// a body that is no array of {"datetime": 32-bit number, "type": 0 or 1};
// {"status":1}, with status 500 when a file could not be written.
void Write(RestCall& call);

}  // namespace scheduleroutes

#endif  // TRANSLATORHANDLER_SCHEDULEROUTES_H
