// The local user of the desktop assistant: the operating-system account that
// runs the program, the machine's host name and an id made from both. Every
// conversation and memory of the persistent agent stores is filed under that
// id, so its rule must never change: a new rule orphans what is stored.
#pragma once

#include "base/error/error.h"
#include "base/text/fields.h"

#include <string>
#include <string_view>

namespace brindell::agent::user {

inline constexpr std::string_view kUnknownHostname = "unknown";

struct Info {
  std::string ID;
  std::string Username;  // as the password database names the account
  std::string HomeDir;   // the account's home folder from the same entry
  std::string Hostname;  // kUnknownHostname when it cannot be read
  std::string OS;
  std::string Architecture;
};

template <class V>
void Fields(V& v, Info& i) {
  v("id", i.ID);
  v("username", i.Username);
  v("home_dir", i.HomeDir);
  v("hostname", i.Hostname);
  v("os", i.OS);
  v("architecture", i.Architecture);
}

// The account of the process's real user id; fails when the password
// database has no entry for it.
base::Result<Info> GetCurrent();

// The 32 lower-case hex digits of MD5(username + "|" + hostname).
std::string GenerateUniqueID(std::string_view username, std::string_view hostname);

// The record of that account on that host (an empty host name counts as unreadable).
Info infoFor(std::string username, std::string home_dir, std::string hostname);

}  // namespace brindell::agent::user
