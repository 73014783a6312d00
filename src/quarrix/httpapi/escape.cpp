/*
 * Makes strings fit for HTML text, quoted attributes and link targets. A link target passes three
 * stages: the scheme check, which may replace it by the placeholder, then percent-escaping byte by
 * byte, then the same HTML escaping that plain text gets.
 */
#include "quarrix/httpapi/escape.h"

#include <fmt/format.h>

#include "base/text/text.h"

namespace brindell::quarrix::httpapi {

namespace {

// Browsers drop such characters around and inside a scheme
// ("java\tscript:"), so a scheme is whatever precedes the first ":" that
// comes before any "/", "?" or "#", and it must be one of the three exactly.
bool HasSafeScheme(std::string_view s) {
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view before = s.substr(0, colon);
  // In "/path/with:colon" the colon belongs to the path, so there is no scheme to judge.
  if (before.find_first_of("/?#") != std::string_view::npos) return true;
  return base::EqualFoldASCII(before, "http") || base::EqualFoldASCII(before, "https") ||
         base::EqualFoldASCII(before, "mailto");
}

bool KeptInURL(unsigned char c) {
  // "%" is kept, so an address that already contains %20 is not escaped twice.
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"':
    case '\'':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        // A NUL becomes the three UTF-8 bytes of U+FFFD, the replacement character.
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string EscapeURLAttr(std::string_view s) {
  if (!HasSafeScheme(s)) return std::string(kUnsafeURLPlaceholder);
  std::string normalized;
  normalized.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (KeptInURL(c)) {
      normalized += ch;
    } else {
      normalized += fmt::format("%{:02X}", c);
    }
  }
  // HTML escaping comes last; done first, it would turn a quote into an entity that the percent
  // step leaves alone.
  return EscapeHTML(normalized);
}

}  // namespace brindell::quarrix::httpapi
