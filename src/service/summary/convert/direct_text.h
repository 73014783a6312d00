// Direct text: plain-text, Markdown and source-code files become Markdown in
// process, by their file name alone. "text" and "markdown" files are taken
// exactly as uploaded; every other known kind is shown as source in a fenced
// block under a heading of its name. The conversion itself runs through
// SummaryService::parseDirectTextDocument.
#pragma once

#include "base/error/error.h"
#include "service/summary/convert/cache.h"

#include <optional>
#include <string>
#include <string_view>

namespace brindell::service::summary {

// The language tag of a file name: whole names first ("CMakeLists.txt" is
// "cmake"), then the extension; nothing for a kind that is not direct text.
std::optional<std::string> directTextDocumentLanguage(std::string_view file_name);

// The cache source of the direct-text road: parser "text", version "builtin".
documentCacheSource newDirectTextDocumentCacheSource(std::string_view file_name, std::string_view data);

// The Markdown of a direct-text file, at most kConvertedTextBound bytes;
// fails when data is not UTF-8. *cut (when given) says whether text was left out.
base::Result<std::string> directTextDocumentMarkdown(std::string_view file_name, std::string_view data,
                                                     bool* cut = nullptr);

// "# <name>\n\n<fence><tag>\n<text>\n<fence>\n".
std::string fencedDirectTextDocument(std::string_view file_name, std::string_view tag, std::string_view text);
// The same with text's fence, when the caller has it already.
std::string fencedDirectTextDocument(std::string_view file_name, std::string_view tag, std::string_view text,
                                     std::string_view fence);

// The shortest run of at least three tildes that text does not contain.
std::string directTextMarkdownFence(std::string_view text);

}  // namespace brindell::service::summary
