// Reading an operation's raw input: keys are matched to a record's fields
// without regard to letter case (an exact match preferred), unknown keys are
// ignored and null leaves a field as it is. A request without input reads
// as the end of the JSON text. Include from .cpp files only.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"
#include "base/text/record_json.h"

#include <optional>
#include <string_view>

namespace brindell::skillcontrol {

// What the JSON reader says of a missing input.
inline constexpr std::string_view kEndOfJSONInput = "unexpected end of JSON input";

template <class T>
base::Status DecodeInput(const std::optional<base::OrderedJson>& input, T& record) {
  if (!input) return base::Err(base::Error(std::string(kEndOfJSONInput)));
  return base::StrictJsonReader::Read(base::Json(*input), record, base::KeyMatch::kIgnoreCase);
}

// The input as a JSON object; null reads as an empty one.
base::Result<base::OrderedJson> DecodeInputObject(const std::optional<base::OrderedJson>& input);

// A value written as text the way a loosely typed caller means it: a string
// as it is, a number in its shortest form (42, 4.5), true or false, a list or
// object as compact JSON; null as "".
std::string ValueText(const base::OrderedJson& v);

}  // namespace brindell::skillcontrol
