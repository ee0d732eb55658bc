// The log routes of the web API: the event log of the first monitor server
// (read with date and category selection, downloaded as a ".kor" export,
// emptied), an uploaded export read back, and the history logs of UPS
// directory 000 of this installation as JSON or tab-separated tables.
//
// The event log comes through the client library's file transfer into a
// private temporary directory and is read with the configuration library's
// log reader; the wait for the transfer is bounded (downloadTimeLimitMs).
#ifndef TRANSLATORHANDLER_LOGROUTES_H
#define TRANSLATORHANDLER_LOGROUTES_H

class RestCall;

namespace logroutes {

// How long a request waits for the event log to arrive before it gives up
// with 504, unless the plug-in object carries a dynamic property
// "downloadTimeLimitMs" (tests shorten it so).
constexpr int kDownloadTimeLimitMs = 60000;

// GET ".../log": LogLinesJson of the selected records (since=, until=, filter=).
void ReadEventLog(RestCall& call);
// POST "/mon/1.0/log/reader": LogLinesJson of the uploaded export's selected records, 202.
void ReadUploadedLog(RestCall& call);
// DELETE ".../log": empties the log when confirmed (204), 403 unconfirmed, 500 refused.
void ClearEventLog(RestCall& call);
// ".../log/download": the log's bytes as an attachment "yyyy-MM-dd_hh-mm-ss.kor".
void DownloadEventLog(RestCall& call);
// GET ".../histlog/<letter>": H, D, M as LogLinesJson, I, E, N as HistoryLogTsv; 400 otherwise.
void HistoryLog(RestCall& call);

}  // namespace logroutes

#endif  // TRANSLATORHANDLER_LOGROUTES_H
