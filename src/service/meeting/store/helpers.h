// Helpers every part of the meeting feature shares: its time stamps and the
// names of the audio sources.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::meeting {

// The current local time in RFC 3339 form with its zone offset ("Z" for a
// zero offset) and up to nine fraction digits, trailing zeros dropped.
std::string nowString();

// The source name trimmed and lower-cased when it is "mic", "speaker", "mix"
// or "clean_mic"; "" for anything else.
std::string normalizeSource(std::string_view source);

// The storage key of a transcript row: "transcript-<meeting>-<source>-<segment>",
// so a later update of the same segment replaces its row; a fresh
// "transcript-<uuid>" when any of the three is blank.
std::string transcriptSegmentStorageID(std::string_view meeting_id, std::string_view source,
                                       std::string_view segment_id);

// The entries trimmed, blanks and repeats dropped, in their order.
std::vector<std::string> cleanStringSlice(const std::vector<std::string>& values);

}  // namespace brindell::service::meeting
