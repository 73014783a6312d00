// How the llama.cpp command line reads one start option. Start options come
// from the web panel, launch records and manifests as untyped JSON, so a
// number may arrive as an integer, a float or a text; each reader says which
// forms it takes and answers nullopt for a missing key, an absent (null)
// table or a value of another kind.
#pragma once

#include "base/text/json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::runtime::llama_cpp {

// An integer as is, a float cut toward zero, or a text (trimmed) that reads
// as a decimal integer with an optional sign.
std::optional<std::int64_t> optionInt(const base::Json& options, std::string_view key);

// A number as the command line prints it: a non-empty trimmed text that reads
// as a float, kept as written; an integer in decimal; a float in plain
// decimal notation with the fewest digits that read back the same ("0.7", "1").
std::optional<std::string> optionFloatString(const base::Json& options, std::string_view key);

// A text trimmed and lower-cased; nullopt when nothing is left.
std::optional<std::string> optionString(const base::Json& options, std::string_view key);

// A text trimmed; nullopt when nothing is left.
std::optional<std::string> optionTrimmedString(const base::Json& options, std::string_view key);

// True only for the JSON value true (the text "true" is false).
bool optionTrue(const base::Json& options, std::string_view key);

// The shortest plain decimal text of f that reads back as f ("0.7", "1",
// "0.0000001", "1000000000000000000000").
std::string FormatPlainFloat(double f);

}  // namespace brindell::runtime::llama_cpp
