// SMTPCli's dialogue: against a real SMTP server (aiosmtpd) for what a server does,
// and against a scripted one for the replies that lead to each error code.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <fstream>
#include <string>
#include <vector>

#include "agent_helper.h"
#include "silentresolver.h"
#include "smtpcli.h"

namespace {

using agenttest::FakeSmtpServer;
using agenttest::ScopedEnv;
using agenttest::SmtpServer;
using Replies = std::map<std::string, std::string>;

// Keeps what the client passes to OnLog, line by line, so that tests can check the log as well as
// the error code. The list has no lock: the deadline test sends from another thread and reads the
// list only after the future's get(), which orders the two.
class LoggedSmtp : public SMTPCli {
 public:
  void OnLog(const std::string& text) override { log.push_back(text); }
  // Compares whole lines: a text that is only part of a line is not found. Tests that know just a
  // piece of the line search All() instead.
  bool Logged(const std::string& text) const { return std::find(log.begin(), log.end(), text) != log.end(); }
  std::string All() const {
    std::string all;
    for (const auto& line : log) all += line + "\n";
    return all;
  }
  // In the order logged; DeliversThePlainMail counts back from its end to check how a session
  // closes.
  std::vector<std::string> log;
};

// A mail as the agent sends it, to the loopback server on port.
void AgentMail(SMTPCli& smtp, int port, const std::string& user = "", const std::string& password = "") {
  // Empty user and password, the defaults, mean a mail without a login, which may also go over a
  // plain connection. The time-out of 20000 ms is far above the overall limits the deadline tests
  // set, so there the overall limit is what ends the mail.
  smtp.SetServer("127.0.0.1", static_cast<uint32_t>(port), user, password, 20000);
  smtp.SetFrom("", "ups@example.org");
  // Clears before adding, so the mail has exactly this one To recipient whatever the object held
  // before.
  smtp.ClearTo();
  smtp.AddTo("", "admin@example.org");
  smtp.SetSubject("Falha de energia em srv1");
  // DeliversThePlainMail relies on this: it expects From, To, Subject and Date as the only
  // headers.
  smtp.SetMIMEFormat(false);
  smtp.SetMessage("Desligamento em 20 segundos.");
}

// The mail's header and body as the server received them.
std::string Body(const std::string& mail) { return mail.substr(mail.find("\n\n") + 2); }

// ---------------------------------------------------------------- real server

TEST(SmtpRealServer, DeliversThePlainMail) {
  SmtpServer server;
  ASSERT_GT(server.port(), 0);
  LoggedSmtp smtp;
  AgentMail(smtp, server.port());
  // Lines that begin with "." must arrive as written.
  smtp.SetMessage("Desligamento em 20 segundos.\r\n.\r\n..dois pontos\r\n.");
  ASSERT_TRUE(smtp.SendOnce()) << smtp.All();
  EXPECT_EQ(smtp.GetLastErrorCode(), kSmtpOk);
  ASSERT_TRUE(server.WaitForMails(1, 5000));
  const std::string mail = server.Mails()[0];
  // The server's record puts the envelope before the first blank line: whether TLS was in use,
  // then the sender and the recipients it was given. The mail's own headers follow, and they need
  // not agree with the envelope, so both are checked.
  EXPECT_EQ(mail.substr(0, mail.find("\n\n")),
            "TLS no\nMAIL FROM:<ups@example.org>\nRCPT TO:<admin@example.org>");
  const auto lines = agenttest::Lines(Body(mail));
  // Four headers, the blank line and four lines of text make nine. The assertion also guards the
  // indexes below, which go up to 8.
  ASSERT_EQ(lines.size(), 9u) << Body(mail);
  EXPECT_EQ(lines[0], "From: <ups@example.org>");
  EXPECT_EQ(lines[1], "To: <admin@example.org>");
  EXPECT_EQ(lines[2], "Subject: Falha de energia em srv1");
  // Only the two ends of the date are fixed: the time between them changes with each run, while
  // the zone must be UTC.
  EXPECT_EQ(lines[3].substr(0, 6), "Date: ");
  EXPECT_EQ(lines[3].substr(lines[3].size() - 6), " +0000");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "Desligamento em 20 segundos.");
  // In SMTP a line holding just "." ends the mail, so a leading dot has to be doubled on the wire
  // and the server takes one off again: "..dois pontos" travels as "...dois pontos". Without the
  // doubling the mail would end here and the next two lines would be missing.
  EXPECT_EQ(lines[6], ".");
  EXPECT_EQ(lines[7], "..dois pontos");
  EXPECT_EQ(lines[8], ".");
  ASSERT_GE(smtp.log.size(), 3u);
  // The expected text has 26 characters and 27 are taken, so the line has to end right after
  // "Bye".
  EXPECT_EQ(smtp.log[smtp.log.size() - 3].substr(0, 27), "SMTPCli: Received: 221 Bye");
  EXPECT_EQ(smtp.log[smtp.log.size() - 2], "SMTPCli: Stopping.");
  EXPECT_EQ(smtp.log.back(), "SMTPCli: Disconnected from 127.0.0.1:" + std::to_string(server.port()));
}

// A server offering STARTTLS with the test CA's certificate and wanting the login auth.
SmtpServer::Options TlsWithLogin(const char* auth) {
  SmtpServer::Options options;
  options.tls = true;
  // Written as "user:password". A server with this option refuses mail from a client that has not
  // logged in.
  options.auth = auth;
  return options;
}

TEST(SmtpRealServer, LogsInWithoutShowingTheCredentials) {
  // Makes the test CA trusted through OpenSSL's default store. The client sends a login only to a
  // server whose certificate it could verify, so without this the mail would end with
  // kSmtpTlsError before any login.
  ScopedEnv ca("SSL_CERT_FILE", agenttest::TestPki().caFile.c_str());
  SmtpServer server(TlsWithLogin("nobreak:s3cr3t-pw"));
  ASSERT_GT(server.port(), 0);
  LoggedSmtp smtp;
  AgentMail(smtp, server.port(), "nobreak", "s3cr3t-pw");
  ASSERT_TRUE(smtp.SendOnce()) << smtp.All();
  ASSERT_TRUE(server.WaitForMails(1, 5000));
  // Shows that the login really took place; otherwise the searches of the log below would pass
  // simply because there was nothing to hide.
  EXPECT_EQ(server.Events(), "AUTH nobreak s3cr3t-pw\n");
  const std::string log = smtp.All();
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  EXPECT_EQ(log.find("czNjcjN0LXB3"), std::string::npos) << "nor its Base64: " << log;
  EXPECT_EQ(log.find("bm9icmVhaw"), std::string::npos) << log;
}

// The client has no login to hold back, so the lack of STARTTLS does not stop it. It goes on until
// the server refuses, which is why the code is kSmtpProtocolError and not kSmtpTlsError.
TEST(SmtpRealServer, AServerThatWantsALoginRefusesAMailWithout) {
  SmtpServer::Options options;
  options.auth = "nobreak:pw";
  SmtpServer server(options);
  LoggedSmtp smtp;
  AgentMail(smtp, server.port());
  EXPECT_FALSE(smtp.SendOnce());
  EXPECT_EQ(smtp.GetLastErrorCode(), kSmtpProtocolError);
  EXPECT_TRUE(server.Mails().empty());
}

TEST(SmtpRealServer, RefusedRecipientsGiveTheProtocolError) {
  SmtpServer::Options options;
  // Refuses whatever recipient is named. With no recipient accepted the mail fails, whereas
  // RecipientListsAfterARefusal shows a mail still going out when others are accepted.
  options.refuseRcpt = {"*"};
  SmtpServer server(options);
  LoggedSmtp smtp;
  AgentMail(smtp, server.port());
  EXPECT_FALSE(smtp.SendOnce());
  EXPECT_EQ(smtp.GetLastErrorCode(), kSmtpProtocolError);
  EXPECT_TRUE(smtp.Logged("SMTPCli: SMTP Protocol error: 550 5.1.1 no such user")) << smtp.All();
  EXPECT_TRUE(server.Mails().empty());
}

// The rule behind the table: with a login, the mail needs STARTTLS and a verified certificate, or
// the client stops before the login with kSmtpTlsError. Without a login, a certificate that cannot
// be verified is only logged and the mail still goes over TLS.
TEST(SmtpRealServer, TlsWhenOfferedAndALoginOnlyToAVerifiedServer) {
  const auto& pki = agenttest::TestPki();
  ASSERT_FALSE(pki.caFile.empty());
  // A path beside the real CA file at which nothing is expected to exist, so the setting names a
  // file that cannot be read.
  const std::string unreadable = pki.caFile + ".missing";
  struct Case {
    const char* what;
    bool tls;            // STARTTLS offered (with the trusted certificate unless rogue)
    bool rogue;          // ... with a self-signed certificate that no one trusts
    // Sets both sides at once: the server demands the login and the client is given it.
    bool login;
    const char* systemCa;  // the system's store as OpenSSL sees it (SSL_CERT_FILE)
    std::string caFile;    // the agent's CA file setting
    bool sent;
    std::string logged;    // a piece of the log
  };
  // The second case points the system's store at nothing, so the trust can come only from the CA
  // file setting. The last two do the reverse: the system's store would accept the certificate,
  // yet a CA file that cannot be read still leaves it unverified.
  const Case cases[] = {
      {"trusted certificate, login", true, false, true, pki.caFile.c_str(), "", true, "Received: 235"},
      {"trusted through the CA file setting, login", true, false, true, "/nonexistent", pki.caFile, true,
       "Received: 235"},
      {"self-signed certificate, no login: sent, encrypted", true, true, false, pki.caFile.c_str(), "", true,
       "SMTPCli: TLS certificate not verified (self-signed certificate); without a login the mail goes encrypted"},
      {"self-signed certificate, login: nothing sent", true, true, true, pki.caFile.c_str(), "", false,
       "SMTPCli: TLS certificate not verified (self-signed certificate): the login is not sent; mail not sent."},
      {"no STARTTLS, login: nothing sent", false, false, true, pki.caFile.c_str(), "", false,
       "SMTPCli: The server offers no STARTTLS: the login is not sent over a plain connection; mail not sent."},
      {"unreadable CA file, login: nothing sent", true, false, true, pki.caFile.c_str(), unreadable, false,
       "(the CA file " + unreadable + " cannot be read): the login is not sent"},
      {"unreadable CA file, no login: sent, encrypted", true, false, false, pki.caFile.c_str(), unreadable, true,
       "(the CA file " + unreadable + " cannot be read); without a login"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv ca("SSL_CERT_FILE", c.systemCa);
    SmtpServer::Options options;
    // A rogue case has tls true as well, but only one of the two server options may be set: {tls,
    // rogue} = {true, true} gives tls off and rogueTls on. STARTTLS is still offered, so c.tls
    // remains the right thing to compare the received mail with.
    options.tls = c.tls && !c.rogue;
    options.rogueTls = c.rogue;
    if (c.login) options.auth = "nobreak:pw";
    SmtpServer server(options);
    ASSERT_GT(server.port(), 0);
    LoggedSmtp smtp;
    AgentMail(smtp, server.port(), c.login ? "nobreak" : "", c.login ? "pw" : "");
    smtp.SetCAFile(c.caFile);
    EXPECT_EQ(smtp.SendOnce(), c.sent) << smtp.All();
    EXPECT_NE(smtp.All().find(c.logged), std::string::npos) << smtp.All();
    if (c.sent) {
      ASSERT_TRUE(server.WaitForMails(1, 5000));
      EXPECT_EQ(server.Mails()[0].substr(0, 7), c.tls ? "TLS yes" : "TLS no ");
      EXPECT_EQ(server.Events(), c.login ? "AUTH nobreak pw\n" : "");
    } else {
      // Holding the login back is the client's own decision, not a server's reply, hence the TLS
      // code. The checks below look at both ends, the server's events and the client's log, for
      // any trace of a login.
      EXPECT_EQ(smtp.GetLastErrorCode(), kSmtpTlsError);
      EXPECT_TRUE(server.Mails().empty());
      EXPECT_EQ(server.Events(), "") << "no login attempt at all";
      EXPECT_EQ(smtp.All().find("AUTH"), std::string::npos) << smtp.All();
    }
  }
}

TEST(SmtpRealServer, AWrongPasswordIsTheServersRefusal) {
  ScopedEnv ca("SSL_CERT_FILE", agenttest::TestPki().caFile.c_str());
  // The certificate is trusted, so the client gets as far as the login, and only the password
  // differs: "other" is expected, "pw" is sent. The server records the attempt although it refuses
  // it.
  SmtpServer server(TlsWithLogin("abc:other"));
  LoggedSmtp smtp;
  AgentMail(smtp, server.port(), "abc", "pw");
  EXPECT_FALSE(smtp.SendOnce());
  EXPECT_EQ(smtp.GetLastErrorCode(), kSmtpProtocolError);
  EXPECT_NE(smtp.All().find("SMTPCli: SMTP Protocol error: 535"), std::string::npos) << smtp.All();
  // The user name arrived exactly: its Base64 holds no zero byte.
  EXPECT_EQ(server.Events(), "AUTH abc pw\n");
  EXPECT_TRUE(server.Mails().empty());
}

// ---------------------------------------------------------------- scripted server

TEST(SmtpErrors, CodesByReply) {
  struct Case {
    const char* what;
    // Keyed by the step that gets the reply: a command, GREETING for the connection's first line,
    // or END for the end of the mail's text. A step left out gets the server's usual, accepting
    // reply. RESET drops the connection instead of replying.
    std::map<std::string, std::string> replies;
    uint32_t code;
    // Compared as a whole line. For a reply of several lines it is the first that is logged
    // ("421-busy"); when both EHLO and HELO are refused it is the reply to HELO, the last one
    // tried.
    const char* logged;  // a line the failure logs
    bool quitSent;       // by the destructor
  };
  const std::vector<Case> cases = {
      {"greeting refused", {{"GREETING", "554 go away"}}, kSmtpProtocolError,
       "SMTPCli: SMTP Protocol error: 554 go away", false},
      {"greeting temporary failure, multi-line", {{"GREETING", "421-busy\r\n421 try later"}}, kSmtpProtocolError,
       "SMTPCli: SMTP Protocol error: 421-busy", false},
      {"connection closed before the greeting", {{"GREETING", "RESET"}}, kSmtpReceiveError,
       "SMTPCli: Receive TCP/IP packet error.", false},
      {"EHLO and HELO refused", {{"EHLO", "500 what"}, {"HELO", "501 no"}}, kSmtpProtocolError,
       "SMTPCli: SMTP Protocol error: 501 no", false},
      {"sender refused", {{"MAIL", "553 bad sender"}}, kSmtpProtocolError,
       "SMTPCli: SMTP Protocol error: 553 bad sender", true},
      {"every recipient refused", {{"RCPT", "550 unknown"}}, kSmtpProtocolError,
       "SMTPCli: SMTP Protocol error: 550 unknown", true},
      {"DATA refused", {{"DATA", "554 no data"}}, kSmtpProtocolError, "SMTPCli: SMTP Protocol error: 554 no data",
       true},
      {"mail refused at its end", {{"END", "552 too big"}}, kSmtpProtocolError,
       "SMTPCli: SMTP Protocol error: 552 too big", true},
      {"connection lost after MAIL FROM", {{"MAIL", "RESET"}}, kSmtpReceiveError,
       "SMTPCli: Receive TCP/IP packet error.", false},
      {"STARTTLS offered, then refused", {{"EHLO", "250-fake\r\n250 STARTTLS"}, {"STARTTLS", "454 not now"}},
       kSmtpProtocolError, "SMTPCli: SMTP Protocol error: 454 not now", false},
  };
  for (const Case& c : cases) {
    FakeSmtpServer server(c.replies);
    {
      // The inner block ends this object's life before the server's commands are read: a QUIT sent
      // by the destructor would otherwise not be there yet to be counted.
      LoggedSmtp smtp;
      AgentMail(smtp, server.port());
      EXPECT_FALSE(smtp.SendOnce()) << c.what;
      EXPECT_EQ(smtp.GetLastErrorCode(), c.code) << c.what << "\n" << smtp.All();
      EXPECT_TRUE(smtp.Logged(c.logged)) << c.what << "\n" << smtp.All();
    }
    // A failed transaction leaves the connection to the destructor, which says QUIT; a
    // failed connection attempt closes at once.
    const auto commands = server.Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "QUIT"), c.quitSent ? 1 : 0) << c.what;
  }
}

TEST(SmtpErrors, CodesWithoutAServerReply) {
  LoggedSmtp smtp;
  // Send needs a connection made beforehand and fails at once without one, while SendOnce, used by
  // the other tests, connects by itself.
  EXPECT_FALSE(smtp.Send());
  EXPECT_EQ(smtp.GetLastErrorCode(), kSmtpNotConnected);
  EXPECT_TRUE(smtp.Logged("SMTPCli: Error - Not connected."));

  // Nothing listens: the connection wait ends at the time-out (the first attempt comes
  // 2000 ms after the start).
  int port = 0;
  {
    // Created only to obtain a port. The end of the block destroys the server, leaving a port
    // number on which nothing answers.
    FakeSmtpServer gone;
    port = gone.port();
  }
  // 2500 ms leaves room for the first attempt at 2000 ms: the wait thus covers one real, failed
  // attempt. A time-out below 2000 would end before the client had tried at all.
  smtp.SetServer("127.0.0.1", static_cast<uint32_t>(port), 2500);
  EXPECT_FALSE(smtp.Connect());
  EXPECT_EQ(smtp.GetLastErrorCode(), kSmtpNotResponding);
  EXPECT_TRUE(smtp.Logged("SMTPCli: Server at 127.0.0.1:" + std::to_string(port) + " not responding."));
  smtp.Disconnect();
}

TEST(SmtpErrors, MailsRefusedBeforeTheTransaction) {
  struct Case {
    const char* what;
    // Applied to the complete mail that AgentMail set up, so each case has a single defect and the
    // code can come from nothing else.
    std::function<void(SMTPCli&)> change;
    uint32_t code;
    const char* logged;
  };
  // A line break would start a header or a command of its own: the subject here would add a Bcc
  // line, the recipient a second RCPT TO. The sender's name has a bare "\n", which must be refused
  // just like "\r\n".
  const std::vector<Case> cases = {
      {"no sender", [](SMTPCli& s) { s.SetFrom("", ""); }, kSmtpNoFrom, "SMTPCli: Error - Mail From not defined."},
      {"no recipient list", [](SMTPCli& s) { s.ClearTo(); }, kSmtpNoRecipient,
       "SMTPCli: Error - Mail To/CC/BCC not defined."},
      {"line break in the subject", [](SMTPCli& s) { s.SetSubject("x\r\nBcc: victim@x.org"); }, kSmtpHeaderInjection,
       "SMTPCli: Error - Line break in an address or the subject."},
      {"line break in a recipient", [](SMTPCli& s) { s.AddTo("", "a@x.org>\r\nRCPT TO:<b@x.org"); },
       kSmtpHeaderInjection, "SMTPCli: Error - Line break in an address or the subject."},
      {"line break in the sender's name", [](SMTPCli& s) { s.SetFrom("x\ny", "ups@x.org"); }, kSmtpHeaderInjection,
       "SMTPCli: Error - Line break in an address or the subject."},
  };
  for (const Case& c : cases) {
    FakeSmtpServer server;
    LoggedSmtp smtp;
    AgentMail(smtp, server.port());
    c.change(smtp);
    EXPECT_FALSE(smtp.SendOnce()) << c.what;
    EXPECT_EQ(smtp.GetLastErrorCode(), c.code) << c.what << "\n" << smtp.All();
    EXPECT_TRUE(smtp.Logged(c.logged)) << c.what << "\n" << smtp.All();
    // The bad recipient is added after the good one of AgentMail, and still not even the good one
    // may be named to the server: the whole mail has to be checked before the first RCPT.
    for (const auto& command : server.Commands()) {
      EXPECT_NE(command.substr(0, 4), "RCPT") << c.what;
    }
  }
}

TEST(SmtpDialogue, GreetsWithEhloAndTheHostAsConfigured) {
  FakeSmtpServer server;
  SMTPCli smtp;
  AgentMail(smtp, server.port());
  ASSERT_TRUE(smtp.SendOnce());
  // The client object is still alive here, so the QUIT comes from SendOnce itself after a mail
  // that went through, not from the destructor.
  EXPECT_EQ(server.Commands(), (std::vector<std::string>{"EHLO [127.0.0.1]", "MAIL FROM:<ups@example.org>",
                                                        "RCPT TO:<admin@example.org>", "DATA", "QUIT"}));

  FakeSmtpServer named;
  // The same object is used again: a new server leaves the sender, recipient and text in place. A
  // host name is announced as it stands, an IPv4 address in square brackets.
  smtp.SetServer("localhost", static_cast<uint32_t>(named.port()), 20000);
  ASSERT_TRUE(smtp.SendOnce());
  ASSERT_FALSE(named.Commands().empty());
  EXPECT_EQ(named.Commands()[0], "EHLO localhost");
}

TEST(SmtpDialogue, FallsBackToHeloForAServerWithoutEhlo) {
  FakeSmtpServer server(Replies{{"EHLO", "502 unknown command"}});
  SMTPCli smtp;
  AgentMail(smtp, server.port());
  ASSERT_TRUE(smtp.SendOnce());
  // Commands()[0] is the refused EHLO. Its refusal becomes an error only when HELO is refused too,
  // as in CodesByReply.
  EXPECT_EQ(server.Commands()[1], "HELO [127.0.0.1]");
}

TEST(SmtpDialogue, NoLoginOverAPlainConnection) {
  FakeSmtpServer server;
  LoggedSmtp smtp;
  AgentMail(smtp, server.port(), "abc", "pw");
  EXPECT_FALSE(smtp.SendOnce());
  EXPECT_EQ(smtp.GetLastErrorCode(), kSmtpTlsError);
  // The list is compared whole, so it also rules out AUTH, MAIL and QUIT after the greeting.
  EXPECT_EQ(server.Commands(), (std::vector<std::string>{"EHLO [127.0.0.1]"})) << "the connection just closes";
}

// ---------------------------------------------------------------- hostile servers

// Resident memory of this process in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number follows the six characters of "VmRSS:". atol skips the blanks before it and stops
    // at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  }
  // Without such a line each reading is 0, the growth comes out as 0 and the memory check cannot
  // fail.
  return 0;
}

// Data that keeps arriving defeats a time-out that starts anew with each byte, and a line without
// end would fill the memory. The cases put both at the greeting and at the EHLO reply, and the
// overall limit has to end each of them.
TEST(SmtpDeadline, HostileServersEndWithinTheOverallLimit) {
  struct Case {
    const char* what;
    Replies replies;
  };
  const Case cases[] = {
      {"a greeting trickling in", {{"GREETING", "TRICKLE"}}},
      {"a greeting line without end", {{"GREETING", "ENDLESS"}}},
      {"an EHLO reply trickling in", {{"EHLO", "TRICKLE"}}},
      {"an EHLO reply line without end", {{"EHLO", "ENDLESS"}}},
  };
  // The client's first connection attempt comes about 2 s after its start, within it.
  constexpr uint32_t kLimitMs = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSmtpServer server(c.replies);
    // Taken once the server exists, so its start does not count as growth during the mail.
    const long before = ResidentKiB();
    LoggedSmtp smtp;
    AgentMail(smtp, server.port());
    smtp.SetOverallTimeOut(kLimitMs);
    // A trickle would otherwise go on for ever.
    auto send = std::async(std::launch::async, [&] { return smtp.SendOnce(); });
    // Waits up to 63000 ms, far beyond the limit of 3000: a busy machine does not fail the test,
    // while a send that ignores its limit does.
    ASSERT_EQ(send.wait_for(std::chrono::milliseconds(kLimitMs + 60000)), std::future_status::ready);
    EXPECT_FALSE(send.get());
    // The connection itself was made, so the limit strikes while a reply is being read: a receive
    // error, not kSmtpNotResponding.
    EXPECT_EQ(smtp.GetLastErrorCode(), kSmtpReceiveError) << smtp.All();
    // Both readings are in KiB, so the bound is 16 MiB.
    EXPECT_LT(ResidentKiB() - before, 16 * 1024) << "the line stops growing at its cap";
  }
}

TEST(SmtpDeadline, ANameServerThatNeverAnswersEndsTheMailWithinItsLimit) {
  // The agent's mail before a shutdown, to a server known by name, when the name server
  // takes the query and never answers (its own time-outs would take minutes).
  constexpr uint32_t kLimitMs = 3000;
  // The test runs in two roles. The outer run starts the test program again where the name server
  // stays silent; in there Inside() is true, this branch does the actual checks, and its return
  // keeps it from starting yet another run.
  if (silentresolver::Inside()) {
    LoggedSmtp smtp;
    AgentMail(smtp, 25);
    // Replaces the loopback server that AgentMail set, because an address would need no lookup.
    smtp.SetServer("smtp.korvalent.example", 25, "", "", 20000);
    smtp.SetOverallTimeOut(kLimitMs);
    EXPECT_FALSE(smtp.SendOnce());
    EXPECT_EQ(smtp.GetLastErrorCode(), kSmtpNotResponding) << smtp.All();
    EXPECT_TRUE(smtp.Logged("SMTPCli: Server at smtp.korvalent.example:25 not responding.")) << smtp.All();
    // Without this, a lookup that failed quickly for some other reason would give the same error
    // code and pass.
    EXPECT_GE(silentresolver::QueriesReceived(), 1u) << "the lookup never reached the silent name server";
    return;
  }
  // Generous for a slow start of the test program, yet far short of the resolver's own
  // time-outs, and of the 10 s that stopping a client once waited for its lookup.
  const silentresolver::Run run = silentresolver::RunInside(kLimitMs + 8000);
  // Where the silent name server cannot be set up, the test is skipped with the reason, not
  // failed.
  if (run.skipped) GTEST_SKIP() << run.why;
  EXPECT_TRUE(run.ended) << "the mail went on long past its limit:\n" << run.output;
  // The checks of the inner run reach this one only through its exit status; the output shows
  // which of them failed.
  EXPECT_EQ(run.status, 0) << run.output;
}

TEST(SmtpDialogue, RecipientListsAfterARefusal) {
  FakeSmtpServer server(Replies{{"RCPT a@x.org", "550 no"}});
  SMTPCli smtp;
  AgentMail(smtp, server.port());
  smtp.ClearTo();
  smtp.AddTo("", "a@x.org");
  smtp.AddTo("", "b@x.org");
  smtp.AddTo("", "");
  smtp.AddCC("", "c@x.org");
  smtp.AddBCC("", "d@x.org");
  ASSERT_TRUE(smtp.SendOnce());
  EXPECT_EQ(smtp.GetLastErrorCode(), kSmtpOk);
  std::vector<std::string> rcpts;
  for (const auto& command : server.Commands()) {
    if (command.substr(0, 4) == "RCPT") rcpts.push_back(command);
  }
  EXPECT_EQ(rcpts, (std::vector<std::string>{"RCPT TO:<a@x.org>", "RCPT TO:<c@x.org>", "RCPT TO:<d@x.org>"}))
      << "a refusal ends its list only";
}

TEST(SmtpDialogue, MultiLineRepliesAreReadWhole) {
  // Every reply comes in several lines: a client that took one line per reply would
  // take the rest for the replies to its next commands.
  FakeSmtpServer server(Replies{{"GREETING", "220-first\r\n220-second\r\n220 ready"},
                         {"EHLO", "250-fake\r\n250-SIZE 1000\r\n250 8BITMIME"},
                         {"MAIL", "250-sender\r\n250 ok"},
                         {"RCPT", "250-recipient\r\n250 ok"},
                         {"DATA", "354-go\r\n354 ahead"},
                         {"END", "250-queued\r\n250 as 42"}});
  SMTPCli smtp;
  AgentMail(smtp, server.port());
  // A "-" after the code announces another line, a space marks the last: the greeting ends only at
  // "220 ready". Taking "220-first" for all of it would make "220-second" the answer to EHLO and
  // put every later reply one step behind.
  ASSERT_TRUE(smtp.SendOnce());
  EXPECT_EQ(smtp.GetLastErrorCode(), kSmtpOk);
  EXPECT_NE(server.Data().find("Desligamento em 20 segundos."), std::string::npos);
}

}  // namespace
