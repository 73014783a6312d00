// Helpers every part of the meeting feature shares: its time stamps and the
// names of the audio sources.
#pragma once

#include <string>
#include <string_view>

namespace brindell::service::meeting {

// The current local time in RFC 3339 form with its zone offset ("Z" for a
// zero offset) and up to nine fraction digits, trailing zeros dropped.
std::string nowString();

// The source name trimmed and lower-cased when it is "mic", "speaker", "mix"
// or "clean_mic"; "" for anything else.
std::string normalizeSource(std::string_view source);

}  // namespace brindell::service::meeting
