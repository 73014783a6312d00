// E-books (EPUB and FB2) become Markdown in process: the title as a heading,
// then one paragraph per chapter (EPUB) or per text paragraph (FB2), every
// one reduced to a single line of plain text. The conversion itself runs
// through SummaryService::parseEBookDocument.
#pragma once

#include "base/error/error.h"
#include "service/summary/convert/archive_xml.h"
#include "service/summary/convert/bounds.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::summary {

// The Markdown of a book and its chapter (or section) count. An EPUB
// inflates at most kDocumentInflateBound bytes in all (an entry read twice
// counts twice), and the Markdown holds at most kConvertedTextBound; cut
// says that the book held more than was taken.
struct ebookText {
  std::string markdown;
  int page_count = 0;
  bool cut = false;
};

// What a book may still inflate; shared by every read of one conversion.
struct ebookReadBudget {
  std::size_t left = kDocumentInflateBound;
  bool cut = false;  // an entry held more than the budget let be read
};

// True iff the name's extension, trimmed and lower-case, is ".epub" or ".fb2".
bool isEBookDocument(std::string_view file_name);

base::Result<ebookText> ebookDocumentMarkdown(std::string_view file_name, std::string_view data);
base::Result<ebookText> epubDocumentMarkdown(std::string_view file_name, std::string_view data);
base::Result<ebookText> fb2DocumentMarkdown(std::string_view file_name, std::string_view data);

// The package document named by "META-INF/container.xml".
base::Result<std::string> epubRootFilePath(const documentArchive& zip, ebookReadBudget& budget);
// At most limit bytes of the entry name, inflated as they are read (fewer
// when the budget runs out); "zip file is nil" without such an entry.
base::Result<std::string> readZipTextFile(const documentArchive& zip, const std::string& name, std::size_t limit,
                                          ebookReadBudget& budget);

// The plain text of an HTML or XHTML document on one line: the body's text
// (the whole document's when the body has none) without scripts, styles and
// embedded content; empty when it cannot be parsed.
std::string htmlDocumentText(std::string_view html);
// "# <title>\n\n<part>\n\n<part>", trimmed, with one final line end.
std::string ebookMarkdown(std::string_view title, const std::vector<std::string>& parts);
// text with every run of Unicode white space made one space, and trimmed.
std::string normalizeEBookText(std::string_view text);

}  // namespace brindell::service::summary
