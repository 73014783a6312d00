/*
 * Wraps two parsers and copies their results into plain structs, so callers hold no libcurl or
 * Boost types. ParseClientURL goes through libcurl, the other three through Boost.URL, whose views
 * point into the caller's text and are copied out before it can go away.
 */
#include "net/client/url.h"

#include <boost/url/parse.hpp>
#include <curl/curl.h>

#include <memory>

namespace brindell::net {

namespace urls = boost::urls;

base::Result<ClientURLParts> ParseClientURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h) return base::Err("parse url: out of memory");
  // The flag accepts schemes that this libcurl cannot fetch; the syntax is still checked.
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return base::Err("parse url: {}", curl_url_strerror(rc));
  }
  ClientURLParts out;
  // If curl_url_get fails, dst keeps its empty string. Flags of 0 ask for no decoding, so %20
  // stays %20. The returned string is libcurl's allocation and has to be released with curl_free.
  auto get = [&](CURLUPart part, std::string* dst) {
    char* v = nullptr;
    if (curl_url_get(h.get(), part, &v, 0) == CURLUE_OK && v != nullptr) {
      *dst = v;
      curl_free(v);
    }
  };
  get(CURLUPART_SCHEME, &out.scheme);
  get(CURLUPART_HOST, &out.host);
  get(CURLUPART_PATH, &out.path);
  return out;
}

namespace {

URLHostType HostTypeOf(urls::host_type t) {
  switch (t) {
    case urls::host_type::name:
      return URLHostType::kName;
    case urls::host_type::ipv4:
      return URLHostType::kIPv4;
    case urls::host_type::ipv6:
      return URLHostType::kIPv6;
    case urls::host_type::ipvfuture:
      return URLHostType::kIPvFuture;
    default:
      return URLHostType::kNone;
  }
}

URIReference PartsOf(const urls::url_view& u) {
  URIReference out;
  out.has_scheme = u.has_scheme();
  out.has_authority = u.has_authority();
  out.has_userinfo = u.has_userinfo();
  out.scheme = std::string(u.scheme());
  out.host = u.host();
  out.host_address = u.host_address();
  out.host_type = HostTypeOf(u.host_type());
  out.path = u.path();
  return out;
}

}  // namespace

base::Result<URIReference> ParseURIReference(std::string_view s) {
  auto parsed = urls::parse_uri_reference(s);
  if (!parsed) return base::Err("{}", parsed.error().message());
  return PartsOf(*parsed);
}

base::Result<URIReference> ParseURI(std::string_view s) {
  auto parsed = urls::parse_uri(s);
  if (!parsed) return base::Err("{}", parsed.error().message());
  return PartsOf(*parsed);
}

base::Result<URIReference> ParseAuthority(std::string_view s) {
  auto parsed = urls::parse_authority(s);
  if (!parsed) return base::Err("{}", parsed.error().message());
  URIReference out;
  out.has_authority = true;
  out.has_userinfo = parsed->has_userinfo();
  out.host = parsed->host();
  out.host_address = parsed->host_address();
  out.host_type = HostTypeOf(parsed->host_type());
  return out;
}

}  // namespace brindell::net
