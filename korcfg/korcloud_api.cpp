// The cloud-settings exports of korcfg.so, over korcloud.json in the
// installation directory.
#include <cstring>

#include "apiframe.h"
#include "korcfgapi.h"
#include "korcloudcfg.h"

namespace {

// The name is appended without a separator, so InstallDir must end in a slash. The exports call
// this inside Guarded, which keeps an exception from building the string away from C callers.
std::string CloudFile() { return korcfg::InstallDir() + "korcloud.json"; }

}  // namespace

extern "C" {

int GetKorCloudConfig(korvalent_cloud_config* cfg) {
  if (cfg == nullptr) return 0;
  return korcfg::Guarded(0, [&] { return korcfg::ReadCloudConfig(CloudFile(), cfg) ? 1 : 0; });
}

int GetKorCloudDefConfig(korvalent_cloud_config* cfg) {
  if (cfg == nullptr) return 0;
  // The default is a record of empty texts; storing it with no first and second takes all five
  // keys out of the file.
  std::memset(cfg, 0, sizeof *cfg);
  return 1;
}

int SetKorCloudConfig(const korvalent_cloud_config* cfg, const char* first, const char* second) {
  if (cfg == nullptr) return 0;
  return korcfg::Guarded(0, [&] {
    return korcfg::WriteCloudConfig(CloudFile(), *cfg, first, second) ? 1 : 0;
  });
}

}  // extern "C"
