// The code of an error that refuses what the caller sent, shared by the
// layers that make such refusals and the ones that answer callers (the panel
// bridge, skill control, the HTTP API), which know nothing else of each other.
#pragma once

#include <string_view>

namespace brindell::base {

// Code of an error that refuses what the caller sent (a value out of its
// range, a field of the wrong type) rather than failing on the way: the
// layers that answer callers report it as the caller's mistake (HTTP 400).
inline constexpr std::string_view kInvalidRequestCode = "invalid_request";

}  // namespace brindell::base
