// The request protocol over real loopback sockets, against a scripted monitor:
// GetVersion and GetState layouts, the quiet request log, the command table, the
// ALLOW rule for commands that change something, and hostile frames.
#include "pwrsrvprotocol.h"

#include <gtest/gtest.h>
#include <chrono>
#include <thread>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "net_helper.h"
#include "pwrprobe.h"
#include "refusallog.h"

namespace {

using nettest::At;
using nettest::LogTexts;
using nettest::ScriptedMonitor;
using nettest::TempDir;

class Protocol : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<nettest::ProtoServer>(dir_.path(), &monitor_);
    ASSERT_TRUE(client_.Connect("127.0.0.1", server_->Port()));
  }
  // Restarts the server after the test changed the UPS directory's settings.
  void Restart() {
    client_.Close();
    server_.reset();
    SetUp();
  }
  std::vector<std::string> Log() { return LogTexts(server_->LogPath()); }
  tcpipsrv_sendframe Send(int32_t code, const void* data = nullptr, int32_t length = 0) {
    tcpipsrv_sendframe reply;
    EXPECT_TRUE(client_.Command(code, &reply, data, length)) << "command " << code;
    return reply;
  }

  TempDir dir_;
  ScriptedMonitor monitor_;
  std::unique_ptr<nettest::ProtoServer> server_;
  PwrProbe client_;
};

TEST_F(Protocol, GetVersionAnswersVersionAndSystemText) {
  const tcpipsrv_sendframe r = Send(PWRSRV_CMD_GETVERSION);
  EXPECT_EQ(r.command, 1);
  EXPECT_EQ(r.length, 263);
  EXPECT_STREQ(r.data, "6.3");
  EXPECT_EQ(r.data[6], 0);
  EXPECT_EQ(r.data[262], 0);
  EXPECT_GT(std::strlen(r.data + 7), 0u) << "the server's operating-system text";
}

TEST_F(Protocol, GetStateLayoutFollowsTheClientVersion) {
  {
    std::lock_guard<std::mutex> lock(monitor_.mutex);
    monitor_.state.timerId = 1;
    monitor_.state.remaining = 295000;
    monitor_.state.fullDischarge = 1;
    NBSetBits(monitor_.state.fail, 0x0401);  // overTemp and tiristor
  }
  struct Case {
    const char* version;
    int32_t length;
    size_t idAt;       // limit-timer id
    size_t failByte1;  // where failure byte 1 is, 0 when the layout lacks it
  } cases[] = {
      {"6.3", 908, 896, 893}, {"10.2", 908, 896, 893}, {"6.0", 908, 896, 892},
      {"5.1", 908, 896, 892}, {"5.0", 904, 892, 0},    {"4.0+", 904, 892, 0},
      {"6", 904, 892, 0},     {"", 904, 892, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    tcpipsrv_sendframe r;
    ASSERT_TRUE(client_.GetState(c.version, "Test OS", &r));
    EXPECT_EQ(r.command, 1);
    EXPECT_EQ(r.length, c.length);
    EXPECT_STREQ(r.data + 76, "SCRIPTED");
    EXPECT_EQ(At<int32_t>(r, c.idAt), 1);
    EXPECT_EQ(At<uint32_t>(r, c.idAt + 4), 295000u);
    EXPECT_EQ(static_cast<uint8_t>(r.data[c.idAt + 8]), 1);
    if (c.failByte1) {
      EXPECT_EQ(r.data[c.failByte1], 0x04);
    }
  }
  // A request without the client-information block is answered as a 5.0 client.
  const tcpipsrv_sendframe r = Send(PWRSRV_CMD_GETSTATE);
  EXPECT_EQ(r.command, 1);
  EXPECT_EQ(r.length, 904);
}

TEST_F(Protocol, GetStateFailsWhenTheMonitorCannotAnswer) {
  bool ScriptedMonitor::*flags[] = {&ScriptedMonitor::stateOk, &ScriptedMonitor::timerOk,
                                    &ScriptedMonitor::dischargeOk};
  for (auto flag : flags) {
    {
      std::lock_guard<std::mutex> lock(monitor_.mutex);
      monitor_.stateOk = monitor_.timerOk = monitor_.dischargeOk = true;
      monitor_.*flag = false;
    }
    tcpipsrv_sendframe r;
    ASSERT_TRUE(client_.GetState("6.3", "x", &r));
    EXPECT_EQ(r.command, 0);
    EXPECT_EQ(r.length, 0);
  }
}

TEST_F(Protocol, RepeatedPollsAreLoggedOnceUntilAnotherCommand) {
  tcpipsrv_sendframe r;
  ASSERT_TRUE(client_.GetState("6.3", "Linux\nforged line", &r));
  ASSERT_TRUE(client_.GetState("6.3", "Linux", &r));
  ASSERT_TRUE(client_.GetVersion(&r));
  Send(PWRSRV_CMD_SETLIMITTIMERMANUAL);
  ASSERT_TRUE(client_.GetState("5.0", "Linux", &r));
  ASSERT_TRUE(client_.GetState("5.0", "Linux", &r));
  const std::vector<std::string> expected = {
      "this::OnRequest(ip: 127.0.0.1)",
      "PWRSrv::GetState:: Client version: 6.3 OS: Linuxforged line",
      "SrvClass::GetNBState()",
      "SrvClass::GetLimitTimer()",
      "PWRSrv::GetState(>= 6.1)",
      "this::OnRequest(ip: 127.0.0.1)",
      "SrvClass::SetLimitTimerManual()",
      "this::OnRequest(ip: 127.0.0.1)",
      "PWRSrv::GetState:: Client version: 5.0 OS: Linux",
      "SrvClass::GetNBState()",
      "SrvClass::GetLimitTimer()",
      "PWRSrv::GetState(< 5.1)",
  };
  EXPECT_EQ(Log(), expected);
}

TEST_F(Protocol, CommandsReachTheMonitorWithTheirResults) {
  const int32_t setVar[2] = {1, 2};
  const int32_t expand = 1;
  struct Case {
    int32_t code;
    const void* data;
    int32_t length;
    int commandResult;
    int32_t result;
    std::vector<std::string> calls;
    std::string logLine;
  } cases[] = {
      {PWRSRV_CMD_SETUPSVAR, setVar, 8, 1, 1, {"SetUpsVar 1 2"},
       "SrvClass::SetUpsVar(varadd: 1, varid: 2)"},
      {PWRSRV_CMD_SETLIMITTIMERMANUAL, nullptr, 0, 1, 1, {"SetLimitTimerManual"},
       "SrvClass::SetLimitTimerManual()"},
      {PWRSRV_CMD_CANCELLIMITTIMER, nullptr, 0, 1, 1, {"CancelLimitTimer"},
       "SrvClass::CancelLimitTimer()"},
      {PWRSRV_CMD_CLEARLOG, nullptr, 0, 1, 1, {"ClearLog"}, "SrvClass::ClearLog()"},
      {PWRSRV_CMD_DISCHARGEBAT, nullptr, 0, 1, 1, {"DischargeBattery"}, "SrvClass::DischargeBat()"},
      {PWRSRV_CMD_DISCHARGEBAT, nullptr, 0, 0, 0, {"DischargeBattery"}, "SrvClass::DischargeBat()"},
      {PWRSRV_CMD_CHANGEAUT, &expand, 4, 1, 1, {"ChangeAutonomy 1"},
       "SrvClass::ChangeAut(expand: 1)"},
      {PWRSRV_CMD_CHANGEAUT, &expand, 4, 0, 0, {"ChangeAutonomy 1"},
       "SrvClass::ChangeAut(expand: 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logLine);
    monitor_.ClearCalls();
    monitor_.commandResult = c.commandResult;
    const tcpipsrv_sendframe r = Send(c.code, c.data, c.length);
    EXPECT_EQ(r.command, c.result);
    EXPECT_EQ(r.length, 0);
    EXPECT_EQ(monitor_.Calls(), c.calls);
    EXPECT_EQ(Log().back(), c.logLine);
  }
}

TEST_F(Protocol, RestartStopsAndStartsTheMonitor) {
  const std::string dir = dir_.path() + "/";
  monitor_.ClearCalls();
  EXPECT_EQ(Send(PWRSRV_CMD_RESTART).command, 1);
  EXPECT_EQ(monitor_.Calls(), (std::vector<std::string>{"Stop", "Start " + dir}));
  monitor_.startResult = 0;
  EXPECT_EQ(Send(PWRSRV_CMD_RESTART).command, 0);
  monitor_.ClearCalls();
  monitor_.stopResult = 0;
  EXPECT_EQ(Send(PWRSRV_CMD_RESTART).command, 0);
  EXPECT_EQ(monitor_.Calls(), std::vector<std::string>{"Stop"}) << "no start after a failed stop";
  const auto log = Log();
  EXPECT_EQ(log[log.size() - 2], "SrvClass::Stop()");
  EXPECT_EQ(log.back(), "SrvClass::Start(" + dir + ")");
}

TEST_F(Protocol, UnknownCommandsFailWithoutData) {
  const int32_t codes[] = {6, 7, 11, 12, 13, 14, 15, 20, 255, -1, 0x7FFFFFFF, INT32_MIN};
  for (int32_t code : codes) {
    SCOPED_TRACE(code);
    const char junk[16] = "junk data here";
    const tcpipsrv_sendframe r = Send(code, junk, sizeof junk);
    EXPECT_EQ(r.command, 0);
    EXPECT_EQ(r.length, 0);
    EXPECT_EQ(Log().back(), "this::Command_Unknown(command: " + std::to_string(code) + ")");
  }
  EXPECT_TRUE(monitor_.Calls().empty());
}

TEST_F(Protocol, UnmaskedFrameIsReadAsAnotherCommand) {
  // GetVersion without the mask reaches the server as command 8 ^ mask bytes.
  tcpipsrv_sendframe f = MakeFrame(PWRSRV_CMD_GETVERSION);
  ASSERT_TRUE(client_.SendRaw(&f, sizeof f));
  ASSERT_TRUE(client_.RecvRaw(&f, sizeof f, 5000));
  PwrSrvMaskFrame(&f, sizeof f);
  EXPECT_EQ(f.command, 0);
  EXPECT_EQ(f.length, 0);
}

TEST_F(Protocol, PeersOutsideAllowMayReadButNotChange) {
  PwrProbe stranger;
  if (!stranger.Connect("127.0.0.1", server_->Port(), "127.0.0.2")) {
    GTEST_SKIP() << "cannot connect from 127.0.0.2";
  }
  tcpipsrv_sendframe r;
  ASSERT_TRUE(stranger.GetState("6.3", "far away", &r));
  EXPECT_EQ(r.command, 1);
  EXPECT_EQ(r.length, 908);
  ASSERT_TRUE(stranger.GetVersion(&r));
  EXPECT_EQ(r.command, 1);
  monitor_.ClearCalls();
  const int32_t codes[] = {PWRSRV_CMD_RESTART,    PWRSRV_CMD_SETUPSVAR,   PWRSRV_CMD_SETLIMITTIMERMANUAL,
                           PWRSRV_CMD_CANCELLIMITTIMER, PWRSRV_CMD_CLEARLOG, PWRSRV_CMD_DISCHARGEBAT,
                           PWRSRV_CMD_CHANGEAUT,  PWRSRV_CMD_CLOSEUPLOAD};
  for (int32_t code : codes) {
    ASSERT_TRUE(stranger.Command(code, &r));
    EXPECT_EQ(r.command, 0) << code;
    EXPECT_EQ(r.length, 0) << code;
    EXPECT_EQ(Log().back(),
              "Comando recusado (ip: 127.0.0.2, command: " + std::to_string(code) +
                  "): endereco fora de ALLOW.");
  }
  // An upload's reply keeps the handle block it was sent.
  nettest::WriteFile(dir_.file("pwrsrv.cfg"), "[TCPIP]\nPORT = 4375\n");
  EXPECT_FALSE(stranger.Upload(dir_.file("pwrsrv.cfg"), "//PWRSRVCFG//"));
  const filesrv_handle h{0, 20};
  ASSERT_TRUE(stranger.Command(PWRSRV_CMD_WRITEUPLOAD, &r, &h, sizeof h));
  EXPECT_EQ(r.command, 0);
  EXPECT_EQ(r.length, 8);
  EXPECT_EQ(server_->Protocol().GetFileSrv().GetOpenCount(), 0u);
  EXPECT_TRUE(monitor_.Calls().empty());
  // Files without secrets may be fetched; the agent's settings may not.
  nettest::WriteFile(dir_.file("logevt.rgt"), "events");
  EXPECT_TRUE(stranger.Download("//LOGEVTFILE//", dir_.file("copy")));
  EXPECT_FALSE(stranger.Download("//PWRCLICFG//", dir_.file("secret")));
  EXPECT_EQ(Log().back(), "ERROR: Acesso negado ao arquivo: //PWRCLICFG//");
}

// The result of one command handed to the protocol as the frame server hands it, with
// the owner it found for the peer (null: none looked up).
int32_t CommandAs(PWRSrvProtocol& protocol, const char* ip, const PeerOwner* owner, int32_t code,
                  const void* data = nullptr, int32_t length = 0, uint64_t conn = 0) {
  tcpipsrv_sendframe f = MakeFrame(code, data, length);
  PwrSrvMaskFrame(&f, sizeof f);
  protocol.OnRequest(ip, reinterpret_cast<char*>(&f), sizeof f, owner, conn);
  PwrSrvMaskFrame(&f, sizeof f);
  return f.command;
}

TEST_F(Protocol, ALocalPeerIsJudgedByItsOwnerAndRefusedWhenNoOneIsKnownToOwnIt) {
  const auto owner = [](bool local, bool known, uid_t uid) {
    PeerOwner o;
    o.local = local;
    o.known = known;
    o.uid = uid;
    return o;
  };
  const PeerOwner root = owner(true, true, 0), nobody = owner(true, true, 65534), unknown = owner(true, false, 0),
                  unset = [] {
                    PeerOwner o;
                    o.local = true;
                    return o;
                  }(),
                  far = owner(false, false, 0);
  struct Case {
    const char* what;
    const PeerOwner* owner;
    int32_t result;
    const char* line;  // the refusal, "" when carried out
  } cases[] = {
      {"root", &root, 1, ""},
      {"an ordinary user", &nobody, 0, "Comando recusado (ip: 127.0.0.1, uid: 65534, command: 3): usuario nao autorizado."},
      {"an owner the kernel could not name", &unknown, 0,
       "Comando recusado (ip: 127.0.0.1, command: 3): usuario desconhecido."},
      {"an owner never looked up", &unset, 0, "Comando recusado (ip: 127.0.0.1, command: 3): usuario desconhecido."},
      {"no owner at all", nullptr, 0, "Comando recusado (ip: 127.0.0.1, command: 3): usuario desconhecido."},
      {"another computer", &far, 1, ""},
  };
  for (const Case& c : cases) {
    monitor_.ClearCalls();
    EXPECT_EQ(CommandAs(server_->Protocol(), "127.0.0.1", c.owner, PWRSRV_CMD_SETLIMITTIMERMANUAL), c.result) << c.what;
    EXPECT_EQ(monitor_.Calls().size(), c.result == 1 ? 1u : 0u) << c.what;
    if (*c.line) {
      EXPECT_EQ(Log().back(), c.line) << c.what;
    }
  }
}

TEST_F(Protocol, ARefusedRequestLeavesOneLineUnderTheRateOfRefusalsAndRootsAlwaysOne) {
  // An ordinary user's refused names, unknown handles and unknown commands, far more
  // than the rate allows: one line each up to the rate, and no other line of those
  // requests. Root's refusals after that burst are all written, the first after the
  // count of those left out.
  const PeerOwner nobody{true, true, 65534};
  PWRSrvProtocol& protocol = server_->Protocol();
  for (int i = 0; i < 40; ++i) {
    const char name[] = "../../etc/shadow";
    CommandAs(protocol, "127.0.0.1", &nobody, PWRSRV_CMD_OPENDOWNLOAD, name, sizeof name);
    const filesrv_handle h{12345, 0};
    CommandAs(protocol, "127.0.0.1", &nobody, PWRSRV_CMD_READDOWNLOAD, &h, sizeof h);
    CommandAs(protocol, "127.0.0.1", &nobody, 99);
  }
  auto log = Log();
  EXPECT_EQ(log.size(), RefusalLog::kLines);
  EXPECT_EQ(std::count(log.begin(), log.end(), "ERROR: Nome de arquivo recusado: ../../etc/shadow"), 7);
  EXPECT_EQ(std::count(log.begin(), log.end(), "ERROR: File not open"), 7);
  EXPECT_EQ(std::count(log.begin(), log.end(), "this::Command_Unknown(command: 99)"), 6);
  const PeerOwner root{true, true, 0};
  for (int i = 0; i < 3; ++i) CommandAs(protocol, "127.0.0.1", &root, 98);
  log = Log();
  ASSERT_EQ(log.size(), RefusalLog::kLines + 4);
  EXPECT_EQ(log[RefusalLog::kLines], "Pedidos recusados sem registro: 100");
  EXPECT_EQ(std::count(log.begin(), log.end(), "this::Command_Unknown(command: 98)"), 3);
}

TEST_F(Protocol, TransfersLeftIdleAreClosedUnderTheirPeersShareOfLines) {
  // An ordinary user opens a download on its connection again and again and leaves each
  // idle until the next request closes it: the lines of those closes count for the user
  // as its transfers' do, so all its lines together stay within its share (and one
  // request's lines beyond it).
  nettest::WriteFile(dir_.file("data.bin"), std::string(3000, 'd'));
  PWRSrvProtocol& protocol = server_->Protocol();
  protocol.GetFileSrv().SetLimits(FileSrv::kMaxOpen, 20);
  const PeerOwner nobody{true, true, 65534};
  const char name[] = "data.bin";
  for (int i = 0; i < 30; ++i) {
    CommandAs(protocol, "127.0.0.1", &nobody, PWRSRV_CMD_OPENDOWNLOAD, name, sizeof name, 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  CommandAs(protocol, "127.0.0.1", &nobody, PWRSRV_CMD_OPENDOWNLOAD, name, sizeof name, 7);
  const auto log = Log();
  const auto abandoned = std::count_if(log.begin(), log.end(), [](const std::string& line) {
    return line.rfind("Transferencia abandonada", 0) == 0;
  });
  EXPECT_GT(abandoned, 0) << "no idle download was closed";
  const auto counted = std::count_if(log.begin(), log.end(), [](const std::string& line) {
    return line.rfind("Pedidos de transferencia sem registro", 0) != 0;
  });
  EXPECT_LE(counted, static_cast<long>(TransferLines::kPeerLines + 12)) << log.size() << " lines";
}

TEST(TransferLines, EachPeerAndAllOrdinaryPeersTogetherHaveTheirShareAndOwnPeersNone) {
  // Requests of 12 lines each, as many as each peer sends until one is left out: every
  // peer but the own ones has its share of the minute, the ordinary ones together
  // theirs, and the authorised ones are not in the ordinary peers' total; the requests
  // left out are told with the next one written.
  TransferLines rule;
  std::vector<std::string> log;
  const auto write = [&](const std::string& line) { log.push_back(line); };
  const std::vector<std::string> request(12, "line");
  const auto written = [&](const LinePeer& peer) {
    int n = 0;
    while (n < 100 && rule.Write(peer, request, write)) ++n;
    return n;
  };
  const int peerShare = static_cast<int>((TransferLines::kPeerLines + 11) / 12);
  const PeerOwner nobody{true, true, 65534}, other{true, true, 4242}, unknown{true, false, PeerOwner::kUnknownUid};
  struct Case {
    LinePeer peer;
    int requests;
  } cases[] = {{LinePeer::Of("127.0.0.1", nobody, false), peerShare},
               // What the ordinary peers together may still have.
               {LinePeer::Of("192.168.1.9", PeerOwner{}, false),
                static_cast<int>((TransferLines::kAllLines - peerShare * 12 + 11) / 12)},
               {LinePeer::Of("127.0.0.1", unknown, false), 0},
               // Authorised peers have their shares whatever the ordinary ones took, even
               // a user or an address that is also ordinary at once.
               {LinePeer::Of("127.0.0.1", nobody, true), peerShare},
               {LinePeer::Of("192.168.1.9", PeerOwner{}, true), peerShare},
               {LinePeer::Of("127.0.0.2", other, true), peerShare}};
  for (const Case& c : cases) EXPECT_EQ(written(c.peer), c.requests) << c.peer.share;
  EXPECT_EQ(std::count(log.begin(), log.end(), "line"), 12 * (4 * peerShare + cases[1].requests));
  // Each peer's request left out is told before the next written one (the peer without
  // a share's with the one before it).
  EXPECT_EQ(std::count(log.begin(), log.end(), "Pedidos de transferencia sem registro: 1"), 3);
  EXPECT_EQ(std::count(log.begin(), log.end(), "Pedidos de transferencia sem registro: 2"), 1);
  // Root's are always written, after the count of those left out since (the last peer's).
  log.clear();
  EXPECT_TRUE(rule.Write(LinePeer::Of("127.0.0.1", PeerOwner{true, true, 0}, false), request, write));
  ASSERT_EQ(log.size(), 13u);
  EXPECT_EQ(log.front(), "Pedidos de transferencia sem registro: 1");
}

TEST(LineShares, LinesAreCutToABoundAtACharactersStart) {
  const std::string bound(LineShares::kMostLineBytes, 'a');
  struct Case {
    std::string line, written;
  } cases[] = {
      {"short", "short"},
      {bound, bound},
      {bound + "b", bound.substr(0, bound.size() - 3) + "..."},
      {"ERROR: Nome de arquivo recusado: " + std::string(4096, 'x'),
       ("ERROR: Nome de arquivo recusado: " + std::string(4096, 'x')).substr(0, LineShares::kMostLineBytes - 3) + "..."},
      // A two-byte character across the cut goes whole.
      {std::string(LineShares::kMostLineBytes - 4, 'a') + "\xc3\xa9" + "zzzz",
       std::string(LineShares::kMostLineBytes - 4, 'a') + "..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LineShares::Cut(c.line), c.written) << c.line.size();
    EXPECT_LE(LineShares::Cut(c.line).size(), LineShares::kMostLineBytes);
  }
}

TEST_F(Protocol, AllowKeyNamesThePeersThatMayChangeThings) {
  nettest::WriteFile(dir_.file("pwrsrv.cfg"),
                     "[TCPIP]\nPORT = 4375\nALLOW = 10.0.0.0/8, bogus, 127.0.0.2\n");
  Restart();
  EXPECT_EQ(Send(PWRSRV_CMD_SETLIMITTIMERMANUAL).command, 0) << "127.0.0.1 no longer listed";
  const auto log = Log();
  EXPECT_EQ(log.front(), "ALLOW: entrada ignorada: bogus");
  PwrProbe listed;
  if (!listed.Connect("127.0.0.1", server_->Port(), "127.0.0.2")) GTEST_SKIP();
  tcpipsrv_sendframe r;
  ASSERT_TRUE(listed.Command(PWRSRV_CMD_SETLIMITTIMERMANUAL, &r));
  EXPECT_EQ(r.command, 1);
}

TEST(AllowList, ParsesAddressesAndRanges) {
  struct Case {
    const char* text;
    const char* ip;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},        {"127.0.0.1", "127.0.0.2", false},
      {"192.168.1.0/24", "192.168.1.77", true}, {"192.168.1.0/24", "192.168.2.1", false},
      {" 10.0.0.0/8 ,127.0.0.1", "10.9.8.7", true}, {"0.0.0.0/0", "8.8.8.8", true},
      {"", "127.0.0.1", false},                 {"192.168.1.5/33", "192.168.1.5", false},
      {"192.168.1.5/", "192.168.1.5", false},   {"host.example", "127.0.0.1", false},
      {"127.1", "127.0.0.1", false},            {"127.0.0.1", "not an address", false},
      {"172.16.0.0/12", "172.31.255.255", true}, {"172.16.0.0/12", "172.32.0.0", false},
  };
  for (const Case& c : cases) {
    AllowList list;
    list.Parse(c.text);
    EXPECT_EQ(list.Allows(c.ip), c.allowed) << c.text << " / " << c.ip;
  }
  std::vector<std::string> rejected;
  AllowList list;
  list.Parse("1.2.3.4, x, 5.6.7.8/40,", &rejected);
  EXPECT_EQ(rejected, (std::vector<std::string>{"x", "5.6.7.8/40"}));
  EXPECT_EQ(list.Count(), 1u);
}

// Random frames of every command with hostile lengths and unterminated names: every
// one gets a well-formed reply and the server keeps serving. (Run under the
// sanitizer build, KOR_SANITIZE=address, this is the memory-safety check.)
TEST_F(Protocol, RandomFramesAreAnsweredAndTheServerLivesOn) {
  std::mt19937 rng(20240611);
  const int32_t lengths[] = {-1, 0, 1, 7, 8, 9, 263, 264, 265, 4079, 4080, 4087, 4088, 4089,
                             0x7FFFFFFF, INT32_MIN};
  nettest::WriteFile(dir_.file("logevt.rgt"), std::string(1000, 'e'));
  for (int i = 0; i < 600; ++i) {
    tcpipsrv_sendframe f;
    auto* bytes = reinterpret_cast<uint8_t*>(&f);
    // Mostly non-zero bytes, so names run to the end of the frame without a NUL.
    for (size_t b = 0; b < sizeof f; ++b) bytes[b] = static_cast<uint8_t>(1 + rng() % 255);
    f.command = static_cast<int32_t>(rng() % 22) - 1;
    f.length = lengths[rng() % (sizeof lengths / sizeof lengths[0])];
    if (i % 7 == 0) std::memcpy(f.data, "//LOGEVTFILE//", 15);
    if (i % 11 == 0) {
      const filesrv_handle h{static_cast<uint32_t>(rng() % 4), static_cast<int32_t>(rng())};
      std::memcpy(f.data, &h, sizeof h);
    }
    tcpipsrv_sendframe r;
    ASSERT_TRUE(client_.Exchange(f, &r)) << "frame " << i;
    EXPECT_TRUE(r.command == 0 || r.command == 1);
    EXPECT_GE(r.length, 0);
    EXPECT_LE(r.length, static_cast<int32_t>(PWRSRV_FRAME_DATA));
  }
  tcpipsrv_sendframe r;
  ASSERT_TRUE(client_.GetState("6.3", "after", &r));
  EXPECT_EQ(r.length, 908);
  EXPECT_LE(server_->Protocol().GetFileSrv().GetOpenCount(), FileSrv::kMaxOpen);
}

}  // namespace
