// Where the answers of an iLink QR login may point the later calls of a bot,
// which carry its token: the QR login adapter and the WeChat connector both
// follow these rules. A "redirect_host" is taken only as a bare host with an
// optional port and becomes an "https://" endpoint, and a confirmed login's
// "baseurl" only when it is https. While the poll base URL is itself http on
// a loopback address (a local test server), a loopback redirect host or base
// URL keeps http.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brindell::service::gateway::ilink {

// "localhost", "[::1]" or an address of 127.0.0.0/8.
bool IsLoopbackHost(std::string_view host);
// The endpoint a "redirect_host" names, or nothing when it is no bare host.
std::optional<std::string> LoginRedirectEndpoint(const std::string& poll_base, std::string_view redirect_host);
// True iff a confirmed login's "baseurl" may serve the later calls.
bool LoginBaseURLAcceptable(const std::string& poll_base, const std::string& base_url);

}  // namespace brindell::service::gateway::ilink
