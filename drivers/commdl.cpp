/*
 * Forwards port calls to a comm-port library loaded at run time, supplying the handle and read
 * time-out it keeps between calls. GetAllSymbols fills the table of entries, and Ready then lets
 * an operation through only with a complete table and an open handle. A port is opened first and
 * configured next, because ReadPort passes the time-out that ConfigPort stored.
 */
#include "commdl.h"

#include "dlbind.h"


// Unloading starts here because virtual calls made from the base destructor would no longer reach
// this class's ClearAllSymbols.
CommDL::~CommDL() { Unload(); }

bool CommDL::GetAllSymbols() {
  portHandle_ = -1;
  readTimeout_ = 0;
  // The chain stops at the first missing export, so closePort_ can still be null when
  // ClearAllSymbols runs; hence its test there.
  bound_ = BindExport(*this, openPort_, "OpenPort") && BindExport(*this, openPortByName_, "OpenPortByName") &&
         BindExport(*this, configPort_, "ConfigPort") && BindExport(*this, writePort_, "WritePort") &&
         BindExport(*this, readPort_, "ReadPort") && BindExport(*this, closePort_, "ClosePort") &&
         BindExport(*this, flushPort_, "FlushPort") && BindExport(*this, purgePort_, "PurgePort") &&
         BindExport(*this, getPortCTS_, "GetPortCTS") && BindExport(*this, getPortDSR_, "GetPortDSR") &&
         BindExport(*this, getPortRI_, "GetPortRI") && BindExport(*this, getPortRLSD_, "GetPortRLSD") &&
         BindExport(*this, setPortDTR_, "SetPortDTR") && BindExport(*this, setPortRTS_, "SetPortRTS");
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
  // Reset before the call, so that a failed open which leaves the handle untouched reads as
  // closed.
  portHandle_ = -1;
  return openPort_(&portHandle_, port);
}

int CommDL::OpenPortByName(const char* device) {
  if (!bound_) return 0;
  if (portHandle_ != -1) closePort_(&portHandle_);
  portHandle_ = -1;
  return openPortByName_(&portHandle_, device);
}

int CommDL::ConfigPort(long baud, int dataBits, int stopBits, char parity, long timeout) {
  if (!Ready()) return 0;
  // Stored before the library answers, so it stays in force even when the settings are refused.
  readTimeout_ = timeout;
  return configPort_(portHandle_, baud, dataBits, stopBits, parity, timeout);
}

int CommDL::WritePort(const char* buffer, long count) {
  return Ready() ? writePort_(portHandle_, buffer, count) : 0;
}

int CommDL::ReadPort(char* buffer, long count) {
  return Ready() ? readPort_(portHandle_, buffer, count, readTimeout_) : 0;
}

int CommDL::ClosePort() {
  if (!Ready()) return 0;
  int result = closePort_(&portHandle_);
  // Forgotten even if the close failed, so a second ClosePort returns 0 without calling the
  // library.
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
