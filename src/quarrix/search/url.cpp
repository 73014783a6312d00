/*
 * Splits an address into its parts, resolves a relative one against a base and writes the parts
 * back as text. ParseURL cuts pieces off the raw text from the outside in and stores path and
 * fragment still escaped, after checking their "%" sequences. String relies on that: it escapes
 * only bytes that may not appear and leaves "%" alone, so existing escapes are not doubled.
 * ResolveReference works on two parsed values and leaves the dot segments to ResolvePath.
 */
#include "quarrix/search/url.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text/text.h"

namespace brindell::quarrix::search {

namespace {

// Returns -1 for anything but a hex digit; the escape checks test for a negative value before they
// use the result.
int UrlHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when every "%" in s starts a two-digit hex escape.
bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length test comes first so that a cut-off escape is never read past the end: in "a%4"
    // the "%" is at 1, and 1 + 2 >= 3 fails it.
    if (i + 2 >= s.size() || UrlHexValue(s[i + 1]) < 0 || UrlHexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// Characters that may stay unescaped in a path or fragment.
bool KeepInURL(unsigned char c, bool fragment) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
    // The text is already escaped, so "%" must pass; otherwise "%20" would become "%2520".
    case '%':
    case '!':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '[':
    case ']':
      return true;
    // In a path a bare "?" would start the query when the text is read again; in a fragment it is
    // an ordinary character.
    case '?':
      return fragment;
    default:
      return false;
  }
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: U+4E2D is E4 B8 AD
// and comes out as "%E4%B8%AD".
std::string EscapeForURL(std::string_view s, bool fragment) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes must be unsigned: a negative char would make c >> 4 a negative index into kHex.
  for (unsigned char c : s) {
    if (KeepInURL(c, fragment)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The scheme before the first ":", when the text has one; "" otherwise.
base::Result<std::string> SchemeOf(std::string_view raw, std::string_view* rest) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter, so "1a:b" has none; its colon is judged later by
      // ParseURL.
      if (i == 0) return std::string();
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Err("missing protocol scheme");
      *rest = raw.substr(i + 1);
      // *rest is set just in this case, so callers give it a starting value of their own.
      return base::ToLowerASCII(raw.substr(0, i));
    }
    // Any other character means there is no scheme.
    return std::string();
  }
  return std::string();
}

// Joins ref to the folder part of base, then removes "." and ".." segments. For "/s/q" and "../up"
// the joined text is "/s/../up"; dst grows to "//s", falls back to "/", becomes "//up" and ends as
// "/up".
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    std::size_t i = base.rfind('/');
    full = std::string(base.substr(0, i == std::string_view::npos ? 0 : i + 1)) + std::string(ref);
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return {};
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    std::size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, found ? slash : remaining.size());
    remaining = found ? remaining.substr(slash + 1) : std::string_view{};
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // The leading "/" of dst is set aside so that the search finds the separator before the last
      // segment and not the root.
      std::string str = dst.substr(1);
      std::size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        // Back at the root, the next segment must not get a second slash in front. A ".." with
        // nothing left to remove is simply dropped.
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A path that ends in a dot segment names a folder and keeps a closing slash: "/a/b/.." gives
  // "/a/".
  if (elem == "." || elem == "..") dst += '/';
  // An absolute path adds its empty first segment to the initial "/", so dst starts with "//";
  // left in place, that would read as the start of a host.
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

// Decodes one level: "%253A" becomes "%3A", not ":". The result is raw bytes and need not be valid
// UTF-8.
base::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || UrlHexValue(s[i + 1]) < 0 || UrlHexValue(s[i + 2]) < 0) {
        // The message quotes the broken escape, which is shorter than three bytes at the end of
        // the text.
        return base::Err("invalid URL escape {}", base::Quote(s.substr(i, std::min<std::size_t>(3, s.size() - i))));
      }
      out += static_cast<char>(UrlHexValue(s[i + 1]) * 16 + UrlHexValue(s[i + 2]));
      i += 2;
    } else {
      // Only a literal "+" becomes a blank; "%2B" goes through the other branch and yields a plus
      // sign.
      out += c == '+' ? ' ' : c;
    }
  }
  return out;
}

base::Result<ParsedURL> ParseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f)
      return base::Err("parse {}: net/url: invalid control character in URL", base::Quote(raw));
  }
  ParsedURL u;
  std::string_view rest = raw;
  // The fragment goes first because it may contain "?", ":" or "//", which would mislead the steps
  // below.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (!ValidEscapes(u.fragment)) return base::Err("parse {}: invalid URL escape", base::Quote(raw));
  }
  std::string_view after_scheme = rest;
  auto scheme = SchemeOf(rest, &after_scheme);
  if (!scheme) return base::Err("parse {}: {}", base::Quote(raw), scheme.error().message());
  u.scheme = *scheme;
  if (!u.scheme.empty()) rest = after_scheme;

  // A single "?" at the very end is an empty query, remembered so that String can write it again.
  // "a?b?" has two and takes the other branch, with "b?" as its query.
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!base::HasPrefix(rest, "/")) {
    if (!u.scheme.empty()) {
      // Without a slash after the scheme there is no host or path to split: "mailto:a@b" keeps
      // "a@b" whole.
      u.opaque = std::string(rest);
      return u;
    }
    std::size_t colon = rest.find(':');
    std::size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return base::Err("parse {}: first path segment in URL cannot contain colon", base::Quote(raw));
    }
  }

  if (base::HasPrefix(rest, "//") && (!u.scheme.empty() || !base::HasPrefix(rest, "///"))) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    authority = authority.substr(0, slash == std::string_view::npos ? authority.size() : slash);
    // The last "@" divides user from host, so the user part may contain "@" itself.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_user = true;
      u.user = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view hostpart = authority;
    std::string_view port;
    if (base::HasPrefix(hostpart, "[")) {
      std::size_t close = hostpart.find(']');
      if (close == std::string_view::npos) return base::Err("parse {}: missing ']' in host", base::Quote(raw));
      // Colons inside the brackets belong to the address, so the port is looked for after "]":
      // "[::1]:80" gives ":80".
      port = hostpart.substr(close + 1);
      if (!port.empty() && port[0] != ':') return base::Err("parse {}: invalid port after host", base::Quote(raw));
    } else if (std::size_t colon = hostpart.rfind(':'); colon != std::string_view::npos) {
      port = hostpart.substr(colon);
    }
    // port still holds its colon at index 0, so the digits start at 1; a colon with nothing after
    // it passes.
    for (std::size_t i = 1; i < port.size(); ++i) {
      if (port[i] < '0' || port[i] > '9') {
        return base::Err("parse {}: invalid port {} after host", base::Quote(raw), base::Quote(port));
      }
    }
    if (!ValidEscapes(hostpart)) return base::Err("parse {}: invalid URL escape", base::Quote(raw));
    u.host = std::string(hostpart);
  }
  if (!ValidEscapes(rest)) return base::Err("parse {}: invalid URL escape", base::Quote(raw));
  u.path = std::string(rest);
  return u;
}

std::string ParsedURL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) out += EscapeForURL(user, false) + "@";
      out += host;
    }
    std::string escaped = EscapeForURL(path, false);
    // Without this slash a relative path would run into the host name.
    if (!escaped.empty() && escaped[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // "a:b" would read back as a scheme; "./a:b" does not.
      std::size_t colon = escaped.find(':');
      std::size_t slash = escaped.find('/');
      if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) out += "./";
    }
    out += escaped;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapeForURL(fragment, true);
  return out;
}

// The cases go from the most to the least complete reference: own scheme or host, opaque text, no
// path, and last a path merged with the base. url starts as a copy of ref, so whatever is not
// overwritten comes from ref.
ParsedURL ParsedURL::ResolveReference(const ParsedURL& ref) const {
  ParsedURL url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.has_user) {
    // Nothing is taken from the base here; the empty second argument just has the dot segments
    // removed.
    url.path = ResolvePath(ref.path, "");
    return url;
  }
  if (!ref.opaque.empty()) {
    url.has_user = false;
    url.user.clear();
    url.host.clear();
    url.path.clear();
    return url;
  }
  // A reference that is empty or only a fragment points at the same document, so it takes the
  // base's query, and the base's fragment if it has none.
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = raw_query;
    if (ref.fragment.empty()) url.fragment = fragment;
  }
  // An opaque base has no path to merge with, so a reference without a path keeps the opaque text
  // and changes only query or fragment.
  if (ref.path.empty() && !opaque.empty()) {
    url.opaque = opaque;
    url.has_user = false;
    url.user.clear();
    url.host.clear();
    url.path.clear();
    return url;
  }
  url.host = host;
  url.has_user = has_user;
  url.user = user;
  url.path = ResolvePath(path, ref.path);
  return url;
}

}  // namespace brindell::quarrix::search
