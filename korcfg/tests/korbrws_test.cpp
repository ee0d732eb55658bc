// Browse lists through KorCfgDL: id choice, positions in file order, owners
// resolved on adding, cascading removals, and UPS entries that follow their
// computer's address.
#include <sstream>
#include <string>
#include <vector>

#include "bound_helper.h"

namespace kortest {
namespace {

// All tests here work on one browse file in the temporary installation. The builders return zeroed
// records that are ready for the C calls, and the id readers turn a list into a vector, so one
// comparison checks both content and order.
class Brws : public KorCfgBoundTest {
 protected:
  std::string File() const { return inst() + "korbrws.cfg"; }
  // A null path selects the file that File() names. Starting content therefore has to be written
  // before this call.
  void* Open() { return dl.OpenBrwsList(nullptr); }

  brws_group_struct Group(const std::string& name, int parent, int id = 0) {
    brws_group_struct g{};
    g.id = id;
    CopyName(g.name, name);
    g.parent = parent;
    return g;
  }
  brws_computer_struct Computer(const std::string& name, const std::string& ip, int group,
                                int id = 0) {
    brws_computer_struct c{};
    c.id = id;
    CopyName(c.name, name);
    // At most size minus one characters are copied, and the zeroed record supplies the terminator.
    ip.copy(c.ip, sizeof c.ip - 1);
    c.group = group;
    return c;
  }
  // Takes no address, because the library fills that in from the owning computer when the entry is
  // added or edited.
  brws_nobreak_struct Nobreak(const std::string& name, int port, int computer, int id = 0) {
    brws_nobreak_struct n{};
    n.id = id;
    CopyName(n.name, name);
    n.port = port;
    n.computer = computer;
    return n;
  }
  // The field size N is deduced from the array. std::string::copy writes no terminator, so the
  // last byte must already be zero, which the value-initialised records guarantee.
  template <size_t N>
  static void CopyName(char (&field)[N], const std::string& name) {
    name.copy(field, N - 1);
  }

  // The ids of the well-formed entries of a list, in position order.
  template <class Rec>
  std::vector<int> Ids(void* list, uint32_t (*count)(void*), int (*get)(void*, int, Rec*)) {
    std::vector<int> ids;
    for (uint32_t i = 0; i < count(list); ++i) {
      Rec r{};
      // A malformed entry makes the getter return 0 but still takes up a position, so the result
      // can be shorter than the count.
      if (get(list, static_cast<int>(i), &r)) ids.push_back(r.id);
    }
    return ids;
  }
  std::vector<int> GroupIds(void* list) {
    return Ids(list, dl.GetBrwsGroupsCount, dl.GetBrwsGroupByIndex);
  }
  std::vector<int> ComputerIds(void* list) {
    return Ids(list, dl.GetBrwsComputersCount, dl.GetBrwsComputerByIndex);
  }
  std::vector<int> NobreakIds(void* list) {
    return Ids(list, dl.GetBrwsNobreaksCount, dl.GetBrwsNobreakByIndex);
  }
};

// With keys 0, 1 and 3, maxMode 0 fills the gap at 2 and maxMode 1 gives 3 + 1 = 4. With only key
// 5, mode 0 gives 0.
TEST_F(Brws, NewIdsFromTheLowestFreeOrAboveTheHighest) {
  struct Case {
    const char* existing;  // entries of each section, by key
    int maxMode;
    int group, computer, nobreak;  // the id each list then gives
  };
  // In an empty list, mode 1 starts groups and computers at 1 but UPS entries at 0, so the
  // expected ids are kept per list.
  const Case cases[] = {
      {"", 1, 1, 1, 0},
      {"", 0, 0, 0, 0},
      {"0 1 3", 0, 2, 2, 2},
      {"0 1 3", 1, 4, 4, 4},
      {"5", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.existing) + " maxMode " + std::to_string(c.maxMode));
    std::string groups = "[GROUPS]\n", computers = "[COMPUTERS]\n", nobreaks = "[NOBREAKS]\n";
    std::istringstream ids(c.existing);
    // The same keys go into all three sections, so each list starts from the same set of used ids.
    for (std::string id; ids >> id;) {
      groups += id + " = g;-1\n";
      computers += id + " = c;10.0.0.1;-1\n";
      nobreaks += id + " = n;10.0.0.1;4375;-1\n";
    }
    WriteFile(File(), groups + computers + nobreaks);
    void* list = Open();
    // No case expects -7, so a call that leaves the id unset is noticed.
    int id = -7;
    auto g = Group("novo", -1);
    auto comp = Computer("novo", "10.0.0.2", -1);
    auto n = Nobreak("novo", 4375, -1);
    EXPECT_EQ(dl.AddBrwsGroup(list, &g, c.maxMode, &id, 0), 1);
    EXPECT_EQ(id, c.group);
    EXPECT_EQ(dl.AddBrwsComputer(list, &comp, c.maxMode, &id, 0), 1);
    EXPECT_EQ(id, c.computer);
    EXPECT_EQ(dl.AddBrwsNobreak(list, &n, c.maxMode, &id, 0), 1);
    EXPECT_EQ(id, c.nobreak);
    // The additions were made without a flush and are written on closing, so the list must be
    // closed before the next pass replaces the file.
    EXPECT_EQ(dl.CloseBrwsList(list), 1);
  }
}

// Positions 0 to 4 hold the keys 7, xx, 10, 3 and 2. The entry with a key that is no number and
// the one without a parent field are counted but cannot be read, which leaves 7, 10, 2 in file
// order, not sorted.
TEST_F(Brws, PositionsFollowTheFileAndBadEntriesOnlyCount) {
  WriteFile(File(),
            "[GROUPS]\n7 = sete;-1\nxx = palavra;-1\n10 = dez;7\n3 = sem pai\n"
            "2 = nome;com;tres campos\n");
  void* list = Open();
  EXPECT_EQ(dl.GetBrwsGroupsCount(list), 5u);
  EXPECT_EQ(GroupIds(list), (std::vector<int>{7, 10, 2}));
  brws_group_struct g{};
  EXPECT_EQ(dl.GetBrwsGroupByIndex(list, 1, &g), 0);  // key "xx"
  EXPECT_EQ(dl.GetBrwsGroupByIndex(list, 3, &g), 0);  // parent missing
  // With five entries the last position is 4, so 5 is just past the end and -1 just before the
  // start.
  EXPECT_EQ(dl.GetBrwsGroupByIndex(list, 5, &g), 0);
  EXPECT_EQ(dl.GetBrwsGroupByIndex(list, -1, &g), 0);
  ASSERT_EQ(dl.GetBrwsGroupByIndex(list, 4, &g), 1);
  EXPECT_EQ(std::string(g.name), "nome");
  EXPECT_EQ(g.parent, -1);  // "com" is no number; the third field is ignored
  ASSERT_EQ(dl.GetBrwsGroupByIndex(list, 2, &g), 1);
  EXPECT_EQ(g.id, 10);
  EXPECT_EQ(g.parent, 7);
  dl.CloseBrwsList(list);
}

// 300 characters of name come back as 255 and 20 of address as 15, which leaves room for the
// terminator in each field.
TEST_F(Brws, LongTextsAreCutToTheirFields) {
  WriteFile(File(), "[COMPUTERS]\n1 = " + std::string(300, 'n') + ";" + std::string(20, '9') +
                        ";-1\n");
  void* list = Open();
  brws_computer_struct c{};
  ASSERT_EQ(dl.GetBrwsComputerByIndex(list, 0, &c), 1);
  EXPECT_EQ(std::string(c.name), std::string(255, 'n'));
  EXPECT_EQ(std::string(c.ip), std::string(15, '9'));
  dl.CloseBrwsList(list);
}

TEST_F(Brws, OwnersAreResolvedWhenAdding) {
  void* list = Open();
  int group = -1, computer = -1, id = -1;
  auto g = Group("sala", 99);  // unknown parent
  ASSERT_EQ(dl.AddBrwsGroup(list, &g, 1, &group, 1), 1);
  auto c = Computer("servidor", "192.168.0.10", group);
  ASSERT_EQ(dl.AddBrwsComputer(list, &c, 1, &computer, 1), 1);
  auto n = Nobreak("ups", 4375, computer);
  ASSERT_EQ(dl.AddBrwsNobreak(list, &n, 1, &id, 1), 1);
  EXPECT_EQ(IniValue(File(), "GROUPS", std::to_string(group)), "sala;-1");
  EXPECT_EQ(IniValue(File(), "COMPUTERS", std::to_string(computer)),
            "servidor;192.168.0.10;" + std::to_string(group));
  EXPECT_EQ(IniValue(File(), "NOBREAKS", std::to_string(id)),
            "ups;192.168.0.10;4375;" + std::to_string(computer));

  auto empty = Group("", -1);
  // A group without a name is refused.
  EXPECT_EQ(dl.AddBrwsGroup(list, &empty, 1, &id, 1), 0);
  dl.CloseBrwsList(list);
}

// Computer 42 does not exist, so the entry is stored with the loopback address and owner -1, and
// the date stays 12345 even though the file is written. The second entry belongs to computer 1,
// and adding it does move the date.
TEST_F(Brws, UpsUnitOfAnUnknownComputerChangesNoDate) {
  WriteFile(File(), "[COMPUTERS]\n1 = a;10.0.0.1;-1\n[DATE]\nDATETIME = 12345\n");
  void* list = Open();
  int id = -1;
  auto orphan = Nobreak("solto", 4376, 42);
  ASSERT_EQ(dl.AddBrwsNobreak(list, &orphan, 1, &id, 1), 1);
  EXPECT_EQ(IniValue(File(), "NOBREAKS", std::to_string(id)), "solto;127.0.0.1;4376;-1");
  EXPECT_EQ(dl.GetBrwsFileDate(list), 12345);
  auto owned = Nobreak("preso", 4377, 1);
  ASSERT_EQ(dl.AddBrwsNobreak(list, &owned, 1, &id, 1), 1);
  EXPECT_NE(IniValue(File(), "DATE", "DATETIME"), "12345");
  dl.CloseBrwsList(list);
}

// The semicolon separates fields and is not escaped, so the rest of the name is read as the next
// field. For "a;b" the parent field is "b", no number, which gives -1. For "a;7" it is 7, although
// no such group exists, because reading does not check the parent.
TEST_F(Brws, ANameWithASemicolonReadsBackCut) {
  void* list = Open();
  int id = -1;
  auto word = Group("a;b", -1);
  auto number = Group("a;7", -1);
  ASSERT_EQ(dl.AddBrwsGroup(list, &word, 0, &id, 0), 1);
  ASSERT_EQ(dl.AddBrwsGroup(list, &number, 0, &id, 0), 1);
  brws_group_struct g{};
  ASSERT_EQ(dl.GetBrwsGroupByIndex(list, 0, &g), 1);
  EXPECT_EQ(std::string(g.name), "a");
  EXPECT_EQ(g.parent, -1);
  ASSERT_EQ(dl.GetBrwsGroupByIndex(list, 1, &g), 1);
  EXPECT_EQ(g.parent, 7);
  dl.CloseBrwsList(list);
}

TEST_F(Brws, EditedComputerAddressReachesItsUpsEntries) {
  WriteFile(File(),
            "[COMPUTERS]\n1 = a;10.0.0.1;-1\n2 = b;10.0.0.2;-1\n"
            "[NOBREAKS]\n0 = u0;10.0.0.1;4375;1\n1 = u1;10.0.0.2;4376;2\n"
            "2 = u2;;4377;1\n");
  void* list = Open();
  auto c = Computer("a2", "10.9.9.9", 5, 1);
  ASSERT_EQ(dl.EditBrwsComputer(list, &c, 1), 1);
  EXPECT_EQ(IniValue(File(), "COMPUTERS", "1"), "a2;10.9.9.9;5");
  EXPECT_EQ(IniValue(File(), "NOBREAKS", "0"), "u0;10.9.9.9;4375;1");
  EXPECT_EQ(IniValue(File(), "NOBREAKS", "2"), "u2;10.9.9.9;4377;1");
  EXPECT_EQ(IniValue(File(), "NOBREAKS", "1"), "u1;10.0.0.2;4376;2");

  // A UPS entry moved to another computer takes that computer's address.
  auto n = Nobreak("u0", 4380, 2, 0);
  ASSERT_EQ(dl.EditBrwsNobreak(list, &n, 1), 1);
  EXPECT_EQ(IniValue(File(), "NOBREAKS", "0"), "u0;10.0.0.2;4380;2");
  // ... but never to an unknown one, nor an entry that does not exist.
  auto lost = Nobreak("u0", 4380, 9, 0);
  EXPECT_EQ(dl.EditBrwsNobreak(list, &lost, 1), 0);
  auto missing = Computer("x", "1.1.1.1", -1, 8);
  EXPECT_EQ(dl.EditBrwsComputer(list, &missing, 1), 0);
  // An empty address is refused when a computer is edited.
  auto noIp = Computer("a", "", -1, 1);
  EXPECT_EQ(dl.EditBrwsComputer(list, &noIp, 1), 0);
  // The entry still shows the result of the last successful edit, so the refused calls left it
  // alone.
  EXPECT_EQ(IniValue(File(), "NOBREAKS", "0"), "u0;10.0.0.2;4380;2");
  dl.CloseBrwsList(list);
}

// Group 3 is listed before its parent 2, so a single forward pass that collects children would
// miss it. Computers 0 and 2 sit in groups 3 and 1 and go with them, followed by their UPS entries
// 0 and 2. Only the branch of group 4 remains.
TEST_F(Brws, RemovingAGroupTakesEverythingBelowIt) {
  // 1 <- 2 <- 3 at every depth, listed out of order; group 4 stands apart.
  WriteFile(File(),
            "[GROUPS]\n3 = neto;2\n4 = outro;-1\n1 = raiz;-1\n2 = filho;1\n"
            "[COMPUTERS]\n0 = c3;10.0.0.3;3\n1 = c4;10.0.0.4;4\n2 = c1;10.0.0.1;1\n"
            "[NOBREAKS]\n0 = u3;10.0.0.3;4375;0\n1 = u4;10.0.0.4;4375;1\n"
            "2 = u1;10.0.0.1;4375;2\n");
  void* list = Open();
  EXPECT_EQ(dl.RemoveBrwsGroup(list, 1, 0), 1);
  EXPECT_EQ(GroupIds(list), (std::vector<int>{4}));
  EXPECT_EQ(ComputerIds(list), (std::vector<int>{1}));
  EXPECT_EQ(NobreakIds(list), (std::vector<int>{1}));
  // The inner removals wrote the file although the caller asked for no flush.
  EXPECT_EQ(IniSection(File(), "GROUPS").size(), 1u);
  EXPECT_EQ(IniSection(File(), "NOBREAKS").size(), 1u);
  // The group is already gone, so removing it again reports failure.
  EXPECT_EQ(dl.RemoveBrwsGroup(list, 1, 0), 0);
  dl.CloseBrwsList(list);
}

// Entry u2 has no address and is still removed with computer 1, because ownership goes by the
// computer id.
TEST_F(Brws, RemovingAComputerTakesItsUpsEntries) {
  WriteFile(File(),
            "[COMPUTERS]\n1 = a;10.0.0.1;-1\n2 = b;10.0.0.2;-1\n"
            "[NOBREAKS]\n0 = u0;10.0.0.1;4375;1\n1 = u1;10.0.0.2;4376;2\n2 = u2;;4377;1\n");
  void* list = Open();
  EXPECT_EQ(dl.RemoveBrwsComputer(list, 1, 1), 1);
  EXPECT_EQ(ComputerIds(list), (std::vector<int>{2}));
  EXPECT_EQ(NobreakIds(list), (std::vector<int>{1}));
  EXPECT_EQ(dl.RemoveBrwsNobreakByComputer(list, 2, 1), 1);
  EXPECT_EQ(dl.GetBrwsNobreaksCount(list), 0u);
  // None left is success as well.
  EXPECT_EQ(dl.RemoveBrwsNobreakByComputer(list, 2, 1), 1);
  // Removing by entry id fails when the id is missing, unlike removal by computer, which succeeds
  // with nothing to remove.
  EXPECT_EQ(dl.RemoveBrwsNobreak(list, 7, 1), 0);
  dl.CloseBrwsList(list);
}

// Clearing does not cascade as removal does: computer 1 still names group 1 after the groups are
// gone, and the UPS entry outlives its computer.
TEST_F(Brws, ClearingAListLeavesWhatHangsOnIt) {
  WriteFile(File(),
            "[GROUPS]\n1 = g;-1\n[COMPUTERS]\n1 = a;10.0.0.1;1\n"
            "[NOBREAKS]\n0 = u0;10.0.0.1;4375;1\n");
  void* list = Open();
  EXPECT_EQ(dl.ClearBrwsGroupsList(list, 1), 1);
  EXPECT_EQ(dl.GetBrwsGroupsCount(list), 0u);
  EXPECT_EQ(ComputerIds(list), (std::vector<int>{1}));
  EXPECT_EQ(dl.ClearBrwsComputersList(list, 1), 1);
  EXPECT_EQ(NobreakIds(list), (std::vector<int>{0}));
  EXPECT_EQ(dl.ClearBrwsGroupsList(list, 1), 0);  // no such section any more
  EXPECT_EQ(dl.ClearBrwsNobreaksList(list, 1), 1);
  dl.CloseBrwsList(list);
  EXPECT_TRUE(IniSection(File(), "NOBREAKS").empty());
}

// The file does not exist until the list is closed, yet the handle already reports a date after
// the unflushed addition. Closing writes both the entry and the date.
TEST_F(Brws, ChangesStayInTheHandleUntilFlushedOrClosed) {
  void* list = Open();
  int id = -1;
  auto g = Group("sala", -1);
  ASSERT_EQ(dl.AddBrwsGroup(list, &g, 1, &id, 0), 1);
  EXPECT_FALSE(FileExists(File()));
  EXPECT_NE(dl.GetBrwsFileDate(list), 0);
  EXPECT_EQ(dl.CloseBrwsList(list), 1);
  EXPECT_EQ(IniValue(File(), "GROUPS", "1"), "sala;-1");
  EXPECT_NE(IniValue(File(), "DATE", "DATETIME"), "<none>");

  // A second handle must read back the same date that the first one wrote.
  list = Open();
  EXPECT_EQ(dl.GetBrwsFileDate(list), std::stoi(IniValue(File(), "DATE", "DATETIME")));
  dl.CloseBrwsList(list);
}

// A given path is used as it stands, and the default file is not created. Null records and null
// handles give 0 from every call tried here.
TEST_F(Brws, AnotherFileAndNullArguments) {
  const std::string other = inst() + "outro.cfg";
  void* list = dl.OpenBrwsList(other.c_str());
  int id = -1;
  auto g = Group("x", -1);
  ASSERT_EQ(dl.AddBrwsGroup(list, &g, 0, &id, 1), 1);
  EXPECT_EQ(IniValue(other, "GROUPS", "0"), "x;-1");
  EXPECT_FALSE(FileExists(File()));
  EXPECT_EQ(dl.AddBrwsGroup(list, nullptr, 0, &id, 1), 0);
  EXPECT_EQ(dl.GetBrwsGroupByIndex(list, 0, nullptr), 0);
  EXPECT_EQ(dl.AddBrwsGroup(nullptr, &g, 0, &id, 1), 0);
  EXPECT_EQ(dl.GetBrwsGroupsCount(nullptr), 0u);
  EXPECT_EQ(dl.GetBrwsFileDate(nullptr), 0);
  EXPECT_EQ(dl.CloseBrwsList(nullptr), 0);
  dl.CloseBrwsList(list);
}

}  // namespace
}  // namespace kortest
