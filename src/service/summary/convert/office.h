// The built-in office road: PDF, DOCX and XLSX files become Markdown in
// process when the document-parse runtime cannot convert them. A PDF gives
// the text of each page, a DOCX its body paragraphs, an XLSX one Markdown
// table per sheet. The conversion itself runs through
// SummaryService::parseOfficeDocument.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "service/summary/convert/bounds.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::utils::docread {
class SparseSheet;
}  // namespace brindell::utils::docread

namespace brindell::service::summary {

// The failure of a PDF without a text layer or locked by a password.
inline constexpr std::string_view kNoExtractableTextMessage =
    "no extractable text in document; scanned/protected files may not be supported";

// The Markdown of an office file and its page (PDF) or sheet (XLSX) count.
// An archive inflates at most kDocumentInflateBound bytes in all, and the
// Markdown holds at most kConvertedTextBound; cut says that the file held
// more than was taken.
struct officeText {
  std::string markdown;
  int page_count = 1;
  bool cut = false;
};

// True iff the name's extension, trimmed and lower-case, is ".pdf", ".docx" or ".xlsx".
bool isOfficeDocument(std::string_view file_name);

// A PDF's reading ends when ctx does.
base::Result<officeText> officeDocumentMarkdown(const base::Context& ctx, std::string_view file_name,
                                                std::string_view data);
// Pages separated by an empty line; page_count the document's pages. The
// reader is ended when ctx ends.
base::Result<officeText> pdfDocumentMarkdown(const base::Context& ctx, std::string_view data);
// Body paragraphs separated by an empty line.
base::Result<officeText> docxDocumentMarkdown(std::string_view data);
// Per sheet with a non-empty row: "## <name>" and a Markdown table of its
// rows, the first one the header; page_count the sheets kept.
base::Result<officeText> xlsxDocumentMarkdown(std::string_view data);

// A Markdown table of the sheet's rows that hold a cell (the first one the
// header), as wide as its widest row up to docread::kMaxTableColumns, pipes
// escaped and line ends made spaces; stops before it would pass max_bytes,
// and ends with a note of any columns and cells the sheet left out; *cut
// (when given) says whether rows were left out for max_bytes.
std::string officeSheetMarkdown(const utils::docread::SparseSheet& sheet, std::size_t max_bytes, bool* cut = nullptr);

// The zero-based column of a cell reference ("C7" is 2); -1 without letters.
int xlsxCellColumn(std::string_view ref);

}  // namespace brindell::service::summary
