// The check of a finished set of meeting notes against what the prompts ask
// of the model: enough text, no wrapping fence, no leftover tags, no visible
// reasoning or echoed instructions, the fixed title once and the six headings
// of one language once each, an English body for English notes, and a
// well-formed action table. Problems are short English messages; none means
// the notes are accepted. Pure.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::meeting {

inline constexpr int kMeetingSummaryMinChars = 20;

std::vector<std::string> validateMeetingSummary(std::string_view notes);

// Whether the text opens with a fence, has more than one line and its last
// line is a closing fence.
bool summaryWrappedInCodeFence(std::string_view text);
std::vector<std::string> validateMeetingSummaryTemplate(std::string_view text);
std::vector<std::string> validateEnglishSummaryBodyLanguage(std::string_view text);
std::vector<std::string> validateActionItemTable(std::string_view text);
// The text without its "# " and "## " lines, each kept line ending in a line feed.
std::string removeSummaryHeadingLines(std::string_view text);
// How often each "## " heading occurs, by its trimmed text.
std::map<std::string, int> extractSummaryHeadingCounts(std::string_view text);
// The lines equal to title once trimmed.
int countSummaryDocumentTitles(std::string_view text, std::string_view title);

}  // namespace brindell::service::meeting
