// Turns what the network client library returns for one monitor server into
// the cloud records: the version reply into a Computer, the state snapshot into
// a DeviceStatus. The mapping is fixed bit by bit.
#pragma once

#include <cstdint>

#include "computer.h"
#include "devstatus.h"
#include "pwrcliapi.h"

class Kor6Translator {
 public:
  virtual ~Kor6Translator() = default;

  // "os" and "ver" from the version reply; "id" and "name" stay. Nothing for NULL.
  static void translate(Computer& computer, const korvalent_version_info* info);
  // Every field of device from the snapshot; nothing when any pointer is NULL.
  static void translate(DeviceStatus& device, const nb_capabilities* caps,
                        const nb_falha_flags* fail, const nb_estado_flags* state,
                        const nb_variaveis* vars, const int32_t* timerId,
                        const uint32_t* timerMs, const char* fullDischarge);
};
