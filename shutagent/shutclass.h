// ShutClass: the shutdown agent. It follows one monitor server through the client
// library and, once a second, looks at the server's shutdown countdown (its limit
// timer): it announces the countdown at the configured intervals by broadcast message,
// desktop notification and mail, and when the countdown runs out it runs the shutdown
// actions: the last message and mail, the user's command, the local monitor service's
// stop and the system shutdown (shutactions.cpp). Run by the service exports of
// shutagent.so (SrvStart/SrvStop) and, with the caller's own client table, by localcli
// (CustomSrvStart/CustomSrvStop).
//
// Threads: the start and stop operations run on the host's thread, every tick and every
// action it triggers on the monitor timer's thread, one at a time. A stop waits for a
// tick under way before it closes the language and unloads the libraries.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "korcfgdl.h"
#include "pwrclidl.h"
#include "thclass.h"

class ShutClass;

// The agent's 1000 ms timer: each tick calls the owner's OnMonTimer.
class ShutMonTimer : public TmrClass {
 public:
  ~ShutMonTimer() override;
  void OnTimer() override;

  ShutClass* owner = nullptr;
};

class ShutClass {
 public:
  ShutClass();
  ShutClass(const ShutClass&) = delete;
  ShutClass& operator=(const ShutClass&) = delete;

  // One watch tick: the link to the server, then the countdown.
  virtual void OnMonTimer();
  // The actions at the end of a countdown.
  virtual void SystemShutdown();
  // The shutdown message (announce) or the cancel message, on every terminal and the desktop.
  virtual void SendPopupMessage(bool announce);
  // The shutdown mail (announce) or the cancel mail.
  virtual void SendMailMessage(bool announce);
  // Does nothing.
  virtual void CloseAndSaveApp();
  // Starts the user's command (when RUNCOMMAND is set) and waits the command delay.
  virtual void RunExternalCommand();
  // Runs "shutdown now" when SYSTEMSHUTDOWN is set; whether it did.
  virtual bool DoShutdown(bool hibernate);
  // "YYYY-MM-DD_HHMMSS_<tick>" of now.
  virtual std::string GenerateFileName();
  // The template with %c and %i, and for an announcement %r and %m, filled in; in UTF-8.
  virtual std::string ParseMessageVar(const std::string& text, bool announce);
  // No effect.
  virtual void CloseKorvalentApps();
  virtual void CloseOrKillProc(const char* name);
  // Ends the timer thread; does not call SrvStop.
  virtual ~ShutClass();
  // Loads korcfg.so and pwrcli.so from the installation directory and starts following
  // the configured server; a running agent stops first.
  virtual bool SrvStart();
  // The result of CliStop, 1 when not running.
  virtual int SrvStop();
  // As SrvStart with the caller's client table and handle, which the agent neither loads,
  // unloads nor stops.
  virtual bool CustomSrvStart(const PwrCliDL* table, void* handle);
  virtual bool CustomSrvStop();

  // Runs the two commands of a popup: the text on wall's input, and notify-send.
  // The text is taken as the settings' texts are (UTF-8 when it is well-formed UTF-8).
  void ShowPopup(const std::string& text);

 private:
  bool Flag(uint8_t bit) const { return (settings_.flags & bit) != 0; }
  // Binds the configuration library and reads the settings and the language; logs the
  // library's lines on them and a warning for a surprising pair.
  bool LoadSettings();
  // A line in the log for a pair of settings whose effect surprises: the monitor stopped
  // at a countdown's end and left stopped (hibernate switch without the shutdown).
  void WarnOfSettings();
  // Logs the configuration library's lines on settings values it cut or did not use
  // (each once, however often the settings are read).
  void LogSettingsNotes();
  // The client library's lines (its name lookups refused and resumed), on each tick.
  void LogClientNotes();
  // Logs each line that take hands over, after prefix, until it has none.
  void LogNotes(const std::string& prefix, int (*take)(char* text, uint32_t size));
  // Counts the link as down from now and starts the timer's ticks; under tickLock_.
  void StartTicks();
  // Pauses the timer, waits for a tick under way and closes the language; the tick
  // lock stays held for the rest of the stop.
  std::unique_lock<std::mutex> EndTicks();
  // The tick's two steps, under tickLock_.
  void WatchLink();
  void WatchCountdown();
  // Reads the server's state into the snapshot; false, leaving the snapshot as it was,
  // when the client holds no answer of the server (no connection, no answer yet, or a
  // state request the server failed).
  bool ReadState();
  // While the server does not report the countdown the agent follows: its own count of
  // the rest, into the snapshot's countdown.
  void CountItself(uint32_t now);
  // Runs the actions at a countdown's end once for the road: the road is remembered
  // first, its record saved as begun before the actions and as done once they ran.
  void ActOnRoad();
  // The road acted on is over: the memory and its record go.
  void ForgetRoad();
  // An answered reading at `now` after acting: the unit heard on mains, or heard again after
  // a link loss's silence, ends sameRoad_.
  void NoteSameRoad(uint32_t now);
  // What a start finds in the record of the road acted on: nothing (or a record of another
  // boot, or too old), a road acted on, or a road whose actions were begun and not done.
  enum class RoadMemory : uint8_t { kNone, kActed, kInterrupted };
  // The record of the road acted on (kRoadRecord in the installation directory): saved
  // when the agent acts (begun, then done) and again while the road is reported, read at the start, so that
  // an agent started again within the road (a service manager's restart) does not act a
  // second time; it counts only within the same boot and while young.
  void SaveRoadRecord(bool done);
  RoadMemory LoadRoadRecord();
  // Removes the record (never a directory in its place).
  void RemoveRoadRecord();
  // A start after actions begun and not done: the monitor service that the hibernate
  // road may have stopped is started again, so that the agent sees the road's end.
  void ResumeInterruptedRoad();
  // The most one mail may take from the connection to the end, so that a server that
  // trickles its replies (or a man in the middle doing so) holds up neither the
  // countdown nor the shutdown that follows it for longer.
  static constexpr uint32_t kMailDeadlineMs = 20000;
  // The mail of SendMailMessage, all of it within limitMs.
  void SendMail(bool announce, uint32_t limitMs);
  // The language text of id, or null.
  const char* LangText(int id);
  // Appends one line to the agent's log (shutagent.log in the installation directory).
  void Log(const std::string& text);
  // Whether the settings file is one that only an administrator could have written, the
  // condition for running the command line it holds through the shell.
  bool SettingsAreTrusted(std::string* reason);
  // Waits up to waitMs for the end of the user's commands started so far and logs each
  // failed one; a command still running is looked at again later (each tick).
  void CollectCommandEnd(uint32_t waitMs);

  ShutMonTimer timer_;
  // The pipes on which the exit statuses of the user's commands still running arrive,
  // one per command: a command may outlast the next countdown's end.
  std::vector<int> commandEnds_;
  TimeOutClass linkTimeOut_;
  // Following a countdown seen with a second or more left.
  bool armed_ = false;
  // The actions at a countdown's end ran for the road the server still reports; until
  // the server reports the road's end (no countdown while it hears its unit) or a new
  // countdown with time left, a countdown seen at its end again (the agent reconnected,
  // the monitor started again) is no reason to act again.
  bool acted_ = false;
  // Since the agent acted, the monitor heard its unit on battery at every reading (the
  // last at heardAt_): a countdown with time left is the road acted on told again
  // (AgentRoadRule). Kept across a restart within the boot by the record's last reading
  // on battery (written when it ends, at a stop and every kSameRoadRefreshMs meanwhile).
  bool sameRoad_ = false;
  uint32_t heardAt_ = 0;
  bool retoldSaid_ = false;
  uint32_t recordSavedAt_ = 0;
  // The record could not be written (said once until a write succeeds).
  bool recordUnwritable_ = false;
  // The followed countdown: its cause and its end on the monotonic clock, by which the
  // agent counts the rest itself while the server does not report it; ownCount_ while it
  // does (the log said so).
  int32_t followId_ = -1;
  uint32_t deadline_ = 0;
  bool ownCount_ = false;
  bool popupSent_ = false;
  bool popupStarted_ = false;
  bool mailSent_ = false;
  bool mailStarted_ = false;
  int16_t linkState_ = 0;
  bool running_ = false;
  bool everConnected_ = false;
  // Since when the monitor server has been out of reach, and whether the log said so.
  uint32_t linkDownSince_ = 0;
  bool linkDownLogged_ = false;
  korvalent_shutsrv_config settings_;
  // The last state snapshot; only the countdown's id and remaining time are used.
  nb_capabilities caps_;
  nb_variaveis vars_;
  nb_estado_flags state_;
  nb_falha_flags fail_;
  int32_t timerId_ = -1;
  uint32_t timerMs_ = 0;
  char fullDischarge_ = 0;
  KorCfgDL cfg_;
  void* lang_ = nullptr;
  PwrCliDL cli_;
  void* client_ = nullptr;
  // Held by every tick, so that a stop can wait for the one under way.
  std::mutex tickLock_;
};
