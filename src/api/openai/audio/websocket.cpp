/*
 * Decides whether a WebSocket upgrade may proceed by the Origin header the client sends. The
 * upgrade installs a check that first judges the origin against loopback alone, then, if that
 * refuses and LAN access is on, against this machine's own host names and interface addresses.
 * Nothing is cached between requests, so a changed address counts from the next check.
 */
#include "api/openai/audio/websocket.h"

#include "base/text/text.h"
#include "net/http/middleware.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>

namespace brindell::api::openai {

namespace {

// "scheme://host[:port][/...]" -> ("host[:port]", "host"); nullopt when the
// text has no scheme.
std::optional<std::pair<std::string, std::string>> OriginHost(std::string_view origin) {
  const std::size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = origin.substr(scheme + 3);
  std::string_view hostport = rest.substr(0, rest.find('/'));
  std::string_view host;
  if (!hostport.empty() && hostport.front() == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    host = hostport.substr(1, end - 1);
  } else {
    host = hostport.substr(0, hostport.find(':'));
  }
  return std::pair{base::ToLowerASCII(hostport), base::ToLowerASCII(host)};
}

}  // namespace

bool mediaWebSocketOriginAllowed(const net::Request& r, bool lan_accessible,
                                 const std::vector<std::string>& lan_names) {
  const std::string origin = r.header.Get("Origin");
  // Browsers send Origin on WebSocket handshakes; a client that sends none is let through.
  if (origin.empty()) return true;
  auto host = OriginHost(origin);
  // An origin of "null" has no scheme, so it is refused here.
  if (!host || host->second.empty()) return false;
  if (net::IsLoopbackHost(host->first) || host->second == "::1") return true;
  if (!lan_accessible) return false;
  // Ports are not compared: a page from any port of a listed host passes.
  return std::any_of(lan_names.begin(), lan_names.end(),
                     [&](const std::string& name) { return base::EqualFoldASCII(name, host->second); });
}

std::vector<std::string> localHostNames() {
  std::vector<std::string> names;
  // Zero-filled and read one byte short, so a truncated name still ends in NUL.
  char hostname[256] = {};
  if (::gethostname(hostname, sizeof hostname - 1) == 0 && hostname[0] != '\0') {
    names.emplace_back(hostname);
    names.push_back(std::string(hostname) + ".local");
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // getifaddrs may list an interface with no address, so the null test must precede reading
      // the family.
      if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (a->ifa_addr->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
      } else {
        continue;
      }
      if (text[0] != '\0') names.emplace_back(text);
    }
    ::freeifaddrs(list);
  }
  return names;
}

base::Result<std::unique_ptr<net::WebSocket>> upgradeMediaWebSocket(net::ResponseWriter& w, net::Request& r,
                                                                    bool lan_accessible) {
  net::UpgradeOptions options;
  options.check_origin = [lan_accessible](const net::Request& req) {
    // The interfaces are looked up only when a LAN origin has to be judged.
    static const std::vector<std::string> kNone;
    // The order matters: loopback and origin-less requests never reach the interface lookup.
    return mediaWebSocketOriginAllowed(req, false, kNone) ||
           (lan_accessible && mediaWebSocketOriginAllowed(req, true, localHostNames()));
  };
  return net::Upgrade(w, r, options);
}

}  // namespace brindell::api::openai
