// Reading ".nar" packages: what the packer writes, hand-made edge cases, and
// which package the shell picks.
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtCore/QtEndian>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "narpackage.h"
#include "shell_helper.h"

using namespace qltest;

namespace {

// One table entry as a case states it. Offset counts from the start of the file, and nothing here
// compares offset or size with the data, so a case can describe impossible entries.
struct Record {
  QByteArray name;
  quint64 offset;
  quint64 size;
};

// A package by hand: data, then the records, then the trailer (or tableOffset).
QByteArray package(const QByteArray& data, const std::vector<Record>& records,
                   qint64 tableOffset = -1) {
  // With "data" and no records the file is 4 bytes of data and a trailer holding 4. That is where
  // the records would start, so the trailer points at itself.
  QByteArray bytes = data;
  for (const Record& r : records) {
    // Zeroing pads shorter names. A name may have at most 114 bytes: it then fills its field with
    // no zero behind it, and a longer one would run into the offset.
    uchar record[nar::kRecordSize] = {};
    memcpy(record, r.name.constData(), static_cast<size_t>(r.name.size()));
    // Both numbers are big-endian 64-bit values: the offset takes bytes 114 to 121 of the record,
    // the size bytes 122 to 129.
    qToBigEndian<quint64>(r.offset, record + 114);
    qToBigEndian<quint64>(r.size, record + 122);
    bytes += QByteArray(reinterpret_cast<const char*>(record), nar::kRecordSize);
  }
  uchar trailer[nar::kTrailerSize];
  // A negative tableOffset, the default, stands for the true place of the table, right behind the
  // data. Other values are written as they are, which lets a case point outside the file.
  qToBigEndian<quint64>(tableOffset < 0 ? static_cast<quint64>(data.size()) : tableOffset, trailer);
  return bytes + QByteArray(reinterpret_cast<const char*>(trailer), nar::kTrailerSize);
}

}  // namespace

// Names found by walking a directory are put in lower case unless --keep-case is given, while a
// name given as NAME=FILE keeps its case.
TEST(NarPackage, ReadsWhatThePackerWrites) {
  ensureApp();
  QTemporaryDir dir;
  writeFile(dir.filePath(QStringLiteral("src/Index.HTML")), "<p>start</p>");
  writeFile(dir.filePath(QStringLiteral("src/App/Img/Logo.png")), QByteArray(3000, 'x'));
  writeFile(dir.filePath(QStringLiteral("src/empty.txt")), "");
  writeFile(dir.filePath(QStringLiteral("extra.bin")), "extra");
  const QString nar = dir.filePath(QStringLiteral("out.nar"));
  ASSERT_TRUE(narpack({nar, dir.filePath(QStringLiteral("src")),
                       QStringLiteral("Kept/Case.bin=") + dir.filePath(QStringLiteral("extra.bin"))}));

  const QHash<QString, TOC> toc = nar::readToc(nar);
  // Three files below src and the extra one make four entries; the directories App and Img get
  // none of their own.
  ASSERT_EQ(toc.size(), 4);
  EXPECT_EQ(nar::readEntry(nar, toc.value(QStringLiteral("index.html"))), QByteArray("<p>start</p>"));
  EXPECT_EQ(nar::readEntry(nar, toc.value(QStringLiteral("app/img/logo.png"))), QByteArray(3000, 'x'));
  EXPECT_EQ(nar::readEntry(nar, toc.value(QStringLiteral("Kept/Case.bin"))), QByteArray("extra"));
  // value() returns a default TOC for an unknown key, so the size check below means something only
  // once the entry is known to exist.
  EXPECT_TRUE(toc.contains(QStringLiteral("empty.txt")));
  EXPECT_EQ(toc.value(QStringLiteral("empty.txt")).size, 0);

  const QString kept = dir.filePath(QStringLiteral("kept.nar"));
  ASSERT_TRUE(narpack({QStringLiteral("--keep-case"), kept, dir.filePath(QStringLiteral("src"))}));
  EXPECT_TRUE(nar::readToc(kept).contains(QStringLiteral("App/Img/Logo.png")));
}

TEST(NarPackage, PackerRefusesNamesLongerThanARecordHolds) {
  QTemporaryDir dir;
  writeFile(dir.filePath(QStringLiteral("f")), "x");
  // 115 characters, one more than the 114 bytes of the name field. The refusal must also leave no
  // output file behind.
  const QString name = QString(115, QLatin1Char('n'));
  EXPECT_FALSE(narpack({dir.filePath(QStringLiteral("o.nar")), name + "=" + dir.filePath(QStringLiteral("f"))}));
  EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("o.nar"))));
}

TEST(NarPackage, HandlesTheEdgesOfTheTable) {
  ensureApp();
  const QByteArray full114(nar::kNameSize, 'a');
  // Reading is bounded by the file and not by the data area: an entry at offset 2 asking for 500
  // bytes also gets the records and the trailer that follow. Offset 1 << 31 is 2147483648, one
  // above the largest signed 32-bit number; that record alone is dropped and "ok" beside it stays.
  struct Case {
    const char* what;
    QByteArray bytes;
    QHash<QString, QByteArray> expected;  // name -> entry bytes
  } cases[] = {
      {"trailer pointing at itself gives an empty table", package("data", {}), {}},
      {"trailer outside the file", package("data", {{"a", 0, 4}}, 1 << 20), {}},
      {"shorter than a trailer", QByteArray("abc"), {}},
      {"name filling all 114 bytes; empty name",
       package("0123456789", {{full114, 0, 3}, {"", 3, 2}}),
       {{QString::fromLatin1(full114), "012"}, {QString(), "34"}}},
      {"later record of the same name wins", package("0123", {{"x", 0, 1}, {"x", 2, 2}}), {{"x", "23"}}},
      {"entry past the end gives what exists", package("0123", {{"x", 2, 500}}),
       {{"x", package("0123", {{"x", 2, 500}}).mid(2)}}},
      {"offset beyond 32 signed bits is left out", package("0123", {{"big", 1ULL << 31, 1}, {"ok", 0, 1}}),
       {{"ok", "0"}}},
      {"UTF-8 names", package("ab", {{QString::fromUtf8("página.html").toUtf8(), 0, 2}}),
       {{QString::fromUtf8("página.html"), "ab"}}},
  };
  for (const Case& c : cases) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.nar"));
    writeFile(path, c.bytes);
    const QHash<QString, TOC> toc = nar::readToc(path);
    // Equal sizes together with the contains() checks below show that the table holds exactly the
    // expected names, with none added.
    EXPECT_EQ(toc.size(), c.expected.size()) << c.what;
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it) {
      ASSERT_TRUE(toc.contains(it.key())) << c.what;
      EXPECT_EQ(nar::readEntry(path, toc.value(it.key())), it.value()) << c.what;
    }
  }
  // A file that cannot be opened gives an empty table, just like a damaged one.
  EXPECT_TRUE(nar::readToc(QStringLiteral("/nonexistent/p.nar")).isEmpty());
}

// With no package present the answer is the bare name "wapp.nar"; otherwise it is an absolute
// path. The directory z.nar is passed over although its name sorts last, and C.NAR with its
// upper-case ending is not chosen either.
TEST(NarPackage, ChoosesTheLastPackageOfTheProgramDirectory) {
  ensureApp();
  QTemporaryDir dir;
  EXPECT_EQ(nar::choosePackage(dir.path()), QStringLiteral("wapp.nar"));
  writeFile(dir.filePath(QStringLiteral("b.nar")), "");
  writeFile(dir.filePath(QStringLiteral("A.nar")), "");
  writeFile(dir.filePath(QStringLiteral("C.NAR")), "");
  QDir(dir.path()).mkdir(QStringLiteral("z.nar"));
  EXPECT_EQ(nar::choosePackage(dir.path()), QDir(dir.path()).absoluteFilePath(QStringLiteral("b.nar")));
}

// A package runs its pages and settings with the shell's rights: it counts only
// where no one but root or the shell's own user can change it.
TEST(NarPackage, TrustsOnlyPackagesThatNoOtherUserCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other users need a test run as root";
  ensureApp();
  QTemporaryDir dir;
  // chown() takes plain numbers, so no account with this id has to exist.
  const uid_t nobody = 65534;
  // Write access to a directory is enough to replace a file in it, whoever owns the file, so the
  // directory counts as much as the package. The sticky bit makes the difference between 01777 and
  // 0777: it keeps others from renaming or deleting root's file. The owner of a directory can do
  // so in any case, hence the refusal of root's package in another user's directory.
  struct Case {
    const char* what;
    mode_t dirMode;
    uid_t dirOwner;
    mode_t fileMode;
    uid_t fileOwner;
    uid_t user;  // the shell's effective user
    bool linkFromTrusted;  // reached through a link in a trusted directory
    bool trusted;
  } cases[] = {
      {"root's package in root's directory", 0755, 0, 0644, 0, 0, false, true},
      {"another user's package in a sticky world-writable directory", 01777, 0, 0644, nobody, 0, false, false},
      {"root's package in a sticky world-writable directory", 01777, 0, 0644, 0, 0, false, true},
      {"root's package in a world-writable directory", 0777, 0, 0644, 0, 0, false, false},
      {"root's package in a group-writable directory", 0775, 0, 0644, 0, 0, false, false},
      {"a group-writable package", 0755, 0, 0664, 0, 0, false, false},
      {"a package in another user's directory", 0755, nobody, 0644, 0, 0, false, false},
      {"the user's own package, for the user's shell", 0755, nobody, 0644, nobody, nobody, false, true},
      {"the user's own package, for root", 0755, nobody, 0644, nobody, 0, false, false},
      {"a link to a package in a world-writable directory", 0777, 0, 0644, 0, 0, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const QString where = dir.filePath(QStringLiteral("d%1").arg(++n));
    QDir().mkpath(where);
    const QString file = where + QStringLiteral("/wapp.nar");
    writeFile(file, package("x", {{"a", 0, 1}}));
    // Owner and mode are set explicitly because what writeFile() and mkpath() leave behind depends
    // on the umask and on the user running the test.
    ASSERT_EQ(::chown(QFile::encodeName(file).constData(), c.fileOwner, c.fileOwner), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), c.fileMode), 0);
    ASSERT_EQ(::chown(QFile::encodeName(where).constData(), c.dirOwner, c.dirOwner), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(where).constData(), c.dirMode), 0);
    QString path = file;
    if (c.linkFromTrusted) {
      // The link lies in the temporary directory itself, which belongs to root here and is closed
      // to others. The refusal must therefore come from the directory the link leads to.
      path = dir.filePath(QStringLiteral("link%1.nar").arg(n));
      ASSERT_TRUE(QFile::link(file, path));
    }
    QString reason;
    EXPECT_EQ(nar::trustedLocation(path, c.user, &reason), c.trusted) << c.what << ": " << reason.toStdString();
    // A refusal has to come with a reason.
    if (!c.trusted) {
      EXPECT_FALSE(reason.isEmpty()) << c.what;
    }
  }
  QString reason;
  // A package that does not exist is refused too.
  EXPECT_FALSE(nar::trustedLocation(dir.filePath(QStringLiteral("nada.nar")), 0, &reason));
}
