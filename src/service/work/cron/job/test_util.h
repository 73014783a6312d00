// Helpers shared by the job package's tests.
#pragma once

#include "base/text/text.h"
#include "base/text/time.h"

namespace brindell::service::work::cron {

// The moment an RFC 3339 text names (the tests' texts are valid).
inline base::Time T(const char* text) { return *base::ParseRFC3339(text); }

}  // namespace brindell::service::work::cron
