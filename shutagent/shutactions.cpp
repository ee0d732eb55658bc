// What the shutdown agent does to the computer: the shutdown sequence at the end of a
// countdown, broadcast and desktop messages, mails, the user's command, the system
// shutdown and the filling of message templates. Everything runs on the agent's timer
// thread and blocks it.
//
// Programs are started with an argument vector (never through a shell line), looked up
// on PATH as a shell would: the message texts come from settings and from the monitor
// server, and none of them may be read as shell syntax. Only the user's own command line
// runs through "/bin/sh -c", which is its purpose.
#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "config.h"
#include "convutils.h"
#include "fileutils.h"
#include "owndaemon.h"
#include "shutclass.h"
#include "smtpcli.h"
#include "strutils.h"
#include "svcmanager.h"

namespace {

// The monitor service that the hibernate switch stops around the system shutdown.
constexpr const char* kMonitorService = "korsrv";
constexpr long kServiceMs = 5000;
constexpr uint32_t kMailTimeOutMs = 20000;
// Each replacement text of a template is cut to this many characters.
constexpr size_t kReplacementMax = 255;

// Language texts of the countdown causes by limit-timer id (MANUAL, OPBAT, BATBAIXA,
// FALHA, CONTREG), and of any other id.
constexpr int kCauseText[] = {37, 36, 38, 39, 40};
constexpr int kUnknownCauseText = 47;

// Runs the program found on PATH with the arguments and waits for it; -1 when it is
// not there or does not start. With utf8Locale the program runs under a UTF-8 locale
// (through env), so that it takes its text as UTF-8 whatever the agent's locale says.
int RunCommand(const std::string& name, std::vector<std::string> args, const std::string* input = nullptr,
               bool utf8Locale = false) {
  const std::string program = FindOnPath(name);
  if (program.empty()) return -1;
  args.insert(args.begin(), program);
  // env would take a program path holding '=' for one more setting.
  const std::string env = utf8Locale && program.find('=') == std::string::npos ? FindOnPath("env") : std::string();
  if (!env.empty()) args.insert(args.begin(), {env, "LC_ALL=C.UTF-8"});
  return input != nullptr ? RunProgram(args, *input) : RunProgram(args);
}

// Whether the file and its directory can be changed by their owner only, and that owner
// is the administrator or the user this process runs as.
bool OwnedAndClosed(const std::string& path, std::string* reason) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *reason = path + " cannot be examined";
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    *reason = path + " belongs to another user";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *reason = path + " is writable by others";
    return false;
  }
  return true;
}

// The agent's mail client: its log lines go to the agent's log, the mail text shortened
// to its size.
class AgentMail : public SMTPCli {
 public:
  explicit AgentMail(std::function<void(const std::string&)> log) : log_(std::move(log)) {}
  ~AgentMail() override { Disconnect(); }
  void OnLog(const std::string& text) override {
    const std::string dataLine = "SMTPCli: Sending: \n";
    if (text.compare(0, dataLine.size(), dataLine) == 0) {
      log_("SMTPCli: Sending: mail data of " + UIntToStr(static_cast<uint32_t>(text.size() - dataLine.size())) +
           " bytes");
    } else {
      log_(text);
    }
  }

 private:
  std::function<void(const std::string&)> log_;
};

}  // namespace

void ShutClass::SystemShutdown() {
  if (Flag(KOR_SHUT_POPUP)) SendPopupMessage(true);
  if (Flag(KOR_SHUT_MAILSEND)) SendMailMessage(true);
  if (Flag(KOR_SHUT_SYSTEMHIBERNATE)) {
    if (Flag(KOR_SHUT_RUNCOMMAND)) RunExternalCommand();
    SvcManager services;
    SvcClass* monitor = services.GetSvcByName(kMonitorService);
    // Read before the stop: a monitor whose start is under way (started by its service
    // manager or a restart, its lock not taken yet) counts as running, or the stop would
    // end it and nothing would start it again.
    const bool wasRunning = monitor != nullptr && (monitor->IsRunning() || OwnProgramRuns(kMonitorService));
    if (monitor != nullptr) {
      monitor->Stop(kServiceMs);
      Log("ShutClass::SystemShutdown: " + monitor->StopReport());
    }
    if (DoShutdown(true)) {
      // The road stays acted on (acted_): the monitor started again below reports it at
      // its end again, and that is no second end.
      armed_ = popupSent_ = mailSent_ = popupStarted_ = mailStarted_ = false;
      if (monitor != nullptr && wasRunning) monitor->Start(kServiceMs);
      return;
    }
    // Without the system shutdown the monitor is not started again.
    if (monitor != nullptr && wasRunning) {
      Log(std::string("ShutClass::SystemShutdown: the monitor service ") + kMonitorService +
          " is left stopped (SYSTEMHIBERNATE = 1 with SYSTEMSHUTDOWN = 0).");
    }
  }
  if (Flag(KOR_SHUT_CLOSEANDSAVEAPP)) CloseAndSaveApp();
  if (Flag(KOR_SHUT_RUNCOMMAND) && !Flag(KOR_SHUT_SYSTEMHIBERNATE)) RunExternalCommand();
  if (Flag(KOR_SHUT_SYSTEMSHUTDOWN)) DoShutdown(false);
}

void ShutClass::ResumeInterruptedRoad() {
  // Only the pair that starts the monitor again after the shutdown stops it for good.
  if (!Flag(KOR_SHUT_SYSTEMHIBERNATE) || !Flag(KOR_SHUT_SYSTEMSHUTDOWN)) return;
  SvcManager services;
  SvcClass* monitor = services.GetSvcByName(kMonitorService);
  if (monitor == nullptr || monitor->IsRunning() || OwnProgramRuns(kMonitorService)) return;
  const bool started = monitor->Start(kServiceMs);
  Log(std::string("ShutClass::SrvStart: the monitor service ") + kMonitorService +
      (started ? " is started again" : " does not start again") +
      " (the hibernate road the agent did not finish may have stopped it).");
}

bool ShutClass::DoShutdown(bool hibernate) {
  if (!Flag(KOR_SHUT_SYSTEMSHUTDOWN)) return false;
  // shutdown only asks the init system to go down and returns at once.
  const int status = RunCommand("shutdown", {"now"});
  if (status != 0) {
    Log(status < 0 ? "ShutClass::DoShutdown: shutdown now could not be run (not found on PATH or not executable)."
                   : "ShutClass::DoShutdown: shutdown now failed with exit status " + IntToStr(status) + ".");
  }
  return true;
}

bool ShutClass::SettingsAreTrusted(std::string* reason) {
  const std::string file = ParseMacroFileName("//PWRCLICFG//", "");
  return OwnedAndClosed(file, reason) && OwnedAndClosed(ExcludePathDelimiter(ExtractFilePath(file)), reason);
}

void ShutClass::RunExternalCommand() {
  if (!Flag(KOR_SHUT_RUNCOMMAND)) return;
  std::string reason;
  const uint32_t waitMs = settings_.delay * 1000;
  const uint32_t begin = GetMonotonicTick();
  if (SettingsAreTrusted(&reason)) {
    // Its output goes nowhere: the agent's streams may be a terminal or a pipe that its
    // starter has long closed, and a command writing there would die of it.
    CollectCommandEnd(0);
    int end = -1;
    if (!StartUserCommand(settings_.cmdline, &end)) {
      Log("ShutClass::RunExternalCommand: the command could not be started.");
    } else {
      commandEnds_.push_back(end);
      CollectCommandEnd(waitMs);
    }
  } else {
    Log("ShutClass::RunExternalCommand: command not run: " + reason + ".");
  }
  const uint32_t waited = GetMonotonicTick() - begin;
  if (waited < waitMs) Delay(waitMs - waited);
}

void ShutClass::CollectCommandEnd(uint32_t waitMs) {
  const uint32_t begin = GetMonotonicTick();
  while (!commandEnds_.empty()) {
    std::vector<pollfd> pfds;
    for (const int end : commandEnds_) pfds.push_back({end, POLLIN, 0});
    const uint32_t waited = GetMonotonicTick() - begin;
    const int ready = poll(pfds.data(), pfds.size(), static_cast<int>(waited < waitMs ? waitMs - waited : 0));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;  // still running: looked at again on the next tick
    std::vector<int> running;
    for (const pollfd& pfd : pfds) {
      if (pfd.revents == 0) {
        running.push_back(pfd.fd);
        continue;
      }
      int status = 0;
      ssize_t got;
      do {
        got = read(pfd.fd, &status, sizeof status);
      } while (got < 0 && errno == EINTR);
      close(pfd.fd);
      if (got != static_cast<ssize_t>(sizeof status)) {
        Log("ShutClass::RunExternalCommand: the command could not be started.");
      } else if (status != 0) {
        Log("ShutClass::RunExternalCommand: the command failed with exit status " + IntToStr(status) + ".");
      }
    }
    commandEnds_.swap(running);
  }
}

void ShutClass::SendPopupMessage(bool announce) {
  ShowPopup(ParseMessageVar(announce ? settings_.shutmessage : settings_.cancelmessage, announce));
}

void ShutClass::ShowPopup(const std::string& text) {
  // The text is UTF-8 (ParseMessageVar decodes what the files hold); taking it through
  // the decoding once more keeps anything else from reaching a terminal or the
  // desktop's bus as bytes that are no UTF-8.
  const std::string utf8 = Latin1ToUtf8(text);
  // Terminals get the character set that the locale names, UTF-8 where it names none
  // (the C locale of a daemon); wall then runs under a UTF-8 locale, or it would show
  // every byte beyond ASCII as an escape.
  const std::string charset = LocaleCharset();
  const bool ownCharset = !charset.empty() && !LocaleIsUtf8();
  std::string shown = ownCharset ? Utf8ToCharset(utf8, charset) : utf8;
  if (shown.empty()) shown = utf8;  // a character set that iconv does not know
  // wall takes the message on its input, notify-send as one argument: no shell reads it.
  const std::string line = shown + "\n";
  RunCommand("wall", {}, &line, charset.empty());
  // The desktop's bus carries UTF-8 only, whatever the locale. The installation ships
  // no icon: one is named only when an administrator has put "icone.png" in place, so
  // the desktop is never sent looking for a file that is not there.
  std::vector<std::string> note = {"Korvalent", utf8};
  const std::string icon = GetKorvalentPath() + "icone.png";
  struct stat st {};
  if (stat(icon.c_str(), &st) == 0 && S_ISREG(st.st_mode)) note.insert(note.end(), {"-i", icon});
  RunCommand("notify-send", note, nullptr, !LocaleIsUtf8());
}

void ShutClass::SendMailMessage(bool announce) { SendMail(announce, kMailDeadlineMs); }

void ShutClass::SendMail(bool announce, uint32_t limitMs) {
  const std::string subject = announce ? settings_.subject : settings_.cancelsubject;
  const std::string message = announce ? settings_.message : settings_.mail_cancelmessage;
  if (settings_.server[0] == '\0' || settings_.mail_port == 0 || settings_.mail_port > 65535 ||
      settings_.from[0] == '\0' || settings_.to[0] == '\0' || subject.empty() || message.empty()) {
    return;
  }
  AgentMail smtp([this](const std::string& line) { Log(line); });
  smtp.SetServer(settings_.server, settings_.mail_port, settings_.username, settings_.password, kMailTimeOutMs);
  smtp.SetOverallTimeOut(limitMs);
  char caFile[4096] = {};
  if (cfg_.GetShutSrvMailCaFile(nullptr, caFile, sizeof caFile) != 0) smtp.SetCAFile(caFile);
  smtp.SetFrom("", settings_.from);
  std::vector<std::string> recipients;
  Tokenize(recipients, settings_.to, ';');
  smtp.ClearTo();
  for (const std::string& address : recipients) {
    if (!address.empty()) smtp.AddTo("", address);
  }
  // Filled texts are UTF-8, and the mail says so, so that its reader shows them right
  // whatever the agent's locale.
  smtp.SetSubject(ParseMessageVar(subject, announce));
  smtp.SetMIMEFormat(false);
  smtp.SetMessage(ParseMessageVar(message, announce));
  smtp.SetCharset("UTF-8");
  if (smtp.SendOnce()) {
    Log("ShutClass::SendMailMessage: mail sent.");
  } else {
    Log("ShutClass::SendMailMessage: mail not sent, SMTPCli error " + UIntToStr(smtp.GetLastErrorCode()) + ".");
  }
}

std::string ShutClass::ParseMessageVar(const std::string& text, bool announce) {
  // One pass from left to right: an inserted text is never searched again, so a server
  // name holding "%c" neither multiplies nor loops. The template and each inserted text
  // are decoded on their own (the settings and the language file may spell them
  // differently), so the result is UTF-8.
  auto replacement = [&](char code, std::string* out) {
    switch (code) {
      case 'r':
        if (!announce) return false;
        *out = UIntToStr(timerMs_ / 1000);
        return true;
      case 'm': {
        if (!announce) return false;
        const int id = timerId_ >= 0 && timerId_ <= 4 ? kCauseText[timerId_] : kUnknownCauseText;
        const char* cause = LangText(id);
        *out = cause != nullptr ? cause : IntToStr(timerId_);
        return true;
      }
      case 'c':
        *out = settings_.name;
        return true;
      case 'i':
        *out = settings_.ip;
        return true;
      default:
        return false;
    }
  };
  const std::string utf8 = Latin1ToUtf8(text);
  std::string result;
  for (size_t i = 0; i < utf8.size(); ++i) {
    std::string value;
    if (utf8[i] == '%' && i + 1 < utf8.size() && replacement(utf8[i + 1], &value)) {
      result += Utf8Prefix(Latin1ToUtf8(value), kReplacementMax);
      ++i;
    } else {
      result += utf8[i];
    }
  }
  return result;
}
