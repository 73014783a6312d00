// Text comparison against restating recognisers: a streaming recogniser
// repeats itself (a final restates an earlier final, or is a snapshot of the
// whole meeting so far, or says one clause twice), and these functions find
// what is new in a text given the history before it. Pure; lengths count
// Unicode code points and white space is Unicode's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::meeting {

// The code points of UTF-8 text (U+FFFD for a malformed byte).
std::u32string transcriptRunes(std::string_view s);
// The UTF-8 text of code points.
std::string transcriptUTF8(std::u32string_view runes);
// The text with all white space removed; case and punctuation kept.
std::string normalizeTranscriptCompareText(std::string_view text);
// Pieces that each end after a line feed or a sentence or clause mark
// (! , . ; ? and their full-width forms, 。); the rest is the last piece.
std::vector<std::string> splitTranscriptUnits(std::string_view text);
// The text without its longest beginning of 4 or more code points that ends
// the history, trimmed; the text unchanged when there is none.
std::string trimTranscriptPrefixOverlap(std::string_view text, std::string_view history);
// The text after as many non-space code points as the prefix holds, trimmed
// ("" when the text has fewer); the prefix is counted, not compared.
std::string trimTranscriptPrefixByNormalizedLength(std::string_view text, std::string_view normalized_prefix);
// The text without what the history already holds and without repeated
// units (units of up to 3 code points always stay); "" when nothing is new.
std::string dedupeTranscriptAgainstHistory(std::string_view text, std::string_view history);
// The share (integer percent) of the text's runs of n code points that the
// history also holds; 0 when either is shorter than n.
std::int64_t transcriptShingleCoverage(const std::u32string& text, const std::u32string& history, int n);

// What a long final is to the history before it.
struct CumulativeTranscriptClass {
  std::string action;  // "none", "emit_tail" or "drop_snapshot"
  std::string tail;    // what to keep of the text
  std::int64_t length_ratio_percent = 0;
  std::int64_t prefix_similarity_percent = 0;
  std::int64_t content_coverage_percent = 0;
};
// Texts or histories under 200 code points (normalised) are "none".
CumulativeTranscriptClass classifyCumulativeTranscript(std::string_view text, std::string_view history);

}  // namespace brindell::service::meeting
