// The fixed "now" shared by the Gorsel tests of dated queries and plans.
#pragma once

#include <gtest/gtest.h>

#include "base/text/time.h"

namespace brindell::gorsel::testutil {

// 5 January 2026, noon at +08:00: the fixed "now" of the date tests.
inline base::Time FixedNow() {
  auto t = base::ParseRFC3339("2026-01-05T12:00:00+08:00");
  EXPECT_TRUE(t.has_value());
  return t.value_or(base::Time());
}

}  // namespace brindell::gorsel::testutil
