// The route table of the web API under "/mon/1.0": which route serves a
// request, tried in a fixed order. Each route group lives in a unit of its
// own (deviceroutes, logroutes, ...); this unit only orders them.
#ifndef TRANSLATORHANDLER_ROUTETABLE_H
#define TRANSLATORHANDLER_ROUTETABLE_H

class RestCall;

namespace routes {

// Serves the call with the first route whose path tests and method test pass;
// false when no route matched (the response is then untouched).
bool Dispatch(RestCall& call);

}  // namespace routes

#endif  // TRANSLATORHANDLER_ROUTETABLE_H
