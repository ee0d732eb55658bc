// A library that holds a TCP client, for the test that a lookup given up on never runs
// into unloaded code: the test loads it, starts a client towards a name, stops it and
// unloads the library.
#include "tcpipcli.h"

extern "C" {

__attribute__((visibility("default"))) void* FixtureStart(const char* host) {
  auto* client = new TCPIPCli;
  client->SetConnectDelay(20);
  client->SetTimeOut(120000);
  client->Start(host, 25);
  return client;
}

__attribute__((visibility("default"))) void FixtureStop(void* client) { delete static_cast<TCPIPCli*>(client); }

}  // extern "C"
