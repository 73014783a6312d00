#include "agent/user/user.h"

#include "base/crypto.h"
#include "platform/hardware/perf.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace brindell::agent::user {

namespace {

std::string ReadHostname() {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

}  // namespace

std::string GenerateUniqueID(std::string_view username, std::string_view hostname) {
  const std::string text = std::string(username) + "|" + std::string(hostname);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // MD5 keeps the ids already stored valid; it names a user, it protects nothing.
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

Info infoFor(std::string username, std::string home_dir, std::string hostname) {
  Info info;
  info.Hostname = hostname.empty() ? std::string(kUnknownHostname) : std::move(hostname);
  info.ID = GenerateUniqueID(username, info.Hostname);
  info.Username = std::move(username);
  info.HomeDir = std::move(home_dir);
  info.OS = "linux";
  info.Architecture = platform::HostArchitecture();
  return info;
}

base::Result<Info> GetCurrent() {
  const uid_t uid = ::getuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc = 0;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return tl::unexpected(base::ErrnoError("user: lookup userid " + std::to_string(uid), rc));
  if (found == nullptr) return base::Err("user: unknown userid {}", uid);
  return infoFor(found->pw_name != nullptr ? found->pw_name : "", found->pw_dir != nullptr ? found->pw_dir : "",
                 ReadHostname());
}

}  // namespace brindell::agent::user
