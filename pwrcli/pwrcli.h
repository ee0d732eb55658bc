// PwrCli: the object behind a handle of the client C interface. It holds one
// server connection (CliClass) per configured server, in server-list order; the
// exports name a connection by its index. Started from a server list (through
// the configuration library) or from one address.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cliclass.h"
#include "korcfgdl.h"
#include "thclass.h"

// Stops and deletes one connection on a thread of its own, so that the
// connections of a handle stop in parallel.
class ThStopCli : public ThClass {
 public:
  explicit ThStopCli(std::unique_ptr<CliClass> cli) : cli_(std::move(cli)) {}
  ~ThStopCli() override;
  void Execute() override;

 private:
  std::unique_ptr<CliClass> cli_;
};

class PwrCli {
 public:
  PwrCli() = default;
  PwrCli(const PwrCli&) = delete;
  PwrCli& operator=(const PwrCli&) = delete;
  // Stops every connection.
  virtual ~PwrCli();

  // One connection per entry of the server list (NULL file and section: the
  // configuration library's defaults, pwrcli.cfg and CLILIST); entries that cannot
  // be read or whose connection does not start are left out. False when the
  // configuration library does not load, the list does not open, or the list has
  // entries and none of them gave a running connection.
  virtual bool CliStart(const char* file, const char* section);
  virtual bool CliStart();
  // Appends one connection to ip:port under name and list id; its Start result.
  virtual bool CliStart(const char* ip, uint32_t port, const char* name, uint32_t id);
  // Stops every connection in parallel, waits for all and unloads the
  // configuration library; true.
  virtual bool CliStop();
  virtual int GetServerCount();
  // Connected flag (1 or 0), address, port, name and list id of connection index,
  // each stored when its pointer is given; false for a bad index.
  virtual bool GetServerInfoByIndex(uint32_t index, char* ip, uint32_t* port, int16_t* connected,
                                    char* name);
  virtual bool GetServerInfoByIndex(uint32_t index, char* ip, uint32_t* port, int16_t* connected,
                                    char* name, uint32_t* id);
  // The connection at index, nullptr for a bad index.
  virtual CliClass* GetCliByIndex(uint32_t index);
  virtual size_t size();
  virtual CliClass* operator[](size_t index);

 private:
  KorCfgDL cfg_;
  std::vector<std::unique_ptr<CliClass>> connections_;
  bool started_ = false;
};
