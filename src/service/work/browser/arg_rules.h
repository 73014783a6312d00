// How the browser actions read their arguments: a text counts as given when
// it is not blank and is sent trimmed; an integer counts when above zero.
#pragma once

#include "base/text/text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::service::work::browser {

inline bool given(std::string_view s) { return !base::IsBlank(s); }
inline std::string trimmed(std::string_view s) { return base::TrimmedCopy(s); }
inline bool positive(const std::optional<std::int64_t>& v) { return v && *v > 0; }

}  // namespace brindell::service::work::browser
