// The engine tier's gate: its tests run on the real llama-server and the tiny
// model that scripts/test builds and names in BRINDELL_TEST_LLAMA_SERVER and
// BRINDELL_TEST_TINY_MODEL (or on the real whisper-server, its tiny model and
// a spoken clip: BRINDELL_TEST_WHISPER_SERVER, BRINDELL_TEST_TINY_WHISPER,
// BRINDELL_TEST_HELLO_WAV), and are skipped, saying why, when one is not
// given. In a test body or SetUp:
//
//   BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
//   BRINDELL_SKIP_UNLESS_REAL_WHISPER(exe, model, wav);
#pragma once

#include <gtest/gtest.h>

#define BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model)                                   \
  if ((exe).empty() || (model).empty())                                               \
  GTEST_SKIP() << "BRINDELL_TEST_LLAMA_SERVER and BRINDELL_TEST_TINY_MODEL are not set: " \
                  "scripts/test builds llama-server (scripts/engines llama) and sets them"

#define BRINDELL_SKIP_UNLESS_REAL_WHISPER(exe, model, wav)                                                 \
  if ((exe).empty() || (model).empty() || (wav).empty())                                                    \
  GTEST_SKIP() << "BRINDELL_TEST_WHISPER_SERVER, BRINDELL_TEST_TINY_WHISPER and BRINDELL_TEST_HELLO_WAV are " \
                  "not set: scripts/test builds whisper-server (scripts/engines whisper) and sets them"
