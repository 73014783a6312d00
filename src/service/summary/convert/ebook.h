// E-books (EPUB and FB2) become Markdown in process: the title as a heading,
// then one paragraph per chapter (EPUB) or per text paragraph (FB2), every
// one reduced to a single line of plain text. The conversion itself runs
// through SummaryService::parseEBookDocument.
#pragma once

#include "base/error/error.h"
#include "service/summary/convert/archive_xml.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::summary {

// One book reads at most this much uncompressed content in total (an entry
// read twice counts twice); reading then stops as it does at an entry's cap.
inline constexpr std::size_t kEBookReadBudget = 256u << 20;

// The Markdown of a book and its chapter (or section) count.
struct ebookText {
  std::string markdown;
  int page_count = 0;
};

// What a book may still read; shared by every read of one conversion.
struct ebookReadBudget {
  std::size_t left = kEBookReadBudget;
};

// True iff the name's extension, trimmed and lower-case, is ".epub" or ".fb2".
bool isEBookDocument(std::string_view file_name);

base::Result<ebookText> ebookDocumentMarkdown(std::string_view file_name, std::string_view data);
base::Result<ebookText> epubDocumentMarkdown(std::string_view file_name, std::string_view data);
base::Result<ebookText> fb2DocumentMarkdown(std::string_view file_name, std::string_view data);

// The package document named by "META-INF/container.xml".
base::Result<std::string> epubRootFilePath(const std::map<std::string, ebookZipEntry>& entries,
                                           ebookReadBudget& budget);
// At most limit bytes of the entry (fewer when the budget runs out); "zip file
// is nil" without an entry.
base::Result<std::string> readZipTextFile(const ebookZipEntry* entry, std::size_t limit, ebookReadBudget& budget);

// The plain text of an HTML or XHTML document on one line: the body's text
// (the whole document's when the body has none) without scripts, styles and
// embedded content; empty when it cannot be parsed.
std::string htmlDocumentText(std::string_view html);
// "# <title>\n\n<part>\n\n<part>", trimmed, with one final line end.
std::string ebookMarkdown(std::string_view title, const std::vector<std::string>& parts);
// text with every run of Unicode white space made one space, and trimmed.
std::string normalizeEBookText(std::string_view text);

}  // namespace brindell::service::summary
