/*
 * Checks the way from pass-through options to the finished instruction, and the smaller functions
 * on that way. Render takes the same two steps as the agent, configFromRuntimeState and then
 * renderSystemPrompt, so its cases cover defaults, code derivation and line order together. The
 * remaining tests look at the config, the language codes and readString on their own, which shows
 * which step is wrong when a rendered text differs.
 */
#include "api/agui/agents/translate/translate.h"

#include "base/text/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace brindell::api::agui::agents::translate {
namespace {

using base::Json;

// A null argument leaves the "pass_through" entry out altogether, which is a different case from
// an entry of the wrong type such as "en". The model entry has no effect on the text.
std::string Render(Json pass_through) {
  agent::session::StateMap state = {{"model", "HY-MT1.5:1.8B"}};
  if (!pass_through.is_null()) state["pass_through"] = std::move(pass_through);
  return renderSystemPrompt(configFromRuntimeState(state));
}

// Compares the whole instruction, so a missing, extra or misplaced line fails a case as surely as
// a changed word.
TEST(RenderSystemPromptTest, TheInstructionFollowsTheOptions) {
  struct Case {
    std::string label;
    Json pass_through;
    std::vector<std::string> lines;
  };
  // These three lines appear whenever the bilingual, segmentation and speed options keep their
  // defaults. Most expectations are therefore an opening sentence followed by them.
  const std::string kOnly = "只输出最终译文。";
  const std::string kSegment = "按语义自然分段，避免整段堆叠。";
  const std::string kFast = "优先快速返回可直接使用的译文。";
  // The opening sentence depends on codes, not on the names shown. A source name "中文" without a
  // code keeps the general wording, while the target "粤语" yields "yue" and with it the Chinese
  // one. The code "EN" in the seven-line case adds a source line that prints the name "English".
  std::vector<Case> cases = {
      {"no options at all", nullptr, {"将以下段落翻译成目标语言，不要额外解释。", kOnly, kSegment, kFast}},
      {"pass-through of another type", "en", {"将以下段落翻译成目标语言，不要额外解释。", kOnly, kSegment, kFast}},
      {"target name only, source name only",
       {{"target_language", "英语"}, {"source_language", "中文"}},
       {"将以下段落翻译成英语，不要额外解释。", kOnly, kSegment, kFast}},
      {"upper-case Chinese target code",
       {{"target_language", "简体中文"}, {"target_language_code", "ZH-CN"}},
       {"将下面的文本翻译成简体中文，不要额外解释。", kOnly, kSegment, kFast}},
      {"Chinese target derived from its name",
       {{"target_language", "粤语"}},
       {"将下面的文本翻译成粤语，不要额外解释。", kOnly, kSegment, kFast}},
      {"source language line",
       {{"source_language", "日语"}, {"source_language_code", "ja"}, {"target_language", "English"}},
       {"将以下段落翻译成English，不要额外解释。", "源语言是日语。", kOnly, kSegment, kFast}},
      {"blank source name falls back to its default name",
       {{"source_language", "  "}, {"source_language_code", "fr"}, {"target_language_code", "zh"},
        {"target_language", " "}},
       {"将下面的文本翻译成目标语言，不要额外解释。", "源语言是自动识别。", kOnly, kSegment, kFast}},
      {"flags of the wrong type keep their defaults, blank notes add nothing",
       {{"realtime_enabled", "false"}, {"auto_segment_enabled", 0}, {"glossary_enabled", "true"}, {"notes", "   "}},
       {"将以下段落翻译成目标语言，不要额外解释。", kOnly, kSegment, kFast}},
      {"everything on: seven lines",
       {{"source_language", "English"}, {"source_language_code", "EN"}, {"target_language", "中文"},
        {"target_language_code", "zh"}, {"glossary_enabled", true}, {"bilingual_compare_enabled", true},
        {"notes", "  保留 Markdown 格式  "}},
       {"将下面的文本翻译成中文，不要额外解释。", "源语言是English。", "输出时保留原文与译文，并按段落或句子对齐。", kSegment,
        "保持关键术语和专有名词前后一致。", "补充要求：保留 Markdown 格式", kFast}},
      {"everything on with an automatic source: six lines",
       {{"source_language_code", "auto"}, {"target_language", "德语"}, {"glossary_enabled", true},
        {"bilingual_compare_enabled", true}, {"notes", "正式语气"}},
       {"将以下段落翻译成德语，不要额外解释。", "输出时保留原文与译文，并按段落或句子对齐。", kSegment,
        "保持关键术语和专有名词前后一致。", "补充要求：正式语气", kFast}},
      {"everything off",
       {{"realtime_enabled", false}, {"auto_segment_enabled", false}, {"target_language", "ja"}},
       {"将以下段落翻译成ja，不要额外解释。", kOnly}},
      {"notes of another type are printed",
       {{"notes", 1.5}, {"realtime_enabled", false}},
       {"将以下段落翻译成目标语言，不要额外解释。", kOnly, kSegment, "补充要求：1.5"}},
  };
  // Join puts no newline after the last line, so the instruction must not end with one either.
  for (const auto& c : cases) EXPECT_EQ(Render(c.pass_through), base::Join(c.lines, "\n")) << c.label;
}

TEST(ConfigFromRuntimeStateTest, DefaultsCodesAndTheTemplateChoice) {
  // An empty state has no "pass_through" at all, so what is checked next are pure defaults.
  agent::session::StateMap none;
  config d = configFromRuntimeState(none);
  EXPECT_EQ(d.source_language, "自动识别");
  EXPECT_EQ(d.source_language_code, "auto");
  EXPECT_EQ(d.target_language, "目标语言");
  // The default target name is not in the table of languages, so it comes back as its own code.
  // That is no Chinese code, and the general template is used.
  EXPECT_EQ(d.target_language_code, "目标语言") << "derived from the default name";
  EXPECT_FALSE(d.useZhTemplate());
  EXPECT_TRUE(d.realtime_enabled);
  EXPECT_TRUE(d.auto_segment_enabled);
  EXPECT_FALSE(d.glossary_enabled);
  EXPECT_FALSE(d.bilingual_compare_enabled);

  // An empty target code counts as not sent, and "英语" supplies "en". The source side differs: its
  // code falls back to "auto" before any name is looked at, so "中文" does not turn the Chinese
  // template on.
  config c = configFromRuntimeState(
      {{"pass_through", {{"target_language", "英语"}, {"source_language", "中文"}, {"target_language_code", ""}}}});
  EXPECT_EQ(c.target_language_code, "en");
  EXPECT_EQ(c.source_language_code, "auto") << "the source code keeps its default";
  EXPECT_FALSE(c.useZhTemplate());

  // A code that was sent skips the table, which would have made it "zh"; isChineseLanguageCode
  // must therefore accept "zh-cn" as well.
  config upper = configFromRuntimeState({{"pass_through", {{"target_language_code", "ZH-CN"}}}});
  EXPECT_EQ(upper.target_language_code, "zh-cn");
  EXPECT_TRUE(upper.useZhTemplate());
}

TEST(LanguageCodeTest, NamesAndCodesMapToCodes) {
  struct Case {
    std::string in, code;
  };
  // " PT-BR " is not in the table and shows the way out for unknown text: trimmed and lower-cased,
  // but otherwise kept. Empty text stays empty.
  std::vector<Case> cases = {
      {"zh-CN", "zh"},       {" Chinese ", "zh"}, {"中文", "zh"},       {"简体中文", "zh"},  {"ZH-Hant", "zh-hant"},
      {"繁体中文", "zh-hant"}, {"English", "en"},   {"英文", "en"},       {"英语", "en"},      {"Japanese", "ja"},
      {"日文", "ja"},         {"日语", "ja"},      {"French", "fr"},     {"法文", "fr"},      {"法语", "fr"},
      {"GERMAN", "de"},      {"德文", "de"},      {"德语", "de"},       {"korean", "ko"},    {"韩文", "ko"},
      {"韩语", "ko"},         {"粤语", "yue"},     {"Auto-Detect", "auto"}, {"自动识别", "auto"}, {" PT-BR ", "pt-br"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeLanguageCode(c.in), c.code) << c.in;

  for (const char* zh : {"zh", "yue", "zh-cn", "zh-hant", " ZH-CN "}) EXPECT_TRUE(isChineseLanguageCode(zh)) << zh;
  // "zh-tw" is outside the accepted set, and "chinese" is a name that would first have to be
  // normalized.
  for (const char* other : {"", "en", "zh-tw", "chinese", "auto"}) EXPECT_FALSE(isChineseLanguageCode(other)) << other;
}

TEST(ReadStringTest, TextAsSentPrintedFormOrTheDefault) {
  // Holds one entry for each kind of value. Zero-like values are not treated as missing: false
  // prints as "false", while null and blank text give the default.
  Json options = {{"text", "  padded  "}, {"blank", " \t"}, {"null", nullptr}, {"int", 42},
                  {"float", 0.25},        {"big", 1e6},     {"bool", false},   {"list", {"a", 1}}};
  struct Case {
    std::string key, want;
  };
  std::vector<Case> cases = {
      {"text", "  padded  "}, {"blank", "dflt"}, {"null", "dflt"},  {"missing", "dflt"}, {"int", "42"},
      {"float", "0.25"},      {"big", "1e+06"},  {"bool", "false"}, {"list", R"(["a",1])"},
  };
  for (const auto& c : cases) EXPECT_EQ(readString(options, c.key, "dflt"), c.want) << c.key;
  // Options that are no object at all behave like a missing key and do not throw.
  EXPECT_EQ(readString(Json("not a map"), "text", "dflt"), "dflt");
}

}  // namespace
}  // namespace brindell::api::agui::agents::translate
