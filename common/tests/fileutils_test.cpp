/*
 * Checks path splitting, system locations, permission tests, file copying and atomic replacement
 * against real files in temporary directories. The path tests are plain tables of input and
 * result; the others prepare a directory, make the call, and then read back contents, modes and
 * directory listings. The copy and replacement tests share one expectation: a target holds either
 * its old content or the complete new one, and no temporary file stays behind after a failure.
 * Progress reports from CpFile collect in a global list that a test clears before each recorded
 * copy.
 */
#include "fileutils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <tuple>
#include <vector>

#include "testfiles.h"

using korinst::TryReadFile;
using korinst::ScopedEnv;
using korinst::TempDir;
using korinst::WriteFile;

namespace {

TEST(PathSplitting, ChangeFileExt) {
  // Only a dot after the last slash starts an extension, so "dir.d/file" gains one and keeps its
  // directory. The new extension may come with or without its dot, and an empty one removes the
  // old. A path without a file name is returned unchanged, a name that is all extension such as
  // ".profile" is replaced whole, and null in either argument gives an empty string.
  struct Case {
    const char* path;
    const char* ext;
    const char* result;
  };
  const Case cases[] = {
      {"dir/file.txt", "cfg", "dir/file.cfg"}, {"dir/file.txt", ".cfg", "dir/file.cfg"},
      {"dir/file.txt", "", "dir/file"},        {"dir/file", "cfg", "dir/file.cfg"},
      {"dir.d/file", "cfg", "dir.d/file.cfg"}, {"file.tar.gz", "zip", "file.tar.zip"},
      {"dir/", "cfg", "dir/"},                 {".profile", "bak", ".bak"},
      {"", "cfg", ""},                         {"dir/file", "", "dir/file"},
      {nullptr, "cfg", ""},                    {"a.b", nullptr, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChangeFileExt(c.path, c.ext), c.result)
        << (c.path ? c.path : "null") << " + " << (c.ext ? c.ext : "null");
  }
  EXPECT_EQ(ChangeFileExt(std::string("x/y.z"), std::string("w")), "x/y.w");
}

TEST(PathSplitting, PathNameExtensionAndDelimiters) {
  // The directory part keeps its slash, so directory and name joined give back the path. Including
  // a delimiter adds one only where none ends the path, which turns an empty path into "/".
  // Excluding removes a single slash: "a//" becomes "a/" and "/" becomes empty.
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
    const char* ext;
    const char* include;
    const char* exclude;
  };
  const Case cases[] = {
      {"/x", "/", "x", "", "/x/", "/x"},
      {"name", "", "name", "", "name/", "name"},
      {"a/b/", "a/b/", "", "", "a/b/", "a/b"},
      {"a/b.c/d", "a/b.c/", "d", "", "a/b.c/d/", "a/b.c/d"},
      {"a/b.", "a/", "b.", "", "a/b./", "a/b."},
      {"a/.profile", "a/", ".profile", "profile", "a/.profile/", "a/.profile"},
      {"/usr/lib/korcfg.so", "/usr/lib/", "korcfg.so", "so", "/usr/lib/korcfg.so/",
       "/usr/lib/korcfg.so"},
      {"", "", "", "", "/", ""},
      {"a//", "a//", "", "", "a//", "a/"},
      {"/", "/", "", "", "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExtractFilePath(c.path), c.dir);
    EXPECT_EQ(ExtractFileName(c.path), c.name);
    EXPECT_EQ(ExtractFileExt(c.path), c.ext);
    EXPECT_EQ(IncludePathDelimiter(c.path), c.include);
    EXPECT_EQ(ExcludePathDelimiter(c.path), c.exclude);
    EXPECT_EQ(ExtractFilePath(std::string(c.path)), c.dir);
  }
  // The typed variable selects the const char* overloads, which a bare nullptr would not do
  // reliably beside std::string ones.
  const char* null = nullptr;
  EXPECT_EQ(ExtractFilePath(null), "");
  EXPECT_EQ(ExtractFileName(null), "");
  EXPECT_EQ(ExtractFileExt(null), "");
  EXPECT_EQ(IncludePathDelimiter(null), "");
  EXPECT_EQ(GetPathDelimiter(), '/');
}

TEST(SystemLocations, CurrentDirectoryAndProgram) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(GetCurDir(), IncludePathDelimiter(cwd));
  std::string exe = GetExeName();
  // This is the name of the test program itself; renaming the build target means changing it here.
  EXPECT_EQ(ExtractFileName(exe), "common_fileutils_test");
  EXPECT_EQ(exe[0], '/');
}

TEST(SystemLocations, UserPathFromHome) {
  struct Case {
    const char* home;
    const char* result;
  };
  // An unset HOME gives a bare "~" without a slash, while an empty one is treated as a path and
  // becomes "/".
  const Case cases[] = {{nullptr, "~"}, {"", "/"}, {"/home/ana", "/home/ana/"}, {"/root/", "/root/"}};
  for (const Case& c : cases) {
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(GetUserPath(UserPathHome), c.result) << (c.home ? c.home : "unset");
  }
}

TEST(SystemLocations, TemporaryDirectoryLooksOnlyAtTheFirstVariableSet) {
  TempDir dir;
  const std::string exeDir = ExtractFilePath(GetExeName());
  const std::string missing = dir / "missing";
  // The directory without its final slash is used as input, so a matching result shows that the
  // slash is added.
  const std::string existing = ExcludePathDelimiter(dir.dir());
  // TMP is looked at first, then TEMP, then TMPDIR. The first one set decides alone, even if it is
  // empty or names a missing directory: the answer is then the program's own directory and later
  // variables are not tried. Only when none is set does "/tmp/" apply.
  struct Case {
    const char* tmp;
    const char* temp;
    const char* tmpdir;
    std::string result;
  };
  const Case cases[] = {
      {existing.c_str(), nullptr, nullptr, dir.dir()},
      {dir.dir().c_str(), "/nowhere", nullptr, dir.dir()},
      {missing.c_str(), existing.c_str(), nullptr, exeDir},
      {nullptr, existing.c_str(), "/nowhere", dir.dir()},
      {nullptr, nullptr, existing.c_str(), dir.dir()},
      {"", existing.c_str(), nullptr, exeDir},
      {nullptr, nullptr, nullptr, "/tmp/"},
  };
  for (const Case& c : cases) {
    ScopedEnv tmp("TMP", c.tmp);
    ScopedEnv temp("TEMP", c.temp);
    ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(GetTmpPath(), c.result) << (c.tmp ? c.tmp : "-") << " " << (c.temp ? c.temp : "-");
  }
}

TEST(SystemLocations, TemporaryFileIsNewEmptyAndPrivate) {
  TempDir dir;
  ScopedEnv tmp("TMP", dir.dir().c_str());
  std::string a = GetTmpFileName();
  std::string b = GetTmpFileName();
  EXPECT_NE(a, b);
  for (const std::string& name : {a, b}) {
    EXPECT_EQ(ExtractFilePath(name), dir.dir());
    std::string base = ExtractFileName(name);
    // The name is "tmp" followed by six more characters.
    EXPECT_EQ(base.size(), 9u);
    EXPECT_EQ(base.compare(0, 3, "tmp"), 0);
    struct stat st;
    // The file must already exist when the name is returned, which keeps another process from
    // taking the name first. Its mode gives access to the owner only.
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST(PermissionChecks, ReadWriteAndDirectories) {
  TempDir dir;
  WriteFile(dir / "f", "data");
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  struct Case {
    std::string path;
    bool read, write, isDir;
  };
  // A directory counts as readable but not as writable, even though files can be created inside
  // it. An empty path fails all three checks.
  const Case cases[] = {
      {dir / "f", true, true, false},
      {dir / "d", true, false, true},
      {dir / "missing", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FilePermToRead(c.path), c.read);
    EXPECT_EQ(FilePermToWrite(c.path), c.write);
    EXPECT_EQ(DirExists(c.path), c.isDir);
  }
  EXPECT_FALSE(TryReadFile(dir / "missing"));  // not created by the check
  EXPECT_EQ(TryReadFile(dir / "f"), "data");   // nor changed
  EXPECT_FALSE(FilePermToRead(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(DirExists(static_cast<const char*>(nullptr)));
}

// --- CpFile -----------------------------------------------------------------

using ProgressCall = std::tuple<uint32_t, uint32_t, uint16_t, bool>;
// Record only appends, so a test has to clear this list before the copy it wants to examine.
std::vector<ProgressCall> g_calls;

void Record(const void* sender, uint32_t done, uint32_t total, uint16_t percent, bool finished) {
  // The copies here are made without a sender, so the callback must receive null.
  EXPECT_EQ(sender, nullptr);
  g_calls.emplace_back(done, total, percent, finished);
}

TEST(CpFile, ReportsProgressPerBlock) {
  TempDir dir;
  struct Case {
    size_t size;
    std::vector<ProgressCall> calls;
  };
  // One report opens the copy, one follows each block of up to 65536 bytes, and a last one carries
  // the finished flag. After the first block of 100000 bytes, 65536 * 100 / 100000 is cut down to
  // 65. An empty file still gets a middle report, and its percentage is 0 instead of a division by
  // zero.
  const Case cases[] = {
      {0, {{0, 0, 0, false}, {0, 0, 0, false}, {0, 0, 0, true}}},
      {100000,
       {{0, 100000, 0, false},
        {65536, 100000, 65, false},
        {100000, 100000, 100, false},
        {100000, 100000, 100, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data(c.size, '\0');
    // Varying bytes, zeros among them, would reveal a copy that treats the data as text.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    WriteFile(dir / "src", data);
    g_calls.clear();
    EXPECT_TRUE(CpFile(Record, dir / "src", dir / "dst", 0, true));
    EXPECT_EQ(g_calls, c.calls);
    EXPECT_EQ(TryReadFile(dir / "dst"), data);
  }
}

TEST(CpFile, CopiesFromAnOffset) {
  TempDir dir;
  WriteFile(dir / "src", "0123456789");
  struct Case {
    uint32_t offset;
    const char* result;
  };
  // An offset at or beyond the end of the source is not an error: the copy succeeds and the
  // destination is empty. Overwriting is allowed because every case after the first finds the
  // previous result in place.
  const Case cases[] = {{0, "0123456789"}, {4, "456789"}, {10, ""}, {50, ""}};
  for (const Case& c : cases) {
    EXPECT_TRUE(CpFile(dir / "src", dir / "dst", c.offset, true));
    EXPECT_EQ(TryReadFile(dir / "dst"), c.result) << c.offset;
  }
  g_calls.clear();
  EXPECT_TRUE(CpFile(Record, dir / "src", dir / "dst", 4, true));
  ASSERT_FALSE(g_calls.empty());
  // done counts only what this call copied, so the percentage stays below 100.
  EXPECT_EQ(g_calls.back(), ProgressCall(6, 10, 60, true));
}

TEST(CpFile, OverwriteRulesAndFailures) {
  TempDir dir;
  WriteFile(dir / "src", "new");
  WriteFile(dir / "dst", "old");
  // Without the overwrite flag an existing destination is refused and left alone, while a new name
  // is still accepted.
  EXPECT_FALSE(CpFile(dir / "src", dir / "dst", 0, false));
  EXPECT_EQ(TryReadFile(dir / "dst"), "old");
  EXPECT_TRUE(CpFile(dir / "src", dir / "fresh", 0, false));
  EXPECT_EQ(TryReadFile(dir / "fresh"), "new");
  // Neither a missing source, a null path nor a missing target directory may touch the existing
  // destination, although overwriting is allowed.
  EXPECT_FALSE(CpFile(dir / "missing", dir / "dst", 0, true));
  EXPECT_FALSE(CpFile(static_cast<const char*>(nullptr), (dir / "dst").c_str(), 0, true));
  EXPECT_FALSE(CpFile(dir / "src", dir / "nodir/dst", 0, true));
  EXPECT_EQ(TryReadFile(dir / "dst"), "old");

  // The destination keeps its mode when it is replaced.
  ASSERT_EQ(::chmod((dir / "dst").c_str(), 0640), 0);
  EXPECT_TRUE(CpFile(dir / "src", dir / "dst", 0, true));
  struct stat st;
  ASSERT_EQ(::stat((dir / "dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(TryReadFile(dir / "dst"), "new");
}

TEST(CpFile, AFailedCopyLeavesTheOldDestination) {
  TempDir dir;
  WriteFile(dir / "src", std::string(300000, 's'));
  WriteFile(dir / "dst", "old");
  // The file size limit applies to a whole process, and lowering the hard limit usually cannot be
  // undone, so the copy runs in a child and the other tests keep their limits.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Room for the first block only: the disk "fills up" half-way.
    struct rlimit lim = {70000, 70000};
    ::signal(SIGXFSZ, SIG_IGN);
    // With 70000 bytes allowed, the first block of 65536 fits and the next write fails. Ignoring
    // SIGXFSZ turns that into an ordinary write error instead of killing the child. The child
    // leaves through _exit so that it does not run the test program's own exit handling. Status 0
    // means the copy was refused as expected, 1 that it claimed success, and 10 that the limit
    // could not be set.
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(10);
    ::_exit(CpFile(dir / "src", dir / "dst", 0, true) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(TryReadFile(dir / "dst"), "old");
  // The partly written data must be gone too, so only the two original names remain.
  EXPECT_EQ(dir.List(), (std::set<std::string>{"dst", "src"}));
}

// A record of the program's own replaces its name, whatever is there: a link planted in its
// place is replaced and the file it names stays as it was (a settings file's link is
// followed, as before); a FIFO is replaced, not written into; a directory is not replaced.
TEST(AtomicFileTest, ARecordReplacesItsNameWhateverIsThere) {
  TempDir dir;
  WriteFile(dir / "named", "the administrator's");
  struct Case {
    const char* what;
    // The lambdas return void because the ASSERT macros need a function without a result. A failed
    // one ends only the lambda, not the test.
    std::function<void(const std::string& path)> plant;
    bool replaced;
  };
  const Case cases[] = {
      {"a symbolic link", [&](const std::string& path) { ASSERT_EQ(symlink((dir / "named").c_str(), path.c_str()), 0); },
       true},
      {"a dangling link", [&](const std::string& path) { ASSERT_EQ(symlink((dir / "none").c_str(), path.c_str()), 0); },
       true},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, true},
      {"a file", [](const std::string& path) { WriteFile(path, "old"); }, true},
      {"a directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "record";
    c.plant(path);
    // A new object for each case means that an attempt which fails, as with the directory, is
    // cleaned up when the iteration ends.
    AtomicFile file;
    // The chain stops at the first failure, so Commit runs only after a complete write, and the
    // test accepts a refusal at any of the three steps.
    const bool done = file.Open(path, 0644, AtomicFile::Link::kReplaceName) && file.Write("new") && file.Commit();
    EXPECT_EQ(done, c.replaced);
    struct stat st {};
    // lstat does not follow links, so a link left in place would show up as a link and not as the
    // regular file behind it.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(S_ISREG(st.st_mode), c.replaced);
    if (c.replaced) { EXPECT_EQ(TryReadFile(path), "new"); }
    EXPECT_EQ(TryReadFile(dir / "named"), "the administrator's");
    EXPECT_FALSE(::access((dir / "none").c_str(), F_OK) == 0) << "nothing made through the link";
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
  }
  // A settings file's link is followed.
  ASSERT_EQ(symlink((dir / "named").c_str(), (dir / "settings").c_str()), 0);
  // Opened without the kReplaceName argument, the file behind the link is rewritten.
  AtomicFile settings;
  ASSERT_TRUE(settings.Open(dir / "settings") && settings.Write("changed") && settings.Commit());
  EXPECT_EQ(TryReadFile(dir / "named"), "changed");
}

// A record of the program's own is read only from a regular file: a link, a FIFO (no wait
// for a writer) or a directory in its place is said, and nothing there is no refusal.
TEST(OwnRecordTest, OnlyARegularFileIsOpenedAndNothingWaits) {
  TempDir dir;
  WriteFile(dir / "named", "data");
  using R = OwnRecordFile::Refusal;
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> plant;
    // A missing file gives kNone just as a good one does, so the descriptor has to be checked as
    // well: it is negative when nothing was opened.
    R refusal;
    bool opened;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, R::kNone, false},
      {"a file", [](const std::string& path) { WriteFile(path, "data"); }, R::kNone, true},
      {"a symbolic link", [&](const std::string& path) { ASSERT_EQ(symlink((dir / "named").c_str(), path.c_str()), 0); },
       R::kLink, false},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, R::kFifo, false},
      {"a directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }, R::kDirectory, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "record";
    c.plant(path);
    const OwnRecordFile file = OpenOwnRecord(path);
    EXPECT_EQ(file.refusal, c.refusal) << OwnRecordRefusalText(file.refusal);
    EXPECT_EQ(file.fd >= 0, c.opened);
    if (file.fd >= 0) {
      // A descriptor left in non-blocking mode would surprise later readers, so the flag must be
      // clear by the time the caller receives it.
      EXPECT_EQ(::fcntl(file.fd, F_GETFL) & O_NONBLOCK, 0) << "blocking again once taken";
      char bytes[8] = {};
      // "data" is four bytes long; the larger buffer shows that nothing follows it.
      EXPECT_EQ(::read(file.fd, bytes, sizeof bytes), 4);
      ::close(file.fd);
    }
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
  }
}

TEST(AtomicFileTest, TargetChangesOnlyAtCommit) {
  TempDir dir;
  WriteFile(dir / "t", "old");
  {
    // This object goes out of scope without Commit, which must discard the new content and remove
    // its temporary file.
    AtomicFile file;
    ASSERT_TRUE(file.Open(dir / "t"));
    ASSERT_TRUE(file.Write("new"));
    EXPECT_EQ(TryReadFile(dir / "t"), "old");
  }
  EXPECT_EQ(TryReadFile(dir / "t"), "old");
  EXPECT_EQ(dir.List(), std::set<std::string>{"t"});

  AtomicFile file;
  // The mode passed to Open ends up on the replaced file.
  ASSERT_TRUE(file.Open(dir / "t", 0600));
  ASSERT_TRUE(file.Write("new"));
  ASSERT_TRUE(file.Commit());
  EXPECT_EQ(TryReadFile(dir / "t"), "new");
  struct stat st;
  ASSERT_EQ(::stat((dir / "t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.List(), std::set<std::string>{"t"});
  // The same object can be opened again after a commit, and a failed Open leaves a nonzero error
  // code.
  EXPECT_FALSE(file.Open(dir / "nodir/t"));
  EXPECT_NE(file.GetError(), 0);
}

TEST(AtomicFileTest, StaleTemporaryFilesOfACrashAreFoundByTheirNameAndAge) {
  TempDir dir;
  // What an interrupted replacement leaves, and what must stay: the target, other
  // names, a replacement under way right now (young).
  const std::string old[] = {".t.Ab12Cd", ".other.cfg.zzzzzz", "t", ".t.toolong1", "t.Ab12Cd", ".t.Ab-2Cd"};
  // A leftover is named with a dot, the target's name, another dot and six letters or digits. Of
  // these names, ".t.Ab12Cd" fits target "t" and ".other.cfg.zzzzzz" fits "other.cfg". The others
  // lack the leading dot, have too many characters at the end, or contain a hyphen there.
  for (const std::string& name : old) WriteFile(dir / name, "x");
  ASSERT_EQ(::mkdir((dir / ".t.D1r000").c_str(), 0700), 0);
  // Thirty seconds is enough to count as stale. The times are set after the files are written,
  // since writing would make them young again.
  const timeval past[2] = {{::time(nullptr) - 30, 0}, {::time(nullptr) - 30, 0}};
  for (const std::string& name : old) ASSERT_EQ(::utimes((dir / name).c_str(), past), 0);
  ASSERT_EQ(::utimes((dir / ".t.D1r000").c_str(), past), 0);
  {
    AtomicFile young;
    // This leaves a temporary file of the right form in the directory, and only its age protects
    // it.
    ASSERT_TRUE(young.Open(dir / "t"));
    std::vector<std::string> found = StaleTmpEntries(dir.dir(), "t");
    // Directory order is not fixed, so the list is sorted before it is compared.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{dir / ".t.Ab12Cd", dir / ".t.D1r000"}));
    // Without a target name, the leftover of "other.cfg" is listed as well.
    EXPECT_EQ(StaleTmpEntries(dir.dir()).size(), 3u);
    // Listing includes the directory, but removal deletes only the two files. Eight entries less
    // two leaves six.
    EXPECT_EQ(RemoveStaleTmpFiles(dir.dir()), 2);
    EXPECT_EQ(dir.List().size(), 6u) << "the young one, the directory and the four others";
  }
}

}  // namespace
