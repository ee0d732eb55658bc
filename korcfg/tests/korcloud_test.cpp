// Cloud settings through KorCfgDL: korcloud.json read whole as JSON (the cloud
// connector writes it indented over several lines), written back with the
// connector's keys kept, escaped, atomically and readable by the owner only;
// the user id derived with SHA-256.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bound_helper.h"
#include "cloudjson.h"

namespace kortest {
namespace {

// korcloud.json as the cloud connector writes it.
const char kConnectorFile[] =
    "{\n"
    "    \"broker\": \"mqtt.example\",\n"
    "    \"cainfo\": \"/tmp/ca.pem\",\n"
    "    \"cid\": \"client-id\",\n"
    "    \"computerId\": \"pc-01\",\n"
    "    \"computerName\": \"Servidor \\\"A\\\" \\u00e9\",\n"
    "    \"csec\": \"s3cr3t\",\n"
    "    \"interval\": 5,\n"
    "    \"log\": \"INFO\",\n"
    "    \"rtk\": \"refresh-token\",\n"
    "    \"tokenurl\": \"https://auth.example/token\",\n"
    "    \"userId\": \"u-1\"\n"
    "}\n";

// Tests write or read korcloud.json directly and compare it with what the library calls return.
// Record() builds the input, and AsPython() gives a view of the result that does not depend on the
// project's own JSON code.
class Cloud : public KorCfgBoundTest {
 protected:
  std::string File() const { return inst() + "korcloud.json"; }

  // Each text is cut to 255 characters, and the zeroed record keeps the byte after it as
  // terminator.
  static korvalent_cloud_config Record(const std::string& log, const std::string& user,
                                       const std::string& id, const std::string& name,
                                       const std::string& broker) {
    korvalent_cloud_config c{};
    log.copy(c.log, 255);
    user.copy(c.userId, 255);
    id.copy(c.computerId, 255);
    name.copy(c.computerName, 255);
    broker.copy(c.broker, 255);
    return c;
  }

  // The file as an independent JSON reader sees it: keys sorted, compact.
  std::string AsPython() {
    // The path goes to the shell in single quotes, so it must not contain one itself. Errors are
    // sent to standard output, so a file that Python rejects shows its message in the failed
    // comparison.
    const std::string cmd =
        "python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])), "
        "sort_keys=True, separators=(\",\", \":\")))' '" +
        File() + "' 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return "<popen failed>";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

// In the second case "userid" comes first and gives "minusculo", so the later "userId" is ignored.
// The third case is not valid JSON because of the backslash followed by p, yet its fields are
// still read.
TEST_F(Cloud, ReadsWhatTheFileHolds) {
  struct Case {
    const char* name;
    std::string file;
    const char* log;
    const char* userId;
    const char* computerName;
    const char* broker;
  };
  const Case cases[] = {
      {"the connector's indented file", kConnectorFile, "INFO", "u-1",
       "Servidor \"A\" \xC3\xA9", "mqtt.example"},
      {"keys in any letter case, the first one wins",
       "{\"userid\":\"minusculo\",\"LOG\":\"WARNING\",\"userId\":\"segundo\"}", "WARNING",
       "minusculo", "", ""},
      // Written without escaping: the backslash makes it invalid JSON.
      {"older one-line file that is no JSON",
       "{\"log\":\"INFO\",\"computerName\":\"C:\\pc\",\"broker\":\"b\"}", "INFO", "",
       "C:\\pc", "b"},
      {"numbers as written, null as empty", "{\"log\":3,\"userId\":null,\"broker\":true}",
       "3", "", "", "true"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WriteFile(File(), k.file);
    korvalent_cloud_config c;
    // The filler shows which bytes the call really writes; without it, leftover zeros could pass
    // for a filled record.
    std::memset(&c, 0x5A, sizeof c);
    ASSERT_EQ(dl.GetKorCloudConfig(&c), 1);
    EXPECT_STREQ(c.log, k.log);
    EXPECT_STREQ(c.userId, k.userId);
    EXPECT_STREQ(c.computerName, k.computerName);
    EXPECT_STREQ(c.broker, k.broker);
    EXPECT_EQ(c.log[255], '\0');
    // The longest broker text here has 12 characters, so position 200 would still hold the filler
    // if only a terminator had been written.
    EXPECT_EQ(c.broker[200], '\0');  // NUL-filled to the end
  }
}

// The file starts readable by others and must end as 0600. The broker is empty in the record, so
// its key disappears, while keys that the record has no field for, such as interval, keep their
// value and type.
TEST_F(Cloud, WriteKeepsTheConnectorsKeysAndIsOwnerOnly) {
  WriteFile(File(), kConnectorFile);
  ::chmod(File().c_str(), 0644);
  auto c = Record("DEBUG", "u-2", "pc-02", "novo", "");
  ASSERT_EQ(dl.SetKorCloudConfig(&c, nullptr, nullptr), 1);
  EXPECT_EQ(FileMode(File()), 0600);
  EXPECT_EQ(AsPython(),
            "{\"cainfo\":\"/tmp/ca.pem\",\"cid\":\"client-id\",\"computerId\":\"pc-02\","
            "\"computerName\":\"novo\",\"csec\":\"s3cr3t\",\"interval\":5,\"log\":\"DEBUG\","
            "\"rtk\":\"refresh-token\",\"tokenurl\":\"https://auth.example/token\","
            "\"userId\":\"u-2\"}");
  // Nothing but the file itself is left in the directory.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(inst()))
    entries += e.path().filename().string().find("korcloud") != std::string::npos;
  // A count of one shows that no temporary file with a related name stays behind.
  EXPECT_EQ(entries, 1);
}

// The record's own keys are written first and the others follow with their raw text, so 2.5e3, the
// escaped slash and the inner spaces survive. "USERID" counts as the same key as "userId" and is
// replaced, not kept beside it.
TEST_F(Cloud, NestedValuesOfOtherKeysAreKeptAsTheyStand) {
  WriteFile(File(), "{\"extra\": {\"a\": [1, 2.5e3, true, null, \"x\\/y\"]}, \"USERID\": \"old\"}");
  auto c = Record("", "new", "", "", "");
  ASSERT_EQ(dl.SetKorCloudConfig(&c, nullptr, nullptr), 1);
  EXPECT_EQ(ReadFile(File()),
            "{\"userId\":\"new\",\"extra\":{\"a\": [1, 2.5e3, true, null, \"x\\/y\"]}}");
}

// Empty fields are left out, and writing an empty record afterwards also drops the keys of the
// earlier write, which leaves an empty object.
TEST_F(Cloud, OwnFileIsOneLineWithoutEmptyFields) {
  auto c = Record("INFO", "", "pc", "", "b");
  ASSERT_EQ(dl.SetKorCloudConfig(&c, nullptr, nullptr), 1);
  EXPECT_EQ(ReadFile(File()), "{\"log\":\"INFO\",\"computerId\":\"pc\",\"broker\":\"b\"}");
  auto none = Record("", "", "", "", "");
  ASSERT_EQ(dl.SetKorCloudConfig(&none, nullptr, nullptr), 1);
  EXPECT_EQ(ReadFile(File()), "{}");
}

// The text holds quotes, a backslash, a comma, a brace and control characters, which would break a
// reader or writer that does not escape properly.
TEST_F(Cloud, AnyTextRoundTrips) {
  const std::string odd = "a\"b\\c,d}e:f\nline\ttab \x01 \xC3\xA7";
  auto c = Record(odd, "x", odd, std::string(300, 'n'), "{");
  ASSERT_EQ(dl.SetKorCloudConfig(&c, nullptr, nullptr), 1);
  // The line break inside the text must be stored as an escape, so the file holds no real one.
  EXPECT_EQ(ReadFile(File()).find('\n'), std::string::npos);
  korvalent_cloud_config back{};
  ASSERT_EQ(dl.GetKorCloudConfig(&back), 1);
  EXPECT_EQ(std::string(back.log), odd);
  EXPECT_EQ(std::string(back.computerId), odd);
  // The 300 characters were already cut to 255 when the record was built.
  EXPECT_EQ(std::string(back.computerName), std::string(255, 'n'));
  EXPECT_STREQ(back.broker, "{");
  EXPECT_NE(AsPython().find("\"broker\":\"{\""), std::string::npos);
}

TEST_F(Cloud, UserIdIsTheSha256OfBothTexts) {
  // sha256("alice@example.com;Segredo 1")
  const char kDigest[] = "1ff7d54c1dc9c596cbcd88c45ccfbe3d4bdd40c1c9b4cdaa844753ce4fb58338";
  struct Case {
    const char* first;
    const char* second;
    const char* userId;
  };
  // Blanks around both texts are trimmed before hashing, so the second case gives the same digest
  // as the first, while the space inside the second text counts. If either text is empty or null,
  // the id from the record is stored instead.
  const Case cases[] = {
      {"alice@example.com", "Segredo 1", kDigest},
      {"  alice@example.com\t", " Segredo 1 \n", kDigest},
      {"", "Segredo 1", "proprio"},
      {"alice@example.com", nullptr, "proprio"},
      {nullptr, nullptr, "proprio"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.first ? k.first : "(null)") + "|" + (k.second ? k.second : "(null)"));
    auto c = Record("", "proprio", "", "", "");
    ASSERT_EQ(dl.SetKorCloudConfig(&c, k.first, k.second), 1);
    EXPECT_STREQ(c.userId, "proprio");  // the caller's record is not changed
    korvalent_cloud_config back{};
    ASSERT_EQ(dl.GetKorCloudConfig(&back), 1);
    EXPECT_STREQ(back.userId, k.userId);
  }
}

// A failed read returns 0 and also clears the whole record, so a caller does not see old contents.
TEST_F(Cloud, MissingOrUnreadableFile) {
  korvalent_cloud_config c;
  std::memset(&c, 0x5A, sizeof c);
  EXPECT_EQ(dl.GetKorCloudConfig(&c), 0);
  korvalent_cloud_config zero{};
  EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);

  // A directory in the file's place can be neither read nor replaced.
  std::filesystem::create_directory(File());
  std::memset(&c, 0x5A, sizeof c);
  EXPECT_EQ(dl.GetKorCloudConfig(&c), 0);
  EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
  auto r = Record("INFO", "", "", "", "");
  // The write has to fail without removing the directory that is in its way.
  EXPECT_EQ(dl.SetKorCloudConfig(&r, nullptr, nullptr), 0);
  EXPECT_TRUE(std::filesystem::is_directory(File()));
}

// The byte E3 opens a three-byte UTF-8 sequence, but a plain "o" follows, so the name is invalid.
// The write is refused before the existing file changes.
TEST_F(Cloud, TextThatIsNoUtf8IsRefused) {
  WriteFile(File(), kConnectorFile);
  auto c = Record("INFO", "", "", "Jo\xE3o", "");
  EXPECT_EQ(dl.SetKorCloudConfig(&c, nullptr, nullptr), 0);
  EXPECT_EQ(ReadFile(File()), kConnectorFile);
}

// Null records are refused even when both texts for the user id are given, and no file is created.
// The defaults are an all-zero record and succeed without a file, whereas reading a missing file
// returns 0.
TEST_F(Cloud, NullRecordsAndDefaults) {
  EXPECT_EQ(dl.GetKorCloudConfig(nullptr), 0);
  EXPECT_EQ(dl.GetKorCloudDefConfig(nullptr), 0);
  EXPECT_EQ(dl.SetKorCloudConfig(nullptr, "a", "b"), 0);
  EXPECT_FALSE(FileExists(File()));
  korvalent_cloud_config c;
  std::memset(&c, 0x5A, sizeof c);
  EXPECT_EQ(dl.GetKorCloudDefConfig(&c), 1);
  korvalent_cloud_config zero{};
  EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
}

// The JSON reader on its own.
TEST(CloudJson, AcceptsJsonObjectsOnly) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The accepted escape is a full surrogate pair, and half of one is refused. So are a trailing
  // comma, a leading zero, a raw line break in a string, an unknown escape, text after the object
  // and an incomplete UTF-8 sequence.
  const Case cases[] = {
      {"{}", true},
      {" \n{ \"a\" : -0.5e+3 , \"b\":[{}, []] }\r\n", true},
      {"{\"a\":\"\\ud83d\\ude00\"}", true},
      {"", false},
      {"[]", false},
      {"{\"a\":1,}", false},
      {"{\"a\":01}", false},
      {"{\"a\":\"x\ny\"}", false},
      {"{\"a\":\"\\x\"}", false},
      {"{\"a\":\"\\ud83d\"}", false},
      {"{\"a\":tru}", false},
      {"{\"a\":1} x", false},
      {"{\"a\":\"\xC3\"}", false},
      {"{a:1}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<korcfg::JsonMember> members;
    EXPECT_EQ(korcfg::ParseJsonObject(c.text, &members), c.ok);
  }
  // The brackets are balanced and valid as JSON, so it is the nesting depth that makes the parser
  // refuse this text.
  std::string deep = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}";
  std::vector<korcfg::JsonMember> members;
  EXPECT_FALSE(korcfg::ParseJsonObject(deep, &members));
}

TEST(CloudJson, MemberTextsAndRawValues) {
  std::vector<korcfg::JsonMember> m;
  ASSERT_TRUE(korcfg::ParseJsonObject(
      "{\"s\":\"a\\u00e9\\ud83d\\ude00\\n\",\"n\": 12.5 ,\"t\":true,\"z\":null,\"o\":{\"k\":1}}",
      &m));
  ASSERT_EQ(m.size(), 5u);
  // The escape 00e9 becomes the two bytes C3 A9. The pair d83d and de00 combines to 10000 + (3D <<
  // 10) + 200 = 1F600 in hexadecimal, which takes four bytes in UTF-8.
  EXPECT_EQ(m[0].text, "a\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(m[1].text, "12.5");
  // The raw value leaves out the blanks around the number.
  EXPECT_EQ(m[1].rawValue, "12.5");
  EXPECT_EQ(m[2].text, "true");
  EXPECT_EQ(m[3].text, "");
  EXPECT_EQ(m[4].text, "");
  // Null and nested values have an empty text, so only the raw value can carry an object through a
  // rewrite.
  EXPECT_EQ(m[4].rawValue, "{\"k\":1}");
  // Quote, backslash and the control character 01 are escaped, while 7F passes through unchanged,
  // as JSON allows.
  EXPECT_EQ(korcfg::JsonQuote("a\"\\\x01\x7F"), "\"a\\\"\\\\\\u0001\x7F\"");
}

}  // namespace
}  // namespace kortest
