// What the engines that read data embedded in a page share: cutting a
// balanced JSON value out of script text, and reading the sites' JSON
// records leniently (a key matches exactly or, failing that, without regard
// to letter case; unknown keys are ignored; a value of the wrong type fails
// the record).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text/json.h"

namespace brindell::quarrix::engine::common {

// The span of text from start through the close that balances it, with the
// index just after it; none when the text ends first. open and close inside
// JSON strings do not count. The span begins at start even when the
// character there is not open.
std::optional<std::pair<std::string_view, std::size_t>> balancedJSON(std::string_view text, std::size_t start,
                                                                     char open, char close);

// Reads the fields of one JSON object into a record. The first value of a
// wrong type becomes the error and later reads do nothing; an absent or
// null value leaves the field as it is. A null or absent object reads as an
// empty one; any other non-object is an error at once.
class JSONRecordReader {
 public:
  // where names the object in error messages ("docArr[2]").
  JSONRecordReader(const base::Json& obj, std::string where);

  void Text(std::string_view key, std::string& out);
  void Int64(std::string_view key, std::int64_t& out);
  // Any JSON value, null included.
  void Any(std::string_view key, base::Json& out);
  // A reader over the object under key that reports its errors into this one.
  JSONRecordReader Object(std::string_view key);

  // The first error, or none.
  const std::optional<std::string>& error() const { return *error_; }

 private:
  JSONRecordReader(const base::Json* obj, std::string where, std::shared_ptr<std::optional<std::string>> error);
  const base::Json* Lookup(std::string_view key) const;
  void Fail(std::string_view key, std::string_view want, const base::Json& got);

  const base::Json* obj_;  // null for an empty object
  std::string where_;
  std::shared_ptr<std::optional<std::string>> error_;
};

}  // namespace brindell::quarrix::engine::common
