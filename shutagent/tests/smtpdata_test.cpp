// The mail text SMTPCli composes: headers, plain and MIME bodies, attachments, dates.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "agent_helper.h"
#include "base64.h"
#include "dateutils.h"
#include "smtpcli.h"

namespace {

using agenttest::ScopedEnv;
using agenttest::TempDir;

// Records the log lines.
class LoggedSmtp : public SMTPCli {
 public:
  void OnLog(const std::string& text) override { log.push_back(text); }
  std::vector<std::string> log;
};

// A fixed Date header, so whole texts can be compared.
const int32_t kDate = EncodeDateTime(2024, 3, 5, 14, 30, 0);

// Fixes the zone a test runs in. The 14:30 in kDate counts as local time, so without a known zone
// the expected Date lines would change with the machine's settings.
class TimeZone {
 public:
  // Members are initialised before the constructor body runs, so tzset() reads TZ after env_ has
  // been set up.
  explicit TimeZone(const char* tz) : env_("TZ", tz) { tzset(); }
  ~TimeZone() { tzset(); }

 private:
  ScopedEnv env_;
};

// With MIME off and no charset set, no MIME-Version or Content-Type line appears. The seven lines
// are four headers, the blank separator, the message and the lone dot that ends SMTP data.
TEST(MailData, TheAgentsPlainMailHasSevenLines) {
  TimeZone utc("UTC0");
  SMTPCli smtp;
  smtp.SetFrom("", "ups@example.org");
  smtp.AddTo("", "admin@example.org");
  smtp.SetSubject("Queda de energia");
  smtp.SetMIMEFormat(false);
  smtp.SetMessage("O computador sera desligado.");
  smtp.SetDateTime(kDate);
  smtp.FillData();
  EXPECT_EQ(smtp.GetMailData(),
            "From: <ups@example.org>\r\n"
            "To: <admin@example.org>\r\n"
            "Subject: Queda de energia\r\n"
            "Date: Tue, 05 Mar 2024 14:30:00 +0000\r\n"
            "\r\n"
            "O computador sera desligado.\r\n"
            ".\r\n");
}

TEST(MailData, ADeclaredCharsetGoesIntoTheHeaderAndEncodesTheSubject) {
  TimeZone utc("UTC0");
  SMTPCli smtp;
  smtp.SetFrom("", "ups@example.org");
  smtp.AddTo("", "admin@example.org");
  // 60 letters of two bytes: three encoded words, none cutting a letter in half.
  std::string subject;
  // 120 bytes in all. A word of 75 characters spends 12 on its markers, which leaves room for 60
  // Base64 characters or 45 bytes. That is 44 in whole letters, so two words hold at most 88 and a
  // third is needed.
  for (int i = 0; i < 60; ++i) subject += "\xC3\xA9";
  smtp.SetSubject(subject);
  smtp.SetMIMEFormat(false);
  smtp.SetMessage("Falha el\xC3\xA9trica.");
  smtp.SetDateTime(kDate);
  smtp.SetCharset("UTF-8");
  smtp.FillData();
  const std::string data = smtp.GetMailData();
  // The added 2 keeps the line end of the last header, which the expected text below includes.
  const std::string head = data.substr(0, data.find("\r\n\r\n") + 2);
  EXPECT_NE(head.find("Date: Tue, 05 Mar 2024 14:30:00 +0000\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n"),
            std::string::npos)
      << head;
  // Only the subject is encoded: the message keeps its raw UTF-8 bytes, as the 8bit header
  // declares.
  EXPECT_EQ(data.substr(data.find("\r\n\r\n")), "\r\n\r\nFalha el\xC3\xA9trica.\r\n.\r\n");
  // The subject decodes back, word by word, each word a whole text of its own.
  const size_t from = head.find("Subject: ") + 9;
  std::string decoded;
  size_t words = 0;
  // Stopping at the Date header confines the count to the subject, folded lines included.
  for (size_t at = head.find("=?UTF-8?B?", from); at != std::string::npos && at < head.find("Date: ");
       at = head.find("=?UTF-8?B?", at + 1)) {
    // The opening marker "=?UTF-8?B?" is 10 characters long, so at + 10 is where the Base64 text
    // starts.
    const size_t end = head.find("?=", at + 10);
    const std::string word = DecodeBase64ToStr(head.substr(at + 10, end - at - 10));
    EXPECT_EQ(word.size() % 2, 0u) << "a letter cut in half";
    // Measures the whole word with both markers; RFC 2047 allows an encoded word 75 characters at
    // most.
    EXPECT_LE(end + 2 - at, 75u);
    decoded += word;
    ++words;
  }
  EXPECT_EQ(words, 3u) << head;
  EXPECT_EQ(decoded, subject);

  // An ASCII subject stays as it is; a MIME mail declares the charset in its text part.
  smtp.SetSubject("Queda de energia");
  // The same object is composed again: message, date and charset stay set, and only the subject
  // and the format change.
  smtp.SetMIMEFormat(true);
  smtp.FillData();
  EXPECT_NE(smtp.GetMailData().find("Subject: Queda de energia\r\n"), std::string::npos);
  EXPECT_NE(smtp.GetMailData().find("Content-Type: text/plain; charset=UTF-8\r\n\r\nFalha"), std::string::npos);
}

// Each case adds its own fields to an otherwise empty mail and compares all the text before the
// Date header. This also shows that a sender or subject that was not set writes no header line.
TEST(MailData, HeaderForms) {
  struct Case {
    const char* what;
    std::function<void(SMTPCli&)> setUp;
    std::string headerStart;  // the text before "Date:"
  };
  const std::vector<Case> cases = {
      {"two To entries with names",
       [](SMTPCli& s) {
         s.AddTo("Ana", "ana@x.org");
         s.AddTo("Bia", "bia@x.org");
       },
       "To: \"Ana\" <ana@x.org>,\r\n \"Bia\" <bia@x.org>\r\n"},
      {"a sender with a name and no address has no line end",
       [](SMTPCli& s) { s.SetFrom("Nobreak", ""); }, "From: \"Nobreak\""},
      {"To entries that are all empty", [](SMTPCli& s) { s.AddTo("", ""); s.AddTo("", ""); }, "To:\r\n"},
      {"Cc and Bcc after To, Bcc visible",
       [](SMTPCli& s) {
         s.AddTo("", "a@x.org");
         s.AddCC("", "c@x.org");
         s.AddBCC("", "b@x.org");
         s.SetSubject("S");
       },
       "To: <a@x.org>\r\nCc: <c@x.org>\r\nBcc: <b@x.org>\r\nSubject: S\r\n"},
  };
  TimeZone utc("UTC0");
  for (const Case& c : cases) {
    SMTPCli smtp;
    smtp.SetMIMEFormat(false);
    smtp.SetDateTime(kDate);
    c.setUp(smtp);
    smtp.FillData();
    const std::string data = smtp.GetMailData();
    // If the Date header were missing, find would return npos and substr the whole text, so the
    // comparison would fail.
    EXPECT_EQ(data.substr(0, data.find("Date:")), c.headerStart) << c.what;
  }
}

// MIME is the default format, as nothing here selects it. With neither message nor attachment the
// boundary is declared but never used, and the comments stand alone as the body.
TEST(MailData, MimeWithoutPartsHasNoDelimiter) {
  TimeZone utc("UTC0");
  SMTPCli smtp;
  smtp.AddTo("", "a@x.org");
  smtp.SetComments("This is a multi-part message.");
  smtp.SetDateTime(kDate);
  smtp.FillData();
  EXPECT_EQ(smtp.GetMailData(),
            "To: <a@x.org>\r\n"
            "Date: Tue, 05 Mar 2024 14:30:00 +0000\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed;\r\n"
            "  boundary=\"----=_NextPart_000_0000_00000000.00000000\"\r\n"
            "\r\n"
            "This is a multi-part message.\r\n"
            "\r\n"
            ".\r\n");
}

TEST(MailData, MimeWithMessageAndFileAttachment) {
  TimeZone utc("UTC0");
  TempDir dir;
  // 60 bytes encode to 80 characters: one full line of 72 and a rest of 8.
  const std::string content(60, 'k');
  korinst::WriteFile(dir / "report.txt", content);
  SMTPCli smtp;
  smtp.AddTo("", "a@x.org");
  smtp.SetMessage("See the report.");
  smtp.SetDateTime(kDate);
  // The call without an encoding argument yields a Base64 part, unlike the raw forms tested in
  // FailuresAndSkippedParts.
  ASSERT_TRUE(smtp.AddAttachFromFile(dir / "report.txt", "text/plain"));
  smtp.FillData();
  // A delimiter line is two dashes plus the declared boundary, which itself starts with four,
  // hence six here. The last one also gets two dashes at its end.
  const std::string delimiter = "------=_NextPart_000_0000_00000000.00000000";
  // "kkk" is "a2tr" in Base64.
  std::string encoded;
  // 18 groups of 4 characters fill the 72-character line. The two groups after the break bring the
  // total to 20, which matches 60 bytes at 3 per group.
  for (int i = 0; i < 18; ++i) encoded += "a2tr";
  encoded += "\r\na2tra2tr";
  EXPECT_EQ(smtp.GetMailData(),
            "To: <a@x.org>\r\n"
            "Date: Tue, 05 Mar 2024 14:30:00 +0000\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed;\r\n"
            "  boundary=\"----=_NextPart_000_0000_00000000.00000000\"\r\n\r\n" +
                delimiter + "\r\nContent-Type: text/plain;\r\n\r\nSee the report.\r\n\r\n" + delimiter +
                "\r\nContent-Type: text/plain;\r\n name=\"report.txt\"\r\n"
                "Content-Transfer-Encoding: base64\r\n"
                "Content-Disposition: attachment;\r\n filename=\"report.txt\"\r\n\r\n" +
                encoded + "\r\n" + delimiter + "--\r\n.\r\n");
}

TEST(MailData, DateIsWrittenInUtc) {
  // Three hours behind UTC.
  TimeZone brasilia("<-03>3");
  SMTPCli smtp;
  // In a TZ value the number is what must be added to local time to reach UTC, so 14:30 becomes
  // 17:30.
  EXPECT_EQ(smtp.DateTimeToRFC2822(kDate), "Tue, 05 Mar 2024 17:30:00 +0000");
}

TEST(MailData, RepeatedComposingGivesTheSameTextUntilASetterClearsIt) {
  SMTPCli smtp;
  smtp.AddTo("", "a@x.org");
  smtp.FillData();
  const std::string first = smtp.GetMailData();
  // Composing again without a change must not append a second copy to the text.
  smtp.FillData();
  EXPECT_EQ(smtp.GetMailData(), first);
  smtp.SetSubject("changed");
  // The old text is gone as soon as the subject changes, so FillData must run again before
  // GetMailData has anything to return.
  EXPECT_EQ(smtp.GetMailData(), "");
}

TEST(MailAttachments, FailuresAndSkippedParts) {
  TempDir dir;
  LoggedSmtp smtp;
  // In this form empty content is an error with a code different from that of a null pointer. The
  // form that also takes an encoding accepts empty content, as shown further down.
  EXPECT_FALSE(smtp.AddAttach("a.txt", "", "text/plain"));
  EXPECT_EQ(smtp.GetLastErrorCode(), kSmtpEncodingError);
  EXPECT_FALSE(smtp.AddAttach("a.txt", nullptr, "text/plain"));
  EXPECT_EQ(smtp.GetLastErrorCode(), kSmtpInvalidParameter);
  EXPECT_FALSE(smtp.AddAttachFromFile(dir / "missing.txt", ""));
  EXPECT_EQ(smtp.GetLastErrorCode(), kSmtpFileError);
  EXPECT_FALSE(smtp.AddAttachFromFile(nullptr, ""));
  EXPECT_EQ(smtp.GetLastErrorCode(), kSmtpInvalidParameter);
  // Compares the whole log, so every failure above must have written exactly one line, in call
  // order.
  EXPECT_EQ(smtp.log, (std::vector<std::string>{
                          "SMTPCli: (::AddAttach) File Encoding Error.",
                          "SMTPCli: (::AddAttach) Invalid Parameter(content).",
                          "SMTPCli: (::AddAttachFromFile) File not found: " + (dir / "missing.txt"),
                          "SMTPCli: (::AddAttachFromFile) Invalid Parameter(filepath).",
                      }));

  // Raw attachments: data as given, the name without its directory, a default type;
  // one with empty data is left out.
  ASSERT_TRUE(smtp.AddAttach("/var/x/empty.bin", "", "7bit", ""));
  ASSERT_TRUE(smtp.AddAttach("/var/x/note.txt", "hello", "7bit", ""));
  // A successful call resets the error code left by the failures before it.
  EXPECT_EQ(smtp.GetLastErrorCode(), kSmtpOk);
  // The explicit length is needed because a string built from the literal alone would end at the
  // zero byte.
  korinst::WriteFile(dir / "zero.txt", std::string("abc\0def", 7));
  ASSERT_TRUE(smtp.AddAttachFromFile(dir / "zero.txt", "8bit", "text/plain"));
  smtp.AddTo("", "a@x.org");
  smtp.FillData();
  const std::string data = smtp.GetMailData();
  EXPECT_EQ(data.find("empty.bin"), std::string::npos);
  EXPECT_NE(data.find("Content-Type: application/octet-stream;\r\n name=\"note.txt\"\r\n"
                      "Content-Transfer-Encoding: 7bit\r\n"
                      "Content-Disposition: attachment;\r\n filename=\"note.txt\"\r\n\r\nhello\r\n"),
            std::string::npos)
      << data;
  EXPECT_NE(data.find("filename=\"zero.txt\"\r\n\r\nabc\r\n"), std::string::npos) << "up to the zero byte";
}

TEST(MailData, FormatSMTPStrFoldsLongText) {
  SMTPCli smtp;
  EXPECT_EQ(smtp.FormatSMTPStr(""), "");
  const std::string text = std::string(72, 'a') + std::string(71, 'b') + "cc";
  // The first line takes 72 characters. Later ones start with a space and take 71 more, so they
  // are also 72 wide; the last two letters spill onto a third line. Text that is not empty ends
  // with a line break, while the empty string stays empty.
  EXPECT_EQ(smtp.FormatSMTPStr(text), std::string(72, 'a') + "\r\n " + std::string(71, 'b') + "\r\n cc\r\n");
}

}  // namespace
