// A client library for the PwrCliDL tests: every export returns its position
// in the binding order (1 to 32), so a test sees that each entry reached the
// export of its own name. PWRCLIFAKE_LOCAL leaves out the four exports that
// localcli lacks; PWRCLIFAKE_NO_CLISTOP leaves out a required one.
#include <cstdint>

#include "pwrcliapi.h"

namespace {
// Carries a position in a pointer for the exports that return a handle. The result is no valid
// address and must only be compared or converted back to a number.
void* Position(uintptr_t n) { return reinterpret_cast<void*>(n); }
}  // namespace

extern "C" {
// C linkage keeps the exported names unmangled, so that a lookup by plain name finds them.
// Parameters are unnamed because none is read.
void* CliStart(void) { return Position(1); }
void* CliStart1(const char*, const char*) { return Position(2); }
void* CliStart2(const char*, uint32_t, const char*) { return Position(3); }
#ifndef PWRCLIFAKE_NO_CLISTOP
// Each number is a literal, so leaving this export out does not renumber the ones after it.
int CliStop(void*) { return 4; }
#endif
int GetServerCount(void*) { return 5; }
int GetServerInfoByIndex(void*, uint32_t, char*, uint32_t*, int16_t*, char*) { return 6; }
int GetServerInfoByIndex2(void*, uint32_t, kor_srv_struct*) { return 7; }
int GetServerInfoByIndex3(void*, uint32_t, kor_srv_struct*, int16_t*, uint32_t*) { return 8; }
int GetServerIndexById(void*, int) { return 9; }
int PWRSrvRestart(void*, uint32_t) { return 10; }
// PWRSrvGetAnsweredState has this same signature, so the compiler could not tell the two apart if
// they were bound crosswise; only the answers 11 and 32 do.
int PWRSrvGetState(void*, uint32_t, nb_capabilities*, nb_variaveis*, nb_estado_flags*,
                   nb_falha_flags*, int32_t*, uint32_t*, char*) {
  return 11;
}
int PWRSrvGetSetFlags(void*, uint32_t, nb_estado_flags*, nb_falha_flags*) { return 12; }
int PWRSrvGetResetFlags(void*, uint32_t, nb_estado_flags*, nb_falha_flags*) { return 13; }
int PWRSrvUpdateFlags(void*, uint32_t) { return 14; }
int PWRSrvSetUpsVar(void*, uint32_t, int, int) { return 15; }
int PWRSrvSetLimitTimerManual(void*, uint32_t) { return 16; }
int PWRSrvCancelLimitTimer(void*, uint32_t) { return 17; }
int PWRSrvClearLog(void*, uint32_t) { return 18; }
// The position is given as decimal text because the test parses it with std::stoi.
const char* PWRSrvGetVersion(void*, uint32_t) { return "19"; }
int PWRSrvGetVersionInfo(void*, uint32_t, korvalent_version_info*) { return 20; }
int PWRSrvParseStateFlags(void*, int, char*, char*) { return 21; }
#ifndef PWRCLIFAKE_LOCAL
// Positions 22 and 23 are absent from the local variant.
int PWRSrvDischargeBattery(void*, uint32_t) { return 22; }
int PWRSrvChangeAutonomy(void*, uint32_t, int) { return 23; }
#endif
int FileDownload(void*, uint32_t, const char*, const char*, int32_t*) { return 24; }
int FileUpload(void*, uint32_t, const char*, const char*, int32_t*) { return 25; }
int FileCancelDownload(void*, uint32_t, int32_t) { return 26; }
int FileCancelUpload(void*, uint32_t, int32_t) { return 27; }
int FileDownloadProgress(void*, uint32_t, int32_t, int32_t*, int32_t*, int*, int*) { return 28; }
int FileUploadProgress(void*, uint32_t, int32_t, int32_t*, int32_t*, int*, int*) { return 29; }
int ParseUPSState(const uint8_t*, const uint8_t*, int*, int*) { return 30; }
#ifndef PWRCLIFAKE_LOCAL
// Positions 31 to 33 are absent from the local variant too. With 22 and 23 that makes five, which
// leaves the 28 exports the test counts.
int TakeClientNotes(char*, uint32_t) { return 31; }
int PWRSrvGetAnsweredState(void*, uint32_t, nb_capabilities*, nb_variaveis*, nb_estado_flags*,
                           nb_falha_flags*, int32_t*, uint32_t*, char*) {
  return 32;
}
// The highest position. A further export would take 34 and need a push at the end of CallEach, a
// longer range in Positions and new expected counts.
int PWRSrvGetReplyAge(void*, uint32_t, uint32_t*) { return 33; }
#endif
}
