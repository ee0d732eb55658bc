/*
 * Reads and rewrites a JSON settings file that is shared with another writer. One table ties each
 * JSON key to its text in the C record, and both directions run over it. Reading zeroes the record
 * and fills it from the parsed members, or by a plain text search when the file does not parse.
 * Writing gathers and checks the new values first, then reads the present file for foreign
 * members, and only then replaces it through AtomicFile, so a failure on the way leaves the old
 * content in place.
 */
#include "korcloudcfg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "apiframe.h"
#include "cloudjson.h"
#include "fileutils.h"
#include "sha256.h"
#include "strutils.h"

namespace korcfg {
namespace {

// A settings file far beyond what the connector writes is not read at all.
constexpr size_t kMaxFileSize = 1 << 20;

// The member pointer fixes the array size at 256, so a text of another size in
// korvalent_cloud_config would not fit this table.
struct Field {
  const char* key;
  char (korvalent_cloud_config::*member)[256];
};

// The order matters: WriteCloudConfig holds its values in the same order, puts the hash at index 1
// for userId, and runs to a fixed 5. A new row needs those places changed as well.
const Field kFields[] = {
    {"log", &korvalent_cloud_config::log},
    {"userId", &korvalent_cloud_config::userId},
    {"computerId", &korvalent_cloud_config::computerId},
    {"computerName", &korvalent_cloud_config::computerName},
    {"broker", &korvalent_cloud_config::broker},
};

// Letter case is ignored as in reading; otherwise an old "USERID" would be kept beside the newly
// written "userId" and the file would hold both.
bool IsOwnKey(const std::string& name) {
  for (const Field& f : kFields)
    if (LowerCase(name) == LowerCase(f.key)) return true;
  return false;
}

// A missing file and a failed read are kept apart because WriteCloudConfig may start afresh after
// the first but must stop after the second.
enum class ReadResult { kRead, kMissing, kFailed };

ReadResult ReadWhole(const std::string& path, std::string* text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadResult::kMissing : ReadResult::kFailed;
  text->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The size is tested before appending: a file of exactly 1048576 bytes is still read, one byte
    // more fails. A negative n is caught first, so the cast sees no negative number.
    if (n < 0 || text->size() + static_cast<size_t>(n) > kMaxFileSize) {
      ::close(fd);
      return ReadResult::kFailed;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ReadResult::kRead;
}

}  // namespace

bool ReadCloudConfig(const std::string& path, korvalent_cloud_config* cfg) {
  std::memset(cfg, 0, sizeof *cfg);
  std::string text;
  if (ReadWhole(path, &text) != ReadResult::kRead) return false;
  std::vector<JsonMember> members;
  if (ParseJsonObject(text, &members)) {
    for (const Field& f : kFields) {
      for (const JsonMember& m : members) {
        if (LowerCase(m.name) == LowerCase(f.key)) {
          CopyText(cfg->*f.member, m.text);
          break;
        }
      }
    }
  } else {
    // Not JSON: a file of the older one-line form whose values were written
    // without escaping still gives what can be found in it.
    for (const Field& f : kFields) CopyText(cfg->*f.member, searchJsonValue(text, f.key));
  }
  return true;
}

bool WriteCloudConfig(const std::string& path, const korvalent_cloud_config& cfg,
                      const char* first, const char* second) {
  std::string values[5];
  for (size_t i = 0; i < 5; ++i) values[i] = FieldText(cfg.*kFields[i].member);
  if (first != nullptr && second != nullptr && first[0] != '\0' && second[0] != '\0') {
    values[1] = Sha256Hex(Trim(first) + ";" + Trim(second));
    // An empty hash counts as failure; going on would silently drop userId from the file.
    if (values[1].empty()) return false;
  }
  for (const std::string& v : values)
    if (!IsUtf8(v)) return false;

  // The connector's members: kept as they stand. A file that is not JSON has
  // none that anybody could read back.
  std::string present;
  std::vector<JsonMember> members;
  switch (ReadWhole(path, &present)) {
    // Writing on after a failed read would lose the connector's members.
    case ReadResult::kFailed: return false;
    case ReadResult::kMissing: break;
    case ReadResult::kRead: ParseJsonObject(present, &members); break;
  }

  std::string text = "{";
  bool firstMember = true;
  auto append = [&](const std::string& name, const std::string& value) {
    if (!firstMember) text += ",";
    firstMember = false;
    text += name + ":" + value;
  };
  for (size_t i = 0; i < 5; ++i)
    if (!values[i].empty()) append(JsonQuote(kFields[i].key), JsonQuote(values[i]));
  // Raw name and value are copied without requoting. With {"Broker":"a","token":"t"} on disk and
  // only broker "b" in the record, the result is {"broker":"b","token":"t"}; with an empty broker
  // it is {"token":"t"}, so an empty text removes its setting.
  for (const JsonMember& m : members)
    if (!IsOwnKey(m.name)) append(m.rawName, m.rawValue);
  text += "}";

  AtomicFile file;
  if (!file.Open(path, 0600) || !file.Write(text) || !file.Commit()) {
    file.Discard();
    return false;
  }
  return true;
}

}  // namespace korcfg
