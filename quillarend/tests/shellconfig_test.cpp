// The shell's settings: which files are read, override lines, the server-error
// text and the PORT check.
#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

#include "shell_helper.h"
#include "shellconfig.h"

using namespace qltest;

namespace {

// One settings file for loadFrom to create: its name within the directory and its whole text,
// which is read as UTF-8 when written as such.
struct File {
  const char* name;
  const char* text;
};

// Writes the files into a fresh temporary directory and loads from there. The directory is deleted
// on return, so the result must not depend on the files still existing.
ShellConfig loadFrom(const std::vector<File>& files, const QString& program) {
  ensureApp();
  QTemporaryDir dir;
  for (const File& f : files) writeFile(dir.filePath(QString::fromUtf8(f.name)), f.text);
  ShellConfig config;
  shellconfig::load(config, dir.path(), program);
  return config;
}

}  // namespace

// Only a dot at position 0 is spared: "a.b.c" gives "a", but ".hidden" stays whole.
TEST(ShellConfig, BaseNameCutsAtTheFirstDotUnlessItLeads) {
  EXPECT_EQ(shellconfig::baseName(QStringLiteral("korcfg.bin")), QStringLiteral("korcfg"));
  EXPECT_EQ(shellconfig::baseName(QStringLiteral("a.b.c")), QStringLiteral("a"));
  EXPECT_EQ(shellconfig::baseName(QStringLiteral("korbat")), QStringLiteral("korbat"));
  EXPECT_EQ(shellconfig::baseName(QStringLiteral(".hidden")), QStringLiteral(".hidden"));
}

// The program's own file, base name plus ".cfg", shuts out the others completely: in the first
// case TITLE from zz.cfg stays absent. Without it, the .cfg and .ini files are merged key by key,
// so a.cfg followed by B.ini gives PORT 2 and keeps TITLE "first"; in plain byte order B.ini would
// come first and PORT would be 1.
TEST(ShellConfig, ReadsTheFilesOfTheProgramDirectory) {
  struct Case {
    const char* what;
    std::vector<File> files;
    const char* program;
    QString port;  // null: absent
    QString title;
  } cases[] = {
      {"own file beats the others",
       {{"quillarend.cfg", "[HTTP]\nPORT=100\n"}, {"zz.cfg", "[HTTP]\nPORT=200\nTITLE=t\n"}},
       "quillarend", QStringLiteral("100"), QString()},
      {"own file alone even without section HTTP",
       {{"quillarend.cfg", "[OTHER]\nPORT=1\n"}, {"a.ini", "[HTTP]\nPORT=2\n"}},
       "quillarend", QString(), QString()},
      {"suffix of the program name is cut",
       {{"korcfg.cfg", "[HTTP]\nPORT=300\n"}, {"korcfg.bin.cfg", "[HTTP]\nPORT=301\n"}},
       "korcfg.bin", QStringLiteral("300"), QString()},
      {"later name in case-insensitive order wins",
       {{"a.cfg", "[HTTP]\nPORT=1\nTITLE=first\n"}, {"B.ini", "[HTTP]\nPORT=2\n"}},
       "quillarend", QStringLiteral("2"), QStringLiteral("first")},
      {"endings in capitals are not read",
       {{"a.cfg", "[HTTP]\nPORT=1\n"}, {"b.CFG", "[HTTP]\nPORT=2\n"}, {"c.INI", "[HTTP]\nPORT=3\n"}},
       "quillarend", QStringLiteral("1"), QString()},
      {"only keys directly in section HTTP",
       {{"x.cfg", "[HTTP]\nTITLE=\"a, b\"\nsub\\PORT=5\n[OTHER]\nPORT=6\n"}},
       "quillarend", QString(), QStringLiteral("a, b")},
      {"empty directory", {}, "quillarend", QString(), QString()},
  };
  for (const Case& c : cases) {
    const ShellConfig config = loadFrom(c.files, QString::fromUtf8(c.program));
    // A null and an empty QString compare equal, so value() alone could not tell a missing key
    // from an empty one.
    EXPECT_EQ(config.contains(QStringLiteral("PORT")), !c.port.isNull()) << c.what;
    EXPECT_EQ(config.value(QStringLiteral("PORT")), c.port) << c.what;
    EXPECT_EQ(config.value(QStringLiteral("TITLE")), c.title) << c.what;
  }
}

TEST(ShellConfig, AppliesOverrideLines) {
  ShellConfig config{{QStringLiteral("TITLE"), QStringLiteral("from file")},
                     {QStringLiteral("PORT"), QStringLiteral("1")}};
  // The zero byte is added as an array of its own, because a QByteArray built from a bare literal
  // ends at the first zero.
  shellconfig::applyOverrideLines(
      config, QByteArray("; comment=ignored\n"
                         "  TITLE  =  Título novo \r\n"
                         "FOLDER=a=b\n"
                         "=nokey\n"
                         "[HTTP]\n"
                         "\n"
                         " ;semi=kept\n"
                         "PORT=10\nPORT=11\n"
                         "AFTER=") +
                  QByteArray(1, '\0') + QByteArray("NUL=hidden\n"));
  EXPECT_EQ(config.value(QStringLiteral("TITLE")), QStringLiteral("Título novo"));
  EXPECT_EQ(config.value(QStringLiteral("FOLDER")), QStringLiteral("a=b"));
  // A semicolon starts a comment only in the first column; after a blank it belongs to the key,
  // which is then trimmed.
  EXPECT_EQ(config.value(QStringLiteral(";semi")), QStringLiteral("kept"));
  EXPECT_EQ(config.value(QStringLiteral("PORT")), QStringLiteral("11"));
  // The text ends at the zero byte: AFTER is kept with nothing behind it, and the NUL line is
  // never reached.
  EXPECT_TRUE(config.contains(QStringLiteral("AFTER")));
  EXPECT_FALSE(config.contains(QStringLiteral("; comment")));
  EXPECT_FALSE(config.contains(QStringLiteral("NUL")));
  // TITLE, PORT, FOLDER, ;semi and AFTER; the lines with no key or no "=" add nothing.
  EXPECT_EQ(config.size(), 5);
}

// The "\\n" in the setting is a backslash and an n, which become one real line break. Both [PORT]
// marks are replaced. Without MESSAGE_ERR the built-in text appears, which does not name the port.
TEST(ShellConfig, SubstitutesPortAndLineBreaksInTheServerError) {
  ShellConfig configured{{QStringLiteral("PORT"), QStringLiteral("8091")},
                         {QStringLiteral("MESSAGE_ERR"), QStringLiteral("Porta [PORT] ocupada\\n[PORT]!")}};
  EXPECT_EQ(shellconfig::serverErrorMessage(configured), QStringLiteral("Porta 8091 ocupada\n8091!"));
  ShellConfig builtIn{{QStringLiteral("PORT"), QStringLiteral("7")}};
  EXPECT_EQ(shellconfig::serverErrorMessage(builtIn),
            QStringLiteral("Error starting web server.\nIs the port used by another application?"));
}

// The cases sit on both sides of the limits: 65535 passes, while 0 and 65536 fail.
TEST(ShellConfig, AcceptsOnlyUsablePorts) {
  struct Case {
    QString text;  // null: absent
    bool ok;
    quint16 port;
  } cases[] = {{QStringLiteral("8080"), true, 8080}, {QStringLiteral("65535"), true, 65535},
               {QStringLiteral("0"), false, 0},      {QStringLiteral("65536"), false, 0},
               {QStringLiteral("-1"), false, 0},     {QStringLiteral("80a"), false, 0},
               {QStringLiteral(""), false, 0},       {QString(), false, 0}};
  for (const Case& c : cases) {
    ShellConfig config;
    // A null text leaves the key out, so a missing PORT and an empty one are tested separately.
    if (!c.text.isNull()) config.insert(QStringLiteral("PORT"), c.text);
    quint16 port = 0;
    EXPECT_EQ(shellconfig::port(config, &port), c.ok) << c.text.toStdString();
    // The output is compared only after success; nothing is required of it after a refusal.
    if (c.ok) {
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_TRUE(shellconfig::missingPortMessage(config).contains(QLatin1String("PORT")));
    }
  }
}

// A missing FOLDER adds nothing, not even a slash; a set one gains a trailing slash.
TEST(ShellConfig, FolderPartFollowsFolder) {
  EXPECT_EQ(shellconfig::folderPart(ShellConfig{}), QString());
  EXPECT_EQ(shellconfig::folderPart(ShellConfig{{QStringLiteral("FOLDER"), QStringLiteral("app")}}),
            QStringLiteral("app/"));
}
