#include "htmlent.h"

#include "convutils.h"

#include <array>
#include <vector>

// Named references in ascending code point, then the two numeric patterns.
// A named reference stands for its code point's bytes: one byte up to U+00FF
// (ISO-8859-1; "&nbsp;" a plain blank), above that the high byte, then the low one.
const type_ref_code ref_codes_vector[kRefCodeCount] = {
    {"&quot;", std::string("\x22", 1)},  // U+0022
    {"&amp;", std::string("\x26", 1)},  // U+0026
    {"&apos;", std::string("\x27", 1)},  // U+0027
    {"&lt;", std::string("\x3C", 1)},  // U+003C
    {"&gt;", std::string("\x3E", 1)},  // U+003E
    {"&nbsp;", std::string("\x20", 1)},  // U+00A0
    {"&iexcl;", std::string("\xA1", 1)},  // U+00A1
    {"&cent;", std::string("\xA2", 1)},  // U+00A2
    {"&pound;", std::string("\xA3", 1)},  // U+00A3
    {"&curren;", std::string("\xA4", 1)},  // U+00A4
    {"&yen;", std::string("\xA5", 1)},  // U+00A5
    {"&brvbar;", std::string("\xA6", 1)},  // U+00A6
    {"&sect;", std::string("\xA7", 1)},  // U+00A7
    {"&uml;", std::string("\xA8", 1)},  // U+00A8
    {"&copy;", std::string("\xA9", 1)},  // U+00A9
    {"&ordf;", std::string("\xAA", 1)},  // U+00AA
    {"&laquo;", std::string("\xAB", 1)},  // U+00AB
    {"&not;", std::string("\xAC", 1)},  // U+00AC
    {"&shy;", std::string("\xAD", 1)},  // U+00AD
    {"&reg;", std::string("\xAE", 1)},  // U+00AE
    {"&macr;", std::string("\xAF", 1)},  // U+00AF
    {"&deg;", std::string("\xB0", 1)},  // U+00B0
    {"&plusmn;", std::string("\xB1", 1)},  // U+00B1
    {"&sup2;", std::string("\xB2", 1)},  // U+00B2
    {"&sup3;", std::string("\xB3", 1)},  // U+00B3
    {"&acute;", std::string("\xB4", 1)},  // U+00B4
    {"&micro;", std::string("\xB5", 1)},  // U+00B5
    {"&para;", std::string("\xB6", 1)},  // U+00B6
    {"&middot;", std::string("\xB7", 1)},  // U+00B7
    {"&cedil;", std::string("\xB8", 1)},  // U+00B8
    {"&sup1;", std::string("\xB9", 1)},  // U+00B9
    {"&ordm;", std::string("\xBA", 1)},  // U+00BA
    {"&raquo;", std::string("\xBB", 1)},  // U+00BB
    {"&frac14;", std::string("\xBC", 1)},  // U+00BC
    {"&frac12;", std::string("\xBD", 1)},  // U+00BD
    {"&frac34;", std::string("\xBE", 1)},  // U+00BE
    {"&iquest;", std::string("\xBF", 1)},  // U+00BF
    {"&Agrave;", std::string("\xC0", 1)},  // U+00C0
    {"&Aacute;", std::string("\xC1", 1)},  // U+00C1
    {"&Acirc;", std::string("\xC2", 1)},  // U+00C2
    {"&Atilde;", std::string("\xC3", 1)},  // U+00C3
    {"&Auml;", std::string("\xC4", 1)},  // U+00C4
    {"&Aring;", std::string("\xC5", 1)},  // U+00C5
    {"&AElig;", std::string("\xC6", 1)},  // U+00C6
    {"&Ccedil;", std::string("\xC7", 1)},  // U+00C7
    {"&Egrave;", std::string("\xC8", 1)},  // U+00C8
    {"&Eacute;", std::string("\xC9", 1)},  // U+00C9
    {"&Ecirc;", std::string("\xCA", 1)},  // U+00CA
    {"&Euml;", std::string("\xCB", 1)},  // U+00CB
    {"&Igrave;", std::string("\xCC", 1)},  // U+00CC
    {"&Iacute;", std::string("\xCD", 1)},  // U+00CD
    {"&Icirc;", std::string("\xCE", 1)},  // U+00CE
    {"&Iuml;", std::string("\xCF", 1)},  // U+00CF
    {"&ETH;", std::string("\xD0", 1)},  // U+00D0
    {"&Ntilde;", std::string("\xD1", 1)},  // U+00D1
    {"&Ograve;", std::string("\xD2", 1)},  // U+00D2
    {"&Oacute;", std::string("\xD3", 1)},  // U+00D3
    {"&Ocirc;", std::string("\xD4", 1)},  // U+00D4
    {"&Otilde;", std::string("\xD5", 1)},  // U+00D5
    {"&Ouml;", std::string("\xD6", 1)},  // U+00D6
    {"&times;", std::string("\xD7", 1)},  // U+00D7
    {"&Oslash;", std::string("\xD8", 1)},  // U+00D8
    {"&Ugrave;", std::string("\xD9", 1)},  // U+00D9
    {"&Uacute;", std::string("\xDA", 1)},  // U+00DA
    {"&Ucirc;", std::string("\xDB", 1)},  // U+00DB
    {"&Uuml;", std::string("\xDC", 1)},  // U+00DC
    {"&Yacute;", std::string("\xDD", 1)},  // U+00DD
    {"&THORN;", std::string("\xDE", 1)},  // U+00DE
    {"&szlig;", std::string("\xDF", 1)},  // U+00DF
    {"&agrave;", std::string("\xE0", 1)},  // U+00E0
    {"&aacute;", std::string("\xE1", 1)},  // U+00E1
    {"&acirc;", std::string("\xE2", 1)},  // U+00E2
    {"&atilde;", std::string("\xE3", 1)},  // U+00E3
    {"&auml;", std::string("\xE4", 1)},  // U+00E4
    {"&aring;", std::string("\xE5", 1)},  // U+00E5
    {"&aelig;", std::string("\xE6", 1)},  // U+00E6
    {"&ccedil;", std::string("\xE7", 1)},  // U+00E7
    {"&egrave;", std::string("\xE8", 1)},  // U+00E8
    {"&eacute;", std::string("\xE9", 1)},  // U+00E9
    {"&ecirc;", std::string("\xEA", 1)},  // U+00EA
    {"&euml;", std::string("\xEB", 1)},  // U+00EB
    {"&igrave;", std::string("\xEC", 1)},  // U+00EC
    {"&iacute;", std::string("\xED", 1)},  // U+00ED
    {"&icirc;", std::string("\xEE", 1)},  // U+00EE
    {"&iuml;", std::string("\xEF", 1)},  // U+00EF
    {"&eth;", std::string("\xF0", 1)},  // U+00F0
    {"&ntilde;", std::string("\xF1", 1)},  // U+00F1
    {"&ograve;", std::string("\xF2", 1)},  // U+00F2
    {"&oacute;", std::string("\xF3", 1)},  // U+00F3
    {"&ocirc;", std::string("\xF4", 1)},  // U+00F4
    {"&otilde;", std::string("\xF5", 1)},  // U+00F5
    {"&ouml;", std::string("\xF6", 1)},  // U+00F6
    {"&divide;", std::string("\xF7", 1)},  // U+00F7
    {"&oslash;", std::string("\xF8", 1)},  // U+00F8
    {"&ugrave;", std::string("\xF9", 1)},  // U+00F9
    {"&uacute;", std::string("\xFA", 1)},  // U+00FA
    {"&ucirc;", std::string("\xFB", 1)},  // U+00FB
    {"&uuml;", std::string("\xFC", 1)},  // U+00FC
    {"&yacute;", std::string("\xFD", 1)},  // U+00FD
    {"&thorn;", std::string("\xFE", 1)},  // U+00FE
    {"&yuml;", std::string("\xFF", 1)},  // U+00FF
    {"&OElig;", std::string("\x01\x52", 2)},  // U+0152
    {"&oelig;", std::string("\x01\x53", 2)},  // U+0153
    {"&Scaron;", std::string("\x01\x60", 2)},  // U+0160
    {"&scaron;", std::string("\x01\x61", 2)},  // U+0161
    {"&Yuml;", std::string("\x01\x78", 2)},  // U+0178
    {"&fnof;", std::string("\x01\x92", 2)},  // U+0192
    {"&circ;", std::string("\x02\xC6", 2)},  // U+02C6
    {"&tilde;", std::string("\x02\xDC", 2)},  // U+02DC
    {"&Alpha;", std::string("\x03\x91", 2)},  // U+0391
    {"&Beta;", std::string("\x03\x92", 2)},  // U+0392
    {"&Gamma;", std::string("\x03\x93", 2)},  // U+0393
    {"&Delta;", std::string("\x03\x94", 2)},  // U+0394
    {"&Epsilon;", std::string("\x03\x95", 2)},  // U+0395
    {"&Zeta;", std::string("\x03\x96", 2)},  // U+0396
    {"&Eta;", std::string("\x03\x97", 2)},  // U+0397
    {"&Theta;", std::string("\x03\x98", 2)},  // U+0398
    {"&Iota;", std::string("\x03\x99", 2)},  // U+0399
    {"&Kappa;", std::string("\x03\x9A", 2)},  // U+039A
    {"&Lambda;", std::string("\x03\x9B", 2)},  // U+039B
    {"&Mu;", std::string("\x03\x9C", 2)},  // U+039C
    {"&Nu;", std::string("\x03\x9D", 2)},  // U+039D
    {"&Xi;", std::string("\x03\x9E", 2)},  // U+039E
    {"&Omicron;", std::string("\x03\x9F", 2)},  // U+039F
    {"&Pi;", std::string("\x03\xA0", 2)},  // U+03A0
    {"&Rho;", std::string("\x03\xA1", 2)},  // U+03A1
    {"&Sigma;", std::string("\x03\xA3", 2)},  // U+03A3
    {"&Tau;", std::string("\x03\xA4", 2)},  // U+03A4
    {"&Upsilon;", std::string("\x03\xA5", 2)},  // U+03A5
    {"&Phi;", std::string("\x03\xA6", 2)},  // U+03A6
    {"&Chi;", std::string("\x03\xA7", 2)},  // U+03A7
    {"&Psi;", std::string("\x03\xA8", 2)},  // U+03A8
    {"&Omega;", std::string("\x03\xA9", 2)},  // U+03A9
    {"&alpha;", std::string("\x03\xB1", 2)},  // U+03B1
    {"&beta;", std::string("\x03\xB2", 2)},  // U+03B2
    {"&gamma;", std::string("\x03\xB3", 2)},  // U+03B3
    {"&delta;", std::string("\x03\xB4", 2)},  // U+03B4
    {"&epsilon;", std::string("\x03\xB5", 2)},  // U+03B5
    {"&zeta;", std::string("\x03\xB6", 2)},  // U+03B6
    {"&eta;", std::string("\x03\xB7", 2)},  // U+03B7
    {"&theta;", std::string("\x03\xB8", 2)},  // U+03B8
    {"&iota;", std::string("\x03\xB9", 2)},  // U+03B9
    {"&kappa;", std::string("\x03\xBA", 2)},  // U+03BA
    {"&lambda;", std::string("\x03\xBB", 2)},  // U+03BB
    {"&mu;", std::string("\x03\xBC", 2)},  // U+03BC
    {"&nu;", std::string("\x03\xBD", 2)},  // U+03BD
    {"&xi;", std::string("\x03\xBE", 2)},  // U+03BE
    {"&omicron;", std::string("\x03\xBF", 2)},  // U+03BF
    {"&pi;", std::string("\x03\xC0", 2)},  // U+03C0
    {"&rho;", std::string("\x03\xC1", 2)},  // U+03C1
    {"&sigmaf;", std::string("\x03\xC2", 2)},  // U+03C2
    {"&sigma;", std::string("\x03\xC3", 2)},  // U+03C3
    {"&tau;", std::string("\x03\xC4", 2)},  // U+03C4
    {"&upsilon;", std::string("\x03\xC5", 2)},  // U+03C5
    {"&phi;", std::string("\x03\xC6", 2)},  // U+03C6
    {"&chi;", std::string("\x03\xC7", 2)},  // U+03C7
    {"&psi;", std::string("\x03\xC8", 2)},  // U+03C8
    {"&omega;", std::string("\x03\xC9", 2)},  // U+03C9
    {"&thetasym;", std::string("\x03\xD1", 2)},  // U+03D1
    {"&upsih;", std::string("\x03\xD2", 2)},  // U+03D2
    {"&piv;", std::string("\x03\xD6", 2)},  // U+03D6
    {"&ensp;", std::string("\x20\x02", 2)},  // U+2002
    {"&emsp;", std::string("\x20\x03", 2)},  // U+2003
    {"&thinsp;", std::string("\x20\x09", 2)},  // U+2009
    {"&zwnj;", std::string("\x20\x0C", 2)},  // U+200C
    {"&zwj;", std::string("\x20\x0D", 2)},  // U+200D
    {"&lrm;", std::string("\x20\x0E", 2)},  // U+200E
    {"&rlm;", std::string("\x20\x0F", 2)},  // U+200F
    {"&ndash;", std::string("\x20\x13", 2)},  // U+2013
    {"&mdash;", std::string("\x20\x14", 2)},  // U+2014
    {"&lsquo;", std::string("\x20\x18", 2)},  // U+2018
    {"&rsquo;", std::string("\x20\x19", 2)},  // U+2019
    {"&sbquo;", std::string("\x20\x1A", 2)},  // U+201A
    {"&ldquo;", std::string("\x20\x1C", 2)},  // U+201C
    {"&rdquo;", std::string("\x20\x1D", 2)},  // U+201D
    {"&bdquo;", std::string("\x20\x1E", 2)},  // U+201E
    {"&dagger;", std::string("\x20\x20", 2)},  // U+2020
    {"&Dagger;", std::string("\x20\x21", 2)},  // U+2021
    {"&bull;", std::string("\x20\x22", 2)},  // U+2022
    {"&hellip;", std::string("\x20\x26", 2)},  // U+2026
    {"&permil;", std::string("\x20\x30", 2)},  // U+2030
    {"&prime;", std::string("\x20\x32", 2)},  // U+2032
    {"&Prime;", std::string("\x20\x33", 2)},  // U+2033
    {"&lsaquo;", std::string("\x20\x39", 2)},  // U+2039
    {"&rsaquo;", std::string("\x20\x3A", 2)},  // U+203A
    {"&oline;", std::string("\x20\x3E", 2)},  // U+203E
    {"&frasl;", std::string("\x20\x44", 2)},  // U+2044
    {"&euro;", std::string("\x20\xAC", 2)},  // U+20AC
    {"&image;", std::string("\x21\x11", 2)},  // U+2111
    {"&weierp;", std::string("\x21\x18", 2)},  // U+2118
    {"&real;", std::string("\x21\x1C", 2)},  // U+211C
    {"&trade;", std::string("\x21\x22", 2)},  // U+2122
    {"&alefsym;", std::string("\x21\x35", 2)},  // U+2135
    {"&larr;", std::string("\x21\x90", 2)},  // U+2190
    {"&uarr;", std::string("\x21\x91", 2)},  // U+2191
    {"&rarr;", std::string("\x21\x92", 2)},  // U+2192
    {"&darr;", std::string("\x21\x93", 2)},  // U+2193
    {"&harr;", std::string("\x21\x94", 2)},  // U+2194
    {"&crarr;", std::string("\x21\xB5", 2)},  // U+21B5
    {"&lArr;", std::string("\x21\xD0", 2)},  // U+21D0
    {"&uArr;", std::string("\x21\xD1", 2)},  // U+21D1
    {"&rArr;", std::string("\x21\xD2", 2)},  // U+21D2
    {"&dArr;", std::string("\x21\xD3", 2)},  // U+21D3
    {"&hArr;", std::string("\x21\xD4", 2)},  // U+21D4
    {"&forall;", std::string("\x22\x00", 2)},  // U+2200
    {"&part;", std::string("\x22\x02", 2)},  // U+2202
    {"&exist;", std::string("\x22\x03", 2)},  // U+2203
    {"&empty;", std::string("\x22\x05", 2)},  // U+2205
    {"&nabla;", std::string("\x22\x07", 2)},  // U+2207
    {"&isin;", std::string("\x22\x08", 2)},  // U+2208
    {"&notin;", std::string("\x22\x09", 2)},  // U+2209
    {"&ni;", std::string("\x22\x0B", 2)},  // U+220B
    {"&prod;", std::string("\x22\x0F", 2)},  // U+220F
    {"&sum;", std::string("\x22\x11", 2)},  // U+2211
    {"&minus;", std::string("\x22\x12", 2)},  // U+2212
    {"&lowast;", std::string("\x22\x17", 2)},  // U+2217
    {"&radic;", std::string("\x22\x1A", 2)},  // U+221A
    {"&prop;", std::string("\x22\x1D", 2)},  // U+221D
    {"&infin;", std::string("\x22\x1E", 2)},  // U+221E
    {"&ang;", std::string("\x22\x20", 2)},  // U+2220
    {"&and;", std::string("\x22\x27", 2)},  // U+2227
    {"&or;", std::string("\x22\x28", 2)},  // U+2228
    {"&cap;", std::string("\x22\x29", 2)},  // U+2229
    {"&cup;", std::string("\x22\x2A", 2)},  // U+222A
    {"&int;", std::string("\x22\x2B", 2)},  // U+222B
    {"&there4;", std::string("\x22\x34", 2)},  // U+2234
    {"&sim;", std::string("\x22\x3C", 2)},  // U+223C
    {"&cong;", std::string("\x22\x45", 2)},  // U+2245
    {"&asymp;", std::string("\x22\x48", 2)},  // U+2248
    {"&ne;", std::string("\x22\x60", 2)},  // U+2260
    {"&equiv;", std::string("\x22\x61", 2)},  // U+2261
    {"&le;", std::string("\x22\x64", 2)},  // U+2264
    {"&ge;", std::string("\x22\x65", 2)},  // U+2265
    {"&sub;", std::string("\x22\x82", 2)},  // U+2282
    {"&sup;", std::string("\x22\x83", 2)},  // U+2283
    {"&nsub;", std::string("\x22\x84", 2)},  // U+2284
    {"&sube;", std::string("\x22\x86", 2)},  // U+2286
    {"&supe;", std::string("\x22\x87", 2)},  // U+2287
    {"&oplus;", std::string("\x22\x95", 2)},  // U+2295
    {"&otimes;", std::string("\x22\x97", 2)},  // U+2297
    {"&perp;", std::string("\x22\xA5", 2)},  // U+22A5
    {"&sdot;", std::string("\x22\xC5", 2)},  // U+22C5
    {"&lceil;", std::string("\x23\x08", 2)},  // U+2308
    {"&rceil;", std::string("\x23\x09", 2)},  // U+2309
    {"&lfloor;", std::string("\x23\x0A", 2)},  // U+230A
    {"&rfloor;", std::string("\x23\x0B", 2)},  // U+230B
    {"&lang;", std::string("\x23\x29", 2)},  // U+2329
    {"&rang;", std::string("\x23\x2A", 2)},  // U+232A
    {"&loz;", std::string("\x25\xCA", 2)},  // U+25CA
    {"&spades;", std::string("\x26\x60", 2)},  // U+2660
    {"&clubs;", std::string("\x26\x63", 2)},  // U+2663
    {"&hearts;", std::string("\x26\x65", 2)},  // U+2665
    {"&diams;", std::string("\x26\x66", 2)},  // U+2666
    {"&#xn;", "c"},
    {"&#n;", "c"},
};

namespace {

constexpr size_t kHexPattern = kRefCodeCount - 2;
constexpr size_t kDecimalPattern = kRefCodeCount - 1;

bool StartsWithAt(const std::string& text, size_t pos, const std::string& prefix) {
  return text.compare(pos, prefix.size(), prefix) == 0;
}

// For each first byte, the named records whose character starts with it, in
// table order, so that encoding tries only the records that can match.
const std::array<std::vector<size_t>, 256>& EncodeCandidates() {
  static const std::array<std::vector<size_t>, 256> candidates = [] {
    std::array<std::vector<size_t>, 256> byFirst;
    for (size_t i = 0; i < kHexPattern; ++i)
      byFirst[static_cast<unsigned char>(ref_codes_vector[i].character[0])].push_back(i);
    return byFirst;
  }();
  return candidates;
}

// The value of a numeric reference at pos ("&#x41;" or "&#65;" up to the first
// semicolon), with its length; -1 when there is none. Only the run of bytes that
// the number reader could accept is looked at: any other byte before the
// semicolon makes the reference unreadable, so long texts stay linear.
int32_t NumericValue(const std::string& text, size_t pos, bool hex, size_t& length) {
  const std::string lead = hex ? "&#x" : "&#";
  if (!StartsWithAt(text, pos, lead)) return -1;
  const char* accepted = hex ? "0123456789ABCDEFabcdef" : "0123456789+-";
  const size_t digits = pos + lead.size();
  const size_t end = text.find_first_not_of(accepted, digits);
  if (end == std::string::npos || text[end] != ';' || end == digits) return -1;
  const std::string number = text.substr(digits, end - digits);
  length = end + 1 - pos;
  return hex ? HexToIntDef(number, -1) : StrToIntDef(number, -1);
}

}  // namespace

std::string DecodeRefCodes(const char* text) {
  if (!text || !*text) return {};
  const std::string input(text);
  std::string result;
  result.reserve(input.size());
  for (size_t pos = 0; pos < input.size();) {
    if (input[pos] != '&') {
      result.push_back(input[pos++]);
      continue;
    }
    const type_ref_code* match = nullptr;
    for (size_t i = 0; i < kHexPattern && !match; ++i)
      if (StartsWithAt(input, pos, ref_codes_vector[i].entity)) match = &ref_codes_vector[i];
    if (match) {
      result += match->character;
      pos += match->entity.size();
      continue;
    }
    bool replaced = false;
    for (size_t i : {kHexPattern, kDecimalPattern}) {
      size_t length = 0;
      const int32_t value = NumericValue(input, pos, i == kHexPattern, length);
      if (value != -1) {
        result.push_back(static_cast<char>(value & 0xFF));
        pos += length;
        replaced = true;
        break;
      }
      if (StartsWithAt(input, pos, ref_codes_vector[i].entity)) {
        result += ref_codes_vector[i].character;
        pos += ref_codes_vector[i].entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) result.push_back(input[pos++]);
  }
  return result;
}
std::string DecodeRefCodes(const std::string& text) { return DecodeRefCodes(text.c_str()); }

std::string EncodeRefCodes(const char* text) {
  if (!text || !*text) return {};
  const std::string input(text);
  const auto& candidates = EncodeCandidates();
  std::string result;
  result.reserve(input.size());
  for (size_t pos = 0; pos < input.size();) {
    const type_ref_code* match = nullptr;
    for (size_t i : candidates[static_cast<unsigned char>(input[pos])]) {
      if (StartsWithAt(input, pos, ref_codes_vector[i].character)) {
        match = &ref_codes_vector[i];
        break;
      }
    }
    if (match) {
      result += match->entity;
      pos += match->character.size();
    } else {
      result.push_back(input[pos++]);
    }
  }
  return result;
}
std::string EncodeRefCodes(const std::string& text) { return EncodeRefCodes(text.c_str()); }
