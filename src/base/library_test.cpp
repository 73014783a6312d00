/*
 * Checks lazy loading against zlib, which must load, and against a library name that must not,
 * including the reason given in each case.
 */
#include "base/library.h"

#include <gtest/gtest.h>

#include <string>

namespace brindell::base {
namespace {

constinit LazyLibrary kZlib("libz.so.1");
constinit LazyLibrary kMissing("libbrindell-no-such-library.so.7");

TEST(LazyLibraryTest, FindsARealFunctionAndSaysWhyAMissingOneIsNot) {
  auto version = kZlib.Function<const char* (*)()>("zlibVersion");
  ASSERT_NE(version, nullptr);
  EXPECT_FALSE(std::string(version()).empty());
  // zlib itself loaded, so no loader reason was recorded and Failure falls back to its general
  // sentence.
  EXPECT_EQ(kZlib.Symbol("no_such_function_in_zlib"), nullptr);
  EXPECT_EQ(std::string(kZlib.Failure()), "a library this program loads lacks a function it needs");

  EXPECT_EQ(kMissing.Symbol("anything"), nullptr);
  const std::string why = kMissing.Failure();
  // rfind from position 0 matches only a prefix, which leaves the loader's own wording open.
  EXPECT_EQ(why.rfind("libbrindell-no-such-library.so.7 could not be loaded: ", 0), 0u) << why;
}

}  // namespace
}  // namespace brindell::base
