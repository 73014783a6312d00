// The text operations every stage of Gorsel shares: result identity for
// de-duplication, list and substring helpers, the usable text of model
// messages and response streams, prompt escaping and the Chinese test.
// The text tests are plain substring tests, no word boundaries.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/model.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "gorsel/records/types.h"

namespace brindell::gorsel {

// The identity of a result for de-duplication and merging: the URL without
// its fragment, lower-cased (query strings stay part of it); the lower-cased
// trimmed URL when it does not parse; without a URL, the lower-cased trimmed
// title, a line feed and the content. Empty only when all three are blank.
std::string canonicalResultKey(const SearchResult& r);

// The entries trimmed, blank ones dropped, later entries equal to an earlier
// one ignoring letter case dropped; the first form of each stays.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& list);

// True iff text contains any phrase, case-sensitively.
bool containsAny(std::string_view text, std::span<const std::string_view> phrases);
// True iff the lower-case text contains the lower-case form of any word.
bool containsAnyFold(std::string_view text, std::span<const std::string_view> words);

// The first text that is not blank, as it is; empty when all are.
std::string FirstNonBlank(std::initializer_list<std::string_view> texts);

// The source words joined with ", ".
std::string joinSources(const std::vector<SearchSource>& sources);

// The message's content trimmed when it is not blank; otherwise the texts of
// its "text" parts joined with line feeds, trimmed.
std::string messageText(const agent::model::Message& m);

// The full message content of each choice of the chunk (not its delta),
// blank contents skipped, joined with nothing and trimmed; empty for none.
std::string responseText(const agent::model::Response* chunk);
// The responseText of every chunk until the stream ends, concatenated; the
// context's error when ctx ends first.
base::Result<std::string> collectResponseText(const base::Context& ctx, agent::model::ResponseStream& stream);

// "&" as "&amp;" (first), then "<", ">" and the double quote as "&lt;",
// "&gt;" and "&quot;"; apostrophes stay.
std::string xmlishEscape(std::string_view text);

// True iff the text asks, in any letter case, for English, global or
// international sources: a Chinese request that does may be searched in English.
bool asksForForeignSources(std::string_view text);

// True for a CJK ideograph: U+4E00 to U+9FFF or U+3400 to U+4DBF.
bool IsCJKIdeograph(char32_t r);
// True iff text holds at least one CJK ideograph.
bool ContainsChinese(std::string_view text);

}  // namespace brindell::gorsel
