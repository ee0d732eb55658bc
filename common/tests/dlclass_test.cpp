// Run-time library binding, against two tiny fixture libraries built with the tests.
#include "dlclass.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kFixture = std::string(KOR_DL_FIXTURES) + "/dlfixture.so";
const std::string kUnresolved = std::string(KOR_DL_FIXTURES) + "/dlfixture_unresolved.so";

// True while the process holds the library open (asks the loader without opening it).
bool InMemory(const std::string& path) {
  // With RTLD_NOLOAD a successful dlopen still adds a reference. Without the dlclose below, the
  // probe itself would keep the library in memory and spoil later checks.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

// A binding of the fixture, built the way every binding of the suite is.
class FixtureDL : public DLClass {
 public:
  int (*fixture_get)() = nullptr;
  void (*fixture_set)(int) = nullptr;
  int (*fixture_add)(int, int) = nullptr;

  // The unload belongs in this destructor: once the base class destructor runs, virtual calls no
  // longer reach this class's ClearAllSymbols.
  ~FixtureDL() override { Unload(); }

  // Every name is looked up before the result is judged, so one missing export does not leave the
  // others unbound.
  bool GetAllSymbols() override {
    fixture_get = reinterpret_cast<int (*)()>(GetSymbol("fixture_get"));
    fixture_set = reinterpret_cast<void (*)(int)>(GetSymbol("fixture_set"));
    fixture_add = reinterpret_cast<int (*)(int, int)>(GetSymbol("fixture_add"));
    return fixture_get && fixture_set && fixture_add;
  }
  void ClearAllSymbols() override {
    fixture_get = nullptr;
    fixture_set = nullptr;
    fixture_add = nullptr;
  }
  FixtureDL& operator=(const DLClass& other) override {
    DLClass::operator=(other);
    // A source of another binding type has no matching pointers; the cast then gives null and this
    // table stays as it was.
    if (auto* source = dynamic_cast<const FixtureDL*>(&other)) {
      fixture_get = source->fixture_get;
      fixture_set = source->fixture_set;
      fixture_add = source->fixture_add;
    }
    return *this;
  }
  // Without this overload, assigning one FixtureDL to another would pick the implicit copy
  // assignment and bypass the virtual operator. The cast is what selects the DLClass overload;
  // without it the function would call itself forever.
  FixtureDL& operator=(const FixtureDL& other) { return operator=(static_cast<const DLClass&>(other)); }

  bool Empty() const { return !fixture_get && !fixture_set && !fixture_add; }
};

// A binding that wants one export more than the fixture has.
class GreedyDL : public FixtureDL {
 public:
  int (*fixture_missing)() = nullptr;
  bool GetAllSymbols() override {
    // The inherited lookup runs first and its result is kept, so the three real exports are bound
    // even though the fourth fails.
    bool found = FixtureDL::GetAllSymbols();
    fixture_missing = reinterpret_cast<int (*)()>(GetSymbol("fixture_missing"));
    return found && fixture_missing;
  }
};

TEST(DLClassTest, LoadBindsEveryExport) {
  FixtureDL binding;
  ASSERT_TRUE(binding.Load(kFixture)) << binding.GetLastErrorStr();
  EXPECT_TRUE(binding.IsLoaded());
  EXPECT_NE(binding.GetDLHandle(), nullptr);
  EXPECT_EQ(binding.GetLastErrorStr(), "");
  EXPECT_EQ(binding.fixture_add(2, 3), 5);
  EXPECT_EQ(binding.GetSymbol("no_such_export"), nullptr);
}

TEST(DLClassTest, FailedLoadLeavesTheBindingUnloadedWithTheLoadersText) {
  // Each case starts from a loaded binding, so a failed Load must also drop the old library and
  // clear its pointers. The last path exists but needs an undefined symbol, which the loader names
  // in its message.
  struct Case {
    const char* what;
    const char* path;
    const char* errorPart;  // nullptr: the loader is not asked, so no text
  } cases[] = {
      {"null path", nullptr, nullptr},
      {"empty path", "", nullptr},
      {"missing file", "/nonexistent/korvalent/none.so", "none.so"},
      {"unresolved symbol", kUnresolved.c_str(), "kor_fixture_nowhere"},
  };
  for (const auto& c : cases) {
    FixtureDL binding;
    ASSERT_TRUE(binding.Load(kFixture)) << c.what;
    EXPECT_FALSE(binding.Load(c.path)) << c.what;
    EXPECT_FALSE(binding.IsLoaded()) << c.what;
    EXPECT_EQ(binding.GetDLHandle(), nullptr) << c.what;
    EXPECT_TRUE(binding.Empty()) << c.what;
    EXPECT_FALSE(InMemory(kFixture)) << c.what << ": the old library was released";
    // Reading the error text clears it, so it is taken once into a variable; the second read
    // further down must be empty.
    std::string error = binding.GetLastErrorStr();
    if (c.errorPart)
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.what << ": " << error;
    else
      EXPECT_EQ(error, "") << c.what;
    EXPECT_EQ(binding.GetLastErrorStr(), "") << c.what << ": reading clears it";
  }
}

TEST(DLClassTest, LoadingTheSamePathAgainReopensTheLibrary) {
  FixtureDL binding;
  ASSERT_TRUE(binding.Load(kFixture));
  // The 42 lives in the library's static data. Reading 0 after the second Load shows that the
  // library was really closed and opened again, not just given another reference.
  binding.fixture_set(42);
  ASSERT_EQ(binding.fixture_get(), 42);
  ASSERT_TRUE(binding.Load(kFixture));
  EXPECT_EQ(binding.fixture_get(), 0);
}

TEST(DLClassTest, UnloadClosesTheLibraryAndEmptiesTheTable) {
  FixtureDL binding;
  // Unload reports success when nothing is loaded, so callers may repeat it freely.
  EXPECT_TRUE(binding.Unload()) << "nothing loaded";
  ASSERT_TRUE(binding.Load(std::string(kFixture)));
  ASSERT_TRUE(InMemory(kFixture));
  EXPECT_TRUE(binding.Unload());
  EXPECT_FALSE(binding.IsLoaded());
  EXPECT_TRUE(binding.Empty());
  EXPECT_FALSE(InMemory(kFixture));
  EXPECT_TRUE(binding.Unload());
}

TEST(DLClassTest, DestructionUnloads) {
  {
    FixtureDL binding;
    ASSERT_TRUE(binding.Load(kFixture));
    ASSERT_TRUE(InMemory(kFixture));
  }
  EXPECT_FALSE(InMemory(kFixture));
}

TEST(DLClassTest, AMissingExportFailsTheLoadButKeepsTheLibraryOpen) {
  GreedyDL binding;
  // A false result from Load does not always mean nothing is open. Here the library stays loaded
  // with the pointers that were found, and the caller still has to unload it.
  EXPECT_FALSE(binding.Load(kFixture));
  EXPECT_TRUE(binding.IsLoaded());
  EXPECT_NE(binding.fixture_add, nullptr);
  EXPECT_EQ(binding.fixture_missing, nullptr);
  EXPECT_NE(binding.GetLastErrorStr().find("fixture_missing"), std::string::npos);
  EXPECT_TRUE(binding.Unload());
  EXPECT_FALSE(InMemory(kFixture));
}

// A copy gets function pointers but no handle, so it reports itself as unloaded and its calls work
// only while the source keeps the library open. Unloading the copy clears its own table and leaves
// the source working.
TEST(DLClassTest, AssignmentCopiesTheTableButNeverTheHandle) {
  FixtureDL source;
  ASSERT_TRUE(source.Load(kFixture));
  FixtureDL copy;
  DLClass& asBase = copy;
  // The static type is DLClass, so the pointers are copied only because the assignment operator is
  // virtual.
  asBase = source;  // through the base, as owners holding a DLClass& do
  EXPECT_FALSE(copy.IsLoaded());
  EXPECT_EQ(copy.GetDLHandle(), nullptr);
  ASSERT_NE(copy.fixture_set, nullptr);
  copy.fixture_set(17);
  EXPECT_EQ(source.fixture_get(), 17) << "the copy calls into the source's library";
  EXPECT_TRUE(copy.Unload());
  EXPECT_TRUE(source.IsLoaded());
  EXPECT_TRUE(InMemory(kFixture));
  EXPECT_EQ(source.fixture_get(), 17);

  FixtureDL second;
  // Same-type assignment takes the other overload and must behave alike.
  second = source;
  EXPECT_FALSE(second.IsLoaded());
  EXPECT_EQ(second.fixture_add(20, 22), 42);
}

}  // namespace
