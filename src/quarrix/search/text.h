// Text and URL functions that every engine and the aggregator share. White
// space and letter case follow Unicode rules throughout.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "quarrix/search/search.h"

namespace brindell::quarrix::html {
class Node;
}

namespace brindell::quarrix::search {

// q with Page raised to 1 when below; the text unchanged.
Query NormalizeQuery(Query q);
// s escaped as a URL query component (a blank becomes "+").
std::string EncodeQuery(std::string_view s);
// s with every run of white space collapsed to one blank and the ends trimmed.
std::string CollapseSpace(std::string_view s);
// The collapsed text content of an element.
std::string Text(const html::Node& n);
// The collapsed text of s read as an HTML fragment: tags vanish, entities
// are decoded.
std::string TextFromHTML(std::string_view s);
// link resolved against base; an absolute link in its normalised form; a
// link (or base) that does not parse comes back trimmed.
std::string AbsURL(std::string_view base, std::string_view link);
// The merge key and published address of a hit: redirect wrappers ("url",
// "u", "target", "to" parameters) unwrapped, fragment dropped, host
// lower-cased, trailing "/" of the path removed.
std::string CanonicalURL(std::string_view raw);
// The time since start to the nearest millisecond, as a duration text ("15ms", "1.234s").
std::string Since(std::chrono::steady_clock::time_point start);
// d rounded to the millisecond (halves away from zero) as a duration text.
std::string MillisecondText(std::chrono::nanoseconds d);

}  // namespace brindell::quarrix::search
