/*
 * Checks the lenient and the strict number reader side by side, then the token cap built on the
 * lenient one. Both tests walk a table and print the JSON input on failure, so the failing row can
 * be found.
 */
#include "runtime/contract/chat_rewrite.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::runtime {
namespace {

using base::Json;

ModelInfo WithParams(Json params) {
  ModelInfo m;
  m.Name = "qwen";
  m.Parameters = std::move(params);
  return m;
}

// Each row feeds both readers, which shows where they part: -3 stays -3 for the first but is
// refused by the second, and 7.9 becomes 7 against (0, false).
TEST(NumberReaders, AcceptNumbersOnly) {
  struct Case {
    Json v;
    std::int64_t as_int;
    std::pair<std::int64_t, bool> non_negative;
  } cases[] = {
      {Json(42), 42, {42, true}},
      {Json(-3), -3, {0, false}},
      {Json(7.9), 7, {0, false}},
      {Json(-7.9), 0, {0, false}},
      {Json(8.0), 8, {8, true}},
      {Json(std::uint64_t{1} << 63), 0, {0, false}},
      {Json("512"), 0, {0, false}},
      {Json(true), 0, {0, false}},
      {Json(nullptr), 0, {0, false}},
      {Json::object(), 0, {0, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intFromAny(c.v), c.as_int) << c.v.dump();
    EXPECT_EQ(nonNegativeIntFromAny(c.v), c.non_negative) << c.v.dump();
  }
}

TEST(ManifestChatMaxTokens, CapsByTheModelParameter) {
  const auto model = WithParams({{"max_tokens", 4096}});
  struct Case {
    Json body;
    Json want;
    bool changed;
  } cases[] = {
      {Json::object(), {{"max_tokens", 4096}}, true},
      {{{"max_tokens", 8192}}, {{"max_tokens", 4096}}, true},
      {{{"max_tokens", 1000}}, {{"max_tokens", 1000}}, false},
      {{{"max_completion_tokens", 1000}}, {{"max_completion_tokens", 1000}, {"max_tokens", 1000}}, true},
      {{{"max_completion_tokens", 9000}}, {{"max_completion_tokens", 4096}, {"max_tokens", 4096}}, true},
      {{{"max_tokens", "512"}}, {{"max_tokens", 4096}}, true},
      {{{"max_tokens", 9000}, {"max_completion_tokens", 9000}}, {{"max_tokens", 4096}, {"max_completion_tokens", 9000}},
       true},
  };
  // Copied by value because the call edits the body; the text taken beforehand lets a failure show
  // the input and not the result.
  for (auto c : cases) {
    const std::string before = c.body.dump();
    EXPECT_EQ(applyManifestChatMaxTokens(c.body, model), c.changed) << before;
    EXPECT_EQ(c.body, c.want) << before;
  }
  // Without the parameter the cap reads as 0, and the body stays as it was.
  Json body = {{"max_tokens", 1}};
  EXPECT_FALSE(applyManifestChatMaxTokens(body, WithParams(Json::object())));
  EXPECT_EQ(body["max_tokens"], 1);
}

}  // namespace
}  // namespace brindell::runtime
