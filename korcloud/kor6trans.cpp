/*
 * Copies one server's version reply or state snapshot into the records that are later sent as
 * JSON. The flag structs are first copied into byte arrays, so that each flag is picked by byte
 * and bit position, while measured values are read from the struct's named fields. Each part of
 * the device is fetched, changed and stored back in turn: capabilities, failures, status,
 * variables, countdown. A few results have no flag of their own and are worked out from the family
 * and model numbers.
 */
#include "kor6trans.h"

#include <QVector>
#include <algorithm>
#include <cstring>

#include "convutils.h"

namespace {

// Byte views of the bit records: the mapping below names bits by byte and bit.
template <typename Record>
struct Bytes {
  explicit Bytes(const Record* r) { std::memcpy(b, r, sizeof(Record)); }
  // Bit 0 is the least significant: if b[1] is 0x08, bit(1, 3) gives 1 and its neighbours 0. The
  // byte index is not checked, so it must stay below sizeof(Record).
  int bit(int byte, int bit) const { return (b[byte] >> bit) & 1; }
  uint8_t b[sizeof(Record)];
};

// strnlen stops at size, so a field filled to its last byte without a NUL is not read past its
// end.
QString textUpToNul(const char* text, size_t size) {
  return QString::fromLatin1(text, static_cast<int>(strnlen(text, size)));
}

// The first count bytes of a sample block; a count beyond the block is taken
// as the whole block and a negative one as empty.
QVector<float> samples(const nb_sample_block& block) {
  // Limited before use, since both reserve and the loop rely on n lying between 0 and the block's
  // size.
  const int32_t n = block.count < 0 ? 0 : std::min<int32_t>(block.count, sizeof block.samples);
  QVector<float> out;
  out.reserve(n);
  for (int32_t i = 0; i < n; ++i) out.append(static_cast<float>(block.samples[i]));
  return out;
}

// Bit f of the mask answers for family f: shifting by 4 leaves a 1, by 3 a 0. The cast turns a
// negative family into a large number (-1 becomes 65535), so the range test rejects it before the
// shift.
bool hasSetDischargeBattery(int16_t family) {
  const uint16_t f = static_cast<uint16_t>(family);
  return f < 16 && ((0xA7B6u >> f) & 1u);
}

}  // namespace

void Kor6Translator::translate(Computer& computer, const korvalent_version_info* info) {
  if (!info) return;
  computer.setOs(textUpToNul(info->os, sizeof info->os));
  computer.setVer(textUpToNul(info->version, sizeof info->version));
}

void Kor6Translator::translate(DeviceStatus& device, const nb_capabilities* capsIn,
                               const nb_falha_flags* failIn, const nb_estado_flags* stateIn,
                               const nb_variaveis* v, const int32_t* timerId,
                               const uint32_t* timerMs, const char* fullDischarge) {
  // Tested before the views below copy from the pointers; a single NULL leaves the whole device as
  // it was.
  if (!capsIn || !failIn || !stateIn || !v || !timerId || !timerMs || !fullDischarge) return;
  const Bytes<nb_capabilities> cap(capsIn);
  const Bytes<nb_falha_flags> fail(failIn);
  const Bytes<nb_estado_flags> st(stateIn);

  // Works on a copy that setCaps stores at the end. The poll cycle passes the same device for each
  // server in turn, so a field not set here would keep the previous server's value. The same holds
  // for the other parts below.
  Capabilities caps = device.getCaps();
  caps.setHasFamily(cap.bit(0, 0));
  caps.setHasModel(cap.bit(0, 1));
  caps.setHasVInput(cap.bit(0, 2));
  caps.setHasVOutput(cap.bit(0, 3));
  caps.setHasIOutput(cap.bit(0, 4));
  caps.setHasPOutput(cap.bit(0, 5));
  caps.setHasFOutput(cap.bit(0, 6));
  caps.setHasVBattery(cap.bit(0, 7));
  // Bit positions do not follow the order of the calls: this one is bit 1 and the temperature
  // after it bit 0. Check each pair on its own when editing.
  caps.setHasCBattery(cap.bit(1, 1));
  caps.setHasTemperature(cap.bit(1, 0));
  caps.setHasVersion(cap.bit(1, 2));
  caps.setHasIcBattery(cap.bit(1, 3));
  caps.setHasSetIcBattery(cap.bit(2, 6));
  caps.setHasShutdownTimer(cap.bit(1, 4));
  caps.setHasPowerOnTimer(cap.bit(1, 5));
  caps.setHasPowerOffTimer(cap.bit(1, 6));
  caps.setHasManualShutdown(cap.bit(2, 3));
  caps.setHasProgPowerOn(cap.bit(2, 5));
  caps.setHasProgPowerOff(cap.bit(2, 4));
  caps.setHasSampVInput(cap.bit(2, 7));
  caps.setHasSampVOutput(cap.bit(3, 0));
  caps.setHasSampIOutput(cap.bit(3, 1));
  caps.setHasNominalVInput(cap.bit(2, 0));
  caps.setHasNominalVOutput(cap.bit(2, 2));
  caps.setHasNominalPOutput(cap.bit(2, 1));
  // Derived rather than read from a bit: a family of zero or less reports no nominal output
  // frequency.
  caps.setHasNominalFOutput(v->family > 0 ? 1 : 0);
  caps.setHasNominalVBattery(cap.bit(1, 7));
  caps.setHasSetDischargeBattery(hasSetDischargeBattery(v->family) ? 1 : 0);
  caps.setHasChangeAutonomy(v->family == 10 || v->family == 13 ? 1 : 0);
  device.setCaps(caps);

  Failures failures = device.getFailures();
  failures.setOverTemp(fail.bit(0, 0));
  failures.setInternal(fail.bit(0, 1));
  failures.setOverLoad(fail.bit(0, 3));
  failures.setShortCircuit(fail.bit(0, 4));
  failures.setInverter(fail.bit(0, 7));
  // The one failure taken from the state record instead of the failure record.
  failures.setFan(st.bit(2, 3));
  failures.setTiristor(fail.bit(1, 2));
  failures.setEndBattery(fail.bit(0, 2));
  failures.setLowVInput(fail.bit(1, 0));
  failures.setAbnormalVOutput(fail.bit(0, 5));
  failures.setHighPOutput(fail.bit(1, 1));
  failures.setAbnormalVBattery(fail.bit(0, 6));
  device.setFailures(failures);

  Status status = device.getStatus();
  status.setConnected(st.bit(0, 0));
  status.setOpStartup(st.bit(0, 4));
  status.setOpBattery(st.bit(0, 1));
  status.setOpStandby(st.bit(0, 2));
  status.setOpCheckup(st.bit(2, 2));
  status.setOpWarning(st.bit(0, 3));
  status.setNoVInput(st.bit(1, 3));
  // Independent of the failure of the same name, which comes from bit (1, 0) of the failure
  // record.
  status.setLowVInput(st.bit(1, 1));
  status.setHighVInput(st.bit(1, 2));
  status.setLowFInput(st.bit(0, 5));
  status.setHighFInput(st.bit(0, 6));
  status.setNoSyncInput(st.bit(0, 7));
  status.setSyncInput(st.bit(1, 0));
  status.setNoiseInput(st.bit(1, 5));
  status.setHighPOutput(st.bit(2, 6));
  status.setLowBattery(st.bit(1, 4));
  status.setMaxBattery(st.bit(1, 6));
  status.setNoBattery(st.bit(2, 4));
  status.setOldBattery(st.bit(2, 5));
  status.setMoreBattery(st.bit(2, 7));
  status.setLessBattery(st.bit(3, 0));
  status.setShutdownTimerActive(st.bit(1, 7));
  status.setRemoteControlActive(st.bit(2, 0));
  // Inverted: a set bit gives 0, so an all-zero state record reports not calibrated.
  status.setNoCalibrated(st.bit(2, 1) ? 0 : 1);
  device.setStatus(status);

  Variables vars = device.getVars();
  vars.setFamily(v->family);
  vars.setModel(v->model);
  vars.setName(textUpToNul(v->name, sizeof v->name));
  vars.setVersion(QString::fromStdString(FloatToStr(v->version, 0, 2, ' ')));
  vars.setVInput(v->vInput);
  vars.setVOutput(v->vOutput);
  vars.setIOutput(v->iOutput);
  vars.setPOutput(v->pOutput);
  vars.setFOutput(v->fOutput);
  vars.setVBattery(v->vBattery);
  vars.setTemperature(v->temperature);
  vars.setCBattery(v->cBattery);
  vars.setIcBattery(v->icBattery);
  vars.setShutdownTimer(v->shutdownTimer);
  vars.setPowerOnTimer(v->powerOnTimer);
  vars.setPowerOffTimer(v->powerOffTimer);
  vars.setNominalVInput(v->nominalVInput);
  vars.setNominalVOutput(v->nominalVOutput);
  vars.setNominalPOutput(v->nominalPOutput);
  vars.setNominalVBattery(v->nominalVBattery);
  // Family 3 with model 8 or 15 gives 50, with model 7 or 16 it gives 60, as does any other
  // family. The value is set even when the capability flag above is 0.
  vars.setNominalFOutput(v->family == 3 && v->model >= 8 && v->model <= 15 ? 50.0f : 60.0f);
  vars.setSampVInput(samples(v->sampVInput));
  vars.setSampVOutput(samples(v->sampVOutput));
  vars.setSampIOutput(samples(v->sampIOutput));
  device.setVars(vars);

  RegressiveCounter counter = device.getRegressiveCounter();
  // Id 0 already counts as active. The poll cycle presets the id to -1, so a call that leaves it
  // untouched yields an inactive counter, with -1 still stored as the cause.
  counter.setActive(*timerId >= 0 ? 1 : 0);
  counter.setCause(*timerId);
  counter.setValue(static_cast<int>(*timerMs));
  device.setRegressiveCounter(counter);

  device.setFullDischargeRequired(*fullDischarge != 0 ? 1 : 0);
}
