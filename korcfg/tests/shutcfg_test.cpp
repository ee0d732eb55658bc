// Shutdown-agent settings (pwrcli.cfg, the mail password in pwrcli.pwd) and
// client settings (pwrcli.cfg and the per-user .korvalent).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "korcfg_helper.h"

namespace kortest {
namespace {

// Clears the whole field before copying, so no old bytes stay behind the text and records can be
// compared with memcmp. At most size - 1 characters are copied, which leaves the last byte as the
// end of the text; a longer value is cut without notice, so test data has to fit unless the cut is
// wanted.
void Put(char* field, size_t size, const std::string& value) {
  std::memset(field, 0, size);
  std::strncpy(field, value.c_str(), size - 1);
}
// Takes the size from the field itself, so it works only on a char array member. With a pointer,
// sizeof would give the pointer's size and the text would be cut to a few bytes.
#define PUT(field, value) Put(field, sizeof(field), value)

// Fixture for the agent's settings. Its tests write the files by hand, read them through cfg and
// compare the record, or store a record and look at the files that result.
class ShutSrvConfig : public KorCfgTest {
 protected:
  // Reads into a record filled with 0x5a, so a field or spare byte that the call leaves unwritten
  // shows up in the later comparisons instead of passing as zero. A null dir reads the pwrcli.cfg
  // that the tests write at Path(). EXPECT is used because ASSERT cannot stand in a function that
  // returns a value.
  korvalent_shutsrv_config Read(const char* dir = nullptr) {
    korvalent_shutsrv_config c;
    std::memset(&c, 0x5a, sizeof c);
    EXPECT_EQ(cfg.GetShutSrvConfig(dir, &c), 1);
    return c;
  }
};

// An empty file must give the same record as GetShutSrvDefConfig, first field by field against
// literal values, then as a whole.
TEST_F(ShutSrvConfig, EmptyFileGivesTheDefaults) {
  WriteFile(Path("pwrcli.cfg"), "");
  korvalent_shutsrv_config c = Read();
  EXPECT_EQ(c.langid, 0);
  EXPECT_STREQ(c.name, "localhost");
  EXPECT_STREQ(c.ip, "127.0.0.1");
  EXPECT_EQ(c.port, 4375u);
  // Bits 0x01 (SYSTEMSHUTDOWN) and 0x20 (SYSTEMHIBERNATE) are on by default; the other switches
  // are off until the file sets them.
  EXPECT_EQ(c.flags, 0x21);
  EXPECT_STREQ(c.path, "/home/korvalent");
  EXPECT_EQ(c.timelimit, 60u);
  EXPECT_EQ(c.popup_interval, 0u);
  EXPECT_STREQ(c.shutmessage, "Este computador sera' desligado em %r segundo(s)! Motivo: %m (UPS de %c, %i).");
  EXPECT_STREQ(c.cancelmessage, "O desligamento deste computador foi cancelado (UPS de %c, %i)!");
  EXPECT_EQ(c.delay, 5u);
  EXPECT_STREQ(c.cmdline, "");
  EXPECT_EQ(c.mail_interval, 0u);
  EXPECT_STREQ(c.server, "");
  EXPECT_EQ(c.mail_port, 25u);
  EXPECT_STREQ(c.password, "");
  EXPECT_STREQ(c.subject, "Desligamento deste computador (UPS de %c, %i)");
  // The mail texts default to the popup texts, so a changed default popup text has to change the
  // mail default with it.
  EXPECT_STREQ(c.message, c.shutmessage);
  EXPECT_STREQ(c.cancelsubject, "Cancelado o desligamento deste computador (UPS de %c, %i)");
  EXPECT_STREQ(c.mail_cancelmessage, c.cancelmessage);

  korvalent_shutsrv_config def;
  ASSERT_EQ(cfg.GetShutSrvDefConfig(&def), 1);
  // Compares every byte, the unused tail of each text included. def is not initialised and c
  // started as 0x5a, so this holds only if both calls write the complete record.
  EXPECT_EQ(std::memcmp(&def, &c, sizeof c), 0);
  EXPECT_EQ(cfg.GetShutSrvDefConfig(nullptr), 0);
  EXPECT_EQ(cfg.GetShutSrvConfig(nullptr, nullptr), 0);
}

// Shows how switches turn into flag bits, how KORSRV is split at ';' and how overlong texts and a
// negative interval are treated.
TEST_F(ShutSrvConfig, ReadsServerSwitchesAndLimitedTexts) {
  // A switch follows the lowest bit of its number: POPUP = 3 sets 0x04 and gives 0x25, while POPUP
  // = 2 leaves it clear. SYSTEMHIBERNATE = x is no number and keeps its default, so the fourth
  // case is 0x21 plus 0x02, 0x08 and 0x10, which is 0x3b. In the last case only the port is
  // unreadable, so name and address are kept and the port becomes 4375.
  struct Case { const char* lines; uint8_t flags; const char* name; const char* ip; uint32_t port; } cases[] = {
      // Fewer than three fields: not a server, the default one is followed.
      {"KORSRV = only", 0x21, "localhost", "127.0.0.1", 4375},
      {"KORSRV = s1;10.0.0.5;4400\nPOPUP = 3", 0x25, "s1", "10.0.0.5", 4400},
      {"POPUP = 2\nSYSTEMSHUTDOWN = 0", 0x20, "localhost", "127.0.0.1", 4375},
      {"MAILSEND = 1\nRUNCOMMAND = 1\nCLOSEANDSAVEAPP = 5\nSYSTEMHIBERNATE = x", 0x3b, "localhost", "127.0.0.1", 4375},
      {"KORSRV = s;1.2.3.4;port", 0x21, "s", "1.2.3.4", 4375},
  };
  for (const Case& c : cases) {
    WriteFile(Path("pwrcli.cfg"), std::string("[SHUTSRV]\n") + c.lines + "\n");
    korvalent_shutsrv_config r = Read();
    EXPECT_EQ(r.flags, c.flags) << c.lines;
    EXPECT_STREQ(r.name, c.name) << c.lines;
    EXPECT_STREQ(r.ip, c.ip) << c.lines;
    EXPECT_EQ(r.port, c.port) << c.lines;
  }
  // Both texts are longer than their fields: 150 characters are cut to 100 and 300 to 255, each
  // leaving room for the end byte. INTERVAL = -4 is below the range and falls back to 0 instead of
  // wrapping to a huge unsigned number.
  WriteFile(Path("pwrcli.cfg"), "[POPUP]\nSHUTMESSAGE = " + std::string(150, 's') +
                                    "\nINTERVAL = -4\n[MAILSEND]\nMESSAGE = " + std::string(300, 'm') +
                                    "\nPORT = 587\n[RUNCOMMAND]\nDELAY = 9\nCMDLINE = /bin/true\n");
  korvalent_shutsrv_config r = Read();
  EXPECT_EQ(std::string(r.shutmessage), std::string(100, 's'));
  EXPECT_EQ(std::string(r.message), std::string(255, 'm'));
  EXPECT_EQ(r.popup_interval, 0u);
  EXPECT_EQ(r.mail_port, 587u);
  EXPECT_EQ(r.delay, 9u);
  EXPECT_STREQ(r.cmdline, "/bin/true");
}

// The server comes from the directory given, while LANGID comes from .korvalent in the user's home
// whichever directory is read.
TEST_F(ShutSrvConfig, OtherDirectoryAndLanguageOfTheUser) {
  std::filesystem::create_directories(Path("agent"));
  WriteFile(Path("agent/pwrcli.cfg"), "[SHUTSRV]\nKORSRV = far;10.9.9.9;1\n");
  WriteFile(home() + ".korvalent", "[KORVALENT]\nLANGID = 3\n");
  // The library has to add the separator itself; otherwise it would look for a file called
  // "agentpwrcli.cfg".
  std::string dir = Path("agent");  // no trailing '/'
  korvalent_shutsrv_config r = Read(dir.c_str());
  EXPECT_STREQ(r.name, "far");
  EXPECT_EQ(r.langid, 3);
  // An empty directory name is not taken as a path: it gives the default server and not the one
  // written under agent.
  EXPECT_STREQ(Read("").name, "localhost");
}

// Gives a record that can be stored as it is, for tests that then spoil or change one field. It
// starts from the defaults so that each byte is defined, which the memcmp after a round trip
// needs. The client fixture's store test uses it too.
korvalent_shutsrv_config Sample(KorCfg& cfg) {
  korvalent_shutsrv_config c;
  cfg.GetShutSrvDefConfig(&c);
  PUT(c.name, "srv");
  PUT(c.ip, "10.0.0.2");
  c.port = 4400;
  // Replaces the default flags, so shutdown and hibernate are off here and must be written as "0".
  // The bits 0xc0 belong to no switch; they are set to show that a store drops them.
  c.flags = KOR_SHUT_POPUP | KOR_SHUT_MAILSEND | 0xc0;
  c.langid = 2;
  PUT(c.cmdline, "logger 'going down'");
  PUT(c.server, "smtp.example.org");
  c.mail_port = 587;
  PUT(c.username, "ups");
  // Eight characters, so that with its end byte the password is nine bytes and its Base64 form
  // needs no '=' padding.
  PUT(c.password, "s3cr3t!!");
  PUT(c.to, "a@example.org, b@example.org");
  return c;
}

// Zero is a real value for the mail port and must be told apart from a value that cannot be read.
// Only the second kind falls back to 25: "0" gives 0 and "65535" is kept, but "65536", "-1" and
// "x" give 25.
TEST_F(ShutSrvConfig, MailPortZeroMeansNoMailAndStaysZero) {
  const struct {
    const char* value;
    uint32_t port;
  } cases[] = {{"0", 0}, {"587", 587}, {"65535", 65535}, {"65536", 25}, {"-1", 25}, {"x", 25}};
  for (const auto& c : cases) {
    WriteFile(Path("pwrcli.cfg"), std::string("[MAILSEND]\nPORT = ") + c.value + "\n");
    EXPECT_EQ(Read().mail_port, c.port) << c.value;
  }
  korvalent_shutsrv_config c = Sample(cfg);
  // The same rule on the way out: a stored 0 must come back as 0, neither refused nor turned into
  // the default 25.
  c.mail_port = 0;
  ASSERT_EQ(cfg.SetShutSrvConfig(nullptr, &c), 1);
  EXPECT_EQ(Read().mail_port, 0u);
}

// The certificate path is fetched by a call of its own, into a buffer of the caller. A missing key
// counts as success with an empty text; a null buffer or one that is too small gives 0.
TEST_F(ShutSrvConfig, MailCaFile) {
  char path[64];
  WriteFile(Path("pwrcli.cfg"), "[MAILSEND]\nSERVER = smtp.example.org\n");
  ASSERT_EQ(cfg.GetShutSrvMailCaFile(nullptr, path, sizeof path), 1);
  EXPECT_STREQ(path, "");
  WriteFile(Path("pwrcli.cfg"), "[MAILSEND]\nCAFILE = /etc/ssl/private-ca.pem\n");
  ASSERT_EQ(cfg.GetShutSrvMailCaFile(nullptr, path, sizeof path), 1);
  EXPECT_STREQ(path, "/etc/ssl/private-ca.pem");
  // The path has 23 characters and needs 24 bytes with its end, so 10 bytes must fail rather than
  // hand back a shortened path that names another file.
  EXPECT_EQ(cfg.GetShutSrvMailCaFile(nullptr, path, 10), 0) << "does not fit";
  EXPECT_EQ(cfg.GetShutSrvMailCaFile(nullptr, nullptr, 64), 0);
  korvalent_shutsrv_config c = Sample(cfg);
  // Sample sets no certificate path, so storing it must leave the CAFILE key in the file alone
  // instead of dropping it.
  ASSERT_EQ(cfg.SetShutSrvConfig(nullptr, &c), 1);
  ASSERT_EQ(cfg.GetShutSrvMailCaFile(nullptr, path, sizeof path), 1);
  EXPECT_STREQ(path, "/etc/ssl/private-ca.pem") << "kept when the record is stored";
}

// Follows one store through the three files it touches: the settings in pwrcli.cfg, the password
// in pwrcli.pwd and the language in the user's .korvalent. It then reads everything back as one
// record.
TEST_F(ShutSrvConfig, StoreKeepsThePasswordApartAndTheSettingsReadable) {
  // The comment and the CLILIST entry are not part of the agent's record. They are here to show
  // that a store edits the file in place and does not write it anew.
  WriteFile(Path("pwrcli.cfg"), "; agent settings\n[CLILIST]\n1 = x;1.1.1.1;1\n");
  korvalent_shutsrv_config c = Sample(cfg);
  ASSERT_EQ(cfg.SetShutSrvConfig(nullptr, &c), 1);
  const std::string file = Path("pwrcli.cfg");
  EXPECT_EQ(FileMode(file), 0644) << "every user reads the server list";
  std::string text = ReadFile(file);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_NE(text.find("; agent settings"), std::string::npos);
  EXPECT_EQ(IniValue(file, "MAILSEND", "PASSWORD"), "<none>");
  // Eight characters and the NUL byte: nine bytes, twelve Base64 characters.
  EXPECT_EQ(ReadFile(Path("pwrcli.pwd")), "czNjcjN0ISEA\n");
  EXPECT_EQ(FileMode(Path("pwrcli.pwd")), 0600);
  EXPECT_EQ(IniValue(file, "SHUTSRV", "KORSRV"), "srv;10.0.0.2;4400");
  EXPECT_EQ(IniValue(file, "SHUTSRV", "SYSTEMSHUTDOWN"), "0");
  EXPECT_EQ(IniValue(file, "SHUTSRV", "POPUP"), "1");
  EXPECT_EQ(IniValue(file, "SHUTSRV", "MAILSEND"), "1");
  EXPECT_EQ(IniValue(file, "SHUTSRV", "SYSTEMHIBERNATE"), "0");
  EXPECT_EQ(IniValue(file, "MAILSEND", "USERNAME"), "ups");
  EXPECT_EQ(IniValue(file, "CLILIST", "1"), "x;1.1.1.1;1");
  EXPECT_EQ(IniValue(home() + ".korvalent", "KORVALENT", "LANGID"), "2");

  korvalent_shutsrv_config back = Read();
  korvalent_shutsrv_config expect = c;
  expect.flags &= 0x3f;  // bits 6 and 7 carry nothing
  // A full round trip, byte for byte: the password comes from pwrcli.pwd, the language from
  // .korvalent and the rest from pwrcli.cfg, and together they must rebuild the stored record.
  EXPECT_EQ(std::memcmp(&back, &expect, sizeof back), 0);
  EXPECT_STREQ(back.password, "s3cr3t!!");

  // An empty password is stored as an empty line. It is not encoded as a single NUL byte, which
  // would be "AA==", and the file is not removed.
  PUT(c.password, "");
  ASSERT_EQ(cfg.SetShutSrvConfig(nullptr, &c), 1);
  EXPECT_EQ(ReadFile(Path("pwrcli.pwd")), "\n");
  EXPECT_STREQ(Read().password, "");
}

// A store must compare the password with what is already on disk and leave the text alone when it
// decodes to the same password. Encoding "secret" again would turn "c2VjcmV0" into "c2VjcmV0AA==".
TEST_F(ShutSrvConfig, AnUnchangedPasswordKeepsItsStoredTextByteForByte) {
  // Other writers (an uploaded PASSWORD, an older version, an administrator's hand)
  // store the Base64 without the NUL byte this library's encoder adds.
  const struct {
    const char* what;
    const char* file;    // pwrcli.pwd, or "" for PASSWORD of an older pwrcli.cfg
    const char* older;
  } cases[] = {
      {"without the NUL byte", "c2VjcmV0\n", ""},
      {"with the NUL byte", "c2VjcmV0AA==\n", ""},
      {"an older file's key", "", "c2VjcmV0"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The password file of the previous case has to go first, because while it exists the PASSWORD
    // key of pwrcli.cfg is not read and the third case would test nothing.
    RemoveTree(Path("pwrcli.pwd"));
    const std::string older = *k.older ? "PASSWORD = " + std::string(k.older) + "\n" : "";
    WriteFile(Path("pwrcli.cfg"), "[MAILSEND]\n" + older);
    // The mode is set to 0600 because a password file with wider rights is refused and would read
    // as an empty password.
    if (*k.file) {
      WriteFile(Path("pwrcli.pwd"), k.file);
      ::chmod(Path("pwrcli.pwd").c_str(), 0600);
    }
    korvalent_shutsrv_config c = Read();
    ASSERT_STREQ(c.password, "secret");
    ASSERT_EQ(cfg.SetShutSrvConfig(nullptr, &c), 1);
    // The second store starts from the result of the first. In the third case the first one moves
    // the key into pwrcli.pwd, and the second must then leave that moved text as it is.
    ASSERT_EQ(cfg.SetShutSrvConfig(nullptr, &c), 1);
    // For the older key the text itself is moved, with only a line end added; it is not decoded
    // and encoded again.
    EXPECT_EQ(ReadFile(Path("pwrcli.pwd")), *k.file ? std::string(k.file) : std::string(k.older) + "\n");
    EXPECT_STREQ(Read().password, "secret");
    // A new password is written in this library's form.
    PUT(c.password, "other");
    ASSERT_EQ(cfg.SetShutSrvConfig(nullptr, &c), 1);
    // "other" and its end byte are six bytes, hence eight Base64 characters without padding.
    EXPECT_EQ(ReadFile(Path("pwrcli.pwd")), "b3RoZXIA\n");
  }
}

TEST_F(ShutSrvConfig, APasswordOfAnOlderFileIsReadAndMovedOnTheNextStore) {
  WriteFile(Path("pwrcli.cfg"), "[CLILIST]\n1 = x;1.1.1.1;1\n[MAILSEND]\nUSERNAME = ups\nPASSWORD = czNjcjN0ISEA\n");
  // The older file is private because it holds the password. The store may open it to 0644 only
  // because the password leaves it in the same step, which the checks below confirm together.
  std::filesystem::permissions(Path("pwrcli.cfg"), std::filesystem::perms(0600));
  // Naming the installation directory must act like passing null: the store goes through inst(),
  // and the plain Read() further down finds its result.
  korvalent_shutsrv_config c = Read(inst().c_str());
  EXPECT_STREQ(c.password, "s3cr3t!!");
  ASSERT_EQ(cfg.SetShutSrvConfig(inst().c_str(), &c), 1);
  EXPECT_EQ(FileMode(Path("pwrcli.cfg")), 0644);
  EXPECT_EQ(ReadFile(Path("pwrcli.cfg")).find("czNjcjN0ISEA"), std::string::npos);
  EXPECT_EQ(IniValue(Path("pwrcli.cfg"), "MAILSEND", "USERNAME"), "ups");
  EXPECT_EQ(ReadFile(Path("pwrcli.pwd")), "czNjcjN0ISEA\n");
  EXPECT_STREQ(Read().password, "s3cr3t!!");
  // Once the file exists it alone holds the password: an old key brought back (an
  // uploaded pwrcli.cfg) is not read.
  WriteFile(Path("pwrcli.cfg"), "[MAILSEND]\nPASSWORD = b2xkAA==\n");
  EXPECT_STREQ(Read().password, "s3cr3t!!");
}

// A password file is used only if it is a regular file of the right owner with mode 0600. Each
// case breaks one of these conditions, expects an empty password and a line with the reason, and
// then stores to see the file replaced.
TEST_F(ShutSrvConfig, APasswordFileOthersCouldUseIsRefusedWithALineAndReplacedByTheNextStore) {
  const std::string secret = "czNjcjN0ISEA\n";
  const std::string file = Path("pwrcli.pwd");
  struct Case {
    const char* what;
    // A std::function and not a plain function pointer, since the lambdas capture the path and the
    // secret.
    std::function<void()> spoil;
    const char* reason;
  } cases[] = {
      {"mode 0644", [&] { WriteFile(file, secret); ::chmod(file.c_str(), 0644); }, "mode 0644, 0600 expected"},
      {"mode 0640", [&] { WriteFile(file, secret); ::chmod(file.c_str(), 0640); }, "mode 0640, 0600 expected"},
      {"a link", [&] {
         // The target of the link is a proper file with mode 0600, so the link itself is the only
         // thing left to refuse.
         WriteFile(Path("elsewhere"), secret);
         ::chmod(Path("elsewhere").c_str(), 0600);
         EXPECT_EQ(::symlink(Path("elsewhere").c_str(), file.c_str()), 0);
       }, "it is a symbolic link"},
      {"a directory", [&] { std::filesystem::create_directory(file); }, "it is not a regular file"},
      {"another user's file", [&] {
         WriteFile(file, secret);
         ::chmod(file.c_str(), 0600);
         EXPECT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       }, "it belongs to user 65534"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (std::string(k.what) == "another user's file" && ::geteuid() != 0) continue;  // only root can give it away
    // Leftovers of the case before are removed first: writing over a link would go through it, and
    // a file that exists would keep its old mode and owner.
    RemoveTree(file);
    RemoveTree(Path("elsewhere"));
    // The older key is not a way around a refused file either.
    WriteFile(Path("pwrcli.cfg"), "[MAILSEND]\nPASSWORD = czNjcjN0ISEA\n");
    k.spoil();
    CapturedStderr err(Path("stderr.txt"));
    korvalent_shutsrv_config c = Read();
    const std::string line = err.Text();
    // The pwrcli.cfg written above still holds a readable PASSWORD, so an empty result shows that
    // a refused file does not send the reader back to the older key.
    EXPECT_STREQ(c.password, "");
    EXPECT_NE(line.find("korcfg: the mail password file " + file + " is refused: "), std::string::npos) << line;
    EXPECT_NE(line.find(k.reason), std::string::npos) << line;
    EXPECT_EQ(line.find("czNjcjN0"), std::string::npos) << "never printed";
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << "never printed";
    if (std::string(k.what) == "a directory") continue;  // not replaced by a rename
    // A store puts a file of this user, mode 0600, in its place; a link is replaced, not followed.
    korvalent_shutsrv_config s = Sample(cfg);
    ASSERT_EQ(cfg.SetShutSrvConfig(nullptr, &s), 1);
    struct stat st {};
    // lstat looks at the entry itself. With stat, a link left in place and pointing to a regular
    // file would pass the S_ISREG check.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_STREQ(Read().password, "s3cr3t!!");
  }
}

// An agent whose user may not open pwrcli.pwd (root's file in the installation of another
// user) reads no password; it says so once, in the settings notes its log takes, and
// the password itself is never shown.
TEST_F(ShutSrvConfig, APasswordFileThisUserCannotReadIsToldOnce) {
  // The test has to give up root's rights in a child process, which only root can do, so it is
  // skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
  const std::string file = Path("pwrcli.pwd");
  WriteFile(file, "czNjcjN0ISEA\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // Cuts "inst/" off the end to get the directory above the installation, which holds
  // korvalent.conf.
  const std::string root = inst().substr(0, inst().size() - std::string("inst/").size());
  // The other user must be able to pass both directories and read korvalent.conf; then pwrcli.pwd,
  // still 0600, is the file that stops it.
  for (const std::string& dir : {root, inst()}) ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root + "korvalent.conf").c_str(), 0644), 0);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  // Giving up root cannot be undone within a process, so it happens in a child. The child reports
  // through the pipe and leaves with _exit, which keeps it from flushing the parent's copied
  // buffers or running its exit handlers.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeEnds[0]);
    // The group goes first: once setuid has dropped root, the process no longer has the right to
    // change its group. Exit status 2 marks a failure here.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    std::string report;
    // Three reads but a single line expected: the report is compared as a whole at the end, so a
    // repeated line or a password that is not empty would both show.
    for (int i = 0; i < 3; ++i) {
      korvalent_shutsrv_config c;
      std::memset(&c, 0x5a, sizeof c);
      if (cfg.GetShutSrvConfig(nullptr, &c) != 1 || c.password[0] != '\0') report += "[password not empty]";
    }
    char notes[4096] = {};
    cfg.TakeSettingsNotes(notes, sizeof notes);
    report += notes;
    _exit(::write(pipeEnds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  ::close(pipeEnds[1]);
  // The parent has closed its own copy of the write end by now. Without that, the loop below would
  // not see the end of the data when the child exits, and would wait forever.
  std::string report;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(pipeEnds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  ::close(pipeEnds[0]);
  int status = 0;
  // Waits only after the pipe has been read to its end, so the child cannot be stuck on a full
  // pipe while the parent waits for it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(report, "korcfg: the mail password file " + file +
                        " cannot be read by user 65534 (Permission denied): no mail password is used. The file "
                        "must belong to the user that runs the agent (the installation's owner, or root).\n");
}

// Popup and mail texts are turned into ISO-8859-1 and limited by characters, while a command is
// limited by bytes and kept unchanged. A text that is too long is cut; a command that is too long
// is dropped, since a shortened one could do something else.
TEST_F(ShutSrvConfig, TextsTypedInUtf8OrLatin1ReadAlikeAndLongOnesAreCutWithOneLine) {
  std::string cedillas;
  for (int i = 0; i < 101; ++i) cedillas += "\xC3\xA7";  // 101 characters in 202 bytes
  // 21 bytes up to and including the space, the accented letter counting as two, plus 250 make
  // 271. That is over the 255 allowed, while its first 255 bytes just fit.
  const std::string command = "/opt/x/relat\xC3\xB3rio.sh " + std::string(250, 'a');
  const std::string file = Path("pwrcli.cfg");
  struct Case {
    const char* what;
    std::string key, value;
    // Fields differ in size and so in type; a function that returns char* lets one table reach all
    // of them.
    char* (*field)(korvalent_shutsrv_config&);
    // read is the text expected in the record, line the full message or "" for none. With 99
    // letters and a dash the file has 100 characters, so no line comes, but "--" would need 101
    // places and the dash becomes '?'. With 98 letters, a dash and "bc" it has 101: the "c" is cut
    // with a line, and the dash again becomes '?'.
    std::string read, line;
  } cases[] = {
      {"Latin-1", "SHUTMESSAGE", "Aten\xE7\xE3o: ser\xE1 desligado",
       [](korvalent_shutsrv_config& c) { return c.shutmessage; }, "Aten\xE7\xE3o: ser\xE1 desligado", ""},
      {"UTF-8", "SHUTMESSAGE", "Aten\xC3\xA7\xC3\xA3o: ser\xC3\xA1 desligado",
       [](korvalent_shutsrv_config& c) { return c.shutmessage; }, "Aten\xE7\xE3o: ser\xE1 desligado", ""},
      {"beyond Latin-1", "CANCELMESSAGE", "\xE2\x80\x9C" "cancelado\xE2\x80\x9D por 5 \xE2\x82\xAC",
       [](korvalent_shutsrv_config& c) { return c.cancelmessage; }, "\"cancelado\" por 5 EUR", ""},
      {"100 characters in 200 bytes", "SHUTMESSAGE", cedillas.substr(2),
       [](korvalent_shutsrv_config& c) { return c.shutmessage; }, std::string(100, '\xE7'), ""},
      {"101 characters", "SHUTMESSAGE", cedillas, [](korvalent_shutsrv_config& c) { return c.shutmessage; },
       std::string(100, '\xE7'),
       "korcfg: SHUTMESSAGE of section POPUP in " + file +
           " holds 101 characters, more than the 100 it may: it is cut to them.\n"},
      {"a long subject", "SUBJECT", std::string(80, 's'), [](korvalent_shutsrv_config& c) { return c.subject; },
       std::string(70, 's'),
       "korcfg: SUBJECT of section MAILSEND in " + file +
           " holds 80 characters, more than the 70 it may: it is cut to them.\n"},
      // Counted as the file spells them: a dash is one character, though ISO-8859-1 spells
      // it "--"; where the field has no room for that, it is '?'.
      {"a dash spelled longer", "CANCELMESSAGE", "a \xE2\x80\x94 b", [](korvalent_shutsrv_config& c) { return c.cancelmessage; },
       "a -- b", ""},
      {"100 characters with a dash", "SHUTMESSAGE", std::string(99, 'a') + "\xE2\x80\x94",
       [](korvalent_shutsrv_config& c) { return c.shutmessage; }, std::string(99, 'a') + "?", ""},
      {"101 characters with a dash", "SHUTMESSAGE", std::string(98, 'a') + "\xE2\x80\x94" + "bc",
       [](korvalent_shutsrv_config& c) { return c.shutmessage; }, std::string(98, 'a') + "?b",
       "korcfg: SHUTMESSAGE of section POPUP in " + file +
           " holds 101 characters, more than the 100 it may: it is cut to them.\n"},
      {"a command keeps its bytes", "CMDLINE", command.substr(0, 255),
       [](korvalent_shutsrv_config& c) { return c.cmdline; }, command.substr(0, 255), ""},
      {"a command never runs cut short", "CMDLINE", command, [](korvalent_shutsrv_config& c) { return c.cmdline; },
       "",
       "korcfg: CMDLINE of section RUNCOMMAND in " + file + " holds 271 bytes, more than the 255 it may: it is not "
       "used.\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The same key under another section would not be read, so each key is written under the
    // section it belongs to.
    const char* section = k.key == "SUBJECT" ? "MAILSEND" : k.key == "CMDLINE" ? "RUNCOMMAND" : "POPUP";
    WriteFile(file, std::string("[") + section + "]\n" + k.key + " = " + k.value + "\n");
    CapturedStderr err(Path("stderr.txt"));
    korvalent_shutsrv_config c = Read();
    // The agent reads its settings on every tick: the line comes once.
    korvalent_shutsrv_config again = Read();
    EXPECT_EQ(err.Text(), k.line);
    EXPECT_EQ(std::string(k.field(c)), k.read);
    // The second read prints nothing but must still give the same record: staying silent about a
    // problem may not change how the value is treated.
    EXPECT_EQ(std::memcmp(&c, &again, sizeof c), 0);
    // The same line waits for a daemon whose standard error goes nowhere, once.
    char notes[1024] = "x";
    EXPECT_EQ(cfg.TakeSettingsNotes(notes, sizeof notes), k.line.empty() ? 0 : 1);
    EXPECT_EQ(std::string(notes), k.line);
    EXPECT_EQ(cfg.TakeSettingsNotes(notes, sizeof notes), 0);
  }
}

// A host name longer than the record's 15-byte address field is not cut into another
// host: the server setting is not used, with a line, and the default server is.
TEST_F(ShutSrvConfig, AMailPasswordInTheSettingsFileEveryUserReadsIsToldOnceWithoutItsValue) {
  const std::string file = Path("pwrcli.cfg");
  const std::string head = "korcfg: PASSWORD of section MAILSEND in " + file +
                           " holds a mail password in a file that every user may read: ";
  struct Case {
    const char* what;
    const char* password;  // the key's value
    int mode;              // of pwrcli.cfg
    bool passwordFile;     // pwrcli.pwd exists
    std::string line;      // "" for none
  } cases[] = {
      {"older form", "czNjcjN0ISEA", 0644, false,
       head + "it is used until the next store of the agent's settings moves it into pwrcli.pwd, readable by "
              "its owner only.\n"},
      {"the same value again", "czNjcjN0ISEA", 0644, false, ""},
      {"beside the password file", "b3RoZXIA", 0644, true, head + "it is not used (the password is the one of "
                                                                  "pwrcli.pwd); remove the key.\n"},
      {"a file only its owner reads", "c2VjcmV0", 0600, false, ""},
      {"an empty key", "", 0644, false, ""},
  };
  for (const Case& k : cases) {
    RemoveTree(Path("pwrcli.pwd"));
    if (k.passwordFile) {
      WriteFile(Path("pwrcli.pwd"), "c2VjcmV0\n");
      ::chmod(Path("pwrcli.pwd").c_str(), 0600);
    }
    // The value is written first and the mode set afterwards, because the mode decides whether
    // there is anything to tell: with 0600 the same kind of key causes no line.
    WriteFile(file, std::string("[MAILSEND]\nPASSWORD = ") + k.password + "\n");
    ::chmod(file.c_str(), static_cast<mode_t>(k.mode));
    CapturedStderr err(Path("stderr.txt"));
    Read();
    Read();
    EXPECT_EQ(err.Text(), k.line) << k.what;
    char notes[1024] = {};
    // Takes the waiting line out as well, so that nothing of this case is left for the next one to
    // find.
    EXPECT_EQ(cfg.TakeSettingsNotes(notes, sizeof notes), k.line.empty() ? 0 : 1) << k.what;
    EXPECT_EQ(std::string(notes), k.line) << k.what;
  }
}

// A name may be cut but an address may not, since a shortened host name could be another host. The
// address here has 25 characters against 15, so the whole entry gives way to the default, its name
// and port included.
TEST_F(ShutSrvConfig, AServerAddressLongerThanItsFieldIsNotUsedWithALine) {
  const std::string file = Path("pwrcli.cfg");
  WriteFile(file, "[SHUTSRV]\nKORSRV = ups-room;monitor.korvalent.example;4400\n");
  CapturedStderr err(Path("stderr.txt"));
  korvalent_shutsrv_config r = Read();
  Read();
  const std::string line = "korcfg: KORSRV of section SHUTSRV in " + file +
                           " names an address of 25 bytes, more than the 15 it may: it is not used, "
                           "localhost;127.0.0.1;4375 is.\n";
  EXPECT_EQ(err.Text(), line);
  EXPECT_STREQ(r.name, "localhost");
  EXPECT_STREQ(r.ip, "127.0.0.1");
  EXPECT_EQ(r.port, 4375u);
  char notes[1024] = {};
  EXPECT_EQ(cfg.TakeSettingsNotes(notes, sizeof notes), 1);
  EXPECT_EQ(std::string(notes), line);
  // Room for part of the line only: its head, never a hold-up of the lines after it.
  WriteFile(file, "[SHUTSRV]\nKORSRV = a-name-longer-than-twenty;192.168.100.200;4400\n");
  // The address has exactly 15 characters and fits. The name is cut to its first 20 and the entry
  // is still used.
  r = Read();
  EXPECT_STREQ(r.ip, "192.168.100.200");
  EXPECT_STREQ(r.name, "a-name-longer-than-t");
  // Eleven bytes hold "korcfg: ", one more character, the line end and the NUL. The rest of the
  // line is dropped and not kept for the next call, which therefore returns 0.
  EXPECT_EQ(cfg.TakeSettingsNotes(notes, 11), 1);
  EXPECT_EQ(std::string(notes), "korcfg: t\n");
  EXPECT_EQ(cfg.TakeSettingsNotes(notes, sizeof notes), 0);
  EXPECT_EQ(cfg.TakeSettingsNotes(nullptr, sizeof notes), 0);
  EXPECT_EQ(cfg.TakeSettingsNotes(notes, 0), 0);
}

// A server value that is not "name;address;port", or whose address is no address, is
// not used: the agent follows the default server, and one line says why. A dotted
// address is taken only whole (no group taken modulo 256).
TEST_F(ShutSrvConfig, AMalformedServerIsNotUsedAndTheDefaultIsWithALine) {
  const std::string file = Path("pwrcli.cfg");
  // The expected lines are built from this shared head and tail, so a change of wording in the
  // library is followed here once and not in every case.
  const std::string where = "korcfg: KORSRV of section SHUTSRV in " + file;
  const std::string tail = ": it is not used, localhost;127.0.0.1;4375 is.\n";
  struct Case {
    const char* value;
    const char* name;
    const char* ip;
    uint32_t port;
    std::string line;
  } cases[] = {
      {"ups-room:10.77.0.1:4375", "localhost", "127.0.0.1", 4375,
       where + " is \"ups-room:10.77.0.1:4375\", not name;address;port" + tail},
      {"ups-room;10.77.0.257;4375", "localhost", "127.0.0.1", 4375,
       where + " names \"10.77.0.257\", which is no address or host name" + tail},
      {"ups-room;10.77.0.256;4375", "localhost", "127.0.0.1", 4375,
       where + " names \"10.77.0.256\", which is no address or host name" + tail},
      {"ups-room;10.77.0;4375", "localhost", "127.0.0.1", 4375,
       where + " names \"10.77.0\", which is no address or host name" + tail},
      {"ups-room;;4375", "localhost", "127.0.0.1", 4375, where + " names \"\", which is no address or host name" + tail},
      {"ups-room;ups host;4375", "localhost", "127.0.0.1", 4375,
       where + " names \"ups host\", which is no address or host name" + tail},
      {"ups-room;10.77.0.1;4375", "ups-room", "10.77.0.1", 4375, ""},
      {"ups-room;ups-room.lan;4400", "ups-room", "ups-room.lan", 4400, ""},
      {"ups-room;10.77.0.1;4375x", "ups-room", "10.77.0.1", 4375,
       "korcfg: the port of KORSRV of section SHUTSRV in " + file +
           " is \"4375x\", not a whole number from 1 to 65535: it is not used, 4375 is.\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    WriteFile(file, std::string("[SHUTSRV]\nKORSRV = ") + k.value + "\n");
    korvalent_shutsrv_config r;
    // Both reads run inside the capture, so the comparison also fails if the second read repeats
    // the line.
    EXPECT_EQ(StderrOf([&] {
                r = Read();
                Read();
              }),
              k.line);
    EXPECT_STREQ(r.name, k.name);
    EXPECT_STREQ(r.ip, k.ip);
    EXPECT_EQ(r.port, k.port);
    EXPECT_EQ(TakenNotes(), k.line);
  }
}

// A number of the agent's settings that cannot be read keeps its default with a line, and
// so does a key under a misspelt section header.
TEST_F(ShutSrvConfig, ANumberOrSectionNotTakenKeepsTheDefaultWithALine) {
  const std::string file = Path("pwrcli.cfg");
  struct Case {
    const char* text;
    // A plain function pointer is enough, because the lambdas made by F capture nothing. Each one
    // widens its field to uint32_t so that fields of different types fit one table.
    uint32_t (*get)(const korvalent_shutsrv_config&);
    uint32_t expected;
    std::string line;
  };
#define F(field) [](const korvalent_shutsrv_config& r) -> uint32_t { return static_cast<uint32_t>(r.field); }
  const Case cases[] = {
      {"[RUNCOMMAND]\nDELAY = 5s\n", F(delay), 5,
       "DELAY of section RUNCOMMAND in " + file + " is \"5s\", not a whole number from 0 to 2147483647: it is not "
       "used, 5 is."},
      {"[MAILSEND]\nPORT = 587 \n", F(mail_port), 587, ""},
      {"[MAILSEND]\nPORT = 5x87\n", F(mail_port), 25,
       "PORT of section MAILSEND in " + file + " is \"5x87\", not a whole number from 0 to 65535: it is not used, "
       "25 is."},
      {"[SHUTSRV]\nSYSTEMSHUTDOWN = no\n", F(flags), KOR_SHUT_SYSTEMSHUTDOWN | KOR_SHUT_SYSTEMHIBERNATE,
       "SYSTEMSHUTDOWN of section SHUTSRV in " + file + " is \"no\", not a whole number: it is not used, 1 is."},
      {"[POPUPS]\nINTERVAL = 30\n", F(popup_interval), 0,
       "INTERVAL stands in section POPUPS of " + file +
           ", a section that is not read: it is not used; INTERVAL is read from section POPUP or MAILSEND."},
  };
#undef F
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(file, c.text);
    korvalent_shutsrv_config r;
    // The table leaves out the "korcfg: " prefix and the line end, which are added here; a case
    // without a line expects no output at all.
    EXPECT_EQ(StderrOf([&] { r = Read(); }), c.line.empty() ? "" : "korcfg: " + c.line + "\n");
    EXPECT_EQ(c.get(r), c.expected);
  }
}

// A value with a line break would be read back as lines of its own: the first case would open a
// new SHUTSRV section and switch on RUNCOMMAND. The record is therefore checked in full before the
// first file is written.
TEST_F(ShutSrvConfig, LineBreaksAndTextsLongerThanTheirFieldsAreRefusedAndTheFileStaysAsItWas) {
  const std::string original = "[SHUTSRV]\nPOPUP = 1\n[MAILSEND]\nSERVER = mail\n";
  // Each function spoils one field of an otherwise good record, so a refusal can only come from
  // that field.
  struct Case { const char* what; void (*spoil)(korvalent_shutsrv_config&); } cases[] = {
      {"message", [](korvalent_shutsrv_config& c) { PUT(c.shutmessage, "x\n[SHUTSRV]\nRUNCOMMAND = 1"); }},
      {"command", [](korvalent_shutsrv_config& c) { PUT(c.cmdline, "rm -rf /\r"); }},
      {"password", [](korvalent_shutsrv_config& c) { PUT(c.password, "a\nb"); }},
      {"recipients", [](korvalent_shutsrv_config& c) { PUT(c.to, "a@x\nBCC: b@y"); }},
      {"server name", [](korvalent_shutsrv_config& c) { PUT(c.name, "s\n"); }},
      // A text that fills its field to the last byte has no end within it.
      {"message without end", [](korvalent_shutsrv_config& c) { std::memset(c.shutmessage, 'm', sizeof c.shutmessage); }},
      {"subject without end", [](korvalent_shutsrv_config& c) { std::memset(c.subject, 's', sizeof c.subject); }},
  };
  for (const Case& k : cases) {
    WriteFile(Path("pwrcli.cfg"), original);
    std::filesystem::permissions(Path("pwrcli.cfg"), std::filesystem::perms(0640));
    korvalent_shutsrv_config c = Sample(cfg);
    k.spoil(c);
    EXPECT_EQ(cfg.SetShutSrvConfig(nullptr, &c), 0) << k.what;
    EXPECT_EQ(ReadFile(Path("pwrcli.cfg")), original) << k.what;
    // Sample carries a password and a language, so a store that wrote before checking would have
    // left one of these two files behind.
    EXPECT_FALSE(FileExists(Path("pwrcli.pwd"))) << k.what;
    EXPECT_FALSE(FileExists(home() + ".korvalent")) << k.what;
  }
  EXPECT_EQ(cfg.SetShutSrvConfig(nullptr, nullptr), 0);
}

// ---------------------------------------------------------------------------

class ClientConfig : public KorCfgTest {
 protected:
  // The 0x5a filling serves the same purpose as in the agent's fixture: bytes left unwritten do
  // not look like zeros.
  korvalent_client_config Read() {
    korvalent_client_config c;
    std::memset(&c, 0x5a, sizeof c);
    EXPECT_EQ(cfg.GetClientConfig(&c), 1);
    return c;
  }
};

// With neither settings file in place the read still succeeds and equals the default record in
// every byte. Null records are refused with 0 by all three calls.
TEST_F(ClientConfig, DefaultsWithoutFiles) {
  korvalent_client_config c = Read();
  korvalent_client_config def;
  ASSERT_EQ(cfg.GetClientDefConfig(&def), 1);
  EXPECT_EQ(std::memcmp(&c, &def, sizeof c), 0);
  EXPECT_STREQ(c.name, "localhost");
  EXPECT_STREQ(c.ip, "127.0.0.1");
  EXPECT_EQ(c.port, 4375u);
  EXPECT_EQ(c.langid, 0);
  EXPECT_EQ(c.colorsch, 0);
  EXPECT_STREQ(c.libname, "pwrcli");
  EXPECT_EQ(cfg.GetClientConfig(nullptr), 0);
  EXPECT_EQ(cfg.GetClientDefConfig(nullptr), 0);
  EXPECT_EQ(cfg.SetClientConfig(nullptr), 0);
}

// Keys are ordered as text, so "12" comes before "3" and its entry is taken, although it is second
// in the file and larger as a number. Its port "x" cannot be read and becomes 4375, with name and
// address kept.
TEST_F(ClientConfig, FirstEntryInKeyOrderAndLowerCasedLibrary) {
  WriteFile(Path("pwrcli.cfg"),
            "[CLILIST]\n3 = three;10.0.0.3;3\n12 = twelve;10.0.0.12;x\n[PWRCLI]\nLIBNAME = LOCALCLI\n");
  WriteFile(home() + ".korvalent", "[KORVALENT]\nLANGID = 1\nCOLORSCH = 2\n");
  korvalent_client_config c = Read();
  EXPECT_STREQ(c.name, "twelve");
  EXPECT_STREQ(c.ip, "10.0.0.12");
  EXPECT_EQ(c.port, 4375u);
  EXPECT_EQ(c.langid, 1);
  EXPECT_EQ(c.colorsch, 2);
  EXPECT_STREQ(c.libname, "localcli");
}

// The store has to pick the same entry as the reader, here "12" and not "3"; otherwise the next
// read would not return what was stored. Where the list has no entry, key "0" is created.
TEST_F(ClientConfig, StoreReplacesTheFirstEntry) {
  struct Case { const char* list; const char* key; } cases[] = {
      {"[CLILIST]\n3 = a;1.1.1.1;1\n12 = b;1.1.1.2;2\n", "12"},
      {"[CLILIST]\n", "0"},
      {"", "0"},
  };
  for (const Case& k : cases) {
    WriteFile(Path("pwrcli.cfg"), k.list);
    korvalent_client_config c;
    cfg.GetClientDefConfig(&c);
    PUT(c.name, "mon");
    PUT(c.ip, "10.1.2.3");
    c.port = 4380;
    c.langid = 4;
    c.colorsch = 1;
    PUT(c.libname, "LocalCli");
    ASSERT_EQ(cfg.SetClientConfig(&c), 1) << k.list;
    EXPECT_EQ(IniValue(Path("pwrcli.cfg"), "CLILIST", k.key), "mon;10.1.2.3;4380") << k.list;
    // The library name is written as given; it is the reader that turns it into lower case.
    EXPECT_EQ(IniValue(Path("pwrcli.cfg"), "PWRCLI", "LIBNAME"), "LocalCli");
    EXPECT_EQ(IniValue(home() + ".korvalent", "KORVALENT", "LANGID"), "4");
    EXPECT_EQ(IniValue(home() + ".korvalent", "KORVALENT", "COLORSCH"), "1");
  }
  // The last case began with an empty file, so entry 3 of the first case must not reappear out of
  // anything the object remembered.
  EXPECT_EQ(IniValue(Path("pwrcli.cfg"), "CLILIST", "3"), "<none>");
}

// The bad text sits in the library name, yet the server list and the user's own file must stay
// untouched too: one bad field stops the whole store.
TEST_F(ClientConfig, LineBreaksAreRefused) {
  WriteFile(Path("pwrcli.cfg"), "[CLILIST]\n1 = a;1.1.1.1;1\n");
  korvalent_client_config c;
  cfg.GetClientDefConfig(&c);
  PUT(c.libname, "pwrcli\n[X]");
  EXPECT_EQ(cfg.SetClientConfig(&c), 0);
  EXPECT_EQ(ReadFile(Path("pwrcli.cfg")), "[CLILIST]\n1 = a;1.1.1.1;1\n");
  EXPECT_FALSE(FileExists(home() + ".korvalent"));
}


// Every store of a server (the agent's KORSRV, the client's first entry of CLILIST, an
// entry added to a server list) refuses what its reader would not take as stored: the
// result is 0, errno EINVAL, one note says which field and why, and no file changes. What
// it stores reads back as it was given.
TEST_F(ClientConfig, EveryStoreOfAServerRefusesWhatItsReaderWouldNotTake) {
  struct Store {
    const char* what;
    const char* where;  // as the note names the value
    // Stores name, ip and port; gives the result, errno after the store and what reads back.
    std::function<int(KorCfg&, const char*, const char*, uint32_t, std::string*, int*)> store;
  };
  const Store stores[] = {
      {"agent", "KORSRV of section SHUTSRV in ",
       [](KorCfg& cfg, const char* name, const char* ip, uint32_t port, std::string* back, int* err) {
         korvalent_shutsrv_config c = Sample(cfg);
         PUT(c.name, name);
         PUT(c.ip, ip);
         c.port = port;
         errno = 0;
         const int result = cfg.SetShutSrvConfig(nullptr, &c);
         *err = errno;
         korvalent_shutsrv_config r{};
         cfg.GetShutSrvConfig(nullptr, &r);
         *back = std::string(r.name) + ";" + r.ip + ";" + std::to_string(r.port);
         return result;
       }},
      {"client", "the first entry of section CLILIST in ",
       [](KorCfg& cfg, const char* name, const char* ip, uint32_t port, std::string* back, int* err) {
         korvalent_client_config c;
         cfg.GetClientDefConfig(&c);
         PUT(c.name, name);
         PUT(c.ip, ip);
         c.port = port;
         errno = 0;
         const int result = cfg.SetClientConfig(&c);
         *err = errno;
         korvalent_client_config r{};
         cfg.GetClientConfig(&r);
         *back = std::string(r.name) + ";" + r.ip + ";" + std::to_string(r.port);
         return result;
       }},
      {"server list", "an entry of section CLILIST in ",
       [](KorCfg& cfg, const char* name, const char* ip, uint32_t port, std::string* back, int* err) {
         // Opens the list from a file that has no entries, so the added server is item 0. The list
         // is closed only after that item has been read from it.
         void* list = cfg.OpenServerList(nullptr, nullptr);
         kor_srv_struct s{};
         PUT(s.name, name);
         PUT(s.ip, ip);
         s.port = port;
         errno = 0;
         const int result = cfg.AddServerListItem2(list, &s, 1);
         *err = errno;
         kor_srv_struct r{};
         cfg.GetServerListItem(list, 0, &r);
         cfg.CloseServerList(list);
         *back = std::string(r.name) + ";" + r.ip + ";" + std::to_string(r.port);
         return result;
       }},
  };
  struct Case {
    const char* name;
    const char* ip;
    uint32_t port;
    // The '#' marks the place where the note names the setting. That part differs for each store
    // and is filled in during the loop.
    std::string refusal;  // the note's tail; empty: stored
  };
  const Case cases[] = {
      {"ups-room", "10.0.0.300", 4375, "the server's address \"10.0.0.300\" for # is refused: no address or host name"},
      {"ups-room", "bad host", 4375, "the server's address \"bad host\" for # is refused: no address or host name"},
      {"ups-room", "", 4375, "the server's address \"\" for # is refused: no address or host name"},
      {"ups-room", "10.0.0.1;5000", 4375,
       "the server's address \"10.0.0.1;5000\" for # is refused: no address or host name"},
      {"a;b", "10.0.0.1", 4375, "the server's name \"a;b\" for # is refused: holds ';'"},
      {"ups-room", "10.0.0.1", 0, "the server's port \"0\" for # is refused: out of range 1..65535"},
      {"ups-room", "10.0.0.1", 65536, "the server's port \"65536\" for # is refused: out of range 1..65535"},
      {"ups-room", "10.0.0.30", 4380, ""},
      {"ups-room", "ups-room.lan", 65535, ""},
  };
  // Runs every case through every store. Unlike the mail port, a server port of 0 is refused;
  // 65535 is the highest taken and 65536 is refused instead of wrapping to 0.
  for (const Store& s : stores) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(s.what) + ": " + c.name + ";" + c.ip + ";" + std::to_string(c.port));
      const std::string original = "[SHUTSRV]\nPOPUP = 1\n";
      WriteFile(Path("pwrcli.cfg"), original);
      // An accepted store creates this file, so it is removed before each case; otherwise the
      // check that a refused store leaves none would fail. The result is ignored because the file
      // may not exist.
      std::remove((home() + ".korvalent").c_str());
      // Empties the notes left by earlier cases, so that the comparison below sees only the note
      // of this store.
      TakenNotes();
      std::string back;
      int err = 0;
      const int result = s.store(cfg, c.name, c.ip, c.port, &back, &err);
      if (c.refusal.empty()) {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(back, std::string(c.name) + ";" + c.ip + ";" + std::to_string(c.port));
      } else {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(err, EINVAL);
        EXPECT_EQ(ReadFile(Path("pwrcli.cfg")), original);
        EXPECT_FALSE(FileExists(home() + ".korvalent"));
        std::string note = "korcfg: the settings were not stored: " + c.refusal + ".\n";
        // Puts the store's own wording and the path in place of '#', for example "for KORSRV of
        // section SHUTSRV in " and then the file. The note is compared as a whole, so a second
        // note would fail the case.
        note.replace(note.find('#'), 1, s.where + Path("pwrcli.cfg"));
        EXPECT_EQ(TakenNotes(), note);
      }
    }
  }
}

}  // namespace
}  // namespace kortest
