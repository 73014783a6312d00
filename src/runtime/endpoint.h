// Remote endpoints of the cloud kinds (OpenAI-compatible endpoints, the free
// cloud models): where their keys live in the credential store, and the URL
// checks made before a key goes over the wire. The inference manager's
// import of an endpoint model makes the same checks, without the kinds.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace brindell::runtime {

// Where endpoint keys live in the credential store: this service, one account
// per model (EndpointAPIKeyAccount). The manifest keeps only the account name
// under "api_key_ref".
inline constexpr const char* kEndpointKeyringService = "Brindell";
std::string EndpointAPIKeyAccount(std::string_view model_name);

// The parts of an endpoint URL the checks need.
struct EndpointURL {
  std::string scheme;  // lower case
  std::string host;    // without brackets or port
};
// Splits "scheme://[user@]host[:port][/...]"; an error without scheme or host.
base::Result<EndpointURL> ParseEndpointURL(std::string_view url);
// "localhost", 127.0.0.0/8 or ::1.
bool IsLoopbackHost(std::string_view host);
// Ok for https, and for http without a key or to a loopback host; what names the URL in errors is who.
base::Status CheckEndpointTransport(std::string_view who, std::string_view base_url, bool has_key);

}  // namespace brindell::runtime
