// Comma-separated values as RFC 4180 writes them: fields split at commas,
// double quotes around a field that holds commas, quotes or line breaks
// (a quote inside written twice), and every record as wide as the first.
// Empty lines are skipped, and a CRLF line end reads as LF, also inside a
// quoted field.
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace brindell::utils::docread {

using CsvRecord = std::vector<std::string>;

// Every record of data. The first problem fails the whole text with
// "record on line N: wrong number of fields", or "parse error on line N,
// column M: ..." for a misplaced quote (the column counts bytes from 1);
// a quoted field that began on an earlier line says "record on line S; "
// first.
base::Result<std::vector<CsvRecord>> ParseCSV(std::string_view data);

}  // namespace brindell::utils::docread
