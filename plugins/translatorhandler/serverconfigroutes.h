// The monitor server's settings of one UPS directory under
// "/mon/1.0/device/<id>/config": read as UpsServerConfigJson through the
// configuration library, and replaced from such a document, switching the
// family description files to the stored UPS type. Nothing tells the running
// server: it reads its settings when its monitor starts again.
#ifndef TRANSLATORHANDLER_SERVERCONFIGROUTES_H
#define TRANSLATORHANDLER_SERVERCONFIGROUTES_H

class RestCall;

namespace serverconfigroutes {

// GET: UpsServerConfigJson of the directory (created with the defaults when it
// has no pwrsrv.cfg); 400 for an id that is not three digits, 500 without the
// configuration library.
void Read(RestCall& call);
// POST: stores a whole UpsServerConfigJson; 400 with {"member":...,"reason":...},
// nothing touched, for a body that does not parse, lacks a stored member,
// holds a value that the configuration library would not read back or names a
// type that upstype.cfg does not list; 500 with {"status":1} when the store
// fails (the family files then stay as they were).
void Write(RestCall& call);

}  // namespace serverconfigroutes

#endif  // TRANSLATORHANDLER_SERVERCONFIGROUTES_H
