/*
 * Converts bytes to and from Base64 text, held in memory or in files. A load call passes the whole
 * input to the virtual EncodeDecodeFunction, which the encoder and the decoder each implement, and
 * the converted bytes are kept in the object until a save call copies them out or Unload drops
 * them. The ConvertStr and ConvertFile helpers run load, save and unload in that order, and the
 * public string and file calls of both classes are thin wrappers over them. The result and its
 * size are shared state, so one object handles one conversion at a time.
 */
#include "base64.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fileutils.h"
#include "thclass.h"

namespace {

// Indexed by a 6-bit value, 0 to 63. DecodeValue is the inverse mapping, so the two must change
// together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Mail bodies must not exceed 76 characters per line; 72 leaves room and is what peers expect.
constexpr size_t kLineLength = 72;

// Value of a Base64 character, -1 outside the alphabet. '=' counts as 0 so that a padded
// group decodes with the same arithmetic as a full one.
int DecodeValue(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 0;
  return -1;
}

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

}  // namespace

ClassBase64::~ClassBase64() = default;

// Replaces the result with a copy of the bytes, so the caller's buffer may go away afterwards. If
// the allocation fails, size_ is reset along with the pointer and the object holds nothing.
bool ClassBase64::SetResult(const uint8_t* bytes, size_t size) {
  // Even an empty result gets a buffer: "decoded nothing" is a success, unlike "no load".
  result_.reset(new (std::nothrow) uint8_t[size > 0 ? size : 1]);
  if (!result_) {
    size_ = 0;
    return false;
  }
  if (size > 0) memcpy(result_.get(), bytes, size);
  size_ = size;
  return true;
}

// Reports only when the whole percentage rises. Callers start lastPercent at -1, so the first call
// reports 0; with a total of 200, consumed 3 gives 1.5, reported as 1. The total must not be zero,
// which LoadFromBuf ensures by refusing empty input.
void ClassBase64::ReportStep(unsigned long consumed, unsigned long total, int& lastPercent) {
  if (!progress_) return;
  // The pause lets a GUI thread that shows the progress keep up with long conversions.
  usDelay(1);
  const int percent = static_cast<int>(static_cast<float>(consumed) / static_cast<float>(total) * 100.0f);
  if (percent > lastPercent) {
    progress_->Progress(this, consumed, total, static_cast<uint16_t>(percent), false);
    lastPercent = percent;
  }
}

void ClassBase64::ReportDone(unsigned long total) {
  if (!progress_) return;
  usDelay(1);
  progress_->Progress(this, total, total, 100, true);
}

bool ClassBase64::ConvertStr(const std::string& in, std::string& out) {
  if (!LoadFromStr(in)) return false;
  SaveToStr(out);
  Unload();
  return true;
}

// Unlike the std::string overload, this one returns false when the conversion yields no bytes,
// because SaveToStr to a buffer counts zero copied bytes as failure.
bool ClassBase64::ConvertStr(const char* in, char* out, unsigned long length) {
  if (in == nullptr || out == nullptr || length == 0) return false;
  if (!LoadFromStr(in)) return false;
  const bool ok = SaveToStr(out, length);
  Unload();
  return ok;
}

bool ClassBase64::ConvertFile(const char* source, const char* destination) {
  if (source == nullptr || destination == nullptr || *destination == '\0' || !FilePermToRead(source)) {
    return false;
  }
  const bool ok = LoadFromFile(source) && SaveToFile(destination);
  // Runs after a failed load or save too, so no result outlives the call.
  Unload();
  return ok;
}

// Bad arguments are refused before Unload, so an earlier result survives them. Once past that
// check the old result is gone, even if the conversion then fails.
bool ClassBase64::LoadFromBuf(const void* data, unsigned long length) {
  if (data == nullptr || length == 0) return false;
  Unload();
  return EncodeDecodeFunction(static_cast<const uint8_t*>(data), length);
}

bool ClassBase64::LoadFromStr(const std::string& text) { return LoadFromStr(text.c_str()); }

bool ClassBase64::LoadFromStr(const char* text) {
  if (text == nullptr) return false;
  // The terminating NUL is part of the input. The encoder therefore turns "abc" into "YWJjAA==",
  // four bytes rather than three, while the decoder skips the NUL as a character outside the
  // alphabet.
  return LoadFromBuf(text, strlen(text) + 1);
}

bool ClassBase64::LoadFromFile(const std::string& path) { return LoadFromFile(path.c_str()); }

bool ClassBase64::LoadFromFile(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  FilePtr f(fopen(path, "rb"));
  if (!f) return false;
  if (fseek(f.get(), 0, SEEK_END) != 0) return false;
  const long size = ftell(f.get());
  if (size < 0 || fseek(f.get(), 0, SEEK_SET) != 0) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size > 0 && fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) return false;
  // An empty file ends up here with length 0 and is refused, so it counts as a failed load.
  return LoadFromBuf(bytes.data(), static_cast<unsigned long>(bytes.size()));
}

bool ClassBase64::SaveToFile(const std::string& path) { return SaveToFile(path.c_str()); }

bool ClassBase64::SaveToFile(const char* path) {
  if (path == nullptr || *path == '\0' || !HasResult()) return false;
  // Written beside the file and renamed over it: a failed write leaves the old file.
  AtomicFile file;
  return file.Open(path) && file.Write(result_.get(), size_) && file.Commit();
}

bool ClassBase64::SaveToStr(std::string& out) {
  out.clear();
  if (!HasResult()) return false;
  const char* text = reinterpret_cast<const char*>(result_.get());
  // The result carries no terminator of its own, hence the bounded search. Text ends at the first
  // NUL, which also drops one that was encoded along with the string.
  out.assign(text, strnlen(text, size_));
  return true;
}

bool ClassBase64::SaveToStr(char* buffer, unsigned long length) {
  if (buffer == nullptr || length == 0) return false;
  const unsigned long copied = SaveToBuf(buffer, length);
  // Overwrites the last byte whatever was copied: an 8-character result in a buffer of 5 leaves 4
  // characters and the NUL, and the call still returns true.
  buffer[length - 1] = '\0';
  return copied != 0;
}

// A null buffer asks for the size needed. A result that fills or exceeds the buffer is cut to
// length with no terminator; a shorter one is followed by zeros.
unsigned long ClassBase64::SaveToBuf(void* buffer, unsigned long length) {
  if (buffer == nullptr) return static_cast<unsigned long>(size_);
  if (length == 0 || !HasResult()) return 0;
  if (size_ >= length) {
    memcpy(buffer, result_.get(), length);
    return length;
  }
  memset(buffer, 0, length);
  memcpy(buffer, result_.get(), size_);
  return static_cast<unsigned long>(size_);
}

// Keeps the pointer for later conversions, so the object must outlive them; null turns off both
// the reports and their pauses.
void ClassBase64::SetProgress(ProgressClass* progress) { progress_ = progress; }

void ClassBase64::Unload() {
  result_.reset();
  size_ = 0;
}

bool EncodeBase64::EncodeDecodeFunction(const uint8_t* data, unsigned long length) {
  std::string text;
  // 54 input bytes make one 72-character line, so this reserves room for every group plus a CR LF
  // per line.
  text.reserve((length + 2) / 3 * 4 + (length / 54 + 1) * 2);
  size_t onLine = 0;
  auto put = [&](char c) {
    // The break is written only when another character follows, so the text never ends in CR LF.
    if (onLine == kLineLength) {
      text += "\r\n";
      onLine = 0;
    }
    text += c;
    ++onLine;
  };
  int lastPercent = -1;
  for (unsigned long i = 0; i < length; i += 3) {
    ReportStep(i, length, lastPercent);
    const unsigned long n = length - i < 3 ? length - i : 3;
    const uint32_t b0 = data[i];
    const uint32_t b1 = n > 1 ? data[i + 1] : 0;
    const uint32_t b2 = n > 2 ? data[i + 2] : 0;
    // Missing bytes of the last group are zero here and show as '=' below: "Ma" becomes "TWE=".
    const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
    put(kAlphabet[(group >> 18) & 0x3F]);
    put(kAlphabet[(group >> 12) & 0x3F]);
    put(n > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=');
    put(n > 2 ? kAlphabet[group & 0x3F] : '=');
  }
  if (!SetResult(reinterpret_cast<const uint8_t*>(text.data()), text.size())) return false;
  ReportDone(length);
  return true;
}

bool EncodeBase64::EncodeStr(const std::string& in, std::string& out) { return ConvertStr(in, out); }

std::string EncodeBase64::EncodeStr(const std::string& in) {
  std::string out;
  if (!ConvertStr(in, out)) return "";
  return out;
}

bool EncodeBase64::EncodeStr(const char* in, char* out, unsigned long length) { return ConvertStr(in, out, length); }

bool EncodeBase64::EncodeFile(const std::string& source, const std::string& destination) {
  return ConvertFile(source.c_str(), destination.c_str());
}

bool EncodeBase64::EncodeFile(const char* source, const char* destination) { return ConvertFile(source, destination); }

bool DecodeBase64::EncodeDecodeFunction(const uint8_t* data, unsigned long length) {
  std::vector<uint8_t> bytes;
  bytes.reserve(length / 4 * 3 + 3);
  unsigned long pos = 0;
  int lastPercent = -1;
  for (;;) {
    ReportStep(pos, length, lastPercent);
    uint8_t chars[4];
    int values[4];
    int collected = 0;
    while (collected < 4 && pos < length) {
      const uint8_t c = data[pos++];
      const int v = c > 0x20 ? DecodeValue(c) : -1;
      // Line breaks, blanks and other foreign characters are skipped, not treated as errors.
      if (v < 0) continue;
      chars[collected] = c;
      values[collected] = v;
      ++collected;
    }
    if (collected < 4) break;  // an incomplete last group carries no whole byte
    bytes.push_back(static_cast<uint8_t>((values[0] << 2) | (values[1] >> 4)));
    // Padding ends the decoding, and whatever follows is ignored. For "TWE=" the values 19, 22, 4,
    // 0 give 77 and 97, "Ma", and the loop stops before a third byte.
    if (chars[2] == '=') break;
    bytes.push_back(static_cast<uint8_t>((values[1] << 4) | (values[2] >> 2)));
    if (chars[3] == '=') break;
    bytes.push_back(static_cast<uint8_t>((values[2] << 6) | values[3]));
  }
  if (!SetResult(bytes.data(), bytes.size())) return false;
  ReportDone(length);
  return true;
}

bool DecodeBase64::DecodeStr(const std::string& in, std::string& out) { return ConvertStr(in, out); }

std::string DecodeBase64::DecodeStr(const std::string& in) {
  std::string out;
  // An empty string stands for failure as well as for an empty result; the overload with an output
  // parameter tells them apart.
  if (!ConvertStr(in, out)) return "";
  return out;
}

bool DecodeBase64::DecodeStr(const char* in, char* out, unsigned long length) { return ConvertStr(in, out, length); }

bool DecodeBase64::DecodeFile(const std::string& source, const std::string& destination) {
  return ConvertFile(source.c_str(), destination.c_str());
}

bool DecodeBase64::DecodeFile(const char* source, const char* destination) { return ConvertFile(source, destination); }

std::string EncodeBase64FromStr(const std::string& text) {
  EncodeBase64 encoder;
  return encoder.EncodeStr(text);
}

std::string DecodeBase64ToStr(const std::string& text) {
  DecodeBase64 decoder;
  return decoder.DecodeStr(text);
}
