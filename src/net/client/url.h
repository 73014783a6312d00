// URL parsing for code above the HTTP layer, so that no other library needs
// the parsers behind it. ParseClientURL reads an absolute URL as the HTTP
// client will fetch it; ParseURIReference, ParseURI and ParseAuthority read
// references by RFC 3986, for checks on addresses that come from outside.
#pragma once

#include "base/error/error.h"

#include <string>
#include <string_view>

namespace brindell::net {

// An absolute URL as the client reads it: any scheme, dot segments of the
// path removed. The parts are as written (percent-encoding kept); a
// bracketed IPv6 host keeps its brackets, an absent part is empty.
struct ClientURLParts {
  std::string scheme;
  std::string host;
  std::string path;
};
// Fails with "parse url: <reason>".
base::Result<ClientURLParts> ParseClientURL(const std::string& url);

enum class URLHostType { kNone, kName, kIPv4, kIPv6, kIPvFuture };

// The parts of a URI reference that address checks look at.
struct URIReference {
  bool has_scheme = false;
  bool has_authority = false;
  bool has_userinfo = false;
  std::string scheme;        // as written
  std::string host;          // percent-decoded; an IP literal with its brackets
  std::string host_address;  // percent-decoded; an IPv6 address without brackets
  URLHostType host_type = URLHostType::kNone;
  std::string path;  // percent-decoded
};
// A reference that may lack scheme and authority ("example.com/page").
// Fails with the parser's reason.
base::Result<URIReference> ParseURIReference(std::string_view s);
// An absolute URI: the scheme is required.
base::Result<URIReference> ParseURI(std::string_view s);
// An authority alone ("user@host:port"); the scheme and path stay empty.
base::Result<URIReference> ParseAuthority(std::string_view s);

}  // namespace brindell::net
