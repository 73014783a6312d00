/*
 * Runs the chat body rewrites over small JSON bodies and compares the whole result, so a member
 * left behind or added by mistake fails a case just as a wrong value does. The return value is
 * checked next to the body, because a rewrite must also say truthfully whether it changed
 * anything. The last test goes on to the form that takes and returns bytes.
 */
#include "runtime/llama_cpp/chat_rewrite.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::runtime::llama_cpp {
namespace {

using base::Json;

TEST(ReasoningPassThrough, ThinkingModeCopiesReasoningEnabled) {
  // The blanks and the capital in " Thinking " do not prevent a match, yet the mode keeps its
  // original text. The copied value is false, which shows that the member is carried over as it is
  // and not simply switched on.
  Json body = {{"reasoning_mode", " Thinking "}, {"reasoning_enabled", false}};
  EXPECT_TRUE(applyReasoningPassThroughCompatibility(body));
  EXPECT_EQ(body["thinking_enabled"], false);
  EXPECT_EQ(body["reasoning_mode"], " Thinking ");
  // A second run over its own result finds nothing left to do and reports no change.
  EXPECT_FALSE(applyReasoningPassThroughCompatibility(body));

  Json other = {{"reasoning_mode", "fast"}, {"reasoning_enabled", true}};
  EXPECT_FALSE(applyReasoningPassThroughCompatibility(other));
  EXPECT_FALSE(other.contains("thinking_enabled"));
}

TEST(VIZarizoCacheFields, KeepOnlyUsableIDs) {
  // An id needs exactly 64 lower-case digits: the cases below with 63 digits or with capitals lose
  // the member altogether.
  const std::string hex(64, 'a');
  struct Case {
    Json body;
    Json want;
    // Trimming the blanks around a valid id counts as a change, even though no member is dropped.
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
  // Each case is copied because the rewrite edits its argument; the dump is taken first so that a
  // failure shows the input.
  for (auto c : cases) {
    const std::string before = c.body.dump();
    EXPECT_EQ(applyVIZarizoCacheFieldCompatibility(c.body), c.changed) << before;
    EXPECT_EQ(c.body, c.want) << before;
  }
  EXPECT_TRUE(isVIZarizoCacheID("thread-v1-" + hex));
  // A thread id is a cache id but no document id, which is why the second case above keeps the id
  // and loses the prefix messages.
  EXPECT_FALSE(isVIZarizoDocumentCacheID("thread-v1-" + hex));
}

TEST(LlamaCppReasoning, MovesControlsIntoTheTemplateArguments) {
  // Controls with unusable values are removed and not passed on: 1.5 tokens, "minimal" and the
  // capitalised "High" each leave an empty body.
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
    // Every case moves or removes some control, so true is expected throughout.
    EXPECT_TRUE(applyLlamaCppChatReasoningCompatibilityMap(c.body)) << before;
    EXPECT_EQ(c.body, c.want) << before;
  }
  // Template arguments that are already there are no control to move, so they alone cause no
  // change.
  Json untouched = {{"model", "m"}, {"chat_template_kwargs", {{"x", 1}}}};
  EXPECT_FALSE(applyLlamaCppChatReasoningCompatibilityMap(untouched));

  // The blank after the comma would be lost by parsing and dumping, so equality proves that the
  // original bytes come back.
  const std::string bytes = R"({"model":"m", "messages":[]})";
  EXPECT_EQ(applyLlamaCppChatReasoningCompatibility(bytes), bytes);
  EXPECT_EQ(applyLlamaCppChatReasoningCompatibility("[1,2]"), "[1,2]");
  EXPECT_EQ(Json::parse(applyLlamaCppChatReasoningCompatibility(R"({"thinking_enabled":true})")),
            Json({{"chat_template_kwargs", {{"enable_thinking", true}}}}));
}

}  // namespace
}  // namespace brindell::runtime::llama_cpp
