// JSON helpers over nlohmann::json: parsing into Result, number accessors
// that accept integers and floats alike, and the byte-exact encoder that
// stored files and hashed payloads use (map keys sorted, "<", ">", "&"
// escaped as \u003c \u003e \u0026, invalid UTF-8 written as U+FFFD, whole
// numbers without a fraction).
#pragma once

#include "base/error/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::base {

using Json = nlohmann::json;
// Keeps insertion order: records whose fields must come out in declaration order.
using OrderedJson = nlohmann::ordered_json;

// The most containers a parsed value may nest; deeper text is invalid JSON.
inline constexpr int kMaxJSONDepth = 256;

// Parses text; a syntax error becomes an Error naming the byte offset, and nesting deeper than kMaxJSONDepth
// or more than a million values is refused before it is built; few parses of many values build at once (the
// others wait their turn). Every JSON text that comes from outside the process is read through these.
Result<Json> ParseJSON(std::string_view text);
Result<OrderedJson> ParseOrderedJSON(std::string_view text);
// The first JSON value of text, for peers that may send more after it
// (objects and arrays up to their closing bracket, other values up to the next
// blank, comma, colon or bracket); "" when text holds only blanks. Malformed
// text is returned as it is, for the parser to name.
std::string_view FirstJSONValue(std::string_view text);

// v as a number, whether written as integer or float; nullopt when v is no number.
std::optional<double> NumberOf(const Json& v);
// v as an integer: floats are truncated toward zero, out-of-range values clamp.
std::optional<std::int64_t> IntOf(const Json& v);

// Field accessors on an object; nullopt when obj is no object, the key is
// missing or the value has another type.
// obj[key] when obj is an object that has it, else null.
const Json* FindField(const Json& obj, std::string_view key);
std::optional<double> GetNumber(const Json& obj, std::string_view key);
std::optional<std::int64_t> GetInt(const Json& obj, std::string_view key);
std::optional<std::string> GetString(const Json& obj, std::string_view key);
std::optional<bool> GetBool(const Json& obj, std::string_view key);

// A whole f as an integer value (written "2048"), any other f as a float.
Json NumberValue(double f);

struct EncodeOptions {
  int indent = -1;          // -1: compact; otherwise spaces per level
  bool escape_html = true;  // escape <, > and & as \u003c, \u003e, \u0026
};

// Encodes v byte for byte as described above. Objects come out in the order
// the value holds them: sorted for Json, insertion order for OrderedJson.
// Never throws.
std::string EncodeJSON(const Json& v, EncodeOptions options = {});
std::string EncodeJSON(const OrderedJson& v, EncodeOptions options = {});
// Two-space indentation, as the stores write their files.
std::string EncodeJSONIndent(const Json& v);
std::string EncodeJSONIndent(const OrderedJson& v);

}  // namespace brindell::base
