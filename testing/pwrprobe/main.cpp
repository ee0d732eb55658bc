// pwrprobe: talks PWRSrvProtocol to a monitor server by hand or from scripts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pwrprobe.h"
#include "thclass.h"

namespace {

const char kHelp[] =
    "pwrprobe: a client of the monitor server's request protocol (4096-byte masked frames).\n"
    "\n"
    "usage: pwrprobe [--host ADDR] [--port N] [--source ADDR] [--wait MS] COMMAND [ARGS]\n"
    "  --host ADDR     server address, dotted IPv4 (default 127.0.0.1)\n"
    "  --port N        server port (default 4375)\n"
    "  --source ADDR   local address to connect from (e.g. 127.0.0.2), ADDR:PORT\n"
    "                  for a chosen source port too\n"
    "  --wait MS       limit of every wait on the server (default 10000)\n"
    "commands:\n"
    "  version                     GetVersion: prints the version and system texts\n"
    "  state [VERSION]             GetState as a client of VERSION (default 6.3): prints\n"
    "                              the data length, values, bits and limit-timer report\n"
    "  watch [VERSION] [COUNT]     GetState once a second, COUNT times (default 10)\n"
    "  cmd CODE [INT32...]         any command with the given int32 values as data;\n"
    "                              prints result and data length\n"
    "  download REMOTE LOCAL       fetches REMOTE (a name or macro such as //LOGEVTFILE//)\n"
    "  upload LOCAL REMOTE         stores LOCAL on the server as REMOTE\n"
    "Exit status 0 when the server answered with result 1, else 1.\n"
    "\n"
    "example: pwrprobe --port 4375 state 5.0\n"
    "         pwrprobe download //LOGEVTFILE// /tmp/logevt.rgt\n";

// Returns true only when a reply came and its result is 1; the state command turns that into the
// exit status, and watch stops at the first false.
bool PrintState(PwrProbe& probe, const std::string& version) {
  tcpipsrv_sendframe reply;
  if (!probe.GetState(version, "pwrprobe", &reply)) {
    std::fprintf(stderr, "pwrprobe: no reply\n");
    return false;
  }
  std::printf("result %d length %d\n", reply.command, reply.length);
  if (reply.command != 1) return false;
  // A reply of 904 bytes picks the V501 layout whatever VERSION was asked for, so "state 6.3"
  // answered with 904 bytes is still decoded as V501. At every other length the layout follows the
  // client version.
  PwrSrvLayout layout = reply.length == 904 ? PWRSRV_LAYOUT_V501 : PwrSrvLayoutForClient(version);
  PwrSrvState st;
  // Zeroed first, so a field the decoder leaves alone prints as 0 or empty text instead of
  // leftover stack bytes.
  std::memset(&st, 0, sizeof st);
  PwrSrvDecodeState(layout, reply.data, &st);
  std::printf("model \"%s\" family %d model %d\n", st.vars.name, st.vars.family, st.vars.model);
  std::printf("vInput %.1f vOutput %.1f iOutput %.1f pOutput %.1f fOutput %.1f\n",
              st.vars.vInput, st.vars.vOutput, st.vars.iOutput, st.vars.pOutput,
              st.vars.fOutput);
  std::printf("vBattery %.1f cBattery %.1f temperature %.1f\n", st.vars.vBattery,
              st.vars.cBattery, st.vars.temperature);
  std::printf("caps 0x%08X state 0x%08X fail 0x%04X\n", NBBits(st.caps), NBBits(st.state),
              NBBits(st.fail));
  std::printf("timer %d remaining %u fulldischarge %u\n", st.timerId, st.remaining,
              st.fullDischarge);
  return true;
}

}  // namespace

// Options are recognised at any position, even after the command, because whatever is not an
// option is collected in args. One connection serves the whole run, and the destructor of probe
// closes it on each return after Connect. Status 0 or 1 is the only result a script sees.
int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::string source;
  int port = 4375;
  uint32_t wait = 10000;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Acts as soon as it is reached, so later arguments are not looked at and no connection is
    // made.
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--source" && i + 1 < argc) {
      source = argv[++i];
    } else if (a == "--wait" && i + 1 < argc) {
      wait = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      // An unknown option, or a known one in last place without its value, also lands here.
      // "pwrprobe --port" therefore yields the command "--port", which matches nothing below and
      // ends in the help text.
      args.push_back(a);
    }
  }
  if (args.empty()) {
    std::fputs(kHelp, stderr);
    return 1;
  }
  PwrProbe probe;
  // Has to come before Connect, which already uses this limit for its own deadline.
  probe.SetWait(wait);
  if (!probe.Connect(host, static_cast<uint16_t>(port), source)) {
    std::fprintf(stderr, "pwrprobe: cannot connect to %s:%d\n", host.c_str(), port);
    return 1;
  }
  const std::string& cmd = args[0];
  tcpipsrv_sendframe reply;
  if (cmd == "version") {
    if (!probe.GetVersion(&reply)) return 1;
    // Copied out of the reply so that the two texts can be ended in place.
    getversion_v4_response v;
    std::memcpy(&v, reply.data, sizeof v);
    // Both texts are cut to their field here, so printing stops even if the server sent no
    // terminator: at most 6 characters of version and 255 of os.
    v.version[6] = '\0';
    v.os[255] = '\0';
    std::printf("result %d length %d\nversion \"%s\"\nos \"%s\"\n", reply.command, reply.length,
                v.version, v.os);
    return reply.command == 1 ? 0 : 1;
  }
  if (cmd == "state") return PrintState(probe, args.size() > 1 ? args[1] : "6.3") ? 0 : 1;
  if (cmd == "watch") {
    const std::string version = args.size() > 1 ? args[1] : "6.3";
    // A COUNT of 0, or one that is not a number, gives no polls at all and status 0.
    const int count = args.size() > 2 ? std::atoi(args[2].c_str()) : 10;
    for (int i = 0; i < count; ++i) {
      // Pauses between polls but not before the first: 10 polls make 9 pauses. The time of each
      // exchange comes on top of the second.
      if (i > 0) Delay(1000);
      if (!PrintState(probe, version)) return 1;
    }
    return 0;
  }
  if (cmd == "cmd" && args.size() > 1) {
    std::vector<int32_t> values;
    for (size_t i = 2; i < args.size(); ++i) {
      // Base 0 lets the prefix choose the notation: "16", "0x10" and "020" all give 16. The
      // command code below is read the same way.
      values.push_back(static_cast<int32_t>(std::strtol(args[i].c_str(), nullptr, 0)));
    }
    // Four bytes per value: "cmd 5 1 2" sends code 5 with 8 data bytes. Without values the length
    // is 0 and MakeFrame copies nothing.
    if (!probe.Command(static_cast<int32_t>(std::strtol(args[1].c_str(), nullptr, 0)), &reply,
                       values.data(), static_cast<int32_t>(values.size() * 4))) {
      return 1;
    }
    std::printf("result %d length %d\n", reply.command, reply.length);
    return reply.command == 1 ? 0 : 1;
  }
  std::string error;
  // The argument count must match exactly; a missing or extra name falls through to the help text.
  if (cmd == "download" && args.size() == 3) {
    if (probe.Download(args[1], args[2], &error)) return 0;
    std::fprintf(stderr, "pwrprobe: download failed: %s\n", error.c_str());
    return 1;
  }
  if (cmd == "upload" && args.size() == 3) {
    if (probe.Upload(args[1], args[2], &error)) return 0;
    std::fprintf(stderr, "pwrprobe: upload failed: %s\n", error.c_str());
    return 1;
  }
  // Reached by an unknown command or a wrong number of arguments, after the connection has been
  // made.
  std::fputs(kHelp, stderr);
  return 1;
}
