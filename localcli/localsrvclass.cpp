/*
 * Drives two bit-change detectors, one for failure bits and one for state bits, as a pair, so that
 * both stand at the same update.
 */
#include "localsrvclass.h"

void LocalSrvClass::InitializeFlags(const nb_estado_flags* state, const nb_falha_flags* fail) {
  failBits_.Initialize(fail, sizeof(nb_falha_flags));
  stateBits_.Initialize(state, sizeof(nb_estado_flags));
}

bool LocalSrvClass::GetSetFlags(nb_estado_flags* state, nb_falha_flags* fail) {
  // Both detectors are always asked, so both outputs are always written.
  const int failSet = failBits_.IsSetBits(fail);
  const int stateSet = stateBits_.IsSetBits(state);
  return failSet || stateSet;
}

bool LocalSrvClass::GetResetFlags(nb_estado_flags* state, nb_falha_flags* fail) {
  // Joining the two calls directly with || would leave state unwritten whenever a failure bit had
  // cleared.
  const int failCleared = failBits_.IsResetBits(fail);
  const int stateCleared = stateBits_.IsResetBits(state);
  return failCleared || stateCleared;
}

void LocalSrvClass::UpdateFlags(const nb_estado_flags* state, const nb_falha_flags* fail) {
  failBits_.Update(fail);
  stateBits_.Update(state);
}
