// Unicode-aware lower-casing and case-insensitive comparison for the texts the
// scorer compares: model names and scenario tags may come from imported
// manifests in any script. Internal to the score library.
#pragma once

#include <string>
#include <string_view>

namespace brindell::score::internal {

// s with every rune mapped to its lower case; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);

// True iff a and b are equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace brindell::score::internal
