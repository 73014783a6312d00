/*
 * Runs the whole NPU rewrite on a body that needs many of its changes, then on its own result to
 * show that a second pass changes nothing. Message flattening is also tried alone on its edge
 * cases.
 */
#include "runtime/brindell_npu_runtime/chat_rewrite.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::runtime::brindell_npu_runtime {
namespace {

using base::Json;

ModelInfo WithParams(Json params) {
  ModelInfo m;
  m.Name = "qwen";
  m.Parameters = std::move(params);
  return m;
}

TEST(BrindellNPU, RewritesForTheNPUServer) {
  // The null top_k must not reach the body, while temperature is filled in and max_tokens becomes
  // the cap.
  auto model = WithParams({{"max_tokens", 2048}, {"temperature", 0.6}, {"top_k", nullptr}});
  model.Name = "Qwen3-1.7B";
  // The blank system message is to vanish, the image part to be skipped, and the assistant's
  // tool_calls to go while its text stays. top_p comes from the request and is kept.
  Json body = {
      {"model", "Qwen3-1.7B"},
      {"tools", Json::array({Json::object()})},
      {"tool_choice", "auto"},
      {"enable_thinking", true},
      {"top_p", 0.9},
      {"messages",
       {{{"role", "system"}, {"content", "  "}},
        {{"role", "user"},
         {"content", {{{"type", "text"}, {"text", "first"}}, {{"type", "image_url"}, {"image_url", {{"url", "x"}}}},
                      {{"text", " second "}}}}},
        {{"role", "assistant"}, {"content", "ok"}, {"tool_calls", Json::array()}},
        {{"role", "user"}, {"content", "plain"}}}},
  };
  auto npu_id = [](const ModelInfo&) { return std::string("qwen3-1.7b-npu"); };
  EXPECT_TRUE(applyBrindellNPUChatCompatibility(body, "Qwen3-1.7B", model, npu_id));
  Json want = {
      {"model", "qwen3-1.7b-npu"},
      {"top_p", 0.9},
      {"temperature", 0.6},
      {"max_tokens", 2048},
      {"messages",
       {{{"role", "user"}, {"content", "first\nsecond"}},
        {{"role", "assistant"}, {"content", "ok"}},
        {{"role", "user"}, {"content", "plain"}}}},
  };
  EXPECT_EQ(body, want);

  // A request already naming the NPU id keeps it; plain messages are no change.
  Json again = want;
  // The defaults are already in the body and max_tokens equals the cap, so no step has anything
  // left to do.
  EXPECT_FALSE(applyBrindellNPUChatCompatibility(again, "qwen3-1.7b-npu", model, npu_id));
  EXPECT_EQ(again, want);
}

TEST(BrindellNPU, MessagesThatAllDropStayAsTheyWere) {
  Json body = {{"messages", {{{"role", "user"}, {"content", " "}}}}};
  // The result is true although the list keeps its one message, since a message that would be
  // dropped already counts as a change.
  EXPECT_TRUE(sanitizeOpenAIChatMessagesForBrindellNPU(body));
  EXPECT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(stringifySimpleChatContent(Json(3)), "3");
  EXPECT_EQ(stringifySimpleChatContent(Json(nullptr)), "");
}

}  // namespace
}  // namespace brindell::runtime::brindell_npu_runtime
