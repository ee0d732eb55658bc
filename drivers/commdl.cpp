#include "commdl.h"

namespace {
template <class F>
bool Bind(DLClass& dl, F& entry, const char* name) {
  entry = reinterpret_cast<F>(dl.GetSymbol(name));
  return entry != nullptr;
}
}  // namespace

CommDL::~CommDL() { Unload(); }

bool CommDL::GetAllSymbols() {
  portHandle_ = -1;
  readTimeout_ = 0;
  bound_ = Bind(*this, openPort_, "OpenPort") && Bind(*this, openPortByName_, "OpenPortByName") &&
         Bind(*this, configPort_, "ConfigPort") && Bind(*this, writePort_, "WritePort") &&
         Bind(*this, readPort_, "ReadPort") && Bind(*this, closePort_, "ClosePort") &&
         Bind(*this, flushPort_, "FlushPort") && Bind(*this, purgePort_, "PurgePort") &&
         Bind(*this, getPortCTS_, "GetPortCTS") && Bind(*this, getPortDSR_, "GetPortDSR") &&
         Bind(*this, getPortRI_, "GetPortRI") && Bind(*this, getPortRLSD_, "GetPortRLSD") &&
         Bind(*this, setPortDTR_, "SetPortDTR") && Bind(*this, setPortRTS_, "SetPortRTS");
  return bound_;
}

void CommDL::ClearAllSymbols() {
  // A port left open in a library that is being unloaded could never be closed again.
  if (portHandle_ != -1 && closePort_) closePort_(&portHandle_);
  bound_ = false;
  portHandle_ = -1;
  readTimeout_ = 0;
  openPort_ = nullptr;
  openPortByName_ = nullptr;
  configPort_ = nullptr;
  writePort_ = nullptr;
  readPort_ = nullptr;
  closePort_ = nullptr;
  flushPort_ = nullptr;
  purgePort_ = nullptr;
  getPortCTS_ = getPortDSR_ = getPortRI_ = getPortRLSD_ = nullptr;
  setPortDTR_ = setPortRTS_ = nullptr;
}

DLClass& CommDL::operator=(const DLClass&) { return *this; }

int CommDL::OpenPort(int port) {
  if (!bound_) return 0;
  // The library may have left a handle behind after a failed open: close it first.
  if (portHandle_ != -1) closePort_(&portHandle_);
  portHandle_ = -1;
  return openPort_(&portHandle_, port);
}

int CommDL::OpenPortByName(const char* device) {
  if (!bound_) return 0;
  if (portHandle_ != -1) closePort_(&portHandle_);
  portHandle_ = -1;
  return openPortByName_(&portHandle_, device);
}

int CommDL::ConfigPort(int32_t baud, int dataBits, int stopBits, char parity, int32_t timeout) {
  if (!Ready()) return 0;
  readTimeout_ = timeout;
  return configPort_(portHandle_, baud, dataBits, stopBits, parity, timeout);
}

int CommDL::WritePort(const char* buffer, int32_t count) {
  return Ready() ? writePort_(portHandle_, buffer, count) : 0;
}

int CommDL::ReadPort(char* buffer, int32_t count) {
  return Ready() ? readPort_(portHandle_, buffer, count, readTimeout_) : 0;
}

int CommDL::ClosePort() {
  if (!Ready()) return 0;
  int result = closePort_(&portHandle_);
  portHandle_ = -1;
  readTimeout_ = 0;
  return result;
}

int CommDL::FlushPort() { return Ready() ? flushPort_(portHandle_) : 0; }
int CommDL::PurgePort() { return Ready() ? purgePort_(portHandle_) : 0; }
int CommDL::GetPortCTS() { return Ready() ? getPortCTS_(portHandle_) : 0; }
int CommDL::GetPortDSR() { return Ready() ? getPortDSR_(portHandle_) : 0; }
int CommDL::GetPortRI() { return Ready() ? getPortRI_(portHandle_) : 0; }
int CommDL::GetPortRLSD() { return Ready() ? getPortRLSD_(portHandle_) : 0; }

void CommDL::SetPortDTR(int on) {
  if (Ready()) setPortDTR_(portHandle_, on);
}

void CommDL::SetPortRTS(int on) {
  if (Ready()) setPortRTS_(portHandle_, on);
}
