// The UPS list (srvlist.cfg, new UPS directories from "default") and the
// server lists of pwrcli.cfg.
#include <cstring>
#include <string>

#include "korcfg_helper.h"

namespace kortest {
namespace {

// Sets up the "default" directory from which new UPS directories are filled. The [FILES] section
// of its korcfg.cfg names the files to copy; the empty entry C names none and must not make an add
// fail.
class UpsList : public KorCfgTest {
 protected:
  void SetUp() override {
    KorCfgTest::SetUp();
    std::filesystem::create_directories(Path("default"));
    WriteFile(Path("default/korcfg.cfg"), "[FILES]\nA = pwrsrv.cfg\nB = upscfg01.cfg\nC =\n");
    WriteFile(Path("default/pwrsrv.cfg"), "[UPS]\nCOMMPORT = 3\n");
    WriteFile(Path("default/upscfg01.cfg"), "[UPSCFG]\nVERSION = 2\n");
  }
  std::string Item(unsigned index) {
    char id[256];
    // The buffer holds no zero byte beforehand, so the text compares equal only if the call ends
    // the string itself.
    std::memset(id, 'x', sizeof id);
    if (!cfg.GetUpsListItem(index, id)) return "<fail>";
    return id;
  }
};

// One id has two spellings: the key in srvlist.cfg is the bare number, 7, while the value and the
// directory are padded to three digits, 007.
TEST_F(UpsList, AddNormalisesTheIdAndFillsTheDirectory) {
  ASSERT_EQ(cfg.AddUpsListItem("7"), 1);
  EXPECT_EQ(IniValue(Path("srvlist.cfg"), "SRVLIST", "7"), "007");
  EXPECT_EQ(ReadFile(Path("007/pwrsrv.cfg")), "[UPS]\nCOMMPORT = 3\n");
  EXPECT_TRUE(FileExists(Path("007/upscfg01.cfg")));
  EXPECT_EQ(cfg.GetUpsListCount(), 1u);
  EXPECT_EQ(Item(0), "007");
}

// An id is one to three digits with a value of at most 99, so "0007" fails by length and "100" by
// value. Signs, blanks and trailing letters are not skipped, which also keeps a path such as
// "../5" from naming a directory.
TEST_F(UpsList, MalformedIdsAreRefusedAndChangeNothing) {
  for (const char* id : {"100", "-1", "abc", "", "0007", "+7", " 7", "7 ", "../5", "1e", "99a"}) {
    EXPECT_EQ(cfg.AddUpsListItem(id), 0) << "'" << id << "'";
    EXPECT_EQ(cfg.RemUpsListItem(id), 0) << "'" << id << "'";
  }
  EXPECT_EQ(cfg.AddUpsListItem(nullptr), 0);
  EXPECT_EQ(cfg.RemUpsListItem(nullptr), 0);
  EXPECT_FALSE(FileExists(Path("srvlist.cfg")));
  // Nothing but what the fixture put there may be left, so a refused id has made no directory, not
  // even a temporary one.
  for (const auto& entry : std::filesystem::directory_iterator(inst()))
    EXPECT_TRUE(entry.path().filename() == "default" || entry.path().filename() == "korcfg.so")
        << entry.path();
}

TEST_F(UpsList, ValidIdForms) {
  // Leading zeros do not matter: "099" gives key 99 and directory 099, "07" gives key 7 and
  // directory 007.
  struct Case { const char* id; const char* dir; const char* key; } cases[] = {
      {"0", "000", "0"}, {"07", "007", "7"}, {"099", "099", "99"}, {"42", "042", "42"}};
  for (const Case& c : cases) {
    ASSERT_EQ(cfg.AddUpsListItem(c.id), 1) << c.id;
    EXPECT_TRUE(FileExists(Path(std::string(c.dir) + "/pwrsrv.cfg"))) << c.id;
    EXPECT_EQ(IniValue(Path("srvlist.cfg"), "SRVLIST", c.key), c.dir) << c.id;
  }
}

// A directory that is already there keeps its contents: files are neither replaced nor completed
// from the templates, so upscfg01.cfg stays absent.
TEST_F(UpsList, ExistingDirectoryIsOnlyListed) {
  std::filesystem::create_directories(Path("003"));
  WriteFile(Path("003/pwrsrv.cfg"), "mine");
  ASSERT_EQ(cfg.AddUpsListItem("3"), 1);
  EXPECT_EQ(ReadFile(Path("003/pwrsrv.cfg")), "mine");
  EXPECT_FALSE(FileExists(Path("003/upscfg01.cfg")));
}

// A directory is made whole or not at all: a listed file that is missing leaves no
// directory behind (and nothing beside it), so a retry does not list a half-made one.
TEST_F(UpsList, MissingTemplateOrFileFailsWithoutListing) {
  std::filesystem::remove(Path("default/upscfg01.cfg"));
  EXPECT_EQ(cfg.AddUpsListItem("4"), 0);
  EXPECT_FALSE(FileExists(Path("004")));
  EXPECT_FALSE(FileExists(Path("srvlist.cfg")));
  // The second try must fail like the first. Had a directory been left behind, it would now pass
  // as an existing one and be listed.
  EXPECT_EQ(cfg.AddUpsListItem("4"), 0);
  EXPECT_FALSE(FileExists(Path("004")));
  for (const auto& entry : std::filesystem::directory_iterator(inst()))
    EXPECT_TRUE(entry.path().filename() == "default" || entry.path().filename() == "korcfg.so") << entry.path();

  // Without the template directory there is no list of files to copy, and the add fails in the
  // same way.
  std::filesystem::remove_all(Path("default"));
  EXPECT_EQ(cfg.AddUpsListItem("5"), 0);
  EXPECT_FALSE(FileExists(Path("005")));
}

// A device settings store switches description files off in "default" too
// (_upscfgNN.cfgx): a new directory still receives every listed file, under its listed
// name, since its settings are "Auto".
TEST_F(UpsList, ADescriptionFileSwitchedOffInTheTemplatesIsStillCopied) {
  // The switched-off name is the listed one with '_' in front and 'x' behind. The copy looks for
  // it when the listed name is missing, and writes the file under the listed name.
  std::filesystem::rename(Path("default/upscfg01.cfg"), Path("default/_upscfg01.cfgx"));
  ASSERT_EQ(cfg.AddUpsListItem("6"), 1);
  EXPECT_EQ(ReadFile(Path("006/upscfg01.cfg")), "[UPSCFG]\nVERSION = 2\n");
  EXPECT_EQ(ReadFile(Path("006/pwrsrv.cfg")), "[UPS]\nCOMMPORT = 3\n");
  EXPECT_FALSE(FileExists(Path("006/_upscfg01.cfgx")));
  EXPECT_EQ(IniValue(Path("srvlist.cfg"), "SRVLIST", "6"), "006");
  // The mode is compared exactly: the owner may write, and others may read and enter.
  EXPECT_EQ(std::filesystem::status(Path("006")).permissions(), std::filesystem::perms(0755));
}

// The count takes in entries whose value is not valid, so a failing index does not mean the end of
// the list. A caller has to go on up to the count: here 3 to 5 fail and 6 is good again.
TEST_F(UpsList, ItemsComeInKeyTextOrderAndAreValidated) {
  WriteFile(Path("srvlist.cfg"),
            "[SRVLIST]\n2 = 002\n10 = 010\n3 = 5\n4 = 1234\n5 = abc\n6 =\n7 = 07\n");
  EXPECT_EQ(cfg.GetUpsListCount(), 7u);
  // Key order is text order: 10, 2, 3, 4, 5, 6, 7.
  EXPECT_EQ(Item(0), "010");
  EXPECT_EQ(Item(1), "002");
  // Values are padded as well: 5 is delivered as 005 and, below, 07 as 007.
  EXPECT_EQ(Item(2), "005");
  EXPECT_EQ(Item(3), "<fail>");  // 123 is no UPS directory
  EXPECT_EQ(Item(4), "<fail>");
  EXPECT_EQ(Item(5), "<fail>");
  EXPECT_EQ(Item(6), "007");
  EXPECT_EQ(Item(7), "<fail>");
  EXPECT_EQ(cfg.GetUpsListItem(0, nullptr), 0);
}

// Removal takes any valid spelling, so "001" removes key 1. Only the list entry goes; as the
// directory stays, adding the id again would bring back its old settings.
TEST_F(UpsList, RemoveKeepsTheDirectory) {
  ASSERT_EQ(cfg.AddUpsListItem("1"), 1);
  ASSERT_EQ(cfg.AddUpsListItem("2"), 1);
  EXPECT_EQ(cfg.RemUpsListItem("001"), 1);
  EXPECT_EQ(cfg.RemUpsListItem("50"), 1);  // not listed: still success
  EXPECT_EQ(cfg.GetUpsListCount(), 1u);
  EXPECT_EQ(Item(0), "002");
  EXPECT_TRUE(FileExists(Path("001/pwrsrv.cfg")));
}

// A missing srvlist.cfg reads as an empty list, not as an error.
TEST_F(UpsList, MissingListIsEmpty) {
  EXPECT_EQ(cfg.GetUpsListCount(), 0u);
  EXPECT_EQ(Item(0), "<fail>");
}

// ---------------------------------------------------------------------------

kor_srv_struct Srv(const char* name, const char* ip, uint32_t port) {
  kor_srv_struct s;
  std::memset(&s, 0, sizeof s);
  std::strncpy(s.name, name, sizeof s.name - 1);
  std::strncpy(s.ip, ip, sizeof s.ip - 1);
  s.port = port;
  return s;
}

// Holds one list handle at a time. Open closes the one before, so a pointer from an earlier Open
// must not be used after the next; TearDown closes the last while the base fixture is still up.
class ServerList : public KorCfgTest {
 protected:
  void TearDown() override {
    if (list_ != nullptr) cfg.CloseServerList(list_);
    KorCfgTest::TearDown();
  }
  // Null for file and section selects [CLILIST] in pwrcli.cfg.
  void* Open(const char* file = nullptr, const char* section = nullptr) {
    if (list_ != nullptr) cfg.CloseServerList(list_);
    list_ = cfg.OpenServerList(file, section);
    return list_;
  }
  void* list_ = nullptr;
};

// The new id is the highest one plus 1, and gaps are not filled: 1, 4 and 2 give 5, not 3. Keys
// that are not positive numbers do not count, so x and -3 give 1.
TEST_F(ServerList, NewIdsFollowTheHighestId) {
  struct Case { const char* content; const char* newKey; } cases[] = {
      {"", "1"},
      {"[CLILIST]\n1 = a;1.1.1.1;1\n4 = b;1.1.1.2;1\n2 = c;1.1.1.3;1\n", "5"},
      {"[CLILIST]\nx = a;1.1.1.1;1\n-3 = b;1.1.1.2;1\n", "1"},
  };
  for (const Case& c : cases) {
    WriteFile(Path("pwrcli.cfg"), c.content);
    void* l = Open();
    ASSERT_NE(l, nullptr);
    kor_srv_struct s = Srv("new", "10.0.0.1", 4375);
    ASSERT_EQ(cfg.AddServerListItem(l, &s), 1) << c.content;
    EXPECT_EQ(IniValue(Path("pwrcli.cfg"), "CLILIST", c.newKey), "new;10.0.0.1;4375") << c.content;
  }
}

// The rows build on each other, as an accepted entry stays in the list for the next row. The id
// moves on after a refusal too, so the accepted ones get 12 and 13.
TEST_F(ServerList, ConflictsByNameOrByAddressAndPort) {
  WriteFile(Path("pwrcli.cfg"), "[CLILIST]\n1 = alpha;10.0.0.1;4375\n2 =\n");
  void* l = Open();
  struct Case { const char* name; const char* ip; uint32_t port; int result; } cases[] = {
      {"alpha", "10.0.0.9", 5000, 0},   // same name
      {"beta", "10.0.0.1", 4375, 0},    // same address and port
      {"beta", "10.0.0.1", 4376, 1},    // same address, other port
      {"Alpha", "10.0.0.7", 4375, 1},   // names compare with case
  };
  int id = 10;
  for (const Case& c : cases) {
    kor_srv_struct s = Srv(c.name, c.ip, c.port);
    EXPECT_EQ(cfg.AddServerListItem2(l, &s, id), c.result) << c.name << " " << c.ip << ":" << c.port;
    id++;
  }
  // Entry 1, the empty entry 2 and the two accepted ones: an entry without a value is counted too.
  EXPECT_EQ(cfg.GetServerListCount(l), 4u);
}

// An entry is name;address;port, and only an empty one is refused. A port that is missing, not a
// number or too large (99999) becomes 4375, a fourth field is ignored, and a name too long for the
// record is cut.
TEST_F(ServerList, EntriesAreReadByFields) {
  WriteFile(Path("pwrcli.cfg"),
            "[CLILIST]\n1 = alpha\n2 = b;10.1.1.1;notaport\n3 = c;10.1.1.2;5000;extra\n4 =\n"
            "5 = " + std::string(30, 'n') + ";10.1.1.3;1\n6 = d;10.1.1.4;99999\n");
  void* l = Open();
  // The index is the position from 0 and the id is the key in the file, so index 2 has id 3. Index
  // 3 is the empty entry 4, which fails without hiding the entries behind it.
  struct Case { int index; int result; const char* name; const char* ip; uint32_t port; int id; } cases[] = {
      {0, 1, "alpha", "", 4375, 1},
      {1, 1, "b", "10.1.1.1", 4375, 2},
      {2, 1, "c", "10.1.1.2", 5000, 3},
      {3, 0, "", "", 0, 0},
      {4, 1, "nnnnnnnnnnnnnnnnnnnn", "10.1.1.3", 1, 5},
      {5, 1, "d", "10.1.1.4", 4375, 6},
      {6, 0, "", "", 0, 0},
      {-1, 0, "", "", 0, 0},
  };
  for (const Case& c : cases) {
    kor_srv_struct s;
    // The record and the id start with values that no row expects, so a field the call leaves
    // unset shows up as a mismatch.
    std::memset(&s, 0x7f, sizeof s);
    int id = -99;
    EXPECT_EQ(cfg.GetServerListItem2(l, c.index, &s, &id), c.result) << c.index;
    if (c.result != 1) continue;
    EXPECT_STREQ(s.name, c.name);
    EXPECT_STREQ(s.ip, c.ip);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(id, c.id);
    kor_srv_struct plain;
    EXPECT_EQ(cfg.GetServerListItem(l, c.index, &plain), 1);
    EXPECT_STREQ(plain.name, c.name);
  }
  int id = 0;
  // The record may be null when only the id is wanted.
  EXPECT_EQ(cfg.GetServerListItem2(l, 2, nullptr, &id), 1);
  EXPECT_EQ(id, 3);
}

// Changes reach the file at once, while the handle is still open, so the file is checked after
// each step without closing the list.
TEST_F(ServerList, RemoveAndClearWriteThrough) {
  WriteFile(Path("pwrcli.cfg"), "[CLILIST]\n1 = a;10.0.0.1;4375\n2 = b;10.0.0.2;4375\n3 = c;10.0.0.3;1\n[SHUTSRV]\nPOPUP = 1\n");
  void* l = Open();
  kor_srv_struct wrongPort = Srv("a", "10.0.0.1", 4376);
  // Removal by record needs the port to match as well; the name and address alone find nothing.
  EXPECT_EQ(cfg.RemServerListItem(l, &wrongPort), 0);
  kor_srv_struct a = Srv("a", "10.0.0.1", 4375);
  EXPECT_EQ(cfg.RemServerListItem(l, &a), 1);
  EXPECT_EQ(IniValue(Path("pwrcli.cfg"), "CLILIST", "1"), "<none>");
  EXPECT_EQ(cfg.RemServerListItem2(l, 3), 1);
  // Removing an id that is gone counts as success, whereas a record that matches nothing gives 0.
  EXPECT_EQ(cfg.RemServerListItem2(l, 3), 1);
  EXPECT_EQ(IniValue(Path("pwrcli.cfg"), "CLILIST", "3"), "<none>");
  EXPECT_EQ(cfg.GetServerListCount(l), 1u);
  EXPECT_EQ(cfg.ClearServerList(l), 1);
  EXPECT_EQ(cfg.GetServerListCount(l), 0u);
  EXPECT_EQ(IniValue(Path("pwrcli.cfg"), "CLILIST", "2"), "<none>");
  // Clearing empties only the list's own section; other settings in the same file stay.
  EXPECT_EQ(IniValue(Path("pwrcli.cfg"), "SHUTSRV", "POPUP"), "1");
}

// A file that does not exist opens as an empty list and is created by the first add. The handle
// keeps to its own file and section, so pwrcli.cfg is not made.
TEST_F(ServerList, OtherFileAndSection) {
  std::string file = Path("browse.cfg");
  void* l = Open(file.c_str(), "MYLIST");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(cfg.GetServerListCount(l), 0u);
  kor_srv_struct s = Srv("x", "127.0.0.1", 4375);
  ASSERT_EQ(cfg.AddServerListItem(l, &s), 1);
  EXPECT_EQ(IniValue(file, "MYLIST", "1"), "x;127.0.0.1;4375");
  EXPECT_FALSE(FileExists(Path("pwrcli.cfg")));
}

// An entry takes one line of the file. Written as it is, this name would end the line and begin a
// [SHUTSRV] section, so LF and CR are refused in the name and the address, and the file stays byte
// for byte the same.
TEST_F(ServerList, LineBreaksAreRefused) {
  WriteFile(Path("pwrcli.cfg"), "[CLILIST]\n1 = a;10.0.0.1;4375\n");
  void* l = Open();
  kor_srv_struct s = Srv("evil\n[SHUTSRV]", "10.0.0.2", 4375);
  EXPECT_EQ(cfg.AddServerListItem(l, &s), 0);
  s = Srv("evil", "10.0.0.2\rX", 4375);
  EXPECT_EQ(cfg.AddServerListItem2(l, &s, 7), 0);
  EXPECT_EQ(ReadFile(Path("pwrcli.cfg")), "[CLILIST]\n1 = a;10.0.0.1;4375\n");
}

// A null handle gives 0 from each call, which for the count looks like an empty list.
TEST_F(ServerList, NullHandlesAndRecords) {
  kor_srv_struct s = Srv("x", "1.1.1.1", 1);
  EXPECT_EQ(cfg.GetServerListCount(nullptr), 0u);
  EXPECT_EQ(cfg.GetServerListItem(nullptr, 0, &s), 0);
  EXPECT_EQ(cfg.GetServerListItem2(nullptr, 0, &s, nullptr), 0);
  EXPECT_EQ(cfg.AddServerListItem(nullptr, &s), 0);
  EXPECT_EQ(cfg.AddServerListItem2(nullptr, &s, 1), 0);
  EXPECT_EQ(cfg.RemServerListItem(nullptr, &s), 0);
  EXPECT_EQ(cfg.RemServerListItem2(nullptr, 1), 0);
  EXPECT_EQ(cfg.ClearServerList(nullptr), 0);
  EXPECT_EQ(cfg.CloseServerList(nullptr), 0);
  void* l = Open();
  EXPECT_EQ(cfg.AddServerListItem(l, nullptr), 0);
  EXPECT_EQ(cfg.GetServerListItem(l, 0, nullptr), 0);
  // Opening a list and failing to add to it must not create the file.
  EXPECT_FALSE(FileExists(Path("pwrcli.cfg")));
}

}  // namespace
}  // namespace kortest
