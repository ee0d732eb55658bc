// PWRSrvProtocol: the records that travel between the client library (pwrcli) and
// the request server of the monitor (pwrsrv). Every request and every reply is one
// 4096-byte frame whose bytes are combined by exclusive-or with PWRSRV_FRAME_MASK on
// the wire. Included by both sides, so the layouts below are the protocol: their
// sizes and the offsets that older peers read are fixed by the static_asserts.
//
// Integers and floats are little-endian (the machines on both ends are x86); texts
// are 8-bit characters, NUL-terminated inside their fixed fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "korversion.h"
#include "upsdriver.h"

// --- Frame -----------------------------------------------------------------------

enum : uint32_t {
  PWRSRV_FRAME_SIZE = 4096,
  PWRSRV_FRAME_DATA = 4088,  // bytes of data a frame carries
};

// Every byte of a frame on the wire is XORed with this byte, in both directions.
constexpr uint8_t PWRSRV_FRAME_MASK = 0xA7;

// The one unit on the wire. In a request `command` is the command code; in a reply
// it is the result (1 success, 0 failure). Data bytes beyond `length` mean nothing.
typedef struct tcpipsrv_sendframe {
  int32_t command;
  int32_t length;
  char data[PWRSRV_FRAME_DATA];
} tcpipsrv_sendframe;

static_assert(sizeof(tcpipsrv_sendframe) == 4096, "frame is 4096 bytes");
static_assert(offsetof(tcpipsrv_sendframe, length) == 4, "frame length offset");
static_assert(offsetof(tcpipsrv_sendframe, data) == 8, "frame data offset");

// Applies (or removes: the operation is its own inverse) the wire mask.
inline void PwrSrvMaskFrame(void* buffer, size_t length) {
  auto* p = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < length; ++i) p[i] ^= PWRSRV_FRAME_MASK;
}

// Command codes; any other code is answered with result 0 and no data.
enum PwrSrvCommand : int32_t {
  PWRSRV_CMD_GETSTATE = 0,
  PWRSRV_CMD_RESTART = 1,
  PWRSRV_CMD_SETUPSVAR = 2,
  PWRSRV_CMD_SETLIMITTIMERMANUAL = 3,
  PWRSRV_CMD_CANCELLIMITTIMER = 4,
  PWRSRV_CMD_CLEARLOG = 5,
  PWRSRV_CMD_GETVERSION = 8,
  PWRSRV_CMD_DISCHARGEBAT = 9,
  PWRSRV_CMD_CHANGEAUT = 10,
  PWRSRV_CMD_OPENDOWNLOAD = 16,
  PWRSRV_CMD_READDOWNLOAD = 17,
  PWRSRV_CMD_WRITEUPLOAD = 18,
  PWRSRV_CMD_CLOSEUPLOAD = 19,
};

// --- GetState ----------------------------------------------------------------------

// The client-information block, the data of every GetState request (length 264).
typedef struct getstate_request {
  char version[7];  // client version, NUL-padded ("6.3")
  char reserved;    // 0; also ends a version text of 7 characters
  char os[256];     // client's operating-system text, NUL-terminated
} getstate_request;

static_assert(sizeof(getstate_request) == 264, "getstate_request is 264 bytes");
static_assert(offsetof(getstate_request, os) == 8, "getstate_request os offset");

// One counted sample array as the replies carry it (count at most 256).
typedef struct getstate_samples {
  int32_t count;
  uint8_t samples[256];
} getstate_samples;

// The first 888 bytes of every GetState reply: capability bits 0-25 and the values
// of nb_variaveis, field by field.
typedef struct getstate_common {
  uint8_t caps[4];  // bit n of the capabilities is bit n%8 of byte n/8
  int16_t family;
  int16_t model;
  float vInput, vOutput, iOutput, pOutput, fOutput, vBattery, temperature, cBattery, version;
  int16_t icBattery;
  uint8_t pad1[2];
  int32_t shutdownTimer, powerOnTimer, powerOffTimer;  // seconds, -1 none
  float nominalVBattery, nominalVInput, nominalPOutput, nominalVOutput;
  char name[30];  // byte 29 (offset 105) always 0
  uint8_t pad2[2];
  getstate_samples sampVInput, sampVOutput, sampIOutput;
} getstate_common;

static_assert(sizeof(getstate_common) == 888, "GetState common part is 888 bytes");
static_assert(offsetof(getstate_common, family) == 4, "family offset");
static_assert(offsetof(getstate_common, vInput) == 8, "vInput offset");
static_assert(offsetof(getstate_common, icBattery) == 44, "icBattery offset");
static_assert(offsetof(getstate_common, shutdownTimer) == 48, "timers offset");
static_assert(offsetof(getstate_common, nominalVBattery) == 60, "nominal values offset");
static_assert(offsetof(getstate_common, name) == 76, "model name offset");
static_assert(offsetof(getstate_common, sampVInput) == 108, "input samples offset");
static_assert(offsetof(getstate_common, sampVOutput) == 368, "output samples offset");
static_assert(offsetof(getstate_common, sampIOutput) == 628, "current samples offset");

// Clients from 6.1 on: 25 state bits, 11 failure bits.
typedef struct getstate_v6_response {
  getstate_common common;
  uint8_t state[4];  // bytes 0-2 whole, byte 3 bit 0
  uint8_t fail[2];   // byte 0 whole, byte 1 bits 0-2
  uint8_t pad[2];
  int32_t timerId;     // limit-timer id, -1 none
  uint32_t remaining;  // milliseconds; 4294967295 with id -1
  uint8_t fullDischarge;
  uint8_t reserved;
  uint8_t pad2[2];
} getstate_v6_response;

// Clients 5.1 to 6.0: 20 state bits, 11 failure bits.
typedef struct getstate_v51_response {
  getstate_common common;
  uint8_t state[3];  // bytes 0-1 whole, byte 2 bits 0-3
  uint8_t fail[2];
  uint8_t pad[3];
  int32_t timerId;
  uint32_t remaining;
  uint8_t fullDischarge;
  uint8_t reserved;
  uint8_t pad2[2];
} getstate_v51_response;

// Clients below 5.1: 20 state bits, 8 failure bits.
typedef struct getstate_v501_response {
  getstate_common common;
  uint8_t state[3];
  uint8_t fail[1];
  int32_t timerId;
  uint32_t remaining;
  uint8_t fullDischarge;
  uint8_t reserved;
  uint8_t pad2[2];
} getstate_v501_response;

// Written only by servers of version 4.0; clients still read it.
typedef struct getstate_v4_response {
  getstate_common common;
  uint8_t state[3];
  uint8_t fail[1];
  int32_t timerId;
  uint32_t remaining;
  uint8_t fullDischarge;
  uint8_t pad2[3];
} getstate_v4_response;

static_assert(sizeof(getstate_v6_response) == 908, "v6 reply is 908 bytes");
static_assert(offsetof(getstate_v6_response, state) == 888, "v6 state offset");
static_assert(offsetof(getstate_v6_response, fail) == 892, "v6 failure offset");
static_assert(offsetof(getstate_v6_response, timerId) == 896, "v6 timer id offset");
static_assert(offsetof(getstate_v6_response, remaining) == 900, "v6 remaining offset");
static_assert(offsetof(getstate_v6_response, fullDischarge) == 904, "v6 discharge offset");
static_assert(sizeof(getstate_v51_response) == 908, "v51 reply is 908 bytes");
static_assert(offsetof(getstate_v51_response, fail) == 891, "v51 failure offset");
static_assert(offsetof(getstate_v51_response, timerId) == 896, "v51 timer id offset");
static_assert(offsetof(getstate_v51_response, remaining) == 900, "v51 remaining offset");
static_assert(offsetof(getstate_v51_response, fullDischarge) == 904, "v51 discharge offset");
static_assert(sizeof(getstate_v501_response) == 904, "v501 reply is 904 bytes");
static_assert(offsetof(getstate_v501_response, fail) == 891, "v501 failure offset");
static_assert(offsetof(getstate_v501_response, timerId) == 892, "v501 timer id offset");
static_assert(offsetof(getstate_v501_response, remaining) == 896, "v501 remaining offset");
static_assert(offsetof(getstate_v501_response, fullDischarge) == 900, "v501 discharge offset");
static_assert(sizeof(getstate_v4_response) == 904, "v4 reply is 904 bytes");
static_assert(offsetof(getstate_v4_response, timerId) == 892, "v4 timer id offset");
static_assert(offsetof(getstate_v4_response, fullDischarge) == 900, "v4 discharge offset");

// The GetState reply layouts.
enum PwrSrvLayout {
  PWRSRV_LAYOUT_V6,    // getstate_v6_response, 908 bytes
  PWRSRV_LAYOUT_V51,   // getstate_v51_response, 908 bytes
  PWRSRV_LAYOUT_V501,  // getstate_v501_response, 904 bytes
  PWRSRV_LAYOUT_V4,    // getstate_v4_response, 904 bytes
};

// Data length of a layout's reply.
uint32_t PwrSrvLayoutSize(PwrSrvLayout layout);
// The server's choice for a client version text: the newest layout the client
// knows ("6.3" v6; "6.0", "5.1" v51; "5.0", "4.0+", "6", "" v501).
PwrSrvLayout PwrSrvLayoutForClient(const std::string& clientVersion);
// The client's choice for a server version text: exactly "4.0" v4; "5.0..." v501;
// "5.1..." or "6.0..." v51; anything else v6.
PwrSrvLayout PwrSrvLayoutForServer(const std::string& serverVersion);

// The published state and limit-timer report that a GetState reply carries.
struct PwrSrvState {
  nb_capabilities caps;
  nb_variaveis vars;
  nb_estado_flags state;
  nb_falha_flags fail;
  int32_t timerId;
  uint32_t remaining;
  uint8_t fullDischarge;
};

// Writes the reply data of a layout into data (room for 908 bytes) and returns its
// length. The model name is cut to 29 characters, sample counts to 0..256, and bits
// the layout does not carry are left out; unnamed bytes are 0.
uint32_t PwrSrvEncodeState(PwrSrvLayout layout, const PwrSrvState& in, void* data);
// Reads reply data of a layout into out, field by field. Bits the layout does not
// carry keep their value in out; the model name ends with a NUL within its 30 bytes
// and each sample count is limited to 0..256.
void PwrSrvDecodeState(PwrSrvLayout layout, const void* data, PwrSrvState* out);

// --- GetVersion ----------------------------------------------------------------------

typedef struct getversion_v4_response {
  char version[7];  // "6.3", NUL-padded; byte 6 always 0
  char os[256];     // server's operating-system text; byte 262 always 0
} getversion_v4_response;

static_assert(sizeof(getversion_v4_response) == 263, "GetVersion reply is 263 bytes");
static_assert(offsetof(getversion_v4_response, os) == 7, "GetVersion os offset");

// The version text this server answers.
constexpr const char PWRSRV_VERSION[] = KORVALENT_VERSION;

// --- File transfer -------------------------------------------------------------------

// Handle block of commands 16 to 19: the server's transfer handle (0: none yet) and
// the compressed file size.
typedef struct filesrv_handle {
  uint32_t handle;
  int32_t size;
} filesrv_handle;

static_assert(sizeof(filesrv_handle) == 8, "filesrv_handle is 8 bytes");
static_assert(offsetof(filesrv_handle, size) == 4, "filesrv_handle size offset");

enum : uint32_t {
  FILESRV_DOWNLOAD_CHUNK = 4088,  // compressed bytes per download reply
  FILESRV_UPLOAD_CHUNK = 4080,    // compressed bytes per upload request
  FILESRV_DOWNLOAD_NAME = 4087,   // longest download name
  FILESRV_UPLOAD_NAME = 4079,     // longest upload destination name
};
