// The UPS type catalogue under "/mon/1.0/config/mon": the types of upstype.cfg
// (one stand-in line per family no type names), the battery-charge and
// line-sensitivity settings each type's family description file offers, and
// the communication ports that can be chosen (USB and every serial device that
// answers a modem-status query). Read straight from the files; no library call.
#ifndef TRANSLATORHANDLER_UPSTYPEROUTES_H
#define TRANSLATORHANDLER_UPSTYPEROUTES_H

class RestCall;

namespace upstyperoutes {

// GET, query empty or "family=<n>" (also as a JSON object): UpsTypesPortsJson;
// 400 for any other query.
void Catalogue(RestCall& call);

}  // namespace upstyperoutes

#endif  // TRANSLATORHANDLER_UPSTYPEROUTES_H
