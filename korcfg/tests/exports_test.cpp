// The C exports of korcfg.so: plain names from the configuration API and
// nothing else, the base library compiled into it included.
#include <cstdio>
#include <set>
#include <string>

#include "korcfg_helper.h"
#include "korcfgexports.h"

namespace kortest {
namespace {

// Every export of the configuration library, in binding order.
#define KORCFG_EXPORT_NAME(name) #name,
const char* const kAllExports[] = {KORCFG_EXPORTS(KORCFG_EXPORT_NAME)};
#undef KORCFG_EXPORT_NAME

std::set<std::string> DynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  std::string cmd = "nm -D --defined-only '" + library + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    char addr[64], type[8], name[900];
    if (std::sscanf(line, "%63s %7s %899s", addr, type, name) == 3) names.insert(name);
  }
  ::pclose(p);
  return names;
}

TEST(Exports, ExactlyTheConfigurationApiNames) {
  const std::set<std::string> all(std::begin(kAllExports), std::end(kAllExports));
  EXPECT_EQ(all.size(), 103u);
  std::set<std::string> found = DynamicSymbols(std::string(KOR_STAGE_DIR) + "/korcfg.so");
  ASSERT_FALSE(found.empty());
  std::set<std::string> exported;
  for (const auto& name : found) {
    // Version-script markers are the only other entries the linker adds.
    if (name.find('@') != std::string::npos || name.rfind("VERS", 0) == 0) continue;
    exported.insert(name);
  }
  EXPECT_EQ(exported, all);
}

class LoadedByPath : public KorCfgTest {};

TEST_F(LoadedByPath, FromATemporaryInstallation) {
  // SetUp bound every settings export by name from the copy in inst().
  korvalent_pwrsrv_config c;
  EXPECT_EQ(cfg.GetPwrSrvDefConfig(&c), 1);
  EXPECT_EQ(c.port, 4375u);
  EXPECT_EQ(cfg.GetUpsListCount(), 0u);
}

}  // namespace
}  // namespace kortest
