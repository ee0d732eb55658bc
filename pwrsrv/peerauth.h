// Who may change things through a request server. A peer on this computer is
// judged by the user that owns its socket (peerowner.h): it is authorised when
// that user is the administrator, the user the server runs as, or a user or group
// named in key ALLOWUSERS of section TCPIP (comma-separated names, "@group" for a
// group, numeric ids allowed; empty by default). A peer on another computer is
// judged by its address alone (key ALLOW, see allowlist.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "peerowner.h"

// The users and groups of key ALLOWUSERS.
class PeerUsers {
 public:
  // Replaces the list; names that are neither a known user, a known group ("@name")
  // nor a number are returned in rejected and left out.
  void Parse(const std::string& text, std::vector<std::string>* rejected = nullptr);
  // True for the administrator, the user this process runs as (IsRootOrOwnUser), and
  // the listed users or members (primary or supplementary) of the listed groups.
  bool Allows(uid_t uid) const;

 private:
  std::vector<uid_t> users_;
  std::vector<gid_t> groups_;
};
