#include "runtime/endpoint.h"

#include "base/text/number.h"
#include "base/text/text.h"

namespace brindell::runtime {

std::string EndpointAPIKeyAccount(std::string_view model_name) {
  return "openai_compatible_api_key:" + std::string(model_name);
}

base::Result<EndpointURL> ParseEndpointURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return base::Err("missing scheme");
  std::string_view scheme = url.substr(0, sep);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return base::Err("invalid scheme");
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Err("invalid host");
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return base::Err("missing host");
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ') return base::Err("invalid host");
  }
  return EndpointURL{base::ToLowerASCII(scheme), base::ToLowerASCII(host)};
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = base::ToLowerASCII(host);
  if (h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  auto parts = base::Split(h, ".");
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (const auto& p : parts) {
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    if (base::ParseInt<int>(p).value_or(256) > 255) return false;
  }
  return true;
}

base::Status CheckEndpointTransport(std::string_view who, std::string_view base_url, bool has_key) {
  auto u = ParseEndpointURL(base::TrimSpace(base_url));
  if (!u) return base::Err("{} has invalid base_url", who);
  if (u->scheme != "http" && u->scheme != "https") return base::Err("{} base_url must use http or https", who);
  if (has_key && u->scheme == "http" && !IsLoopbackHost(u->host)) {
    return base::Err("{} would send its api_key over plain http to a non-loopback host", who);
  }
  return base::Ok();
}

}  // namespace brindell::runtime
