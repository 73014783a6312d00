#include "utils/docread/csv.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace brindell::utils::docread {

namespace {

constexpr std::string_view kBareQuote = "bare \" in non-quoted field";
constexpr std::string_view kQuote = "extraneous or missing \" in quoted field";

// Hands out the lines of a text held whole or of a file read in pieces, each
// with its LF (a CRLF given as LF; the last line gets one when it has none),
// counting them from 1. A line is never held past max_bytes.
class LineReader {
 public:
  LineReader(std::string_view data, std::size_t max_bytes) : rest_(data), max_bytes_(max_bytes) {}
  LineReader(int fd, std::string path, std::size_t max_bytes) : fd_(fd), path_(std::move(path)), max_bytes_(max_bytes) {}

  // False at the end of the text, or on a problem (then error() is set).
  bool Next(std::string& line) {
    if (fd_ >= 0 && !Fill()) return false;
    if (rest_.empty()) return false;
    const std::size_t nl = rest_.find('\n');
    if ((nl == std::string_view::npos ? rest_.size() : nl) > max_bytes_) {
      error_ = fmt::format("line {} is longer than {} bytes", number_ + 1, max_bytes_);
      return false;
    }
    std::string_view raw = rest_.substr(0, nl);
    rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
    if (nl != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    line.assign(raw);
    line += '\n';
    ++number_;
    if (fd_ >= 0) pos_ = buf_.size() - rest_.size();
    return true;
  }
  int number() const { return number_; }
  const std::string& error() const { return error_; }

 private:
  // Reads on until the unread bytes hold a whole line, more than a line may
  // hold, or the file's end; bytes searched once are not searched again, and
  // the consumed ones are dropped before the buffer grows.
  bool Fill() {
    std::size_t searched = 0;
    for (;;) {
      const std::string_view unread = std::string_view(buf_).substr(pos_);
      if (eof_ || unread.size() > max_bytes_ || unread.find('\n', searched) != std::string_view::npos) {
        rest_ = unread;
        return true;
      }
      searched = unread.size();
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      const std::size_t kept = buf_.size();
      buf_.resize(kept + kPiece);
      ssize_t n;
      do {
        n = ::read(fd_, buf_.data() + kept, kPiece);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        error_ = fmt::format("read {}: {}", path_, std::strerror(errno));
        return false;
      }
      buf_.resize(kept + static_cast<std::size_t>(n));
      eof_ = n == 0;
    }
  }

  static constexpr std::size_t kPiece = 64u << 10;
  std::string_view rest_;
  int fd_ = -1;
  std::string path_;
  std::string buf_;
  std::size_t pos_ = 0;  // the first unread byte of buf_
  bool eof_ = false;
  std::size_t max_bytes_;
  int number_ = 0;
  std::string error_;
};

base::Error ParseError(int start_line, int line, std::size_t column, std::string_view what) {
  if (start_line != line) {
    return base::Error(
        fmt::format("record on line {}; parse error on line {}, column {}: {}", start_line, line, column, what));
  }
  return base::Error(fmt::format("parse error on line {}, column {}: {}", line, column, what));
}

// The record that starts with line (not empty), its first max_fields fields
// kept and all of them counted in *fields; may read further lines for a
// quoted field that spans them, up to kMaxCsvRecordBytes in all.
base::Result<CsvRecord> ReadRecord(LineReader& lines, std::string line, std::size_t max_fields, std::size_t* fields) {
  const int start = lines.number();
  std::size_t record_bytes = line.size();
  CsvRecord record;
  *fields = 0;
  auto add = [&](std::string&& field) {
    if ((*fields)++ < max_fields) record.push_back(std::move(field));
  };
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
      add(std::string(text));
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
        if (!lines.Next(next)) {
          if (!lines.error().empty()) return base::Err("{}", lines.error());
          return tl::unexpected(ParseError(start, lines.number(), column, kQuote));
        }
        record_bytes += next.size();
        if (record_bytes > kMaxCsvRecordBytes) {
          return base::Err("record on line {} is longer than {} bytes", start, kMaxCsvRecordBytes);
        }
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
        add(std::move(field));
        at = q + 2;
        column += 2;
        break;
      } else if (after == '\n') {
        add(std::move(field));
        return record;
      } else {
        return tl::unexpected(ParseError(start, lines.number(), column, kQuote));
      }
    }
  }
}

// Every record of lines to on_record; the number of records.
base::Result<std::size_t> ReadRecords(LineReader& lines, std::size_t max_fields, const CsvRecordFunc& on_record) {
  std::size_t count = 0;
  std::size_t width = 0;
  std::string line;
  while (lines.Next(line)) {
    if (line == "\n") continue;
    const int start = lines.number();
    std::size_t fields = 0;
    base::Result<CsvRecord> record = ReadRecord(lines, std::move(line), max_fields, &fields);
    if (!record) return tl::unexpected(record.error());
    if (count == 0) width = fields;
    if (fields != width) return base::Err("record on line {}: wrong number of fields", start);
    on_record(count++, std::move(*record), fields);
  }
  if (!lines.error().empty()) return base::Err("{}", lines.error());
  return count;
}

}  // namespace

base::Result<std::vector<CsvRecord>> ParseCSV(std::string_view data) {
  std::vector<CsvRecord> records;
  LineReader lines(data, kMaxCsvRecordBytes);
  auto read = ReadRecords(lines, std::numeric_limits<std::size_t>::max(),
                          [&](std::size_t, CsvRecord&& r, std::size_t) { records.push_back(std::move(r)); });
  if (!read) return tl::unexpected(read.error());
  return records;
}

base::Result<std::size_t> ReadCSVFile(const std::string& path, std::size_t max_fields, const CsvRecordFunc& on_record) {
  // Non-blocking, so that a FIFO put in a regular file's place cannot hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  const std::string code(kCsvOpenFailed);
  if (fd < 0) return tl::unexpected(base::ErrnoError(fmt::format("open {}", path), errno).WithCode(code));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return tl::unexpected(base::Error(fmt::format("{} is not a regular file", path), code));
  }
  LineReader lines(fd, path, kMaxCsvRecordBytes);
  auto read = ReadRecords(lines, max_fields, on_record);
  ::close(fd);
  return read;
}

}  // namespace brindell::utils::docread
