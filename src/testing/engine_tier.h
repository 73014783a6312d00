// The engine tier's gate: its tests run on the real llama-server and the tiny
// model that scripts/test builds and names in BRINDELL_TEST_LLAMA_SERVER and
// BRINDELL_TEST_TINY_MODEL, and are skipped, saying why, when either is not
// given. In a test body or SetUp:
//
//   BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
#pragma once

#include <gtest/gtest.h>

#define BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model)                                   \
  if ((exe).empty() || (model).empty())                                               \
  GTEST_SKIP() << "BRINDELL_TEST_LLAMA_SERVER and BRINDELL_TEST_TINY_MODEL are not set: " \
                  "scripts/test builds llama-server (scripts/engines llama) and sets them"
