#include "utils/docread/csv.h"

#include <fmt/format.h>

namespace brindell::utils::docread {

namespace {

constexpr std::string_view kBareQuote = "bare \" in non-quoted field";
constexpr std::string_view kQuote = "extraneous or missing \" in quoted field";

// Hands out the lines of the text, each with its LF (a CRLF given as LF; the
// last line gets one when it has none), counting them from 1.
class LineReader {
 public:
  explicit LineReader(std::string_view data) : rest_(data) {}
  // False at the end of the text.
  bool Next(std::string& line) {
    if (rest_.empty()) return false;
    const std::size_t nl = rest_.find('\n');
    std::string_view raw = rest_.substr(0, nl);
    rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
    if (nl != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    line.assign(raw);
    line += '\n';
    ++number_;
    return true;
  }
  int number() const { return number_; }

 private:
  std::string_view rest_;
  int number_ = 0;
};

base::Error ParseError(int start_line, int line, std::size_t column, std::string_view what) {
  if (start_line != line) {
    return base::Error(
        fmt::format("record on line {}; parse error on line {}, column {}: {}", start_line, line, column, what));
  }
  return base::Error(fmt::format("parse error on line {}, column {}: {}", line, column, what));
}

// The record that starts with line (not empty); may read further lines for
// a quoted field that spans them.
base::Result<CsvRecord> ReadRecord(LineReader& lines, std::string line) {
  const int start = lines.number();
  CsvRecord record;
  std::size_t at = 0;       // the read position in line
  std::size_t column = 1;   // the column of line[at]
  for (;;) {
    std::string field;
    if (line[at] != '"') {
      std::size_t end = line.find(',', at);
      const bool last = end == std::string::npos;
      if (last) end = line.size() - 1;  // before the LF
      const std::string_view text(line.data() + at, end - at);
      if (const std::size_t q = text.find('"'); q != std::string_view::npos) {
        return tl::unexpected(ParseError(start, lines.number(), column + q, kBareQuote));
      }
      record.emplace_back(text);
      if (last) return record;
      column += end + 1 - at;
      at = end + 1;
      continue;
    }
    // A quoted field: up to the quote that is not doubled.
    ++at, ++column;
    for (;;) {
      const std::size_t q = line.find('"', at);
      if (q == std::string::npos) {
        // The field goes on in the next line, its line break kept.
        field.append(line, at, std::string::npos);
        column += line.size() - at;
        std::string next;
        if (!lines.Next(next)) return tl::unexpected(ParseError(start, lines.number(), column, kQuote));
        line = std::move(next);
        at = 0;
        column = 1;
        continue;
      }
      field.append(line, at, q - at);
      column += q - at;
      const char after = line[q + 1];  // there is one: the line ends in LF
      if (after == '"') {
        field += '"';
        at = q + 2;
        column += 2;
      } else if (after == ',') {
        record.push_back(std::move(field));
        at = q + 2;
        column += 2;
        break;
      } else if (after == '\n') {
        record.push_back(std::move(field));
        return record;
      } else {
        return tl::unexpected(ParseError(start, lines.number(), column, kQuote));
      }
    }
  }
}

}  // namespace

base::Result<std::vector<CsvRecord>> ParseCSV(std::string_view data) {
  std::vector<CsvRecord> records;
  LineReader lines(data);
  std::string line;
  while (lines.Next(line)) {
    if (line == "\n") continue;
    const int start = lines.number();
    base::Result<CsvRecord> record = ReadRecord(lines, std::move(line));
    if (!record) return tl::unexpected(record.error());
    if (!records.empty() && record->size() != records.front().size()) {
      return base::Err("record on line {}: wrong number of fields", start);
    }
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace brindell::utils::docread
