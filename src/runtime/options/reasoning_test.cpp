/*
 * Pins down how reasoning settings are normalized, from the legacy flags and full maps to defaults
 * by model id. Most checks go through Control, which runs a whole parameter map and picks out the
 * resulting "reasoning_control". Tables of cases hold the variants, and each row prints its name
 * or id on failure, so one bad row does not hide the others.
 */
#include "runtime/options/reasoning.h"

#include <gtest/gtest.h>

namespace brindell::runtime {
namespace {

using base::Json;

// Returns a copy, since the map it indexes is a temporary. With no control derived, operator[]
// inserts null for the missing key, so the result is null rather than an error.
Json Control(const Json& params) { return NormalizeReasoningControlParameters(params)["reasoning_control"]; }

TEST(ReasoningControl, LegacyFlags) {
  Json thinking = Control(Json{{"enable_thinking", "yes"}});
  EXPECT_EQ(thinking, Json({{"type", "thinking"}, {"default_enabled", true}}));
  EXPECT_EQ(Control(Json{{"enable_think", "off"}}), Json({{"type", "none"}, {"default_enabled", false}}));
  // "enable_think" comes first even when it is false: a readable false still counts as an answer,
  // so "enable_thinking" is not consulted.
  EXPECT_EQ(Control(Json{{"enable_think", false}, {"enable_thinking", true}})["type"], "none");

  Json out = NormalizeReasoningControlParameters(Json{{"enable_think", true}, {"other", 1}});
  EXPECT_EQ(out["enable_think"], true) << "legacy keys stay";
  EXPECT_EQ(out["other"], 1);
}

TEST(ReasoningControl, MapForms) {
  struct Case {
    const char* name;
    Json control;
    Json want;
  };
  // The two forced rows give the same flags to both types on purpose: "thinking" ends with
  // default_enabled true, "effort" with false. In the filtered list, "HIGH" becomes "high", the
  // later "high" is a repeat and "max" is unknown, which leaves high and low in that order.
  const Case cases[] = {
      {"type in capitals with blanks", {{"type", "  THINKING "}}, {{"type", "thinking"}, {"default_enabled", true}}},
      {"thinking forced by a text flag",
       {{"type", "thinking"}, {"forced_enabled", "true"}, {"default_enabled", false}},
       {{"type", "thinking"}, {"default_enabled", true}, {"forced_enabled", true}}},
      {"effort forced keeps default_enabled",
       {{"type", "effort"}, {"forced_enabled", "true"}, {"default_enabled", false}},
       {{"type", "effort"},
        {"efforts", {"low", "medium", "high"}},
        {"default_enabled", false},
        {"default_effort", "medium"},
        {"forced_enabled", true}}},
      {"effort list filtered and deduplicated",
       {{"type", "effort"}, {"efforts", {"HIGH", "low", "high", "max"}}, {"default_effort", "max"}},
       {{"type", "effort"}, {"efforts", {"high", "low"}}, {"default_enabled", true}, {"default_effort", "medium"}}},
      {"effort list of only unknown levels keeps the default list",
       {{"type", "effort"}, {"efforts", {"max"}}, {"default_effort", " Low "}},
       {{"type", "effort"}, {"efforts", {"low", "medium", "high"}}, {"default_enabled", true}, {"default_effort", "low"}}},
      {"none ignores everything else",
       {{"type", "none"}, {"default_enabled", true}},
       {{"type", "none"}, {"default_enabled", false}}},
      {"thinking with every optional key",
       {{"type", "thinking"},
        {"efforts", {"low"}},
        {"default_effort", "low"},
        {"preserve_thinking", "on"},
        {"locked", true},
        {"default_enabled", "0"}},
       {{"type", "thinking"},
        {"default_enabled", false},
        {"efforts", {"low"}},
        {"default_effort", "low"},
        {"preserve_thinking", true},
        {"locked", true}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Control(Json{{"reasoning_control", c.control}}), c.want) << c.name;
  }
}

TEST(ReasoningControl, UnrecognisedValuesFallBackToLegacyKeysOrStayAsTheyWere) {
  // A bare text is no map and there is no legacy flag to fall back on, so the output equals the
  // input.
  Json text{{"reasoning_control", "thinking"}};
  EXPECT_EQ(NormalizeReasoningControlParameters(text), text);
  // The map has no type, so its default_enabled is ignored and the flag "no" decides.
  Json untyped{{"reasoning_control", {{"default_enabled", true}}}, {"enable_thinking", "no"}};
  EXPECT_EQ(Control(untyped), Json({{"type", "none"}, {"default_enabled", false}}));
  Json unknown{{"reasoning_control", {{"type", "budget"}}}};
  EXPECT_EQ(NormalizeReasoningControlParameters(unknown), unknown);
  EXPECT_TRUE(NormalizeReasoningControlParameters(Json()).is_null());
  EXPECT_FALSE(NormalizeReasoningControl(Json("x")));

  Json input{{"enable_think", true}};
  // A copy taken before the call, to compare with afterwards.
  Json before = input;
  (void)NormalizeReasoningControlParameters(input);
  EXPECT_EQ(input, before) << "the input map is never changed";
}

TEST(ReasoningControl, DefaultForModelID) {
  struct Case {
    const char* id;
    const char* type;
  };
  // "o1mini" lacks the dash, and "pro1-x" contains "o1-" but neither at the start nor after a
  // slash, so both give "none". "my-reasoning_effort-model" also contains "reasoning" and checks
  // that the effort test runs first.
  const Case cases[] = {
      {"openai/gpt-oss-20b", "effort"}, {"o1", "effort"}, {"o3-mini", "effort"}, {"vendor/o4-mini", "effort"},
      {"my-reasoning_effort-model", "effort"}, {"o1mini", "none"}, {"pro1-x", "none"},
      {"Qwen3-8B", "thinking"}, {"deepseek-r1-distill", "thinking"}, {"QwQ-32B", "thinking"},
      {"gemma-4-it", "thinking"}, {"llama-3.2-1b", "none"}, {"", "none"}, {"   ", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultReasoningControlForModelID(c.id)["type"], c.type) << c.id;
  }
  // The table compares only the type; this compares the whole map.
  EXPECT_EQ(DefaultReasoningControlForModelID("o3"), ReasoningControlEffort());
}

TEST(ReasoningControl, BoolFromAny) {
  // EXPECT_FALSE on an optional checks that it is empty. One holding false would count as true
  // here, which is why the readable false values below use EXPECT_EQ.
  EXPECT_FALSE(BoolFromAny(Json(1)));
  EXPECT_EQ(BoolFromAny(Json("  ON ")), true);
  EXPECT_EQ(BoolFromAny(Json("No")), false);
  EXPECT_EQ(BoolFromAny(Json(false)), false);
  EXPECT_FALSE(BoolFromAny(Json("maybe")));
  EXPECT_FALSE(BoolFromAny(Json()));
}

}  // namespace
}  // namespace brindell::runtime
