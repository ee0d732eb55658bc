// korsensors: prints a short report on one UPS and ends. The record comes from
// the UPS directory's monitor server when one answers on this computer (what
// it knows now), else from the newest record of the history log. It is kept
// for 5 seconds in a per-user cache, so the monitor, the log and the
// configuration library are asked at most about once every 5 seconds however
// often the report is asked for. No command-line arguments.
#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "config.h"
#include "dateutils.h"
#include "fileutils.h"
#include "korcfgdl.h"
#include "monitorquery.h"
#include "osinfo.h"
#include "sensorsreport.h"

namespace {

// How long a monitor that accepts the connection may take to answer; one that
// takes longer is taken for absent and the log is read.
constexpr int kMonitorWaitMs = 2000;

// The degree sign where the terminal's encoding has one that we know.
std::string DegreeText() {
  std::setlocale(LC_CTYPE, "");
  return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0 ? "\xC2\xB0" "C" : "oC";
}

}  // namespace

int main() {
  sensors::CacheRecord c;
  std::memset(&c, 0, sizeof c);
  const std::string dir = GetKorvalentPath();
  const std::string upsId = sensors::UpsIdFromSettings(dir);
  const std::string logPath = IncludePathDelimiter(dir + upsId) + "loghora.rgt";
  const sensors::SensorsCache cache(GetTmpPath());

  sensors::CacheRecord cached;
  if (cache.Read(&cached) && sensors::CacheIsFresh(cached.time, GetDateTime())) {
    c = cached;
  } else {
    KorCfgDL korcfg;
    if (!korcfg.Load(KorCfgDL::LibraryPath())) {
      std::fputs("Error loading korcfg library.\n", stderr);
      return 1;
    }
    // The monitor writes its history samples out about once a minute: while it
    // runs, its live state is the newest record there is.
    korvalent_pwrsrv_config settings{};
    bool read = korcfg.GetPwrSrvConfig(upsId.c_str(), &settings, 0) &&
                monitorquery::ReadLiveRecord(settings.port, kMonitorWaitMs, &c.record);
    if (read) {
      c.time = GetDateTime();
    } else {
      read = sensors::ReadLastLogEntry(logPath, &c.time, &c.record);
    }
    korcfg.GetUPSModelName(c.record.variaveis.family, c.record.variaveis.model, c.model, sizeof c.model);
    korvalent_install_info info{};
    korcfg.GetKorvalentVersionInfo(&info);
    std::memcpy(c.version, info.version, sizeof c.version - 1);
    c.version[sizeof c.version - 1] = '\0';
    korcfg.Unload();
    // Without a record there is nothing worth keeping: the next call looks again.
    if (read) cache.Write(c);
  }
  std::fputs(sensors::Report(c, GetOSVersion(), DegreeText()).c_str(), stdout);
  return 0;
}
