// The answers of the console programs, read and checked without a terminal:
// the configurator's five screens (TCP port, model, communication port,
// history log, confirmation) and the text-mode monitor's change of host.
// Every answer outside its range is refused and leaves the settings as they were.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korcfgapi.h"

class KorCfgDL;

namespace cfganswers {

// The first blank-separated word of text ("" when there is none).
std::string FirstWord(const std::string& text);
// A TCP port of 1 to 65535 in decimal; 0 for anything else.
uint32_t TcpPort(const std::string& text);
// A client or driver library stem: 1 to 32 letters, digits, '_' or '-'.
bool ValidLibraryStem(const std::string& stem);

// Screen 1: a port of 1 to 65535 replaces cfg.port; true when it did.
bool ApplyPortAnswer(const std::string& answer, korvalent_pwrsrv_config& cfg);
// Screen 2: the list position (from 1) of the chosen type, as an index into
// the type list of count entries; -1 for any other answer.
int ModelAnswer(const std::string& answer, unsigned count);
// Copies the six type fields of the chosen type into the settings.
void ApplyModel(const upstype_struct& type, korvalent_pwrsrv_config& cfg);
// Screen 3: 0..99 serial port /dev/ttyS<answer> (COMMPORT answer + 1, "rs232"),
// 100 USB (port 1, "hidlink"); true when the answer was one of those.
bool ApplyCommAnswer(const std::string& answer, korvalent_pwrsrv_config& cfg);
// Screen 4: "S" or "N" in either case switches the history log; true then.
bool ApplyHistAnswer(const std::string& answer, korvalent_pwrsrv_config& cfg);

// Screens 1 to 4 as the configurator asks them: an empty answer keeps the setting, an
// answer the screen takes is applied, and any other is refused. "" when the answer was
// taken, else the line saying why not, shown while the screen is asked again. A serial
// port is taken only when its device exists (SerialDevicePath): a monitor on a port that
// does not exist would find out only when it tries to open it.
std::string TakePortAnswer(const std::string& answer, korvalent_pwrsrv_config& cfg);
std::string TakeModelAnswer(const std::string& answer, const std::vector<upstype_struct>& types,
                            korvalent_pwrsrv_config& cfg);
std::string TakeCommAnswer(const std::string& answer, korvalent_pwrsrv_config& cfg);
std::string TakeHistAnswer(const std::string& answer, korvalent_pwrsrv_config& cfg);

// A serial port that an empty answer kept (the stored setting) is taken as it is; the
// line that warns of it on the confirmation screen when its device does not exist, else "".
std::string MissingPortNote(const korvalent_pwrsrv_config& cfg);

// An answer longer than the maxChars of its field is refused whatever it says (cut to
// the field it would be another answer: 437500 the port 43750): the line saying so, ""
// for an answer that fits.
std::string LengthRefusal(const std::string& answer, int maxChars);

// Screen 5.
enum class Confirm { kSave, kCancel, kAskAgain };
// "S" (either case) or an empty answer saves, "N" cancels, anything else asks again.
Confirm ConfirmAnswer(const std::string& answer);
// The summary rows 11 to 14, in order.
std::vector<std::string> SummaryLines(const korvalent_pwrsrv_config& cfg);

// Stores the settings of UPS directory upsId through the configuration library
// with the description files of the stored type switched on (in upsId and in
// "default" of the installation directory); false when the store failed, with
// every file put back as it was and *reason the system's reason (errno) that the
// library gave.
bool StoreSettings(KorCfgDL& korcfg, const char* upsId, korvalent_pwrsrv_config& cfg, int* reason);

// The lines that say why the settings were not stored: the configurator's text
// `failed`, the system's reason, and `permissionHint` (check the write permissions of
// the installation directory) only when the reason is one of permission.
std::vector<std::string> StoreFailureLines(const std::string& failed, int reason, const std::string& permissionHint);

}  // namespace cfganswers
