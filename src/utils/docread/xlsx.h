// The cells of Excel workbooks (XLSX, a ZIP of XML parts). Sheets come in
// workbook order with their parts found through the workbook's
// relationships. Cell texts: shared and inline strings as written (phonetic
// guides left out), booleans as "TRUE" and "FALSE", numbers, dates, errors
// and formula results as stored; formulas themselves are not read. A sheet
// is held sparsely, cells at their row numbers and column letters, within
// the budgets of utils/docread/sheet.h. Each XML part is streamed and read
// only up to a cap, so a crafted archive cannot fill memory; no file stays
// open between calls.
#pragma once

#include "base/error/error.h"
#include "utils/docread/sheet.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::utils::docread {

// The most bytes read of one XML part; a larger one fails.
inline constexpr std::size_t kMaxXmlPartBytes = 64u << 20;
// The bounds of a real sheet ("XFD1048576").
inline constexpr int kMaxSheetRows = 1 << 20;
inline constexpr int kMaxSheetColumns = 1 << 14;

using SheetRow = std::vector<std::string>;

struct XlsxLimits {
  std::size_t part_bytes = kMaxXmlPartBytes;
  SheetLimits sheet;
};

class XlsxWorkbook {
 public:
  // Reads the list of sheets. Errors name the file's problem: no ZIP
  // archive, no "xl/workbook.xml", a part too large or no well-formed XML.
  static base::Result<XlsxWorkbook> Open(const std::string& path, XlsxLimits limits = {});

  // The sheet names in workbook order.
  const std::vector<std::string>& SheetNames() const { return names_; }
  // The non-empty cells of the named sheet, finished; a sheet past its
  // budgets holds the cells before that and says so in its note. Fails with
  // "no such sheet" for a name the workbook lacks.
  base::Result<SparseSheet> Sheet(std::string_view sheet) const;

 private:
  std::string path_;
  XlsxLimits limits_;
  std::vector<std::string> names_;
  std::vector<std::string> parts_;  // each sheet's part, empty without a relationship
  std::string shared_strings_part_;
};

// The zero-based column of a cell reference's letters ("C7" gives 2, "XFD1"
// 16383); -1 without letters, kMaxSheetColumns or more past the last one.
int XlsxColumn(std::string_view ref);

}  // namespace brindell::utils::docread
