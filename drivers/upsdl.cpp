/*
 * Resolves a driver library's exports into a table of function pointers and passes calls through
 * it with the handle that the library's Start stores in driver_. GetAllSymbols has to succeed
 * before Start reaches the driver, and the forwarded operations pass Ready, which needs both
 * bound_ and a handle. Stop drops the handle but keeps the table, so Start may follow at once;
 * after ClearAllSymbols the exports have to be resolved again first.
 */
#include "upsdl.h"

#include "dlbind.h"


UpsDL::UpsDL(const UpsDL& other) : DLClass() { CopyTable(other); }

UpsDL& UpsDL::operator=(const UpsDL& other) {
  if (this != &other) CopyTable(other);
  return *this;
}

// Unload is called here because in the base destructor a virtual call would no longer reach
// UpsDL's ClearAllSymbols.
UpsDL::~UpsDL() { Unload(); }

// The handle is copied by value, so a later Start or Stop on one object does not change driver_ in
// the other.
void UpsDL::CopyTable(const UpsDL& other) {
  driver_ = other.driver_;
  bound_ = other.bound_;
  start_ = other.start_;
  stop_ = other.stop_;
  getNBState_ = other.getNBState_;
  setVar_ = other.setVar_;
  shutdownNoBreak_ = other.shutdownNoBreak_;
  progPowerOff_ = other.progPowerOff_;
  progPowerOn_ = other.progPowerOn_;
  dischargeBattery_ = other.dischargeBattery_;
  changeAutonomy_ = other.changeAutonomy_;
  progPowerLookTimer_ = other.progPowerLookTimer_;
}

bool UpsDL::GetAllSymbols() {
  driver_ = nullptr;
  // && stops at the first failure and leaves the later pointers as they were; bound_ false keeps
  // them from being called.
  bound_ = BindExport(*this, start_, "Start") && BindExport(*this, stop_, "Stop") &&
           BindExport(*this, getNBState_, "GetNBState") && BindExport(*this, setVar_, "SetVar") &&
           BindExport(*this, shutdownNoBreak_, "ShutdownNoBreak") &&
           BindExport(*this, progPowerOff_, "ProgPowerOff") && BindExport(*this, progPowerOn_, "ProgPowerOn") &&
           BindExport(*this, dischargeBattery_, "DischargeBattery") &&
           BindExport(*this, changeAutonomy_, "ChangeAutonomy") &&
           BindExport(*this, progPowerLookTimer_, "ProgPowerLookTimer");
  return bound_;
}

void UpsDL::ClearAllSymbols() {
  // A driver thread left running in an unloaded library would crash the process.
  if (driver_ && bound_) stop_(&driver_);
  driver_ = nullptr;
  bound_ = false;
  start_ = nullptr;
  stop_ = nullptr;
  getNBState_ = nullptr;
  setVar_ = nullptr;
  shutdownNoBreak_ = nullptr;
  progPowerOff_ = nullptr;
  progPowerOn_ = nullptr;
  dischargeBattery_ = nullptr;
  changeAutonomy_ = nullptr;
  progPowerLookTimer_ = nullptr;
}

DLClass& UpsDL::operator=(const DLClass&) { return *this; }

int UpsDL::Start(const char* commdl, int port, const char* configdir) {
  if (!bound_) return 0;
  if (driver_) return 1;
  int result = start_(commdl, port, configdir, &driver_);
  // A start may return 0 and still have stored a handle, which is given back to the driver here.
  if (result == 0 && driver_) stop_(&driver_);
  if (result == 0) driver_ = nullptr;
  return result;
}

int UpsDL::Stop() {
  if (!bound_ || !driver_) return 1;
  int result = stop_(&driver_);
  // The handle is dropped whatever the driver's Stop returned, so a second Stop returns 1 without
  // calling the driver.
  driver_ = nullptr;
  return result;
}

int UpsDL::GetNBState(nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
                      nb_falha_flags* fail) {
  return Ready() ? getNBState_(driver_, caps, vars, state, fail) : 0;
}

void UpsDL::SetVar(int varadd, int vaid) {
  if (Ready()) setVar_(driver_, varadd, vaid);
}

int UpsDL::ShutdownNoBreak(long delay, int mode) {
  return Ready() ? shutdownNoBreak_(driver_, delay, mode) : 0;
}

int UpsDL::ProgPowerOff(long delay) { return Ready() ? progPowerOff_(driver_, delay) : 0; }

int UpsDL::ProgPowerOn(long delay, int semrede) {
  return Ready() ? progPowerOn_(driver_, delay, semrede) : 0;
}

int UpsDL::DischargeBattery() { return Ready() ? dischargeBattery_(driver_) : 0; }

int UpsDL::ChangeAutonomy(int expand) { return Ready() ? changeAutonomy_(driver_, expand) : 0; }

int UpsDL::ProgPowerLookTimer(int value) {
  return Ready() ? progPowerLookTimer_(driver_, value) : 0;
}
