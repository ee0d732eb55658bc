// SMTPCli: sends one mail to an SMTP server: greeting, EHLO (HELO for servers that
// refuse it), STARTTLS when the server offers it, optional AUTH LOGIN, one mail
// transaction and QUIT. A login is sent only over TLS with a verified certificate;
// without one, an unverified certificate still carries the mail (encrypted). The shutdown agent creates one for every shutdown or cancel
// mail; the composition of the mail text (headers, plain or MIME body, attachments) is
// in smtpdata.cpp.
//
// An SMTPCli belongs to one thread: every operation blocks it until the server has
// answered. Every failure returns false and leaves a code (SmtpError) and, where it has
// one, a line for OnLog; nothing is retried.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tcpipcli.h"

class TextLogClass;
class SMTPCli;
class SmtpTls;

// One sender or recipient; either text may be empty.
struct MailIdent {
  std::string name;
  std::string address;
};

// One attachment as it goes into the mail.
struct AttachIdent {
  std::string data;         // the body of the part, already encoded
  std::string name;         // file name without directory
  std::string contentType;
  std::string encoding;     // Content-Transfer-Encoding
};

// Last-error codes of SMTPCli.
enum SmtpError : uint32_t {
  kSmtpOk = 0,
  kSmtpInvalidParameter = 1,   // attachment content or file path missing
  kSmtpSocketError = 2,        // TCP client failed to start or to stop
  kSmtpNotResponding = 3,      // no connection within the time-out
  kSmtpReceiveError = 4,       // writing a command or reading its reply failed
  kSmtpProtocolError = 5,      // a reply of the wrong class
  kSmtpNotConnected = 6,       // Send without a connection
  kSmtpNoFrom = 7,
  kSmtpNoRecipient = 8,
  kSmtpNoBody = 9,
  kSmtpEncodingError = 10,     // encoding an attachment failed
  kSmtpFileError = 11,         // attachment file missing or unreadable
  kSmtpMemoryError = 12,       // no memory for an attachment file
  kSmtpHeaderInjection = 13,   // CR or LF in an address, a display name or the subject
  kSmtpTlsError = 14,          // the TLS negotiation after STARTTLS failed, or a login
                               // found no TLS or no verified certificate
};

// The TCP client of an SMTPCli: reports connection and disconnection to the owner's log.
// OnConnect runs on the client's reconnect thread, so its line is kept until the owner,
// waiting for the connection on its own thread, takes it: every OnLog call of the
// owner comes from the owner's thread. The owner sleeps until that line arrives or its
// time runs out, woken by OnConnect.
class CustomTCPIPCli : public TCPIPCli {
 public:
  explicit CustomTCPIPCli(SMTPCli* owner) : owner_(owner) {}
  ~CustomTCPIPCli() override;
  void OnConnect(const std::string& host, uint32_t port) override;
  void OnDisconnect(const std::string& host, uint32_t port) override;
  // The TCP client's lines go to the mail client's log.
  void OnLog(const std::string& text) override;
  // The connected socket, for the TLS layer.
  int Socket() const { return GetSocket(); }
  // Forgets the line of an earlier connection.
  void DropConnectLine();
  // Waits up to ms for a connection's line and takes it (empty when none came); true
  // when the client is connected then.
  bool WaitForConnection(uint32_t ms, std::string* line);

 private:
  SMTPCli* owner_;
  std::mutex lineMutex_;
  std::condition_variable lineArrived_;
  std::string connectLine_;
};

class SMTPCli {
 public:
  SMTPCli();
  SMTPCli(const SMTPCli&) = delete;
  SMTPCli& operator=(const SMTPCli&) = delete;

  // RCPT TO for each entry with an address, in order, until one is refused; true when
  // at least one was accepted. Code 0 after an acceptance; a list that had a refusal
  // and no acceptance keeps the refusal's code.
  virtual bool SendRCPT(const std::vector<MailIdent>& list);
  // Composes the mail data when it is empty (smtpdata.cpp).
  virtual void FillData();
  // "Tue, 05 Mar 2024 17:30:00 +0000" for the suite's local date-time t (shown in UTC).
  virtual std::string DateTimeToRFC2822(int32_t t);
  virtual std::string MailVectorToStr(const std::vector<MailIdent>& list);
  virtual std::string AttachVectorToStr(const std::vector<AttachIdent>& list);
  // Folds a text: the first 72 characters, then lines of a blank and 71 characters.
  virtual std::string FormatSMTPStr(const std::string& text);
  // Receives every log line; does nothing here. Credentials never reach it.
  virtual void OnLog(const std::string& text);
  // Disconnects (QUIT when connected) and clears every setting.
  virtual ~SMTPCli();

  // Empties every setting and list; port 25, time-out 60000 ms, MIME on.
  virtual void Clear();
  // Connects, reads the greeting, greets, negotiates TLS when offered and logs in when
  // a user name is set. A connected client disconnects first.
  virtual bool Connect();
  virtual bool Connect(uint32_t ms);
  // QUIT when connected, then closes. Code 0, or 2 when closing fails.
  virtual bool Disconnect();
  // One mail transaction on the connection.
  virtual bool Send();
  // Connect, Send, Disconnect. A failed Send leaves the connection for Disconnect or
  // the destructor.
  virtual bool SendOnce();
  virtual bool SendOnce(uint32_t ms);

  // A null text counts as an empty one. Each form first resets host, port 25, user,
  // password and time-out 60000, then sets what it names.
  virtual void SetServer(const char* host, uint32_t port, const char* user, const char* password,
                         uint32_t ms);
  virtual void SetServer(const std::string& host, uint32_t port, const std::string& user,
                         const std::string& password, uint32_t ms);
  virtual void SetServer(const char* host, const char* user, const char* password);
  virtual void SetServer(const std::string& host, const std::string& user, const std::string& password);
  virtual void SetServer(const char* host, uint32_t port, uint32_t ms);
  virtual void SetServer(const std::string& host, uint32_t port, uint32_t ms);
  virtual void SetServer(const char* host);
  virtual void SetServer(const std::string& host);

  // The setters below store their texts (null = empty) and empty the mail data.
  virtual void SetFrom(const char* name, const char* address);
  virtual void SetFrom(const std::string& name, const std::string& address);
  virtual void SetSubject(const char* subject);
  virtual void SetSubject(const std::string& subject);
  virtual void ClearTo();
  virtual void AddTo(const char* name, const char* address);
  virtual void AddTo(const std::string& name, const std::string& address);
  virtual void ClearCC();
  virtual void AddCC(const char* name, const char* address);
  virtual void AddCC(const std::string& name, const std::string& address);
  virtual void ClearBCC();
  virtual void AddBCC(const char* name, const char* address);
  virtual void AddBCC(const std::string& name, const std::string& address);
  virtual void SetMessage(const char* message);
  virtual void SetMessage(const std::string& message);
  // The Date header of the mail: DateTimeToRFC2822(t).
  virtual void SetDateTime(int32_t t);
  // MIME form only: text before the first part.
  virtual void SetComments(const char* comments);
  virtual void SetComments(const std::string& comments);

  // Attachments (smtpdata.cpp).
  virtual void ClearAttach();
  // data taken as it is, with its transfer encoding; content type default
  // "application/octet-stream". True.
  virtual bool AddAttach(const char* name, const char* data, const char* encoding,
                         const char* contentType);
  virtual bool AddAttach(const std::string& name, const std::string& data,
                         const std::string& encoding, const std::string& contentType);
  // content Base64-encoded here. Code 1 for null content, 10 when nothing encodes.
  virtual bool AddAttach(const char* name, const char* content, const char* contentType);
  virtual bool AddAttach(const std::string& name, const std::string& content,
                         const std::string& contentType);
  // The file's contents up to the first zero byte, taken as they are.
  virtual bool AddAttachFromFile(const char* path, const char* encoding, const char* contentType);
  virtual bool AddAttachFromFile(const std::string& path, const std::string& encoding,
                                 const std::string& contentType);
  // The file's contents Base64-encoded.
  virtual bool AddAttachFromFile(const char* path, const char* contentType);
  virtual bool AddAttachFromFile(const std::string& path, const std::string& contentType);

  virtual void SetMIMEFormat(bool mime);
  virtual bool GetMIMEFormat();
  // A complete mail data text (ending with the end line ".") instead of a composed one.
  virtual void SetMailData(const char* data);
  virtual void SetMailData(const std::string& data);
  virtual std::string GetMailData();
  // The last command sent or the first line of the last reply received.
  virtual std::string GetLastResponse();
  virtual uint32_t GetLastErrorCode();
  // Stores the pointer only.
  virtual void SetLogManager(TextLogClass* log);

  // A file of CA certificates trusted besides the system's store for the server's
  // certificate after STARTTLS; empty: the system's store alone.
  void SetCAFile(const std::string& path);
  // The limit of a whole exchange from Connect to Disconnect (every wait for the server
  // included), so that a server sending slowly cannot hold the caller longer; 0 (the
  // default): each wait has its own time-out only.
  void SetOverallTimeOut(uint32_t ms);
  // The character set of the subject and the text ("UTF-8", "ISO-8859-1"); when set, the
  // mail declares it (MIME headers of a plain mail, the text part of a MIME one) and a
  // subject beyond ASCII goes as RFC 2047 encoded words. Empty (the default): the mail
  // is composed as before, without a declaration.
  void SetCharset(const std::string& charset);

 private:
  friend class CustomTCPIPCli;

  // Sets the code and logs the text (when not empty); false, for `return Fail(...)`.
  bool Fail(uint32_t code, const std::string& text);
  bool ProtocolError() { return Fail(kSmtpProtocolError, "SMTPCli: SMTP Protocol error: " + line_); }
  bool ReceiveError() { return Fail(kSmtpReceiveError, "SMTPCli: Receive TCP/IP packet error."); }
  // Connect's failure path: closes the connection, keeping the failure's code.
  bool AbandonConnect();
  // Writes one command line through the TCP client or the TLS layer; logged unless
  // secret (then the log shows asterisks).
  bool WriteCommand(const std::string& command, bool secret = false);
  // Reads one reply, every line of a multi-line reply; line_ gets its first line
  // trimmed, lines (when given) every line's text after the code.
  bool ReadReply(std::vector<std::string>* lines = nullptr);
  // A command and its reply; false when either fails (code 4).
  bool Command(const std::string& command, bool secret = false,
               std::vector<std::string>* lines = nullptr);
  // EHLO (HELO when refused), the STARTTLS negotiation and EHLO again.
  bool Greet();
  bool StartTls();
  bool Login();
  // The host as HELO/EHLO argument: a dotted address in brackets.
  std::string HeloArgument() const;
  // Writes the mail data with lines that begin with "." doubled.
  bool WriteMailData();
  // True when no header text holds CR or LF.
  bool HeadersAreClean() const;
  void ResetData() { data_.clear(); }

  CustomTCPIPCli tcp_;
  // Every byte to and from the server, plain or after STARTTLS.
  std::unique_ptr<SmtpTls> stream_;
  std::string caFile_;
  uint32_t overallMs_ = 0;
  std::string charset_;
  const std::string lineEnd_ = "\r\n";
  bool connected_ = false;
  std::string host_;
  uint32_t port_ = 25;
  uint32_t timeOut_ = 60000;
  std::string user_;
  std::string password_;
  bool mime_ = true;
  MailIdent from_;
  std::vector<MailIdent> to_;
  std::vector<MailIdent> cc_;
  std::vector<MailIdent> bcc_;
  std::string subject_;
  std::string message_;
  std::vector<AttachIdent> attachments_;
  std::string date_;
  std::string data_;
  std::string comments_;
  std::string line_;
  uint32_t error_ = kSmtpOk;
  TextLogClass* log_ = nullptr;
};
