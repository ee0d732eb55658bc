/*
 * Turns a comma-separated list into numeric user and group ids, then judges a uid against them.
 * Names are resolved once, in Parse, so a later change of an account's id needs another Parse;
 * group membership is looked up at each Allows call that gets that far.
 */
#include "peerauth.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "strutils.h"

void PeerUsers::Parse(const std::string& text, std::vector<std::string>* rejected) {
  users_.clear();
  groups_.clear();
  std::vector<std::string> entries;
  Tokenize(entries, text.c_str(), ',');
  for (const std::string& raw : entries) {
    const std::string entry = Trim(raw);
    if (entry.empty()) continue;
    const bool isGroup = entry[0] == '@';
    const std::string name = isGroup ? entry.substr(1) : entry;
    // Nine digits always fit in 32 bits; a longer run of digits is looked up as a name instead.
    // "@1000" becomes group 1000.
    const bool numeric = !name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
                         name.size() <= 9;
    bool ok = !name.empty();
    if (ok && numeric) {
      const auto id = static_cast<uint32_t>(std::strtoul(name.c_str(), nullptr, 10));
      if (isGroup) {
        groups_.push_back(id);
      } else {
        users_.push_back(id);
      }
    } else if (ok && isGroup) {
      if (const struct group* g = ::getgrnam(name.c_str())) {
        groups_.push_back(g->gr_gid);
      } else {
        ok = false;
      }
    } else if (ok) {
      if (const struct passwd* p = ::getpwnam(name.c_str())) {
        users_.push_back(p->pw_uid);
      } else {
        ok = false;
      }
    }
    // A lone "@" leaves an empty name and ends up here as well.
    if (!ok && rejected) rejected->push_back(entry);
  }
}

bool PeerUsers::Allows(uid_t uid) const {
  if (IsRootOrOwnUser(uid)) return true;
  if (std::find(users_.begin(), users_.end(), uid) != users_.end()) return true;
  // Without listed groups the account lookups below cannot change the answer.
  if (groups_.empty()) return false;
  // The user's groups, as the system would give them at a login.
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  int count = 64;
  std::vector<gid_t> gids(static_cast<size_t>(count));
  // When the array is too small, getgrouplist returns -1 and puts the needed number in count,
  // which sizes the second try.
  if (::getgrouplist(pw.pw_name, pw.pw_gid, gids.data(), &count) < 0) {
    gids.resize(static_cast<size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, gids.data(), &count) < 0) return false;
  }
  // Cuts off the unused zero entries, which would otherwise match a listed group 0.
  gids.resize(static_cast<size_t>(count));
  for (gid_t g : gids) {
    if (std::find(groups_.begin(), groups_.end(), g) != groups_.end()) return true;
  }
  return false;
}
