/*
 * Checks applyFoundryChatDefaults alone, without a runtime: which source supplies the cap, and
 * when the body is left untouched.
 */
#include "runtime/foundry_local/chat_rewrite.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::runtime::foundry_local {
namespace {

using base::Json;

ModelInfo WithParams(Json params) {
  ModelInfo m;
  m.Name = "qwen";
  m.Parameters = std::move(params);
  return m;
}

TEST(FoundryDefaults, MaximumFromEngineThenModelThen2048) {
  Json body = Json::object();
  EXPECT_TRUE(applyFoundryChatDefaults(body, 0, WithParams(Json::object())));
  EXPECT_EQ(body["max_tokens"], 2048);
  // No engine maximum (0), so the model's 4096 cuts 9000.
  body = {{"max_tokens", 9000}};
  EXPECT_TRUE(applyFoundryChatDefaults(body, 0, WithParams({{"max_tokens", 4096}})));
  EXPECT_EQ(body["max_tokens"], 4096);
  // 100 is within the engine's 512, so nothing changes.
  body = {{"max_tokens", 100}};
  EXPECT_FALSE(applyFoundryChatDefaults(body, 512, WithParams(Json::object())));
}

}  // namespace
}  // namespace brindell::runtime::foundry_local
