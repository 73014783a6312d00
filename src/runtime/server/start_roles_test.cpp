/*
 * Checks how traits steer a start role, once for filling the start table and once for reading a
 * missing build from an error. Both tests compare roles with and without by_variant, since that
 * trait decides whether a named variant has any effect.
 */
#include "runtime/server/start_roles.h"

#include "runtime/options/options.h"
#include "runtime/server/start_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brindell::runtime {
namespace {

using base::Json;

// What a start adds to its table: a second port never the first, and the
// build asked for, with the accelerated build's cache switched on.
TEST(TraitsStartRole, CompletesTheStartTableByItsTraits) {
  // Holds the exclusion list of each picker call, so the test sees both whether the picker ran and
  // which ports it was told to avoid.
  std::vector<std::vector<int>> excluded;
  auto pick = [&](const std::vector<int>& exclude) -> base::Result<int> {
    excluded.push_back(exclude);
    return 9002;
  };
  struct Case {
    const char* name;
    StartTraits traits;
    std::string variant;
    Json want;
  } cases[] = {
      {"plain", {}, "zezadi-zevevev", Json::object()},
      {"second port", {.second_port_key = "ws_port"}, "", {{"ws_port", 9002}}},
      {"standard build", {.by_variant = true}, "", Json::object()},
      {"named build", {.by_variant = true}, " cuda ", {{"llama_cpp_variant", "cuda"}}},
      {"accelerated build",
       {.by_variant = true},
       "zezadi-zevevev",
       {{"llama_cpp_variant", "zezadi-zevevev"}, {"enable_phison_aicache", true}}},
  };
  for (const auto& c : cases) {
    // The cases share one picker and its record, so the record is emptied before each.
    excluded.clear();
    ModelStartOptions options;
    options.LlamaCppVariant = c.variant;
    Json table = Json::object();
    TraitsStartRole(c.traits).CompleteStartTable(options, 9001, pick, table);
    EXPECT_EQ(table, c.want) << c.name;
    // Only the second-port case may call the picker, once and with 9001 excluded.
    if (!c.traits.second_port_key.empty()) {
      ASSERT_EQ(excluded.size(), 1u) << c.name;
      EXPECT_EQ(excluded[0], std::vector<int>{9001}) << c.name;
    } else {
      EXPECT_TRUE(excluded.empty()) << c.name;
    }
  }
}

// Only a kind of builds reads a failed start as a missing build, and only a
// "not installed" start error that speaks of a variant.
TEST(TraitsStartRole, AMissingBuildIsReadOnlyFromItsOwnStartError) {
  ModelStartOptions options;
  options.LlamaCppVariant = "cuda";
  // Builds a "not installed" start error; detail values must be strings, as get<std::string>()
  // throws on other types.
  auto missing = [](std::string message, Json detail = Json::object()) {
    StartModelError e{std::string(kStartRuntimeNotInstalled), std::move(message)};
    for (auto& [k, v] : detail.items()) e.WithDetail(k, v.get<std::string>());
    return e.ToError();
  };
  const TraitsStartRole builds({.by_variant = true});
  EXPECT_EQ(builds.MissingVariant(missing("variant cuda is not installed"), &options), "cuda");
  // The detail's trimmed "vulkan" beats the options' "cuda", and the message matches in spite of
  // its capitals.
  EXPECT_EQ(builds.MissingVariant(missing("Variant X Not Installed", {{"variant_id", " vulkan "}}), &options),
            "vulkan");
  // This and the next three checks each lack one condition: the word variant, a start error, the
  // options, and the by_variant trait.
  EXPECT_EQ(builds.MissingVariant(missing("runtime not installed"), &options), std::nullopt);
  EXPECT_EQ(builds.MissingVariant(base::Error("variant cuda is not installed"), &options), std::nullopt);
  EXPECT_EQ(builds.MissingVariant(missing("variant cuda is not installed"), nullptr), std::nullopt);
  EXPECT_EQ(TraitsStartRole({}).MissingVariant(missing("variant cuda is not installed"), &options), std::nullopt);
  EXPECT_EQ(TraitsStartRole({}).StartVariant(&options), "");
  EXPECT_EQ(builds.StartVariant(&options), "cuda");
}

}  // namespace
}  // namespace brindell::runtime
