// narpack: builds and lists ".nar" web application packages for the quillarend
// shell. A package is the entries' bytes one after another, then a table of
// 130-byte records (name[114] NUL-padded UTF-8, offset and size as unsigned
// 64-bit big-endian), then the table's offset as the last 8 bytes.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t kNameSize = 114;
// The name's 114 bytes plus two 8-byte numbers, which puts the offset at byte 114 and the size at
// byte 122 of a record.
constexpr size_t kRecordSize = 130;
constexpr uint64_t kLimit = 0x7fffffffULL;  // the shell holds offsets and sizes in 32 signed bits

const char kHelp[] =
    "usage: narpack [--keep-case] OUTPUT.nar SOURCE...\n"
    "       narpack --list PACKAGE.nar\n"
    "\n"
    "Builds a web application package for quillarend. Each SOURCE is either\n"
    "  DIR         every regular file under DIR, named by its path relative to DIR\n"
    "              with \"/\" between folders, in lower case (the shell looks pages up\n"
    "              in lower case) unless --keep-case is given;\n"
    "  NAME=FILE   one entry named NAME exactly, with the bytes of FILE.\n"
    "Entries are written in the order given (a folder's files sorted by name); a\n"
    "later entry of the same name wins in the shell. Names are at most 114 bytes,\n"
    "the package stays below 2 GiB. The package is written to a temporary file\n"
    "beside OUTPUT and renamed into place.\n"
    "\n"
    "--list prints one line per table record: offset, size and name.\n"
    "Exit status: 0 on success, 1 on any error (with a line on standard error).\n";

struct Entry {
  std::string name;
  fs::path file;
};

// Fills from the last byte backwards, whatever the machine's own byte order: 300 ends in the bytes
// 1 and 44, with six zeros before them. getBigEndian reverses it, as 1 * 256 + 44 = 300.
void putBigEndian(unsigned char* out, uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
}

uint64_t getBigEndian(const unsigned char* in) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
  return value;
}

// The result is always false, so a bool function can report and give up in one return statement.
bool fail(const std::string& text) {
  std::cerr << "narpack: " << text << "\n";
  return false;
}

bool collect(const std::string& source, bool keepCase, std::vector<Entry>* entries) {
  const size_t eq = source.find('=');
  // An existing folder whose name contains "=" is still taken as a folder. Otherwise the first "="
  // divides the two parts: "a=b=c" is the entry "a" with the bytes of file "b=c".
  if (eq != std::string::npos && !fs::is_directory(source)) {
    entries->push_back({source.substr(0, eq), source.substr(eq + 1)});
    return true;
  }
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return fail("not a folder or NAME=FILE: " + source);
  std::vector<Entry> found;
  for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string name = fs::relative(it->path(), source).generic_string();
    // tolower needs the value of an unsigned char, since a negative char is undefined there. In
    // the default C locale only A to Z change, so the bytes of other UTF-8 characters stay as they
    // are.
    if (!keepCase)
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    found.push_back({name, it->path()});
  }
  // An error while walking also ends the loop above; without this test a folder read halfway would
  // be packed as if it were complete.
  if (ec) return fail("cannot read folder " + source + ": " + ec.message());
  // Folders are walked in no fixed order, so sorting is what makes the order of entries
  // predictable. It compares the names as stored, after any lower-casing.
  std::sort(found.begin(), found.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  entries->insert(entries->end(), found.begin(), found.end());
  return true;
}

bool pack(const fs::path& output, const std::vector<Entry>& entries) {
  // Being beside the output, the temporary file is on the same file system, so the rename can
  // replace the output in one step. Until then an existing package stays as it was.
  const fs::path temp = output.string() + ".tmp";
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (!out) return fail("cannot write " + temp.string());
  std::vector<unsigned char> table;
  uint64_t offset = 0;
  for (const Entry& e : entries) {
    if (e.name.size() > kNameSize) return fail("name longer than 114 bytes: " + e.name);
    std::ifstream in(e.file, std::ios::binary);
    if (!in) return fail("cannot read " + e.file.string());
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Both values are tested before they are added, so the sum cannot overflow and each offset and
    // size put into a record fits the limit.
    if (offset > kLimit || bytes.size() > kLimit) return fail("package would reach 2 GiB");
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Zeroed for each entry, which pads shorter names with NULs. A name of exactly 114 bytes has
    // no NUL after it.
    unsigned char record[kRecordSize] = {};
    std::memcpy(record, e.name.data(), e.name.size());
    putBigEndian(record + 114, offset);
    putBigEndian(record + 122, bytes.size());
    table.insert(table.end(), record, record + kRecordSize);
    offset += bytes.size();
  }
  // The offset now marks the start of the table. Entries of 10 and 5 bytes put it at 15; two
  // records take 260 bytes, the trailer starts at 275 and the package is 283 bytes long.
  if (offset > kLimit) return fail("package would reach 2 GiB");
  out.write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size()));
  unsigned char trailer[8];
  putBigEndian(trailer, offset);
  out.write(reinterpret_cast<const char*>(trailer), 8);
  // Closing writes out what is still buffered, so the test that follows also catches a disk that
  // fills up at the very end.
  out.close();
  if (!out) return fail("cannot write " + temp.string());
  std::error_code ec;
  fs::rename(temp, output, ec);
  if (ec) return fail("cannot rename " + temp.string() + ": " + ec.message());
  return true;
}

bool list(const fs::path& package) {
  std::ifstream in(package, std::ios::binary);
  if (!in) return fail("cannot read " + package.string());
  in.seekg(0, std::ios::end);
  const uint64_t size = static_cast<uint64_t>(in.tellg());
  // Also keeps size - 8 below from wrapping around, as size is unsigned.
  if (size < 8) return fail("too short for a package: " + package.string());
  unsigned char trailer[8];
  in.seekg(static_cast<std::streamoff>(size - 8));
  in.read(reinterpret_cast<char*>(trailer), 8);
  const uint64_t tableOffset = getBigEndian(trailer);
  if (tableOffset > size - 8) return fail("table offset outside the package");
  in.seekg(static_cast<std::streamoff>(tableOffset));
  unsigned char record[kRecordSize];
  // A record is read only if it ends before the trailer, so the table offset is never listed as
  // part of one. Bytes too few for a whole record are ignored.
  while (static_cast<uint64_t>(in.tellg()) + kRecordSize <= size - 8 &&
         in.read(reinterpret_cast<char*>(record), kRecordSize)) {
    // strnlen stops at the field's end, which a name filling all 114 bytes needs.
    const size_t length = strnlen(reinterpret_cast<const char*>(record), kNameSize);
    std::cout << getBigEndian(record + 114) << ' ' << getBigEndian(record + 122) << ' '
              << std::string(reinterpret_cast<const char*>(record), length) << "\n";
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::cout << kHelp;
    return args.empty() ? 1 : 0;
  }
  if (args[0] == "--list") return args.size() == 2 && list(args[1]) ? 0 : 1;
  bool keepCase = false;
  // Recognised only as the first argument; erasing it makes args[0] the output in both cases.
  if (args[0] == "--keep-case") {
    keepCase = true;
    args.erase(args.begin());
  }
  if (args.size() < 2) {
    std::cerr << kHelp;
    return 1;
  }
  // All sources are collected before pack opens anything, so a bad source ends the program with no
  // file written.
  std::vector<Entry> entries;
  for (size_t i = 1; i < args.size(); ++i)
    if (!collect(args[i], keepCase, &entries)) return 1;
  return pack(args[0], entries) ? 0 : 1;
}
