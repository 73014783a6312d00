// Typed reads from the free-form tables speech and document runtimes are
// configured with: a model's manifest "parameters" and a start's options.
// Any JSON value may sit under a key, so each read says what it makes of the
// kinds it does not expect instead of failing. A table that is not a JSON
// object reads as if every key were absent.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/text/json.h"

namespace brindell::runtime::speech {

// The text a value stands for: texts unchanged, whole numbers in decimal,
// other numbers in their shortest form ("0.5", "1e+06"), truth values as
// "true"/"false", null as "", lists and tables as compact JSON.
std::string paramText(const base::Json& value);

// The value under key as trimmed text; "" when absent or null.
std::string stringParam(const base::Json& params, std::string_view key);

// The value under key as an integer: a text of optional sign and decimal
// digits (trimmed first), a whole number, or a number truncated toward
// zero. fallback when absent, null, of another kind or out of range.
std::int64_t intParam(const base::Json& params, std::string_view key, std::int64_t fallback);

// The table under key as trimmed texts, without blank keys, nulls or blank
// values; an empty table for any other kind; nullopt when absent or null.
std::optional<std::map<std::string, std::string>> stringMapParam(const base::Json& params, std::string_view key);

// The first text that is not blank, trimmed; "" when there is none.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

}  // namespace brindell::runtime::speech
