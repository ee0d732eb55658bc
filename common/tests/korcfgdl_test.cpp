// Configuration library binding: all 103 exports bound by name, a library
// lacking one refused as a whole, and copies that call into the source's
// library. Runs against fake libraries and against the built korcfg.so.
#include "korcfgdl.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testfiles.h"

namespace {

std::string Fake(const char* variant) {
  return std::string(KOR_KORCFG_FIXTURES) + "/korcfgfake_" + variant + ".so";
}

// The names whose entry does not hold the library's own address of that export.
std::vector<std::string> WronglyBound(KorCfgDL& dl, void* handle) {
  std::vector<std::string> wrong;
#define KORCFGDL_CHECK(name)                                                   \
  if (reinterpret_cast<void*>(dl.name) != ::dlsym(handle, #name) || !dl.name) \
    wrong.push_back(#name);
  KORCFG_EXPORTS(KORCFGDL_CHECK)
#undef KORCFGDL_CHECK
  return wrong;
}

TEST(KorCfgDL, StartsWithAnEmptyTable) {
  KorCfgDL dl;
  EXPECT_EQ(dl.BoundCount(), 0);
  EXPECT_FALSE(dl.IsLoaded());
}

TEST(KorCfgDL, BindsEveryExportToItsOwnName) {
  KorCfgDL dl;
  ASSERT_TRUE(dl.Load(Fake("full"))) << dl.GetLastErrorStr();
  EXPECT_EQ(dl.BoundCount(), 103);
  EXPECT_EQ(WronglyBound(dl, dl.GetDLHandle()), std::vector<std::string>{});
}

TEST(KorCfgDL, LibraryLackingOneExportIsRefusedWithAnEmptyTable) {
  KorCfgDL dl;
  EXPECT_FALSE(dl.Load(Fake("noopenlang")));
  EXPECT_EQ(dl.BoundCount(), 0);
  EXPECT_NE(dl.GetLastErrorStr().find("OpenLang"), std::string::npos);
  // The library stays open until it is unloaded.
  EXPECT_TRUE(dl.IsLoaded());
  EXPECT_TRUE(dl.Unload());
  EXPECT_FALSE(dl.IsLoaded());
  // A good library afterwards binds as usual.
  ASSERT_TRUE(dl.Load(Fake("full")));
  EXPECT_EQ(dl.BoundCount(), 103);
}

TEST(KorCfgDL, UnloadEmptiesEveryEntry) {
  KorCfgDL dl;
  ASSERT_TRUE(dl.Load(Fake("full")));
  EXPECT_TRUE(dl.Unload());
  EXPECT_EQ(dl.BoundCount(), 0);
  EXPECT_FALSE(dl.Load(Fake("absent")));
  EXPECT_EQ(dl.BoundCount(), 0);
}

TEST(KorCfgDL, LoadsTheInstallationsLibrary) {
  korinst::TempDir dir;
  korinst::WriteFile(dir / "korvalent.conf",
                       std::string("[KORVALENT]\nPATH = ") + KOR_STAGE_DIR + "\n");
  korinst::ScopedEnv conf("KORVALENT_CONF", (dir / "korvalent.conf").c_str());
  EXPECT_EQ(KorCfgDL::LibraryPath(), std::string(KOR_STAGE_DIR) + "/korcfg.so");

  KorCfgDL dl;
  ASSERT_TRUE(dl.Load(KorCfgDL::LibraryPath())) << dl.GetLastErrorStr();
  EXPECT_EQ(dl.BoundCount(), 103);
  uint32_t caps = 0;
  EXPECT_EQ(dl.GetUPSCapabilities(99, &caps), 1);
  EXPECT_EQ(caps, (1u << 26) - 1);
}

TEST(KorCfgDL, CopyCallsIntoTheSourceLibraryWithoutOwningIt) {
  KorCfgDL source;
  ASSERT_TRUE(source.Load(std::string(KOR_STAGE_DIR) + "/korcfg.so"));
  KorCfgDL copy;
  copy = source;
  EXPECT_FALSE(copy.IsLoaded());
  EXPECT_EQ(copy.BoundCount(), 103);
  korvalent_cloud_config cloud;
  cloud.log[0] = 'x';
  EXPECT_EQ(copy.GetKorCloudDefConfig(&cloud), 1);
  EXPECT_EQ(cloud.log[0], '\0');

  // Through the base class, as a holder of any binding would assign it.
  KorCfgDL viaBase;
  static_cast<DLClass&>(viaBase) = static_cast<const DLClass&>(source);
  EXPECT_EQ(viaBase.BoundCount(), 103);

  // The copy's Unload closes nothing; dropping its table leaves the source working.
  EXPECT_TRUE(copy.Unload());
  copy.ClearAllSymbols();
  EXPECT_EQ(copy.BoundCount(), 0);
  EXPECT_TRUE(source.IsLoaded());
  EXPECT_EQ(source.GetKorCloudDefConfig(&cloud), 1);
}

}  // namespace
