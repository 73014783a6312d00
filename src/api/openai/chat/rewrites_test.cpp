/*
 * Table-driven checks of the request rewrites and number readers: each case gives a body, the body
 * expected after the rewrite and often the expected return value. Since the rewrites work in
 * place, the tests compare both the result flag and the whole body, so a stray extra member fails
 * as surely as a missing one. Several tests also feed in a body that needs no change and expect
 * false.
 */
#include "api/openai/chat/rewrites.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::api::openai {
namespace {

using base::Json;

// The name only fills the field; tests that care about it overwrite it afterwards.
runtime::ModelInfo WithParams(Json params) {
  runtime::ModelInfo m;
  m.Name = "qwen";
  m.Parameters = std::move(params);
  return m;
}

// The two readers part on fractions: 7.9 truncates to 7 for intFromAny but is refused as not whole
// by the other, while 8.0 passes both. Integer -3 stays -3, yet -7.9 becomes 0. The value 2^63 is
// one above the int64 maximum, so it must read as 0 and not wrap to a negative number.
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

// With a cap of 4096, a body without a limit gains one, 8192 is lowered and 1000 stays. A lone
// "max_completion_tokens" of 1000 is copied to "max_tokens" as well, which counts as a change
// although nothing was capped.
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
  // Taken by value because the rewrite edits the body in place.
  for (auto c : cases) {
    // Dumped before the call, so that a failure message shows the input and not the rewritten
    // body.
    const std::string before = c.body.dump();
    EXPECT_EQ(applyManifestChatMaxTokens(c.body, model), c.changed) << before;
    EXPECT_EQ(c.body, c.want) << before;
  }
  // A model without the parameter sets no cap, so the body must stay as it is.
  Json body = {{"max_tokens", 1}};
  EXPECT_FALSE(applyManifestChatMaxTokens(body, WithParams(Json::object())));
  EXPECT_EQ(body["max_tokens"], 1);
}

// The mode is matched trimmed and without regard to case, so " Thinking " counts, but the member
// itself keeps its spelling.
TEST(ReasoningPassThrough, ThinkingModeCopiesReasoningEnabled) {
  Json body = {{"reasoning_mode", " Thinking "}, {"reasoning_enabled", false}};
  EXPECT_TRUE(applyReasoningPassThroughCompatibility(body));
  EXPECT_EQ(body["thinking_enabled"], false);
  EXPECT_EQ(body["reasoning_mode"], " Thinking ");
  // The second run finds "thinking_enabled" already in place and must report no change, or the
  // caller would encode the body again for nothing.
  EXPECT_FALSE(applyReasoningPassThroughCompatibility(body));

  Json other = {{"reasoning_mode", "fast"}, {"reasoning_enabled", true}};
  EXPECT_FALSE(applyReasoningPassThroughCompatibility(other));
  EXPECT_FALSE(other.contains("thinking_enabled"));
}

// Surrounding blanks are trimmed off a good id, and that alone is a change. A thread id stays but
// loses the prefix messages; 64 upper-case digits, 63 digits or a number instead of text remove
// the id, and the prefix messages go with it.
TEST(VIZarizoCacheFields, KeepOnlyUsableIDs) {
  const std::string hex(64, 'a');
  struct Case {
    Json body;
    Json want;
    bool changed;
  } cases[] = {
      {{{"vizarizo_cache_id", " doc-v1-" + hex + " "}, {"vizarizo_cache_prefix_messages", 2}},
       {{"vizarizo_cache_id", "doc-v1-" + hex}, {"vizarizo_cache_prefix_messages", 2}},
       true},
      {{{"vizarizo_cache_id", "thread-v1-" + hex}, {"vizarizo_cache_prefix_messages", 2}},
       {{"vizarizo_cache_id", "thread-v1-" + hex}},
       true},
      {{{"vizarizo_cache_id", "doc-v1-" + std::string(64, 'A')}, {"vizarizo_cache_prefix_messages", 2}},
       Json::object(),
       true},
      {{{"vizarizo_cache_id", "doc-v1-" + std::string(63, 'a')}}, Json::object(), true},
      {{{"vizarizo_cache_id", 5}}, Json::object(), true},
      {{{"vizarizo_cache_id", "doc-v1-" + hex}}, {{"vizarizo_cache_id", "doc-v1-" + hex}}, false},
      {{{"model", "m"}}, {{"model", "m"}}, false},
  };
  for (auto c : cases) {
    const std::string before = c.body.dump();
    EXPECT_EQ(applyVIZarizoCacheFieldCompatibility(c.body), c.changed) << before;
    EXPECT_EQ(c.body, c.want) << before;
  }
  // A thread id is a valid cache id but no document id, which is the distinction that decides
  // whether the prefix messages stay.
  EXPECT_TRUE(isVIZarizoCacheID("thread-v1-" + hex));
  EXPECT_FALSE(isVIZarizoDocumentCacheID("thread-v1-" + hex));
}

// Each case here is a change, so the table has no flag. A budget of 512 lands in two places,
// "reasoning_budget" and "thinking_budget" inside the template arguments. Unusable values such as
// 1.5 tokens or the effort "High" are removed without a replacement. Template arguments already
// present, like "custom", are merged with and not replaced.
TEST(LlamaCppReasoning, MovesControlsIntoTheTemplateArguments) {
  struct Case {
    Json body;
    Json want;
  } cases[] = {
      {{{"thinking_enabled", true}, {"thinking_tokens", 512}},
       {{"reasoning_budget", 512}, {"chat_template_kwargs", {{"enable_thinking", true}, {"thinking_budget", 512}}}}},
      {{{"thinking_tokens", 1.5}}, Json::object()},
      {{{"reasoning_effort", "minimal"}}, Json::object()},
      {{{"reasoning_effort", "High"}}, Json::object()},
      {{{"reasoning_effort", "high"}, {"preserve_thinking", true}},
       {{"chat_template_kwargs", {{"reasoning_effort", "high"}, {"preserve_thinking", true}}}}},
      // An explicit "off" wins over every other control.
      {{{"thinking_enabled", false},
        {"thinking_tokens", 512},
        {"reasoning_effort", "high"},
        {"preserve_thinking", true}},
       {{"reasoning_budget", 0}, {"chat_template_kwargs", {{"enable_thinking", false}}}}},
      {{{"chat_template_kwargs", {{"custom", 1}}}, {"thinking_enabled", true}},
       {{"chat_template_kwargs", {{"custom", 1}, {"enable_thinking", true}}}}},
  };
  for (auto c : cases) {
    const std::string before = c.body.dump();
    EXPECT_TRUE(applyLlamaCppChatReasoningCompatibilityMap(c.body)) << before;
    EXPECT_EQ(c.body, c.want) << before;
  }
  // Template arguments alone are no reasoning control, so their presence must not count as a
  // change.
  Json untouched = {{"model", "m"}, {"chat_template_kwargs", {{"x", 1}}}};
  EXPECT_FALSE(applyLlamaCppChatReasoningCompatibilityMap(untouched));

  // The blank after the comma would be lost if the body were parsed and encoded again, so equality
  // shows that the original bytes came back.
  const std::string bytes = R"({"model":"m", "messages":[]})";
  EXPECT_EQ(applyLlamaCppChatReasoningCompatibility(bytes), bytes);
  EXPECT_EQ(applyLlamaCppChatReasoningCompatibility("[1,2]"), "[1,2]");
  // Parsed before comparing, so the check does not depend on how the encoder spaces its output.
  EXPECT_EQ(Json::parse(applyLlamaCppChatReasoningCompatibility(R"({"thinking_enabled":true})")),
            Json({{"chat_template_kwargs", {{"enable_thinking", true}}}}));
}

TEST(BrindellNPU, RewritesForTheNPUServer) {
  // The null "top_k" must not reach the body as a default, while "temperature" must.
  auto model = WithParams({{"max_tokens", 2048}, {"temperature", 0.6}, {"top_k", nullptr}});
  model.Name = "Qwen3-1.7B";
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
  auto npu_id = [](const runtime::ModelInfo&) { return std::string("qwen3-1.7b-npu"); };
  // Expected on the way: the blank system message disappears, the image part is dropped, the text
  // parts are trimmed and joined, and "tool_calls" goes. The request's own "top_p" survives beside
  // the defaults.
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
  EXPECT_FALSE(applyBrindellNPUChatCompatibility(again, "qwen3-1.7b-npu", model, npu_id));
  EXPECT_EQ(again, want);
}

// The only message is blank and would be dropped, which would leave an empty list; the list is
// expected to keep it instead.
TEST(BrindellNPU, MessagesThatAllDropStayAsTheyWere) {
  Json body = {{"messages", {{{"role", "user"}, {"content", " "}}}}};
  EXPECT_TRUE(sanitizeOpenAIChatMessagesForBrindellNPU(body));
  EXPECT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(stringifySimpleChatContent(Json(3)), "3");
  // Null becomes empty text, not the word "null" that its JSON form would give.
  EXPECT_EQ(stringifySimpleChatContent(Json(nullptr)), "");
}

// An engine maximum of 0 means none is known, so the model's 4096 applies and cuts 9000; without
// that either, 2048 is used.
TEST(FoundryDefaults, MaximumFromEngineThenModelThen2048) {
  Json body = Json::object();
  EXPECT_TRUE(applyFoundryChatDefaults(body, 0, WithParams(Json::object())));
  EXPECT_EQ(body["max_tokens"], 2048);
  body = {{"max_tokens", 9000}};
  EXPECT_TRUE(applyFoundryChatDefaults(body, 0, WithParams({{"max_tokens", 4096}})));
  EXPECT_EQ(body["max_tokens"], 4096);
  // 100 is positive and within the engine's 512, so the request's own limit stands.
  body = {{"max_tokens", 100}};
  EXPECT_FALSE(applyFoundryChatDefaults(body, 512, WithParams(Json::object())));
}

}  // namespace
}  // namespace brindell::api::openai
