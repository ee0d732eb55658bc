/*
 * Carries register requests over the comm-port library and turns the replies into description
 * variables. A read cycle copies the range list, sends a request per range and spreads the reply
 * bytes over the variables, which the value helpers then decode. Command steps use the same
 * request and reply pair, with a bare header as the answer. The port library must be loaded before
 * the polling thread runs, and that thread must end before the port closes.
 */
#include "registernb.h"


using namespace lumora;

int RegisterNB::Start(const char* commdl, int port, const char* configdir) {
  if (ThreadRunning()) return 1;
  // Set before the thread starts, because ReadFromNB tests and clears it there.
  firstRead = 1;
  PrepareStart(port, configdir);
  return LoadCommAndStart(commdl);
}

int RegisterNB::Stop() {
  StopThread();
  int result = 1;
  if (commDL.IsLoaded()) {
    if (!commDL.ClosePort()) result = 0;
    if (!commDL.Unload()) result = 0;
  }
  ClearUpsData();
  // The description is also changed on callers' threads, so it is cleared under the guard.
  DriverGuard guard(*this);
  upsCfg.Clear();
  return result;
}

bool RegisterNB::PutNB(uint8_t command, uint8_t data, uint32_t address) {
  const Frame f = MakeFrame(nbVars.family, command, address, data, checksum);
  const bool purged = commDL.PurgePort() != 0;
  const bool written = commDL.WritePort(reinterpret_cast<const char*>(f.data()), 6) != 0;
  const bool flushed = commDL.FlushPort() != 0;
  return written && (!strictLine || (purged && flushed));
}

bool RegisterNB::GetNB(uint8_t* buffer, int n) {
  if (Pause(replyDelay)) return false;
  const int got = commDL.ReadPort(reinterpret_cast<char*>(buffer), n + 1);
  // No purge after the reply: every request purges the input before it is written
  // (PutNB), which also drops what a slow unit sends after its read time-out, so a
  // purge here would only cost a call per request.
  return got >= n + 1 && (buffer[0] & 0xF0) == kReplyHeader && FamilyAgrees(buffer[0] & 0x0F);
}

// With n = 0 the reply is the header alone, so one byte of buffer is enough.
bool RegisterNB::Exchange(uint8_t command, uint32_t address, uint8_t data) {
  uint8_t reply = 0;
  return PutNB(command, data, address) && GetNB(&reply, 0);
}

bool RegisterNB::GetNBRange(uint32_t address, uint32_t length, int variant) {
  // At most 255, so header and data fit the 256-byte reply buffer; a length of 300 would request
  // 44.
  const int n = static_cast<int>(length & 0xFF);  // the count travels in one byte
  if (!PutNB(variant ? kReadVariant : kRead, static_cast<uint8_t>(n), address)) return false;
  uint8_t reply[256] = {};
  if (!GetNB(reply, n)) return false;
  // Stricter than GetNB's family check: family 5 must answer exactly 0xA5.
  if (reply[0] != (kReplyHeader | (nbVars.family & 0x0F))) return false;
  SpreadRange(upsCfg, address, reply + 1, static_cast<uint32_t>(n));
  return true;
}

int RegisterNB::ReadFromNB() {
  std::vector<range_ups> ranges;
  {
    // SetVar adds and removes ranges on callers' threads.
    DriverGuard guard(*this);
    // Working on a copy keeps the guard free during the slow line traffic.
    ranges = upsCfg.CopyRanges();
  }
  bool ok = true;
  for (const range_ups& r : ranges) {
    bool read = false;
    for (int attempt = 0; attempt < retries && !read; ++attempt) {
      if (Terminated()) return 0;
      read = GetNBRange(r.address, r.length, r.variant);
    }
    if (!read) {
      ok = false;
      break;
    }
  }
  // A pause cut short gives 0 even when every range was read.
  if (!firstRead && Pause(pollGap)) return 0;
  if (ok) firstRead = 0;
  return ok ? 1 : 0;
}

float RegisterNB::GetUpsVar(const char* name) { return VarValue(upsCfg.GetVarByName(name)); }

float RegisterNB::GetUpsConst(const char* name) {
  const const_ups* c = upsCfg.GetConstByName(name);
  return c ? c->value : 0;
}

bool RegisterNB::UpsBit(const char* name, int bit) { return VarBit(upsCfg.GetVarByName(name), bit); }

void RegisterNB::ApplyBits(std::initializer_list<BitRule> rules) {
  // Starting from the current words means bits are only added here; stale ones must be cleared
  // beforehand.
  uint32_t failures = NBBits(nbFalha);
  uint32_t state = NBBits(nbEstado);
  for (const BitRule& r : rules) {
    if (!UpsBit(r.var, r.bit)) continue;
    (r.failure ? failures : state) |= 1u << r.target;
  }
  NBSetBits(nbFalha, failures);
  NBSetBits(nbEstado, state);
}

int32_t RegisterNB::Param(size_t i, int32_t none) const {
  // Negative values travel as their 32-bit pattern.
  return i < command.params.size() ? static_cast<int32_t>(command.params[i]) : none;
}

bool RegisterNB::RunCommandSteps(const std::vector<RegStep>& steps) {
  return RunSteps(upsCfg, steps, retries, [&](uint8_t cmd, uint32_t address, uint8_t data) {
    return Exchange(cmd, address, data);
  });
}
