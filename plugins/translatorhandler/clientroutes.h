// The client settings under "/mon/1.0/config/cli": the monitor server that the
// GUI client follows, the user's language and colour scheme and the client
// library stem, read as ClientConfigJson; a write changes only the language
// and the colour scheme (the user's .korvalent).
#ifndef TRANSLATORHANDLER_CLIENTROUTES_H
#define TRANSLATORHANDLER_CLIENTROUTES_H

class RestCall;

namespace clientroutes {

// GET: ClientConfigJson (the defaults when the settings cannot be read).
void Read(RestCall& call);
// POST: a JSON object whose "langid" and "colorsch" (each 0..2^32-1, the
// unsigned form the read answers), each optional, replace the stored values; everything else is written back as
// read. 400, nothing written, for another body or a value out of range; an
// empty answer, with status 500 when the write failed.
void Write(RestCall& call);

}  // namespace clientroutes

#endif  // TRANSLATORHANDLER_CLIENTROUTES_H
