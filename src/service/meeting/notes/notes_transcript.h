// The transcript as the notes prompt gets it: cleaned line by line (stutters
// and repeated phrases collapsed, filler lines and repeated lines dropped)
// and cut to a budget of code points derived from the model's context, keeping
// the beginning, the end and the passage that the user's note points at.
// Pure; every length and position counts Unicode code points.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::service::meeting {

// What stands between two kept passages of a condensed transcript.
inline constexpr std::string_view kMeetingTranscriptOmittedMarker =
    "\n\n[... omitted middle transcript for context budget ...]\n\n";

// A half-open range of code-point positions.
struct textRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const textRange&) const = default;
};

// The cleaned transcript cut to budget code points around the note's anchor.
std::string condenseMeetingTranscriptForPrompt(std::string_view transcript, std::int64_t budget, std::string_view note);
std::string sanitizeMeetingTranscriptForPrompt(std::string_view text);

std::string collapseMeetingTranscriptRepeats(std::string_view text);
// Every run of one character cut to at most longest characters.
std::string collapseRepeatedRuneRuns(std::string_view text, std::size_t longest);
// A phrase of up to longest code points repeated more than keep times back
// to back is written keep times.
std::string collapseRepeatedPhraseRuns(std::string_view text, std::size_t longest, std::size_t keep);
// The first phrase length (2 and up) repeated more than 3 times from pos,
// with its repetition count; {0, 0} when there is none.
std::pair<std::size_t, std::size_t> repeatedTranscriptPhraseAt(std::u32string_view runes, std::size_t pos,
                                                               std::size_t longest);
// Whether any code point is outside the wide separator set.
bool transcriptPhraseHasContent(std::u32string_view runes);
bool isMeetingTranscriptFillerLine(std::string_view line);
// The text without the characters of the wide separator set.
std::string stripMeetingTranscriptDelimiters(std::string_view text);
// Whether text is unit written two or more times back to back.
bool repeatedStringOnly(std::string_view text, std::string_view unit);
// Where the longest usable note word first occurs in the transcript, or -1.
std::int64_t transcriptNoteAnchorIndex(std::u32string_view transcript, std::string_view note);
// The ranges clamped, sorted and merged where they overlap or touch.
std::vector<textRange> mergeTextRanges(std::vector<textRange> ranges);

}  // namespace brindell::service::meeting
