/*
 * Talks to a UPS in six-byte requests, each answered by a header byte and any data bytes asked
 * for, and turns the answers into driver state. GetFamilia has to succeed first: the code it
 * stores in family_ becomes part of each later request header and is demanded back in the reply.
 * ReadFromNB then fills the raw bytes of the description's variables range by range, and
 * UpsVarToNBVar scales them into nbVars and nbEstado. Writes go the other way, from a variable
 * name through its address to Request.
 */
#include "testnb.h"

#include <algorithm>
#include <cstring>

// The call resolves to TestNB::Stop while this part of the object still exists; from the base
// destructor the overrides here could no longer be reached.
TestNB::~TestNB() { Stop(); }

int TestNB::Start(const char* commdl, int port, const char* configdir) {
  if (!commDL.IsLoaded() && !commDL.Load(commdl)) return 0;
  return GenNB::Start(commdl, port, configdir);
}

void TestNB::Initialize() {
  GenNB::Initialize();
  // Set after the base call, so that the count given to SetRetries wins over whatever the base
  // leaves there.
  retries = retriesWanted_;
}

int TestNB::Stop() {
  // The thread ends before the port closes and the library is unloaded, because its polling calls
  // into both.
  StopThread();
  int result = 1;
  if (commDL.IsLoaded()) {
    commDL.ClosePort();
    result = commDL.Unload() ? 1 : 0;
  }
  ClearUpsData();
  return result;
}

int TestNB::OpenCommPort() {
  if (!commDL.OpenPort(portNumber)) return 0;
  if (!commDL.ConfigPort(baudRate, dataBits, stopBits, parity, readTimeout)) return 0;
  commDL.SetPortDTR(0);
  commDL.SetPortRTS(1);
  return 1;
}

bool TestNB::Request(uint8_t cmd, uint32_t addr, uint8_t value, char* data, int n,
                     uint8_t* headerOut) {
  // While the family is unknown the header is 0xFF; family 5 gives 0xA5. The address goes high
  // byte first.
  uint8_t f[6] = {static_cast<uint8_t>(family_ < 0 ? 0xFF : (0xA0 | family_)), cmd,
                  static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr), value, 0};
  // The sum is kept modulo 256: the detection request FF FE 00 85 01 adds up to 0x283, so 0x83 is
  // sent.
  f[5] = static_cast<uint8_t>(f[0] + f[1] + f[2] + f[3] + f[4]);
  // Purging first keeps the late bytes of an earlier reply from being read as the answer to this
  // request.
  if (!commDL.PurgePort() || !commDL.WritePort(reinterpret_cast<char*>(f), 6)) return false;
  char reply[300] = {};
  int got = commDL.ReadPort(reply, n + 1);
  if (got < n + 1) return false;
  uint8_t header = static_cast<uint8_t>(reply[0]);
  // A known family must come back exactly; during detection any header from 0xA0 to 0xAF is
  // accepted.
  if (family_ >= 0 ? header != (0xA0 | family_) : (header & 0xF0) != 0xA0) return false;
  if (data) memcpy(data, reply + 1, static_cast<size_t>(n));
  if (headerOut) *headerOut = header;
  return true;
}

int TestNB::GetFamilia(unsigned* family) {
  // Forgetting the old code puts Request back into detection mode; otherwise a UPS of another
  // family would be rejected.
  family_ = -1;
  // With a thousand retries a silent UPS keeps the thread here for forty seconds: a stop
  // must not wait that long.
  for (int i = 0; i < retries && !Terminated(); ++i) {
    uint8_t header = 0;
    if (Request(0xFE, 0x0085, 1, nullptr, 0, &header)) {
      family_ = header & 0x0F;
      *family = static_cast<unsigned>(family_);
      DriverGuard guard(*this);
      nbVars.family = static_cast<int16_t>(family_);
      return 1;
    }
  }
  return 0;
}

int TestNB::GetModelo(int* model) {
  if (!ReadFromNB()) return 0;
  var_ups* v = upsCfg.GetVarByName("MODELO");
  if (!v || v->raw.empty()) {
    *model = -2;
    return 1;
  }
  *model = static_cast<uint8_t>(v->raw[0]);
  return 1;
}

int TestNB::ReadFromNB() {
  std::vector<range_ups> ranges;
  {
    // The lock covers just the copy, so callers can add or remove ranges during the slow port
    // reads.
    DriverGuard guard(*this);
    ranges = upsCfg.CopyRanges();
  }
  for (const auto& r : ranges) {
    char data[256];
    // The count travels in one request byte, and the mask also keeps n within data[256].
    int n = static_cast<int>(r.length & 0xFF);
    if (!Request(r.variant ? 5 : 4, r.address, static_cast<uint8_t>(n), data, n)) return 0;
    // Walks the reply by variable: a size of 2 advances two addresses, while an address without a
    // variable, or with size 0, advances one. A variable running past the range gets just the
    // bytes that are left.
    for (int at = 0; at < n;) {
      var_ups* v = upsCfg.GetVarByAddr(r.address + static_cast<uint32_t>(at), 0);
      int take = v ? std::min<int>(static_cast<int>(v->size), n - at) : 0;
      if (v) upsCfg.SetVarByAddr(r.address + static_cast<uint32_t>(at), data + at, take);
      at += take > 0 ? take : 1;
    }
  }
  Pause(20);  // poll gap, so that the line is not read flat out
  return 1;
}

float TestNB::Value(const char* name) {
  var_ups* v = upsCfg.GetVarByName(name);
  if (!v || v->raw.empty()) return 0;
  // Raw byte 60 with offset -10 and multiplier 2.5 gives 125; the offset is added before scaling.
  return (static_cast<uint8_t>(v->raw[0]) + v->offset) * v->multiplier;
}

bool TestNB::Bit(const char* name, int bit) {
  var_ups* v = upsCfg.GetVarByName(name);
  return v && !v->raw.empty() && (static_cast<uint8_t>(v->raw[0]) >> bit) & 1;
}

void TestNB::UpsVarToNBVar() {
  GenNB::UpsVarToNBVar();
  nbVars.model = static_cast<int16_t>(Value("MODELO"));
  nbVars.vInput = Value("VENTRADA");
  nbVars.cBattery = Value("CARGABAT");
  nbEstado.opBattery = Bit("ESTADOS", 3);
  nbEstado.opStandby = Bit("ESTADOS", 4);
  var_ups* s = upsCfg.GetVarByName("SAMPVENT");
  nbVars.sampVInput.count = s ? static_cast<int32_t>(s->raw.size()) : 0;
  if (s) memcpy(nbVars.sampVInput.samples, s->raw.data(), std::min<size_t>(s->raw.size(), 256));
}

bool TestNB::WriteVar(const char* name, uint8_t value) {
  var_ups* v = upsCfg.GetVarByName(name);
  return v && Request(1, v->address, value);
}

bool TestNB::WriteCommandVar(const char* name, uint8_t value) {
  // A register write may be repeated: a reply that a loaded machine delivers after the read
  // time-out must not fail the command, however many read time-outs in a row the machine
  // causes, so the attempts are bounded in time rather than in number. Initialisation
  // writes are not repeated, so that tests can count them.
  const uint32_t start = GetMonotonicTick();
  do {
    if (WriteVar(name, value)) return true;
  } while (!Terminated() && GetMonotonicTick() - start < kCommandAttemptsMs);
  return false;
}

void TestNB::InitializeNobreak(init_ups* entry) {
  const_ups* c = upsCfg.GetConstByName(entry->constName.c_str());
  // The constant is cut to a byte, so 120.5 is written as 120. The entry's operation is not
  // consulted.
  if (c) WriteVar(entry->varName.c_str(), static_cast<uint8_t>(c->value));
}

void TestNB::FinalizeNobreak(init_ups* entry) { InitializeNobreak(entry); }

void TestNB::WriteToNB() {
  if (command.command != -1 && stallMs_) {
    stalled_ = true;
    Delay(stallMs_);
    stalled_ = false;
  }
  switch (command.command) {
    case NB_CMD_SHUTDOWN:
      command.result = WriteCommandVar("CONTREGRES", static_cast<uint8_t>(command.params[0])) ? 1 : 0;
      break;
    case NB_CMD_PROGPOWERON:
      command.result = WriteCommandVar("WAKEUP", static_cast<uint8_t>(command.params[0])) ? 1 : 0;
      break;
    default:
      break;
  }
  DriverGuard guard(*this);
  // Cleared last, once the result is stored; -1 means that no command is waiting.
  command.command = -1;
}
