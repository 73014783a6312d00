/*
 * Pins down the cache type rules from both sides: errors read out of engine output, and options
 * checked against a variant's list before a start. The cases compare whole Detail objects, so an
 * extra or absent key fails them as surely as a wrong value.
 */
#include "runtime/llama_cpp/command_line/cache_types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindell::runtime::llama_cpp {
namespace {

using base::Json;

TEST(CacheTypes, FromLog) {
  // The flag, type and list sit on separate lines, and the list ends in a comma, which must not
  // produce an empty entry.
  auto e = unsupportedCacheTypeErrorFromLog(
      "error while handling argument \"--cache-type-v\": Unsupported cache type: q4_1\n"
      "usage:\n-ctv, --cache-type-v TYPE  KV cache data type for V\n  allowed values: f16, Q8_0, \n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "INVALID_OPTIONS");
  EXPECT_EQ(e->Message, "Unsupported cache type: q4_1");
  EXPECT_EQ(e->Detail, (Json{{"cache_type", "q4_1"}, {"cache_arg", "--cache-type-v"}, {"allowed_values", {"f16", "q8_0"}}}));

  // Lower-case wording still matches. With no flag and no list in the text, the flag falls back to
  // k and allowed_values is left out altogether.
  auto bare = unsupportedCacheTypeErrorFromLog("unsupported cache type: Q9");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Detail, (Json{{"cache_type", "q9"}, {"cache_arg", "--cache-type-k"}}));
  EXPECT_FALSE(unsupportedCacheTypeErrorFromLog("all slots are idle"));

  // Runs of 200 KB once overflowed the stack of a backtracking match.
  const std::string blanks(200000, ' ');
  auto spread =
      unsupportedCacheTypeErrorFromLog("argument" + blanks + "\"--cache-type-v\": Unsupported cache type:" + blanks +
                                       "q4_1\nallowed values:" + blanks + "f16, Q8_0\n");
  ASSERT_TRUE(spread);
  EXPECT_EQ(spread->Detail,
            (Json{{"cache_type", "q4_1"}, {"cache_arg", "--cache-type-v"}, {"allowed_values", {"f16", "q8_0"}}}));
}

TEST(CacheTypes, VariantRestrictions) {
  using List = std::vector<std::string>;
  EXPECT_EQ(defaultCacheTypeForVariant("standard", {}), "f16");
  // f16 wins although it is listed second and in capitals.
  EXPECT_EQ(defaultCacheTypeForVariant("x", {"turbo3", "F16"}), "f16");
  EXPECT_EQ(defaultCacheTypeForVariant("x", {"turbo3", "q8_0"}), "q8_0");
  EXPECT_EQ(defaultCacheTypeForVariant("x", {"turbo3", "turbo4"}), "turbo3");

  Json both = Json::object();
  // Neither key was present, so both are created with the first entry that is not turbo.
  ASSERT_TRUE(enforceVariantCacheTypes(both, {"turbo3", "q8_0"}, "zezadi-zevevev"));
  EXPECT_EQ(both, (Json{{"cache_type_k", "q8_0"}, {"cache_type_v", "q8_0"}}));
  Json turbo = Json::object();
  ASSERT_TRUE(enforceVariantCacheTypes(turbo, {"turbo3"}, "zezadi-zevevev"));
  EXPECT_EQ(turbo, (Json{{"cache_type_k", "turbo3"}, {"cache_type_v", "turbo3"}}));

  // q4_0 is a known type that the list lacks, so the refusal is the structured one, and it names
  // the k flag because k is checked first.
  Json refused = {{"cache_type_k", "Q4_0"}};
  auto st = enforceVariantCacheTypes(refused, {"turbo3", "q8_0"}, "zezadi-zevevev");
  ASSERT_FALSE(st);
  const StartModelError* e = AsStartModelError(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message, "Unsupported cache type: q4_0");
  EXPECT_EQ(e->Detail,
            (Json{{"cache_type", "q4_0"}, {"cache_arg", "--cache-type-k"}, {"allowed_values", List{"turbo3", "q8_0"}}}));

  Json unknown = {{"cache_type_v", "q7"}};
  st = enforceVariantCacheTypes(unknown, {"turbo3", "q8_0"}, "zezadi-zevevev");
  ASSERT_FALSE(st);
  // An unknown name fails earlier, in validation, with a plain error that carries no
  // StartModelError.
  EXPECT_EQ(AsStartModelError(st.error()), nullptr);
  EXPECT_EQ(st.error().message(), "invalid llama.cpp cache quantization type: \"q7\"");
  EXPECT_EQ(unknown["cache_type_k"], "q8_0");  // written before the failure

  // An empty list returns before any check, so even the unknown "q7" survives unchanged.
  Json untouched = {{"cache_type_k", "q7"}};
  ASSERT_TRUE(enforceVariantCacheTypes(untouched, {}, "standard"));
  EXPECT_EQ(untouched, (Json{{"cache_type_k", "q7"}}));
  // A flag of blanks counts as no flag.
  EXPECT_EQ(unsupportedCacheTypeError("Q8_0", "  ", {}).Detail, (Json{{"cache_type", "q8_0"}, {"cache_arg", "--cache-type-k"}}));
}

}  // namespace
}  // namespace brindell::runtime::llama_cpp
