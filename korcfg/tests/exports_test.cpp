// The C exports of korcfg.so: plain names from the configuration API and
// nothing else, the base library compiled into it included.
#include <cstdio>
#include <set>
#include <string>

#include "korcfg_helper.h"

namespace kortest {
namespace {

// Every export of the configuration library, in binding order.
const char* const kAllExports[] = {
    "CurrentUserIsAdmin", "GetOSVersionInfo", "OpenEnumSerialPorts", "GetEnumSerialPorts",
    "CloseEnumSerialPorts", "GetKorvalentInstalledModules", "GetKorvalentVersionInfo",
    "GetUpsListCount", "GetUpsListItem", "AddUpsListItem", "RemUpsListItem", "OpenServerList",
    "GetServerListCount", "GetServerListItem", "AddServerListItem", "RemServerListItem",
    "ClearServerList", "CloseServerList", "GetServerListItem2", "AddServerListItem2",
    "RemServerListItem2", "OpenUPSTypeList", "GetUPSTypeListCount", "GetUPSTypeListItem",
    "GetUPSTypeListItemByType", "CloseUPSTypeList", "GetUPSModelName", "GetUPSCapabilities",
    "GetPwrSrvConfig", "GetPwrSrvDefConfig", "SetPwrSrvConfig", "GetShutSrvConfig",
    "GetShutSrvDefConfig", "SetShutSrvConfig", "GetClientConfig", "GetClientDefConfig",
    "SetClientConfig", "OpenLang", "CloseLang", "GetLangStr", "GetSystemLangStr", "GetLangCount",
    "GetLangDesc", "SetLangStr", "OpenProgList", "CloseProgList", "GetProgListRegCount",
    "GetProgListRegByIndex", "AddProgListReg", "RemProgListReg", "ClearProgList", "LogReaderOpen",
    "LogReaderClose", "LogReaderRegCount", "LogReaderReadReg", "LogReaderCountEvents",
    "LogReaderTimeEvents", "LogReaderTimeEvents2", "DecodeProgDateTime", "EncodeProgDateTime",
    "OpenSvcManager", "CloseSvcManager", "GetSvcStatus", "SvcStart", "SvcStop", "SvcRestart",
    "SetSvcAuto", "GetProcStatus", "KillProc", "CreateNewProc", "GetProcAuto", "SetProcAuto",
    "AlreadyRunning", "OpenBrwsList", "CloseBrwsList", "GetBrwsGroupsCount", "GetBrwsGroupByIndex",
    "ClearBrwsGroupsList", "RemoveBrwsGroupByGroup", "RemoveBrwsGroup", "AddBrwsGroup",
    "EditBrwsGroup", "GetBrwsComputersCount", "GetBrwsComputerByIndex", "ClearBrwsComputersList",
    "RemoveBrwsComputerByGroup", "RemoveBrwsComputer", "AddBrwsComputer", "EditBrwsComputer",
    "GetBrwsNobreaksCount", "GetBrwsNobreakByIndex", "ClearBrwsNobreaksList",
    "RemoveBrwsNobreakByComputer", "RemoveBrwsNobreak", "AddBrwsNobreak", "EditBrwsNobreak",
    "UpdateBrwsFileDate", "GetBrwsFileDate", "GetKorCloudConfig", "GetKorCloudDefConfig",
    "SetKorCloudConfig"};

// The exports of the settings, lists and types.
const char* const kSettingsExports[] = {
    "GetPwrSrvConfig", "GetPwrSrvDefConfig", "SetPwrSrvConfig", "GetUpsListCount",
    "GetUpsListItem", "AddUpsListItem", "RemUpsListItem", "OpenServerList", "GetServerListCount",
    "GetServerListItem", "AddServerListItem", "RemServerListItem", "ClearServerList",
    "CloseServerList", "GetServerListItem2", "AddServerListItem2", "RemServerListItem2",
    "OpenUPSTypeList", "GetUPSTypeListCount", "GetUPSTypeListItem", "GetUPSTypeListItemByType",
    "CloseUPSTypeList", "GetUPSModelName", "GetUPSCapabilities", "GetShutSrvConfig",
    "GetShutSrvDefConfig", "SetShutSrvConfig", "GetClientConfig", "GetClientDefConfig",
    "SetClientConfig"};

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

TEST(Exports, OnlyConfigurationApiNames) {
  EXPECT_EQ(sizeof kAllExports / sizeof kAllExports[0], 101u);
  const std::set<std::string> all(std::begin(kAllExports), std::end(kAllExports));
  std::set<std::string> found = DynamicSymbols(std::string(KOR_STAGE_DIR) + "/korcfg.so");
  ASSERT_FALSE(found.empty());
  for (const auto& name : found) {
    // Version-script markers are the only other entries the linker adds.
    if (name.find('@') != std::string::npos || name.rfind("VERS", 0) == 0) continue;
    EXPECT_TRUE(all.count(name)) << "unexpected export " << name;
  }
  for (const char* name : kSettingsExports) EXPECT_TRUE(found.count(name)) << "missing " << name;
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
