// A lenient URL parser for the links found on results pages, with the
// operations the meta-search needs: resolution against a page's address,
// the query parameters, and a normalised string form. It accepts what
// browsers' address bars accept (non-ASCII paths, odd characters) and fails
// only on control characters, bad "%" escapes, a colon in a first relative
// path segment, a missing scheme before ":" and a port that is no number.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "net/http/http.h"

namespace brindell::quarrix::search {

struct ParsedURL {
  std::string scheme;  // lower-cased, "" for a relative reference
  std::string opaque;  // "mailto:x" keeps "x" here
  bool has_user = false;
  std::string user;  // user information as written
  std::string host;  // host and port as written
  std::string path;  // escaped form, as written
  bool force_query = false;
  std::string raw_query;
  std::string fragment;  // escaped form, as written

  // The normalised text: characters that may not appear in a URL are
  // escaped, everything else stays as written.
  std::string String() const;
  // ref resolved against this URL as the base (the reference-resolution
  // algorithm of the URL standard, dot segments removed).
  ParsedURL ResolveReference(const ParsedURL& ref) const;
  // The query parameters, decoded.
  net::Values Query() const { return net::ParseQuery(raw_query); }
};

base::Result<ParsedURL> ParseURL(std::string_view raw);

// s decoded as a query component ("+" is a blank); fails on a bad "%" escape.
base::Result<std::string> QueryUnescape(std::string_view s);

}  // namespace brindell::quarrix::search
