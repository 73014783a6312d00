/*
 * Turns facts about the running account and a workspace folder into stable text keys. The user id
 * takes the first fact that is not blank, in the order uid, name, then home with host, and passes
 * it through segment cleaning or hashing. A workspace key joins a user id to the hash of the
 * normalised root. Since the results serve as identities, changing the cleaning, the hashing or a
 * length gives existing users and folders new keys.
 */
#include "service/work/workspace/identity.h"

#include "base/crypto.h"
#include "base/text/text.h"
#include "config/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace brindell::service::work {

namespace {

bool IsSegmentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

workAccountFacts currentWorkAccountFacts() {
  workAccountFacts facts;
  facts.uid = std::to_string(::getuid());
  // sysconf may return -1 when there is no fixed limit, hence the fallback size. The passwd
  // strings point into this buffer, so the name is copied out while it lives.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    facts.name = found->pw_name;
  }
  if (auto home = config::UserHomeDir()) facts.home = *home;
  // Zero-filled and passed one byte short, so the text stays terminated even if the host name is
  // cut.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) facts.host = host;
  return facts;
}

base::Result<std::string> resolveWorkUserIDFrom(const workAccountFacts& facts) {
  if (auto uid = base::TrimSpace(facts.uid); !uid.empty()) return "local-" + safeWorkIdentitySegment(uid);
  if (auto name = base::TrimSpace(facts.name); !name.empty()) return "local-name-" + safeWorkIdentitySegment(name);
  auto home = base::TrimSpace(facts.home);
  auto host = base::TrimSpace(facts.host);
  if (!home.empty() || !host.empty()) {
    return "local-" + stableWorkIdentity(std::string(home) + "\n" + std::string(host));
  }
  return base::Err("cannot determine a stable local Work user");
}

base::Result<std::string> resolveWorkUserID() { return resolveWorkUserIDFrom(currentWorkAccountFacts()); }

std::string safeWorkIdentitySegment(std::string_view text) {
  std::string lower = base::ToLower(base::TrimSpace(text));
  std::string out;
  // Multi-byte characters fail byte by byte, yet one run gives one "-": "Zoë Smith" becomes
  // "zo-smith".
  bool in_run = false;
  for (char c : lower) {
    if (IsSegmentChar(c)) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  std::size_t begin = out.find_first_not_of("-.");
  if (begin == std::string::npos) return stableWorkIdentity("");
  out = out.substr(begin, out.find_last_not_of("-.") - begin + 1);
  if (out.size() <= 80) return out;
  // The hash covers the whole cleaned segment, so long texts sharing their first 64 characters
  // still differ. The result has 64 + 1 + 12 = 77 characters.
  return out.substr(0, 64) + "-" + stableWorkIdentity(out).substr(0, 12);
}

std::string stableWorkIdentity(std::string_view text) {
  return base::Sha256Hex(base::ToLower(base::TrimSpace(text))).substr(0, 24);
}

std::string normalizeWorkspaceRoot(std::string_view root) {
  namespace fs = std::filesystem;
  std::string_view trimmed = base::TrimSpace(root);
  if (trimmed.empty()) return "";
  std::error_code ec;
  fs::path path(trimmed);
  if (fs::path abs = fs::absolute(path, ec); !ec) path = abs;
  // canonical fails for a missing folder; the absolute path is then kept and only cleaned
  // lexically.
  if (fs::path real = fs::canonical(path, ec); !ec) path = real;
  return config::ToSlash(config::CleanPath(path.string()));
}

std::string workspaceMemoryKey(std::string_view user_id, std::string_view root) {
  return std::string(user_id) + "-ws-" + stableWorkIdentity(normalizeWorkspaceRoot(root));
}

}  // namespace brindell::service::work
