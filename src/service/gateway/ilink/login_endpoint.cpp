#include "service/gateway/ilink/login_endpoint.h"

#include "base/text/text.h"
#include "net/client/url.h"

#include <cctype>
#include <vector>

namespace brindell::service::gateway::ilink {

namespace {

bool IsPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  int v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// The host of a bare "host[:port]" text (no scheme, path, user, blank or
// control character), or nothing.
std::optional<std::string> BareHost(std::string_view s) {
  if (s.empty() || s.size() > 260) return std::nullopt;
  std::string_view host = s;
  std::string_view port;
  if (s.front() == '[') {
    const std::size_t close = s.find(']');
    if (close == std::string_view::npos || close < 3) return std::nullopt;
    host = s.substr(0, close + 1);
    const std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !IsPort(rest.substr(1))) return std::nullopt;
    }
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    }
    return std::string(host);
  }
  if (const std::size_t colon = s.find(':'); colon != std::string_view::npos) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (!IsPort(port)) return std::nullopt;
  }
  if (host.empty() || host.front() == '.') return std::nullopt;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return std::nullopt;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return std::nullopt;
    ++label;
  }
  return std::string(host);
}

// True iff url is http on a loopback host (the tests' local server).
bool IsLoopbackHTTP(const std::string& url) {
  auto parts = net::ParseClientURL(url);
  return parts && base::EqualFoldASCII(parts->scheme, "http") && IsLoopbackHost(parts->host);
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (base::EqualFoldASCII(host, "localhost") || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 written as four decimal numbers.
  const std::vector<std::string> parts = base::Split(host, ".");
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (const std::string& p : parts) {
    if (p.empty() || p.size() > 3) return false;
    for (char c : p) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    if (std::stoi(p) > 255) return false;
  }
  return true;
}

// The endpoint a "redirect_host" names, or nothing when it is no bare host.
std::optional<std::string> LoginRedirectEndpoint(const std::string& poll_base, std::string_view redirect_host) {
  auto host = BareHost(redirect_host);
  if (!host) return std::nullopt;
  const bool local = IsLoopbackHTTP(poll_base) && IsLoopbackHost(*host);
  return (local ? "http://" : "https://") + std::string(redirect_host);
}

// True iff a confirmed login's "baseurl" may serve the later calls.
bool LoginBaseURLAcceptable(const std::string& poll_base, const std::string& base_url) {
  for (char c : base_url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  auto uri = net::ParseURI(base_url);
  if (!uri || !uri->has_authority || uri->has_userinfo || uri->host.empty()) return false;
  if (base::EqualFoldASCII(uri->scheme, "https")) return true;
  return base::EqualFoldASCII(uri->scheme, "http") && IsLoopbackHTTP(poll_base) && IsLoopbackHost(uri->host);
}

}  // namespace brindell::service::gateway::ilink
