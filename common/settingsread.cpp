#include "settingsread.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "cfgclass.h"
#include "convutils.h"
#include "strutils.h"

namespace settingsread {
namespace {

std::string Where(CfgClass& cfg, const std::string& section, const std::string& key) {
  return key + " of section " + section + " in " + cfg.GetFileName();
}

std::string NotTaken(CfgClass& cfg, const std::string& section, const std::string& key, const std::string& value,
                     const std::string& shape, int64_t def) {
  return Where(cfg, section, key) + " is \"" + value + "\", not " + shape + ": it is not used, " +
         std::to_string(def) + " is.";
}

}  // namespace

bool RangedNumber(const std::string& text, int64_t lo, int64_t hi, int64_t* value) {
  if (!StrIsInt(text)) return false;
  // More digits than any 64-bit value holds (leading zeros aside) is out of every range;
  // strtoll would saturate them onto a bound.
  const size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  const size_t first = text.find_first_not_of('0', start);
  if (first != std::string::npos && text.size() - first > 18) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < lo || v > hi) return false;
  *value = v;
  return true;
}

int64_t ReadNumber(CfgClass& cfg, const std::string& section, const std::string& key, int64_t lo, int64_t hi,
                   int64_t def, std::string* note) {
  if (!cfg.KeyExists(section, key)) return def;
  const std::string text = cfg.ReadStr(section, key, "");
  int64_t value = def;
  if (RangedNumber(text, lo, hi, &value)) return value;
  if (note != nullptr) {
    *note = NotTaken(cfg, section, key, text,
                     "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi), def);
  }
  return def;
}

int32_t ReadInt32(CfgClass& cfg, const std::string& section, const std::string& key, int32_t def,
                  std::string* note) {
  if (!cfg.KeyExists(section, key)) return def;
  const std::string text = cfg.ReadStr(section, key, "");
  // StrToIntDef's range: 2^31 .. 2^32-1 keep their 32-bit pattern, as a value written
  // unsigned reads back.
  int64_t value = 0;
  if (RangedNumber(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<uint32_t>::max(), &value)) {
    return StrToIntDef(text, def);
  }
  if (note != nullptr) *note = NotTaken(cfg, section, key, text, "a whole number", def);
  return def;
}

namespace {

// Edits (a letter put in, left out or changed) between two names, counted up to limit + 1.
size_t EditsBetween(const std::string& a, const std::string& b, size_t limit) {
  const size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (gap > limit) return limit + 1;
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return std::min(row[b.size()], limit + 1);
}

// The key of the section that a misspelt name most likely stands for: a known key of that
// section within two edits (one for names of up to four letters) that the file does not
// give there; empty when there is none.
std::string MeantKey(CfgClass& cfg, const std::string& section, const std::string& stray,
                     const std::vector<KnownKey>& known) {
  const size_t limit = stray.size() <= 4 ? 1 : 2;
  std::string best;
  size_t bestEdits = limit + 1;
  for (const KnownKey& k : known) {
    if (LocaleUpperCase(k.section) != section) continue;
    const std::string key = LocaleUpperCase(k.key);
    const size_t edits = EditsBetween(stray, key, limit);
    if (edits < bestEdits && !cfg.KeyExists(section, key)) {
      best = key;
      bestEdits = edits;
    }
  }
  return best;
}

}  // namespace

std::vector<std::string> StrayKeyNotes(CfgClass& cfg, const std::vector<KnownKey>& known) {
  // The known names upper-cased once, sorted by key: every name of the file is then
  // found by a binary search, without converting or copying anything.
  struct Name {
    std::string section, key;
  };
  std::vector<Name> index;
  index.reserve(known.size());
  for (const KnownKey& k : known) index.push_back({LocaleUpperCase(k.section), LocaleUpperCase(k.key)});
  std::sort(index.begin(), index.end(), [](const Name& a, const Name& b) {
    return a.key != b.key ? a.key < b.key : a.section < b.section;
  });
  auto homesOf = [&](const std::string& key) {
    const auto first = std::lower_bound(index.begin(), index.end(), key,
                                        [](const Name& n, const std::string& k) { return n.key < k; });
    const auto last =
        std::upper_bound(first, index.end(), key, [](const std::string& k, const Name& n) { return k < n.key; });
    return std::make_pair(first, last);
  };
  auto isKnownSection = [&](const std::string& section) {
    return std::any_of(index.begin(), index.end(), [&](const Name& n) { return n.section == section; });
  };
  auto isKnown = [&](const std::string& section, const std::string& key) {
    const auto homes = homesOf(key);
    return std::any_of(homes.first, homes.second, [&](const Name& n) { return n.section == section; });
  };
  std::vector<std::string> notes;
  const uint32_t sectionCount = cfg.GetSectionCount();
  for (uint32_t s = 0; s < sectionCount; ++s) {
    const std::string section = cfg.GetSectionName(s);
    const bool knownSection = isKnownSection(section);
    const uint32_t keyCount = cfg.GetKeyCount(section);
    for (uint32_t k = 0; k < keyCount; ++k) {
      const std::string key = cfg.GetKeyName(section, k);
      if (knownSection && isKnown(section, key)) continue;
      std::string homes;
      for (const KnownKey& home : known) {
        if (LocaleUpperCase(home.key) != key) continue;
        homes += (homes.empty() ? "section " : " or ") + std::string(home.section);
      }
      if (knownSection) {
        // A key the section's reader has no use for: a misspelt name. The key it was meant
        // for, when the file does not give it, is read with its default: say so, or the
        // administrator believes the value is in force.
        std::string rest = ".";
        if (!homes.empty()) {
          rest = "; " + key + " is read from " + homes + ".";
        } else {
          const std::string meant = MeantKey(cfg, section, key, known);
          if (!meant.empty()) rest = "; " + meant + ", not given in that section, keeps its default.";
        }
        notes.push_back(key + " stands in section " + section + " of " + cfg.GetFileName() +
                        ", which has no key of that name: it is not used" + rest);
        continue;
      }
      if (homes.empty()) continue;
      const std::string where = section.empty() ? key + " stands above the first section header of " + cfg.GetFileName()
                                                : key + " stands in section " + section + " of " + cfg.GetFileName() +
                                                      ", a section that is not read";
      notes.push_back(where + ": it is not used; " + key + " is read from " + homes + ".");
    }
  }
  for (const CfgClass::RepeatedKey& r : cfg.GetRepeatedKeys()) {
    const std::string section = LocaleUpperCase(r.section);
    const std::string key = LocaleUpperCase(r.key);
    if (!isKnown(section, key)) continue;
    notes.push_back(key + " is given again in section " + section + " of " + cfg.GetFileName() + " (\"" + r.value +
                    "\"): it is not used; the first one (\"" + cfg.ReadStr(section, key, "") + "\") is.");
  }
  return notes;
}

}  // namespace settingsread
