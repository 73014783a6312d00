// Escaping for the values the front end's pages write: element text,
// quoted attribute values, and link targets, where an address from an
// outside site may carry a scheme that runs code in the reader's browser.
#pragma once

#include <string>
#include <string_view>

namespace brindell::quarrix::httpapi {

// What a link target becomes when its scheme is not one a page may follow.
inline constexpr std::string_view kUnsafeURLPlaceholder = "#quarrix-unsafe-url";

// s safe as element text or as a double-quoted attribute value.
std::string EscapeHTML(std::string_view s);
// s as the double-quoted value of a link attribute: kept when it has no
// scheme or the scheme http, https or mailto (any letter case), otherwise
// the placeholder; characters that may not appear in a URL are
// percent-escaped, then the whole is escaped as an attribute.
std::string EscapeURLAttr(std::string_view s);

}  // namespace brindell::quarrix::httpapi
