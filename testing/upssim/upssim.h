// upssim: a simulated UPS on the master side of a pseudo-terminal. A driver opens the slave
// side through the serial library (KOR_RS232_DEVICE pointing at it) as if it were a real
// serial line. The simulator holds a register space, plays one UPS family's protocol (a
// Mode), runs a timed scenario (mains failure at t, battery draining, silent link, corrupted
// replies) and logs every frame. Used in-process by tests and by the `upssim` program.
//
// Adding a family: write a Mode subclass (usually on RegisterMode for the register
// protocols) and add one row to the table in modes.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty.h"

namespace upssim {

class Sim;

// One line of the frame log.
struct Frame {
  uint32_t ms = 0;   // since the simulator started
  char dir = '!';    // '>' host to UPS, '<' UPS to host, '!' a note (noise, faults, commands)
  std::vector<uint8_t> bytes;
  std::string note;
};

// Settings a mode is created with: the family code the unit reports and free-form
// family-specific options ("--opt KEY=VALUE" on the command line).
struct ModeOptions {
  int family = 1;
  std::map<std::string, std::string> params;
  std::string Param(const std::string& key, const std::string& def = "") const;
  long ParamInt(const std::string& key, long def) const;
};

// The protocol of one UPS family. Every callback runs on the simulator's thread, so a mode
// needs no lock of its own; it reaches registers and the line through the Sim.
class Mode {
 public:
  virtual ~Mode() = default;
  virtual const char* Name() const = 0;
  // Initial register contents; called once before the line opens.
  virtual void Reset(Sim& sim) {}
  // Bytes that arrived from the host, in order, possibly split anywhere.
  virtual void OnBytes(Sim& sim, const uint8_t* data, size_t n) = 0;
  // Periodic work (broadcasting modes, counters); called at most every TickMs().
  virtual void OnTick(Sim& sim) {}
  // Milliseconds between OnTick calls; 0 means the mode needs none.
  virtual uint32_t TickMs() const { return 0; }
  // A named scenario event, e.g. "mains-off"; false when the mode does not know the name.
  virtual bool OnEvent(Sim& sim, const std::string& name, const std::vector<std::string>& args) {
    return false;
  }
  // One line per event name with its meaning, for --help.
  virtual std::string EventHelp() const { return ""; }
};

// Creates the mode called `name`; null (with *error) for an unknown name.
std::unique_ptr<Mode> MakeMode(const std::string& name, const ModeOptions& options,
                               std::string* error);
// "name: description" lines of every mode.
std::string ListModes();

class Sim {
 public:
  explicit Sim(std::unique_ptr<Mode> mode);
  ~Sim();  // stops the thread, closes the terminal, removes the link
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // Opens the pseudo-terminal and starts answering. False with *error on failure.
  bool Start(std::string* error = nullptr);
  void Stop();
  const std::string& SlavePath() const { return pty_.slavePath(); }
  // A symbolic link to the terminal, removed when the simulator goes away.
  bool Link(const std::string& path) { return pty_.Link(path); }
  Mode& mode() { return *mode_; }

  // Register space, 64 KiB, safe from any thread.
  uint8_t Reg(uint32_t addr) const;
  std::vector<uint8_t> Regs(uint32_t addr, size_t n) const;
  void SetReg(uint32_t addr, uint8_t value);
  void SetRegs(uint32_t addr, const std::vector<uint8_t>& values);

  // Line faults, safe from any thread.
  void SetSilent(bool silent);          // link cut: requests lost, no replies
  void Mute(uint32_t ms);               // the unit acts but its replies are lost (0: until talk)
  void CorruptNext(int replies);        // invert the first byte of the next replies
  void TruncateNext(int replies);       // drop the last byte of the next replies
  void SetRealBaud(int32_t baud);       // the unit's own rate; 0 answers at any rate
  void SetPace(bool pace);              // send replies byte by byte at the line rate
  bool silent() const;

  // Scenario commands (see CommandHelp). Execute runs one now, on the simulator's thread,
  // and returns when it ran (or after 2 s). Schedule runs it `afterMs` from now.
  bool Execute(const std::string& line, std::string* error = nullptr);
  bool Schedule(uint32_t afterMs, const std::string& line, std::string* error = nullptr);
  // A script: one command per line, each preceded by its time in ms from now;
  // '#' starts a comment. False with "line N: ..." in *error at the first bad line.
  bool LoadScript(const std::string& text, std::string* error = nullptr);
  static std::string CommandHelp();

  // Frame log.
  std::vector<Frame> Frames() const;
  void ClearFrames();
  bool OpenLog(const std::string& path);  // also append every frame to this file
  // Waits (bounded) until `pred` holds for some logged frame; true when it did.
  bool WaitForFrame(const std::function<bool(const Frame&)>& pred, uint32_t timeoutMs) const;
  static std::string Hex(const std::vector<uint8_t>& bytes);

  // For modes: milliseconds since Start; the slave's configured rate; logging; replying.
  uint32_t NowMs() const;
  int32_t LineBaud() const { return pty_.SlaveBaud(); }
  void Note(const std::string& text);
  void LogRequest(const std::vector<uint8_t>& bytes, const std::string& note = "");
  // Sends a reply unless silent; applies pending corruption/truncation; logs it.
  void Reply(std::vector<uint8_t> bytes, const std::string& note = "");
  // Sends bytes that were not asked for (broadcasting families); silence applies too.
  void Send(const std::vector<uint8_t>& bytes, const std::string& note = "");

 private:
  struct Step {
    uint32_t due = 0;
    uint64_t seq = 0;
    std::vector<std::string> words;
  };
  struct Ramp {
    uint32_t addr = 0;
    int step = 0;
    uint32_t every = 1000;
    int limit = 0;
    uint32_t next = 0;
  };

  void Loop();
  void RunDue();
  bool RunStep(const std::vector<std::string>& words, std::string* error);
  void AddFrame(Frame f);
  void WriteOut(const std::vector<uint8_t>& bytes);

  std::unique_ptr<Mode> mode_;
  Pty pty_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::chrono::steady_clock::time_point start_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<uint8_t> regs_;
  bool silent_ = false;
  uint32_t silentUntil_ = 0;  // 0: until "talk"
  bool mute_ = false;
  uint32_t muteUntil_ = 0;  // 0: until "talk"
  int corrupt_ = 0;
  int truncate_ = 0;
  int32_t realBaud_ = 0;
  bool pace_ = false;
  std::vector<Step> steps_;
  std::map<uint32_t, Ramp> ramps_;
  uint64_t nextSeq_ = 1;
  uint64_t doneSeq_ = 0;
  std::map<uint64_t, std::string> stepErrors_;
  std::deque<Frame> frames_;
  FILE* log_ = nullptr;
  uint32_t nextTick_ = 0;
};

// The generic register protocol of 6-byte requests
//   [0xA0|family or 0xFF] [command] [address hi] [address lo] [data] [checksum]
// with commands 1 write, 2 clear bits (AND data), 3 set bits (OR data), 4 read `data`
// registers, 5 read (variant), 0xFE identify. The reply is a header 0xA0|family (0xC0|family
// when refused) followed by the registers of a read. Option "checksum": "sum" (bytes 0-4,
// the default) or "addr" (bytes 2-4). Families build on it and react to writes.
class RegisterMode : public Mode {
 public:
  explicit RegisterMode(const ModeOptions& options);
  const char* Name() const override { return "register"; }
  void OnBytes(Sim& sim, const uint8_t* data, size_t n) override;

  int family() const { return family_; }
  static uint8_t Checksum(const uint8_t* frame, bool addrOnly);

 protected:
  // Hooks for family modes; the base versions do what the command says on the registers.
  // Return false to refuse (error header).
  virtual bool OnWrite(Sim& sim, uint8_t command, uint16_t addr, uint8_t data);
  virtual bool OnRead(Sim& sim, uint8_t command, uint16_t addr, uint8_t count,
                      std::vector<uint8_t>* out);
  virtual bool OnIdentify(Sim& sim, uint16_t addr) { return true; }
  // Another unit on the line: the next `replies` requests, whatever family they name, are
  // answered with header 0xA0 | `family` and, for reads, filler bytes 0xEE; the registers
  // stay untouched.
  void AnswerAsForeign(int family, long replies) {
    foreignFamily_ = family & 0x0F;
    foreignLeft_ = replies;
  }

 private:
  void HandleFrame(Sim& sim, const uint8_t* f);
  int family_;
  bool addrChecksum_;
  int foreignFamily_ = 0;
  long foreignLeft_ = 0;
  std::vector<uint8_t> pending_;
};

}  // namespace upssim
