// The installation directory and the symbolic file names of the suite. Every
// deliverable finds its libraries, the "default" directory, the UPS directories
// (three-digit ids such as 000) and the shared settings files relative to the
// directory GetKorvalentPath returns; file transfers name files by macro.
// Nothing here keeps state: every call reads the installation file again.
#pragma once

#include <string>

// The installation file: $KORVALENT_CONF when set and not empty (so tests and
// staged installations need not touch /etc), else "/etc/korvalent.conf".
std::string GetKorvalentConfFile();

// Key PATH of section KORVALENT of the installation file, else the running
// program's directory; ends with "/"; empty when neither tells it.
std::string GetKorvalentPath();

// Expands a file-name macro ("//LOGEVTFILE//", "//PWRCLICFG//", ...) or a
// "//BASEDIR//" or "//UPSCONFIGDIR//" prefix into a path. dir is a UPS number
// ("000": that directory under the installation directory) or a directory path
// ending with "/". Other text comes back unchanged; a null argument gives "".
std::string ParseMacroFileName(const char* macro, const char* dir);
std::string ParseMacroFileName(const std::string& macro, const std::string& dir);
