// The small text steps both summarisation roads share: the request's style
// and length brought to the values the prompts know, the JSON object cut out
// of a chat model's reply, and the citation pass over a finished summary.
// None of them keeps state or can fail.
#pragma once

#include "service/summary/records/records.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace brindell::service::summary {

// style when it is exactly one of the six styles, else "general".
SummaryStyle normalizeStyle(std::string_view style);
// length when it is exactly one of the three levels, else "standard".
LengthLevel normalizeLength(std::string_view length);

// The text of a block fenced in three backticks, without the fence and its
// language tag; text unchanged when it is no such block.
std::string unfencedText(std::string_view text);

// The part of a model reply to decode: the first balanced {...} (braces in
// double-quoted strings do not count), from inside a fence when the reply is
// fenced; everything from the first brace when it never closes; the trimmed
// reply when it holds no brace.
std::string extractJSONObject(std::string_view text);

// Numbers every citation from 1 across the sections, gives empty section
// anchors "sec-N", empty citation anchors their section's, collects the flat
// citation list (none when there is no citation), and gives empty outline
// anchors "outline-N".
void postprocess(SummaryResponse& response);

// The bytes an error message may quote of a model's text.
inline constexpr std::size_t kQuotedAnswerBytes = 400;

// The first max_bytes of s (never ending inside a UTF-8 character) plus
// "..." when s is longer.
std::string truncate(std::string_view s, std::size_t max_bytes = kQuotedAnswerBytes);

}  // namespace brindell::service::summary
