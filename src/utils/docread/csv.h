// Comma-separated values as RFC 4180 writes them: fields split at commas,
// double quotes around a field that holds commas, quotes or line breaks
// (a quote inside written twice), and every record as wide as the first.
// Empty lines are skipped, and a CRLF line end reads as LF, also inside a
// quoted field.
#pragma once

#include "base/error/error.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::utils::docread {

using CsvRecord = std::vector<std::string>;

// The longest record read, line ends included; a longer one fails with
// "record on line N is longer than M bytes".
inline constexpr std::size_t kMaxCsvRecordBytes = 16u << 20;

// Every record of data. The first problem fails the whole text with
// "record on line N: wrong number of fields", or "parse error on line N,
// column M: ..." for a misplaced quote (the column counts bytes from 1);
// a quoted field that began on an earlier line says "record on line S; "
// first.
base::Result<std::vector<CsvRecord>> ParseCSV(std::string_view data);

inline constexpr std::string_view kCsvOpenFailed = "csv_open";

// A record handed out by ReadCSVFile: its index from 0, its first fields
// and the number of fields it has.
using CsvRecordFunc = std::function<void(std::size_t index, CsvRecord&& record, std::size_t fields)>;

// Reads the CSV file at path as a stream and hands each record to
// on_record with at most max_fields of its fields, so a caller holds only
// what it keeps; the errors are ParseCSV's (width compared over all fields),
// and a path that cannot be opened or is no regular file fails with the
// code kCsvOpenFailed. Returns the number of records.
base::Result<std::size_t> ReadCSVFile(const std::string& path, std::size_t max_fields, const CsvRecordFunc& on_record);

}  // namespace brindell::utils::docread
