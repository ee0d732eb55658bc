// The measured values of a log record (log_nb_variaveis) taken from the UPS values
// the monitor publishes (nb_variaveis): the monitor's event and history records and
// the sensors report's live record are made by this one copy.
#pragma once

#include "korcfgapi.h"

inline void NBVarToLogVar(const nb_variaveis* from, log_nb_variaveis* to) {
  to->family = from->family;
  to->model = from->model;
  to->vInput = from->vInput;
  to->vOutput = from->vOutput;
  to->iOutput = from->iOutput;
  to->pOutput = from->pOutput;
  to->fOutput = from->fOutput;
  to->vBattery = from->vBattery;
  to->temperature = from->temperature;
  to->cBattery = from->cBattery;
  to->version = from->version;
  to->icBattery = from->icBattery;
  to->reserved = 0;
  to->shutdownTimer = from->shutdownTimer;
  to->powerOnTimer = from->powerOnTimer;
  to->powerOffTimer = from->powerOffTimer;
}
