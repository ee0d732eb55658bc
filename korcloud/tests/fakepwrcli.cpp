// A stand-in for pwrcli.so in the cloud connector's tests. Its servers come
// from the environment, read at CliStart:
//   FAKEPWRCLI_SERVERS   one letter per server: c connected, d disconnected ("cdc")
//   FAKEPWRCLI_START     "fail": CliStart returns NULL
//   FAKEPWRCLI_DELAY_MS  each PWRSrvGetState takes this long
//   FAKEPWRCLI_JOURNAL   file to which every call appends one line
// A connected server reports a fixed snapshot (family 3, model 9, "Fake UPS")
// and answers the version request; a disconnected one gives the library's
// disconnected defaults and no version.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pwrcliapi.h"

namespace {

// Plays a set of UPS servers behind the C interface of pwrcliapi.h. CliStart turns the server
// string into a FakeClient and hands it out as the opaque handle; later calls look their server up
// by index in its vector, until CliStop deletes it. PWRSrvGetState builds one of two fixed
// snapshots, and the journal lines around it let a test see when a call began and ended. Many
// other entry points just return a constant and ignore their arguments.
struct FakeClient {
  std::vector<bool> connected;
};

// Opens and closes the file for each line, so a line is already in the file when the call returns
// and can be read while the library is still in use. Without a path, or when the file cannot be
// opened, nothing is recorded and the caller does not notice.
void Journal(const std::string& line) {
  const char* path = std::getenv("FAKEPWRCLI_JOURNAL");
  if (!path || !*path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Gives nullptr for a null handle as well as for an index past the end, so callers need a single
// check for both.
FakeClient* Client(void* handle, uint32_t i) {
  auto* client = static_cast<FakeClient*>(handle);
  return client && i < client->connected.size() ? client : nullptr;
}

// Counts bits from the lowest one of the first byte: bit 17 is byte 2, mask 0x02. There is no
// bounds check, so the bit must lie within the record.
void SetBit(void* record, int bit) { static_cast<uint8_t*>(record)[bit / 8] |= 1u << (bit % 8); }

}  // namespace

extern "C" {

void* CliStart(void) {
  // Written before the failure check, so a start that is made to fail still appears in the
  // journal.
  Journal("CliStart");
  const char* start = std::getenv("FAKEPWRCLI_START");
  if (start && std::strcmp(start, "fail") == 0) return nullptr;
  auto* client = new FakeClient;
  const char* servers = std::getenv("FAKEPWRCLI_SERVERS");
  // "cdc" becomes true, false, true. A letter other than c counts as disconnected, and an unset
  // variable gives a client with no servers.
  for (const char* p = servers ? servers : ""; *p; ++p) client->connected.push_back(*p == 'c');
  return client;
}

// Both variants drop their arguments and end up in CliStart, so they leave the same journal line
// and obey the same environment variables.
void* CliStart1(const char*, const char*) { return CliStart(); }
void* CliStart2(const char*, uint32_t, const char*) { return CliStart(); }

// Returns 1 after freeing the client and 0 for a null handle, though the call is journaled in both
// cases. The handle is dangling afterwards and must not be passed in again.
int CliStop(void* handle) {
  Journal("CliStop");
  if (!handle) return 0;
  delete static_cast<FakeClient*>(handle);
  return 1;
}

int GetServerCount(void* handle) {
  return handle ? static_cast<int>(static_cast<FakeClient*>(handle)->connected.size()) : 0;
}

int GetServerInfoByIndex(void*, uint32_t, char*, uint32_t*, int16_t*, char*) { return 0; }
int GetServerInfoByIndex2(void*, uint32_t, kor_srv_struct*) { return 0; }
int GetServerInfoByIndex3(void*, uint32_t, kor_srv_struct*, int16_t*, uint32_t*) { return 0; }
int GetServerIndexById(void*, int) { return -2; }
int PWRSrvRestart(void*, uint32_t) { return 0; }

// An unknown server returns 0 with the outputs untouched and no journal line; a known one returns
// 1 whether it is connected or not.
int PWRSrvGetState(void* handle, uint32_t i, nb_capabilities* caps, nb_variaveis* vars,
                   nb_estado_flags* state, nb_falha_flags* fail, int32_t* timerId,
                   uint32_t* timerMs, char* fullDischarge) {
  FakeClient* client = Client(handle, i);
  if (!client) return 0;
  Journal("PWRSrvGetState " + std::to_string(i) + " begin");
  // The wait falls between the begin and end lines, so the journal shows whether something else
  // happened while the call was in progress. The variable is read on each call, unlike the server
  // list.
  if (const char* delay = std::getenv("FAKEPWRCLI_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  // The snapshot is built in zeroed locals and copied out at the end, so fields not set below are
  // 0 and each output pointer may be null.
  nb_capabilities c{};
  nb_variaveis v{};
  nb_estado_flags s{};
  nb_falha_flags f{};
  int32_t id = -1;
  uint32_t ms = 0;
  char full = 0;
  if (client->connected[i]) {
    // Sets the 13 even bits from 0 to 24, which gives the bytes 0x55, 0x55, 0x55, 0x01.
    for (int bit = 0; bit < 26; bit += 2) SetBit(&c, bit);  // every other capability
    v.family = 3;
    v.model = 9;
    v.vInput = 127.3f;
    v.vOutput = 120.0f;
    // A whole number below 2^24, so a float holds it exactly.
    v.pOutput = 1234567.0f;
    v.fOutput = 60.0f;
    v.cBattery = 100.0f;
    v.version = 2.0f;
    v.shutdownTimer = -1;
    v.powerOnTimer = -1;
    v.powerOffTimer = 30;
    std::strcpy(v.name, "Fake UPS");
    v.sampVInput.count = 3;
    v.sampVInput.samples[0] = 1;
    v.sampVInput.samples[1] = 128;
    v.sampVInput.samples[2] = 255;
    SetBit(&s, 0);   // communicating
    SetBit(&s, 1);   // on battery
    SetBit(&s, 17);  // calibrated
    SetBit(&f, 3);   // overload
    id = 1;
    ms = 300000;
    full = 1;
  } else {
    // A disconnected server has all capability bits set, while its readings stay 0, the timer id
    // -1 and the remaining time 0.
    std::memset(&c, 0xFF, sizeof c);
    v.model = -1;
    v.shutdownTimer = v.powerOnTimer = v.powerOffTimer = -1;
    std::strcpy(v.name, "AUTO");
    SetBit(&s, 17);
  }
  if (caps) *caps = c;
  if (vars) *vars = v;
  if (state) *state = s;
  if (fail) *fail = f;
  if (timerId) *timerId = id;
  if (timerMs) *timerMs = ms;
  if (fullDischarge) *fullDischarge = full;
  Journal("PWRSrvGetState " + std::to_string(i) + " end");
  return 1;
}

int PWRSrvGetSetFlags(void*, uint32_t, nb_estado_flags*, nb_falha_flags*) { return 0; }
int PWRSrvGetResetFlags(void*, uint32_t, nb_estado_flags*, nb_falha_flags*) { return 0; }
int PWRSrvUpdateFlags(void*, uint32_t) { return 0; }
int PWRSrvSetUpsVar(void*, uint32_t, int, int) { return 0; }
int PWRSrvSetLimitTimerManual(void*, uint32_t) { return 0; }
int PWRSrvCancelLimitTimer(void*, uint32_t) { return 0; }
int PWRSrvClearLog(void*, uint32_t) { return 0; }
const char* PWRSrvGetVersion(void* handle, uint32_t i) { return Client(handle, i) ? "6.3" : nullptr; }

// Needs a connected server, whereas PWRSrvGetVersion above answers for any valid index. On failure
// info is left as it was; on success it is cleared first, so that members other than version and
// os are zero.
int PWRSrvGetVersionInfo(void* handle, uint32_t i, korvalent_version_info* info) {
  FakeClient* client = Client(handle, i);
  if (!client || !info || !client->connected[i]) return 0;
  std::memset(info, 0, sizeof *info);
  std::strcpy(info->version, "6.3");
  std::strcpy(info->os, "Linux fake 6.1");
  return 1;
}

int PWRSrvParseStateFlags(void*, int, char*, char*) { return 0; }
int PWRSrvDischargeBattery(void*, uint32_t) { return 0; }
int PWRSrvChangeAutonomy(void*, uint32_t, int) { return 0; }
int FileDownload(void*, uint32_t, const char*, const char*, int32_t*) { return 0; }
int FileUpload(void*, uint32_t, const char*, const char*, int32_t*) { return 0; }
int FileCancelDownload(void*, uint32_t, int32_t) { return 0; }
int FileCancelUpload(void*, uint32_t, int32_t) { return 0; }
int FileDownloadProgress(void*, uint32_t, int32_t, int32_t*, int32_t*, int*, int*) { return 0; }
int FileUploadProgress(void*, uint32_t, int32_t, int32_t*, int32_t*, int*, int*) { return 0; }
int ParseUPSState(const uint8_t*, const uint8_t*, int*, int*) { return 0; }

}  // extern "C"
