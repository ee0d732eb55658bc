// RegisterNB: what the drivers of the register-protocol families (LumoraNB and its
// HalverethEstab, OrvoNB) share on top of GenNB: loading the comm-port library at Start,
// sending a request and reading its reply, reading the description's ranges into its
// variables, and the value rules of those variables. The families differ in the checksum,
// in how strict they are about the line operations around a request, and in everything
// above the frames (identification, conversion, commands).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "gennb.h"
#include "lumoraproto.h"

class RegisterNB : public GenNB {
 public:
  // Keeps the UPS directory (with a trailing '/'), loads the comm-port library when it is not
  // loaded yet (0 when that fails) and starts the polling thread.
  int Start(const char* commdl, int port, const char* configdir) override;
  // Stops the polling thread, closes the port and unloads the library (0 when either
  // fails), clears the image and the description.
  int Stop() override;
  // Every range of the description in list order, each tried up to `retries` times; a range
  // that fails them all ends the cycle. Then the poll gap, except before the first good
  // cycle after Start.
  int ReadFromNB() override;

 protected:
  // Sends one request: purge the input, write the 6 bytes, flush. With `strictLine` all three
  // must succeed, else only the write.
  bool PutNB(uint8_t command, uint8_t data, uint32_t address);
  // Waits the reply delay and reads the header and n data bytes into `buffer` (n + 1
  // bytes). True when all came and the header says accepted by a unit of the identified
  // family. What follows the reply stays until the next request's purge.
  bool GetNB(uint8_t* buffer, int n);
  // One request and its 1-byte reply: the step of a command.
  bool Exchange(uint8_t command, uint32_t address, uint8_t data);
  // Reads one range; the reply header must name this family exactly. Its bytes go to the
  // variables.
  bool GetNBRange(uint32_t address, uint32_t length, int variant);
  float GetUpsVar(const char* name);
  float GetUpsConst(const char* name);
  bool UpsBit(const char* name, int bit);
  // One status bit of the unit: bit `bit` of the first byte of `var` sets bit `target` of
  // the failure word (`failure`) or of the state word.
  struct BitRule {
    const char* var;
    int bit;
    bool failure;
    int target;
  };
  static constexpr bool kFailure = true;
  static constexpr bool kState = false;
  // Sets the target of every rule whose unit bit is set; a missing or empty variable sets
  // nothing.
  void ApplyBits(std::initializer_list<BitRule> rules);
  // Command parameter i as a signed value; `none` when the command has fewer.
  int32_t Param(size_t i, int32_t none) const;
  // Runs the steps of a command, each tried up to `retries` times, stopping at the first that
  // fails them all; true when all were done.
  bool RunCommandSteps(const std::vector<lumora::RegStep>& steps);

  uint32_t replyDelay = 50;  // ms between a request and the read of its reply
  uint32_t pollGap = 100;    // ms after each reading cycle
  int firstRead = 1;         // set by Start, cleared by the first good cycle
  lumora::Checksum checksum = lumora::Checksum::Frame;
  bool strictLine = true;
};
