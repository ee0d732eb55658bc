// The mail text of SMTPCli: what follows the DATA command. Headers, then a plain body
// or MIME parts with Base64 attachments, then the end line. Every line ends with CR LF.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <new>

#include "base64.h"
#include "dateutils.h"
#include "fileutils.h"
#include "smtpcli.h"
#include "strutils.h"

namespace {

const char kCrLf[] = "\r\n";
// The boundary parameter, and the delimiter lines made of it.
const char kBoundary[] = "----=_NextPart_000_0000_00000000.00000000";
// Both delimiter lines are written out in full: two hyphens, then kBoundary, and for the closing
// one two more hyphens at the end. A change to one of the three constants has to be made in all of
// them, or a reader no longer finds the parts.
const char kDelimiter[] = "------=_NextPart_000_0000_00000000.00000000";
const char kCloseDelimiter[] = "------=_NextPart_000_0000_00000000.00000000--";
const char kDefaultContentType[] = "application/octet-stream";
const char kBase64[] = "base64";

// The null test comes first because building a std::string from a null pointer is undefined.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

// Base64 of the bytes (lines of 72 characters); "" when nothing encodes.
std::string EncodeBytes(const std::string& bytes) {
  EncodeBase64 encoder;
  std::string out;
  // Empty input and input the encoder refuses give the same empty result, which AddAttach reports
  // as code 10.
  if (bytes.empty() || !encoder.LoadFromBuf(bytes.data(), bytes.size())) return "";
  encoder.SaveToStr(out);
  return out;
}

bool IsAscii(const std::string& text) {
  for (char c : text) {
    // Where plain char is signed, a byte such as 0xE9 is negative and would pass as smaller than
    // 0x80 without the cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The text as RFC 2047 encoded words ("=?charset?B?...?="), one per folded line, each
// holding whole characters and short enough for the 76-character limit of a word.
std::string EncodedWords(const std::string& text, const std::string& charset) {
  // 45 is a multiple of 3, so a full chunk becomes Base64 without padding.
  constexpr size_t kChunk = 45;  // 60 Base64 characters
  const bool utf8 = charset == "UTF-8";
  std::string out;
  // The loop has no step of its own: at moves to the end of each chunk, which lies past its start.
  // In a single-byte character set, 100 bytes give chunks of 45, 45 and 10.
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.size(), at + kChunk);
    // A UTF-8 sequence is not cut: the chunk ends before its continuation bytes.
    const size_t whole = utf8 ? Utf8HeadBytes(text, kChunk, at) : 0;
    // A result of 0, as for every character set but UTF-8, keeps the plain cut at 45 bytes or at
    // the end of the text.
    if (whole > 0) end = at + whole;
    std::string encoded;
    for (char c : EncodeBytes(text.substr(at, end - at))) {
      // The encoder breaks its output into lines, and a line end inside an encoded word would
      // split the header.
      if (c != '\r' && c != '\n') encoded += c;
    }
    // The blank after the line end marks a continuation line, so the further words still belong to
    // the Subject header.
    if (!out.empty()) out += std::string(kCrLf) + " ";
    out += "=?" + charset + "?B?" + encoded + "?=";
    at = end;
  }
  return out;
}

}  // namespace

// Builds the text in a fixed order: From, the recipient lists, Subject, Date, then the MIME or
// plain form and the end line. Optional headers without content are left out, while Date is always
// written.
void SMTPCli::FillData() {
  // Text already present, from SetMailData or an earlier composition, is kept. A change to any
  // setting therefore shows in the mail only if ResetData has run since.
  if (!data_.empty()) return;
  std::string out;
  if (!from_.name.empty() || !from_.address.empty()) {
    out += "From:";
    if (!from_.name.empty()) out += " " + QuotedStr(from_.name);
    if (!from_.address.empty()) out += " <" + from_.address + ">" + kCrLf;
  }
  const std::pair<const char*, const std::vector<MailIdent>*> lists[] = {
      {"To:", &to_}, {"Cc:", &cc_}, {"Bcc:", &bcc_}};
  for (const auto& list : lists) {
    // An empty list yields an empty text, so its header name is not written either.
    const std::string text = MailVectorToStr(*list.second);
    if (!text.empty()) out += list.first + text;
  }
  if (!subject_.empty()) {
    // Encoding needs a named character set, since each encoded word carries that name; otherwise
    // the subject goes out as it is.
    const bool encode = !charset_.empty() && !IsAscii(subject_);
    out += "Subject: " + (encode ? EncodedWords(subject_, charset_) : subject_) + kCrLf;
  }
  // Without SetDateTime the mail carries the time of its composition, not of its sending.
  out += "Date: " + (date_.empty() ? DateTimeToRFC2822(GetDateTime()) : date_) + kCrLf;
  // The text part's declaration of its characters, when the caller named them.
  const std::string textType =
      "Content-Type: text/plain;" + (charset_.empty() ? std::string() : " charset=" + charset_);
  if (mime_) {
    out += std::string("MIME-Version: 1.0") + kCrLf;
    out += std::string("Content-Type: multipart/mixed;") + kCrLf;
    // The second line end makes the blank line that closes the headers; comments_, written next,
    // is thus body text before the first delimiter.
    out += std::string("  boundary=\"") + kBoundary + "\"" + kCrLf + kCrLf;
    if (!comments_.empty()) out += comments_ + kCrLf + kCrLf;
    bool parts = false;
    if (!message_.empty()) {
      out += std::string(kDelimiter) + kCrLf + textType + kCrLf + kCrLf;
      out += message_ + kCrLf + kCrLf;
      parts = true;
    }
    // Attachments without data add nothing, so this text can be empty although the list is not.
    // Testing the text rather than the list keeps parts correct.
    const std::string attachments = AttachVectorToStr(attachments_);
    if (!attachments.empty()) {
      out += attachments;
      parts = true;
    }
    // The closing delimiter is written only after at least one part has opened the sequence.
    if (parts) out += std::string(kCloseDelimiter) + kCrLf;
  } else {
    if (!charset_.empty()) {
      out += std::string("MIME-Version: 1.0") + kCrLf + textType + kCrLf + "Content-Transfer-Encoding: 8bit" + kCrLf;
    }
    // The leading line end is the blank line between headers and body.
    out += kCrLf + message_ + kCrLf;
  }
  // The end line is part of the stored text, just as SetMailData expects it from its caller.
  out += std::string(".") + kCrLf;
  data_ = out;
}

std::string SMTPCli::MailVectorToStr(const std::vector<MailIdent>& list) {
  if (list.empty()) return "";
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    const MailIdent& who = list[i];
    // The comma goes before an entry, not after it, so entries with neither name nor address add
    // none. The next entry starts with a blank, which folds the header: addresses a and b give "
    // <a>," and, on the next line, " <b>".
    if (i > 0 && (!who.name.empty() || !who.address.empty())) out += std::string(",") + kCrLf;
    if (!who.name.empty()) out += " " + QuotedStr(who.name);
    if (!who.address.empty()) out += " <" + who.address + ">";
  }
  return out + kCrLf;
}

std::string SMTPCli::AttachVectorToStr(const std::vector<AttachIdent>& list) {
  std::string out;
  for (const AttachIdent& part : list) {
    // An attachment without data, such as an empty file added with a ready encoding, is skipped
    // here together with its delimiter.
    if (part.data.empty()) continue;
    out += std::string(kDelimiter) + kCrLf;
    if (!part.contentType.empty()) {
      out += "Content-Type: " + part.contentType + ";";
      // The parameter goes on a line of its own; its leading blank keeps it part of the
      // Content-Type header.
      if (!part.name.empty()) out += kCrLf + std::string(" name=") + QuotedStr(part.name);
      out += kCrLf;
    }
    if (!part.encoding.empty()) out += "Content-Transfer-Encoding: " + part.encoding + kCrLf;
    out += "Content-Disposition: attachment;";
    if (!part.name.empty()) out += kCrLf + std::string(" filename=") + QuotedStr(part.name);
    // The first line end finishes the Content-Disposition header, the second is the blank line
    // before the data.
    out += std::string(kCrLf) + kCrLf;
    out += part.data + kCrLf;
  }
  return out;
}

std::string SMTPCli::DateTimeToRFC2822(int32_t t) {
  // The fixed +0000 is right only because the local time is converted to UTC first; the two belong
  // together.
  return FormatDateTime(LocalToGMTDateTime(t), "%a, %d %b %Y %H:%M:%S +0000");
}

std::string SMTPCli::FormatSMTPStr(const std::string& text) {
  if (text.empty()) return "";
  std::string out = text.substr(0, 72);
  // Each pass takes 71 characters because the blank fills the line up to 72. A text of 150
  // characters gives pieces of 72, 71 and 7; one of exactly 72 is not folded.
  for (size_t at = 72; at < text.size(); at += 71) out += kCrLf + std::string(" ") + text.substr(at, 71);
  return out + kCrLf;
}

// ---------------------------------------------------------------- attachments

void SMTPCli::ClearAttach() {
  // Mail text composed earlier would still hold the old attachments, and FillData would not
  // replace it.
  ResetData();
  attachments_.clear();
}

// Every other attachment method ends here when it succeeds. The data is not encoded: encoding is
// only the label written into the part, so it has to match what the data already is.
bool SMTPCli::AddAttach(const char* name, const char* data, const char* encoding, const char* contentType) {
  ResetData();
  AttachIdent part;
  part.data = Text(data);
  if (name != nullptr && *name != '\0') part.name = ExtractFileName(name);
  part.contentType = contentType != nullptr && *contentType != '\0' ? contentType : kDefaultContentType;
  part.encoding = Text(encoding);
  attachments_.push_back(part);
  // Clears the code of an earlier failure, so GetLastErrorCode speaks of this call.
  error_ = kSmtpOk;
  return true;
}

bool SMTPCli::AddAttach(const std::string& name, const std::string& data, const std::string& encoding,
                        const std::string& contentType) {
  return AddAttach(name.c_str(), data.c_str(), encoding.c_str(), contentType.c_str());
}

bool SMTPCli::AddAttach(const char* name, const char* content, const char* contentType) {
  // Runs before the checks, so a refused attachment empties the mail data too, while the
  // attachment list stays unchanged.
  ResetData();
  // Has to precede EncodeBytes, whose std::string parameter cannot be built from null.
  if (content == nullptr) return Fail(kSmtpInvalidParameter, "SMTPCli: (::AddAttach) Invalid Parameter(content).");
  const std::string encoded = EncodeBytes(content);
  if (encoded.empty()) return Fail(kSmtpEncodingError, "SMTPCli: (::AddAttach) File Encoding Error.");
  AddAttach(name, encoded.c_str(), kBase64, contentType);
  return true;
}

bool SMTPCli::AddAttach(const std::string& name, const std::string& content, const std::string& contentType) {
  return AddAttach(name.c_str(), content.c_str(), contentType.c_str());
}

bool SMTPCli::AddAttachFromFile(const char* path, const char* contentType) {
  ResetData();
  if (path == nullptr) return Fail(kSmtpInvalidParameter, "SMTPCli: (::AddAttachFromFile) Invalid Parameter(filepath).");
  if (!FilePermToRead(path)) return Fail(kSmtpFileError, std::string("SMTPCli: (::AddAttachFromFile) File not found: ") + path);
  EncodeBase64 encoder;
  std::string encoded;
  // The steps run left to right and stop at the first failure. A file that encodes to nothing also
  // ends with code 10.
  if (!encoder.LoadFromFile(path) || !encoder.SaveToStr(encoded) || encoded.empty()) {
    return Fail(kSmtpEncodingError, "SMTPCli: (::AddAttach) File Encoding Error.");
  }
  // The temporary file name lives until the call returns, long enough for AddAttach to copy it.
  return AddAttach(ExtractFileName(path).c_str(), encoded.c_str(), kBase64, contentType);
}

bool SMTPCli::AddAttachFromFile(const std::string& path, const std::string& contentType) {
  return AddAttachFromFile(path.c_str(), contentType.c_str());
}

// With three arguments the middle one is the transfer encoding; the form with two encodes the file
// itself.
bool SMTPCli::AddAttachFromFile(const char* path, const char* encoding, const char* contentType) {
  ResetData();
  if (path == nullptr) return Fail(kSmtpInvalidParameter, "SMTPCli: (::AddAttachFromFile) Invalid Parameter(filepath).");
  if (!FilePermToRead(path)) return Fail(kSmtpFileError, std::string("SMTPCli: (::AddAttachFromFile) File not found: ") + path);
  std::string contents;
  // Reading the whole file into one string can exhaust memory; the exception becomes code 12 here
  // instead of reaching the caller.
  try {
    // Binary mode keeps the bytes as stored, without line end translation on Windows.
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(kSmtpFileError, std::string("SMTPCli: (::AddAttachFromFile) File Read Error: ") + path);
    contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return Fail(kSmtpFileError, std::string("SMTPCli: (::AddAttachFromFile) File Read Error: ") + path);
  } catch (const std::bad_alloc&) {
    return Fail(kSmtpMemoryError, "SMTPCli: (::AddAttachFromFile) Memory allocation error           (Full Memory?)");
  }
  // Taken as text: up to the first zero byte.
  contents.resize(std::char_traits<char>::length(contents.c_str()));
  return AddAttach(ExtractFileName(path).c_str(), contents.c_str(), encoding, contentType);
}

bool SMTPCli::AddAttachFromFile(const std::string& path, const std::string& encoding, const std::string& contentType) {
  return AddAttachFromFile(path.c_str(), encoding.c_str(), contentType.c_str());
}
