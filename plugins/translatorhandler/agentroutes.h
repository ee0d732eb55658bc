// The shutdown agent's settings under "/mon/1.0/config/shutdown": the monitor
// server it follows, its action switches, the pop-up, command and mail
// settings, read and replaced as ShutdownConfigJson through the configuration
// library (pwrcli.cfg of the installation directory). The mail password is
// write-only: it is never sent out.
#ifndef TRANSLATORHANDLER_AGENTROUTES_H
#define TRANSLATORHANDLER_AGENTROUTES_H

class RestCall;

namespace agentroutes {

// GET: ShutdownConfigJson with an empty "password" (the defaults when the
// stored server entry is unusable).
void Read(RestCall& call);
// POST: a whole ShutdownConfigJson ("langid" and "password" optional); 400,
// nothing stored, for a body that does not parse, lacks a member or holds a
// value out of range or too long for its field. An absent or empty password
// keeps the stored one, null clears it. {"status":1}, status 500 when the
// store failed.
void Write(RestCall& call);

}  // namespace agentroutes

#endif  // TRANSLATORHANDLER_AGENTROUTES_H
