// Readers of single values from untyped option and parameter maps, as the
// audio.cpp kind reads its start options and manifest parameters.
#pragma once

#include "base/json.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace brindell::runtime::audio_cpp {

// The first text that is not blank after trimming, trimmed; "" when none.
std::string firstNonEmpty(std::initializer_list<std::string> texts);
// m[key] trimmed; a number or boolean in its printed form; "" when missing,
// null or m is no object.
std::string stringParam(const base::Json& m, std::string_view key);
// m[key] as an integer: integers, floats (cut toward zero), decimal or JSON
// number text (trimmed); def for anything else or a missing key.
int intParam(const base::Json& m, std::string_view key, int def);

}  // namespace brindell::runtime::audio_cpp
