/*
 * Sends a mail to an SMTP server over a socket that a client thread connects. Connect waits for
 * that thread's announcement, attaches stream_ to the socket and greets the server, going over to
 * TLS when it is offered and logging in when a user is set; Send then passes sender, recipients
 * and data, and Disconnect closes the session. Command writes a line and leaves the first line of
 * the reply in line_, which its callers judge by the first digit, while error_ keeps the reason of
 * a failure. The connecting and the waiting thread share connectLine_ under lineMutex_. Server and
 * mail must be set before Connect and Send; SendOnce runs the whole sequence.
 */
#include "smtpcli.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base64.h"
#include "convutils.h"
#include "smtptls.h"
#include "strutils.h"
#include "thclass.h"

namespace {

// A null pointer becomes an empty string here, because building a std::string from null is
// undefined; the char* setters rely on it.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

// The Base64 of the text's characters alone (no terminating zero byte), on one line.
std::string LoginToken(const std::string& text) {
  EncodeBase64 encoder;
  std::string out;
  if (!text.empty() && encoder.LoadFromBuf(text.data(), text.size())) encoder.SaveToStr(out);
  std::string line;
  // Line breaks in the encoder's output are dropped, since one inside the token would end the
  // command line early. "user" gives "dXNlcg==", and an empty text gives an empty token.
  for (char c : out) {
    if (c != '\r' && c != '\n') line += c;
  }
  return line;
}

// A lone CR or a lone LF counts as well as the pair.
bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

bool HasLineBreak(const MailIdent& who) { return HasLineBreak(who.name) || HasLineBreak(who.address); }

// A reply's code class: its first character.
bool Accepted(const std::string& reply, const char* classes) {
  // With classes "23" a reply of 250 or 334 passes and 535 does not; an empty reply passes for no
  // class.
  return !reply.empty() && std::string(classes).find(reply[0]) != std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------- CustomTCPIPCli

CustomTCPIPCli::~CustomTCPIPCli() { Stop(); }

void CustomTCPIPCli::OnConnect(const std::string& host, uint32_t port) {
  {
    // The line is stored for the waiting thread to log rather than logged here, and the lock is
    // released before the notify so that the woken thread can take it at once.
    std::lock_guard<std::mutex> lock(lineMutex_);
    connectLine_ = "SMTPCli: Connected at " + host + ":" + UIntToStr(port);
  }
  lineArrived_.notify_all();
}

void CustomTCPIPCli::DropConnectLine() {
  std::lock_guard<std::mutex> lock(lineMutex_);
  connectLine_.clear();
}

bool CustomTCPIPCli::WaitForConnection(uint32_t ms, std::string* line) {
  // The predicate covers an announcement made before the wait began, as well as spurious wakeups.
  // The line is taken out under the lock, so it is handed over once.
  std::unique_lock<std::mutex> lock(lineMutex_);
  // The flag goes up before the line is written, so a line means a connection made.
  lineArrived_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !connectLine_.empty(); });
  line->swap(connectLine_);
  connectLine_.clear();
  // The result is the state of the connection now, not whether a line came: a connection already
  // lost again counts as a failure even though its line is handed over.
  return IsConnected();
}

void CustomTCPIPCli::OnDisconnect(const std::string& host, uint32_t port) {
  if (owner_) owner_->OnLog("SMTPCli: Disconnected from " + host + ":" + UIntToStr(port));
}

void CustomTCPIPCli::OnLog(const std::string& text) {
  if (owner_) owner_->OnLog(text);
}

// ---------------------------------------------------------------- SMTPCli

SMTPCli::SMTPCli() : tcp_(this), stream_(std::make_unique<SmtpTls>()) { Clear(); }

SMTPCli::~SMTPCli() {
  Disconnect();
  Clear();
}

void SMTPCli::OnLog(const std::string& text) {}

bool SMTPCli::Fail(uint32_t code, const std::string& text) {
  // Records the code and returns false, so that a caller can leave with "return Fail(...)"; an
  // empty text sets the code without logging.
  error_ = code;
  if (!text.empty()) OnLog(text);
  return false;
}

// Back to an empty mail and the defaults of port 25, 60000 ms and MIME on. The connection state,
// the overall limit, the CA file and the charset are not touched.
void SMTPCli::Clear() {
  host_.clear();
  user_.clear();
  password_.clear();
  from_ = MailIdent{};
  subject_.clear();
  message_.clear();
  date_.clear();
  comments_.clear();
  data_.clear();
  port_ = 25;
  timeOut_ = 60000;
  to_.clear();
  cc_.clear();
  bcc_.clear();
  attachments_.clear();
  mime_ = true;
}

// ---------------------------------------------------------------- dialogue

bool SMTPCli::WriteCommand(const std::string& command, bool secret) {
  line_ = command;
  // Only the log line is masked for a secret; the stream gets the real command.
  OnLog("SMTPCli: Sending: " + (secret ? std::string("********") : command));
  return stream_->Write(command + lineEnd_);
}

bool SMTPCli::ReadReply(std::vector<std::string>* lines) {
  if (lines) lines->clear();
  std::string first;
  size_t size = 0;
  // A multi-line reply repeats its code with "-" until the last line, which has a blank
  // (or nothing) after the code; every line is taken, so that none is mistaken for the
  // reply to the next command. A reply larger than any server sends is refused, so that
  // a hostile one cannot fill the memory line by line.
  for (int count = 0;; ++count) {
    std::string line;
    if (!stream_->ReadLine(line, lineEnd_) || count > 1000) return false;
    size += line.size();
    if (size > SmtpTls::kMaxLine) return false;
    if (count == 0) first = line;
    // The text after the code and its separator: "250-STARTTLS" gives "STARTTLS", and a line of
    // four characters or fewer gives an empty entry, so the list keeps one entry per line read.
    if (lines) lines->push_back(line.size() > 4 ? line.substr(4) : "");
    // The size test comes first because a bare "250" has no fourth character to look at; such a
    // line ends the reply.
    if (line.size() < 4 || line[3] != '-') break;
  }
  // Only the first line is kept, with its code, since that is what Accepted looks at.
  line_ = Trim(first);
  return true;
}

bool SMTPCli::Command(const std::string& command, bool secret, std::vector<std::string>* lines) {
  // True means only that a complete reply was read, whatever its code; the caller must still check
  // line_ with Accepted.
  if (!WriteCommand(command, secret) || !ReadReply(lines)) return ReceiveError();
  return true;
}

// SMTP takes a numeric address in square brackets, a host name as it is.
std::string SMTPCli::HeloArgument() const { return StrIsIPNumber(host_) ? "[" + host_ + "]" : host_; }

bool SMTPCli::AbandonConnect() {
  // Disconnect sets error_ to kSmtpOk, so the code of the failure is saved around it; without this
  // the caller would see a failed connect with no error.
  const uint32_t code = error_;
  Disconnect();
  error_ = code;
  return false;
}

bool SMTPCli::Connect(uint32_t ms) {
  timeOut_ = ms;
  return Connect();
}

bool SMTPCli::Connect() {
  if (connected_ && !Disconnect()) return false;
  // The TLS session of an earlier, failed attempt ends before its socket does.
  stream_->Close();
  // The overall limit runs from here, so the time spent on lookup and connecting is taken from
  // what the dialogue and the mail have left. Zero means no limit.
  const auto deadline = overallMs_ != 0 ? SmtpTls::Clock::now() + std::chrono::milliseconds(overallMs_)
                                        : SmtpTls::Clock::time_point::max();
  stream_->SetDeadline(deadline);
  // This has to come before Start: a stale line would end the wait at once, and clearing after
  // Start could throw away the new announcement.
  tcp_.DropConnectLine();  // one left from an earlier connection
  if (!tcp_.Start(host_, port_)) return Fail(kSmtpSocketError, "SMTPCli: TCP/IP Socket Connect/Disconnect Error.");
  // The reconnect thread looks the name up and connects, each bounded; this thread
  // sleeps until it announces the connection or the time is up. Giving up stops the
  // client without waiting for a lookup that has not finished.
  std::string connectLine;
  // The shorter limit wins: a timeout of 60000 ms under an overall limit of 20000 ms waits 20000
  // ms at most.
  if (!tcp_.WaitForConnection(overallMs_ != 0 ? std::min(timeOut_, overallMs_) : timeOut_, &connectLine)) {
    return Fail(kSmtpNotResponding, "SMTPCli: Server at " + host_ + ":" + UIntToStr(port_) + " not responding.");
  }
  if (!connectLine.empty()) OnLog(connectLine);
  stream_->Attach(tcp_.Socket(), tcp_.GetTimeOut());
  // In SMTP the server speaks first. Its greeting must be read before any command goes out, or
  // each later reply would be taken for the answer to the wrong command.
  if (!ReadReply()) {
    ReceiveError();
    return AbandonConnect();
  }
  if (!Accepted(line_, "2")) {
    ProtocolError();
    return AbandonConnect();
  }
  OnLog("SMTPCli: Received: " + line_);
  if (!Greet()) return AbandonConnect();
  if (!user_.empty() && !Login()) return false;
  // Set only once greeting and login are through; until then Disconnect closes without sending
  // QUIT.
  connected_ = true;
  error_ = kSmtpOk;
  return true;
}

bool SMTPCli::Greet() {
  // EHLO is what tells whether the server offers STARTTLS; a server that does not
  // know it is greeted with HELO, as before.
  std::vector<std::string> extensions;
  // False here means that no reply came. A server that refuses EHLO has still replied, and goes on
  // to the HELO branch below.
  if (!Command("EHLO " + HeloArgument(), false, &extensions)) return false;
  bool offersTls = false;
  if (!Accepted(line_, "2")) {
    if (!Command("HELO " + HeloArgument())) return false;
    if (!Accepted(line_, "2")) return ProtocolError();
  } else {
    for (const std::string& extension : extensions) {
      // The whole trimmed line must be the keyword, in upper or lower case; a line that merely
      // contains it does not count.
      if (UpperCase(Trim(extension)) == "STARTTLS") offersTls = true;
    }
  }
  OnLog("SMTPCli: Received: " + line_);
  if (!offersTls) {
    // A login would go out readable to anyone on the path.
    if (!user_.empty()) {
      return Fail(kSmtpTlsError, "SMTPCli: The server offers no STARTTLS: the login is not sent over a plain "
                                 "connection; mail not sent.");
    }
    return true;
  }
  if (!StartTls()) return false;
  // SMTP starts afresh after the TLS handshake, and what the server said before it no longer
  // holds, so the greeting is repeated over the encrypted stream.
  if (!Command("EHLO " + HeloArgument())) return false;
  if (!Accepted(line_, "2")) return ProtocolError();
  OnLog("SMTPCli: Received: " + line_);
  return true;
}

bool SMTPCli::StartTls() {
  if (!Command("STARTTLS")) return false;
  if (!Accepted(line_, "2")) return ProtocolError();
  OnLog("SMTPCli: Received: " + line_);
  std::string reason;
  bool verified = false;
  // Two separate answers: the return value tells whether the connection is encrypted, verified
  // whether the certificate was accepted. The reason serves the messages for either failure.
  if (!stream_->Start(host_, caFile_, &verified, &reason)) {
    return Fail(kSmtpTlsError, "SMTPCli: TLS negotiation failed: " + reason + ".");
  }
  if (verified) return true;
  // Opportunistic without a login: the mail still goes, encrypted, which beats the plain
  // connection a server with a self-signed certificate would otherwise get. A login is
  // for the verified server only.
  if (!user_.empty()) {
    return Fail(kSmtpTlsError, "SMTPCli: TLS certificate not verified (" + reason +
                                   "): the login is not sent; mail not sent.");
  }
  OnLog("SMTPCli: TLS certificate not verified (" + reason + "); without a login the mail goes encrypted all the same.");
  return true;
}

bool SMTPCli::Login() {
  if (!Command("AUTH LOGIN")) return false;
  if (!Accepted(line_, "23")) return true;  // no AUTH LOGIN here: the mail goes without
  OnLog("SMTPCli: Received: " + line_);
  // The order matters, because the server asks for the user first and the password second. The
  // user is normally answered with 334 and the password with 235, hence both classes pass.
  for (const std::string* secret : {&user_, &password_}) {
    if (!Command(LoginToken(*secret), true)) return false;
    if (!Accepted(line_, "23")) return ProtocolError();
    OnLog("SMTPCli: Received: " + line_);
  }
  return true;
}

bool SMTPCli::Disconnect() {
  error_ = kSmtpOk;
  // QUIT is a courtesy: if it cannot be written or gets no reply, the closing below goes on all
  // the same.
  if (connected_ && WriteCommand("QUIT")) {
    std::string reply;
    if (stream_->ReadLine(reply, lineEnd_)) {
      line_ = reply;
      OnLog("SMTPCli: Received: " + reply);
    }
  }
  OnLog("SMTPCli: Stopping.");
  // The stream closes before the socket client stops, as a TLS session needs its socket to end
  // properly.
  stream_->Close();
  if (!tcp_.Stop()) return Fail(kSmtpSocketError, "SMTPCli: TCP/IP Socket Connect/Disconnect Error.");
  connected_ = false;
  return true;
}

bool SMTPCli::HeadersAreClean() const {
  // A line break in one of these values would end its command or header line early, and the rest
  // would be read as a line of its own.
  if (HasLineBreak(from_) || HasLineBreak(subject_)) return false;
  for (const auto* list : {&to_, &cc_, &bcc_}) {
    for (const MailIdent& who : *list) {
      if (HasLineBreak(who)) return false;
    }
  }
  return true;
}

// True when at least one address of the list was accepted. Empty addresses are skipped, and the
// first refusal or lost reply ends the list.
bool SMTPCli::SendRCPT(const std::vector<MailIdent>& list) {
  bool accepted = false;
  for (const MailIdent& who : list) {
    if (who.address.empty()) continue;
    if (!Command("RCPT TO:<" + who.address + ">")) break;
    if (!Accepted(line_, "2")) {
      ProtocolError();
      break;
    }
    OnLog("SMTPCli: Received: " + line_);
    accepted = true;
  }
  // One accepted address is enough for the mail to go, so the code of a later refusal in the same
  // list is cleared.
  if (accepted) error_ = kSmtpOk;
  return accepted;
}

bool SMTPCli::WriteMailData() {
  // Dot-stuffing: a line of the text that begins with "." gets a second one, so that
  // no line of the message ends the data early. The end line itself stays single.
  std::string body = data_;
  // With CRLF as the line end, data "Hi", ".x", "." loses its last line here, the loop turns ".x"
  // into "..x", and the lone "." is put back unstuffed. Data without an end line is sent without
  // one.
  const std::string endLine = "." + lineEnd_;
  bool ended = false;
  // Data made of the end line alone has no line break before it, so the test below would miss it.
  if (body == endLine) {
    body.clear();
    ended = true;
  } else if (body.size() >= lineEnd_.size() + endLine.size() &&
             body.compare(body.size() - lineEnd_.size() - endLine.size(), std::string::npos, lineEnd_ + endLine) == 0) {
    // The end line counts only after a line break, so a text ending in "a." is not taken for it.
    // The size test above keeps the subtraction from wrapping below zero.
    body.erase(body.size() - endLine.size());
    ended = true;
  }
  std::string out;
  out.reserve(body.size() + 16);
  bool lineStart = true;
  for (char c : body) {
    if (lineStart && c == '.') out += '.';
    out += c;
    // True at the start of the body and after each LF, which are the only places where a dot is
    // doubled.
    lineStart = c == '\n';
  }
  if (ended) out += endLine;
  OnLog("SMTPCli: Sending: \n" + data_);
  return stream_->Write(out);
}

bool SMTPCli::Send() {
  if (!connected_) return Fail(kSmtpNotConnected, "SMTPCli: Error - Not connected.");
  FillData();
  if (from_.address.empty()) return Fail(kSmtpNoFrom, "SMTPCli: Error - Mail From not defined.");
  if (!HeadersAreClean()) {
    return Fail(kSmtpHeaderInjection, "SMTPCli: Error - Line break in an address or the subject.");
  }
  if (!Command("MAIL FROM:<" + from_.address + ">")) return false;
  if (!Accepted(line_, "2")) return ProtocolError();
  OnLog("SMTPCli: Received: " + line_);
  if (to_.empty() && cc_.empty() && bcc_.empty()) {
    return Fail(kSmtpNoRecipient, "SMTPCli: Error - Mail To/CC/BCC not defined.");
  }
  // The three results are kept in variables so that each list is offered; joined with || directly,
  // an accepted To would skip CC and BCC.
  const bool toAccepted = SendRCPT(to_);
  const bool ccAccepted = SendRCPT(cc_);
  const bool bccAccepted = SendRCPT(bcc_);
  if (!toAccepted && !ccAccepted && !bccAccepted) {
    // The refusal's code stays; lists that held empty addresses only are no recipients.
    if (error_ == kSmtpOk) return Fail(kSmtpNoRecipient, "SMTPCli: Error - Mail To/CC/BCC not defined.");
    return false;
  }
  // A list refused beside an accepted one may have left its code, which must not outlive a mail
  // that still goes.
  error_ = kSmtpOk;
  if (data_.empty()) return Fail(kSmtpNoBody, "SMTPCli: Error - Mail Body not defined.");
  if (!Command("DATA")) return false;
  if (!Accepted(line_, "3")) return ProtocolError();
  OnLog("SMTPCli: Received: " + line_);
  // The server answers the data only after its end line, so this reply is the one that tells
  // whether it took the mail.
  if (!WriteMailData() || !ReadReply()) return ReceiveError();
  if (!Accepted(line_, "2")) return ProtocolError();
  OnLog("SMTPCli: Received: " + line_);
  error_ = kSmtpOk;
  return true;
}

bool SMTPCli::SendOnce(uint32_t ms) {
  timeOut_ = ms;
  return SendOnce();
}

bool SMTPCli::SendOnce() {
  // Connect can fail with the socket client still started, for instance on a timeout or a refused
  // login, so it is stopped here with the error code kept.
  if (!Connect()) return AbandonConnect();
  // After a failed Send the connection stays up and error_ keeps its code; the next Connect or the
  // destructor closes it.
  if (!Send()) return false;
  return Disconnect();
}

// ---------------------------------------------------------------- settings

void SMTPCli::SetServer(const char* host) {
  // Naming a server also resets port, login and timeout, so a login set for an earlier server does
  // not go to the new one. The longer overloads therefore call this first and set their own values
  // after it.
  host_ = Text(host);
  port_ = 25;
  user_.clear();
  password_.clear();
  timeOut_ = 60000;
}

// The std::string overloads pass through c_str(), so a text is cut at its first zero byte.
void SMTPCli::SetServer(const std::string& host) { SetServer(host.c_str()); }

void SMTPCli::SetServer(const char* host, uint32_t port, uint32_t ms) {
  SetServer(host);
  port_ = port;
  timeOut_ = ms;
}

void SMTPCli::SetServer(const std::string& host, uint32_t port, uint32_t ms) { SetServer(host.c_str(), port, ms); }

void SMTPCli::SetServer(const char* host, const char* user, const char* password) {
  SetServer(host);
  user_ = Text(user);
  password_ = Text(password);
}

void SMTPCli::SetServer(const std::string& host, const std::string& user, const std::string& password) {
  SetServer(host.c_str(), user.c_str(), password.c_str());
}

void SMTPCli::SetServer(const char* host, uint32_t port, const char* user, const char* password, uint32_t ms) {
  SetServer(host, user, password);
  port_ = port;
  timeOut_ = ms;
}

void SMTPCli::SetServer(const std::string& host, uint32_t port, const std::string& user,
                        const std::string& password, uint32_t ms) {
  SetServer(host.c_str(), port, user.c_str(), password.c_str(), ms);
}

void SMTPCli::SetFrom(const char* name, const char* address) {
  ResetData();
  from_ = MailIdent{Text(name), Text(address)};
}

void SMTPCli::SetFrom(const std::string& name, const std::string& address) { SetFrom(name.c_str(), address.c_str()); }

void SMTPCli::SetSubject(const char* subject) {
  ResetData();
  subject_ = Text(subject);
}

void SMTPCli::SetSubject(const std::string& subject) { SetSubject(subject.c_str()); }

void SMTPCli::ClearTo() {
  ResetData();
  to_.clear();
}

void SMTPCli::AddTo(const char* name, const char* address) {
  ResetData();
  // Entries are appended as given, without a check for duplicates; one with an empty address is
  // passed over when the recipients are sent.
  to_.push_back(MailIdent{Text(name), Text(address)});
}

void SMTPCli::AddTo(const std::string& name, const std::string& address) { AddTo(name.c_str(), address.c_str()); }

void SMTPCli::ClearCC() {
  ResetData();
  cc_.clear();
}

void SMTPCli::AddCC(const char* name, const char* address) {
  ResetData();
  cc_.push_back(MailIdent{Text(name), Text(address)});
}

void SMTPCli::AddCC(const std::string& name, const std::string& address) { AddCC(name.c_str(), address.c_str()); }

void SMTPCli::ClearBCC() {
  ResetData();
  bcc_.clear();
}

void SMTPCli::AddBCC(const char* name, const char* address) {
  ResetData();
  bcc_.push_back(MailIdent{Text(name), Text(address)});
}

void SMTPCli::AddBCC(const std::string& name, const std::string& address) { AddBCC(name.c_str(), address.c_str()); }

void SMTPCli::SetMessage(const char* message) {
  ResetData();
  message_ = Text(message);
}

void SMTPCli::SetMessage(const std::string& message) { SetMessage(message.c_str()); }

void SMTPCli::SetDateTime(int32_t t) {
  ResetData();
  date_ = DateTimeToRFC2822(t);
}

void SMTPCli::SetComments(const char* comments) {
  ResetData();
  comments_ = Text(comments);
}

void SMTPCli::SetComments(const std::string& comments) { SetComments(comments.c_str()); }

void SMTPCli::SetMIMEFormat(bool mime) {
  ResetData();
  mime_ = mime;
}

bool SMTPCli::GetMIMEFormat() { return mime_; }

// Sets the finished data directly and, unlike the setters of the single parts, does not call
// ResetData.
void SMTPCli::SetMailData(const char* data) { data_ = Text(data); }

void SMTPCli::SetMailData(const std::string& data) { SetMailData(data.c_str()); }

std::string SMTPCli::GetMailData() { return data_; }

std::string SMTPCli::GetLastResponse() { return line_; }

// Disconnect sets the code back to kSmtpOk, so read it before closing the connection.
uint32_t SMTPCli::GetLastErrorCode() { return error_; }

void SMTPCli::SetLogManager(TextLogClass* log) { log_ = log; }

void SMTPCli::SetCAFile(const std::string& path) { caFile_ = path; }

// Takes effect at the next Connect, which computes the deadline; a connection already made keeps
// the one it has.
void SMTPCli::SetOverallTimeOut(uint32_t ms) { overallMs_ = ms; }

void SMTPCli::SetCharset(const std::string& charset) {
  ResetData();
  charset_ = charset;
}
