// The prompt texts against the texts the model is meant to see, byte for
// byte: every style brief and length rule, each builder once in full, and the
// rules of composition over every style and length.
#include "service/summary/prompts/prompts.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::service::summary {
namespace {

// Rule 1 joins its last two items with 或 where the system message uses 、 instead. The last test
// looks for both wordings, so the two texts can't be merged into one shared sentence without
// changing what a model receives.
constexpr std::string_view kInstruction =
    "你是 Brindell 文档摘要引擎。流水线（outline / detailed / keywords）会分多次调用你，每次只完成一个子任务，只输出该子任务对应的 JSON 对象。\n"
    "硬性要求：\n"
    "1. 只输出一个 JSON 对象，不要输出 Markdown 代码围栏、解释、寒暄或前后缀文字。\n"
    "2. 所有字段必须使用文档原文的语言（中文文档输出中文）。\n"
    "3. 严禁编造原文不存在的内容；不确定就留空。";

// The expected task for a focus passed with blanks on both sides: the focus line holds the trimmed
// text and sits between the task and the length rule. The schema asks for title and page but no
// anchor; postprocess gives outline items without one "outline-N".
constexpr std::string_view kOutlineStudyBriefFocus =
    "当前任务【目录与概要】：\n"
    "阅读上面的文档正文，抽取目录结构并生成概要。\n"
    "本次总结的关注点：第三章的实验\n"
    "长度约束：tldr 不超过 4 条；detailed 控制在 1-2 个段落，每段不超过 120 字。\n"
    "风格约束：\n"
    "按学习笔记风格，detailed 段落应优先围绕以下方面展开：\n"
    "知识点（是什么）、重点（为什么重要）、难点（容易混淆处）、记忆口诀或速记。\n"
    "关键词应优先抽取可记忆的核心概念。\n"
    "字段要求：\n"
    "- one_liner：一句话、不超过 60 字。\n"
    "- tldr：数组，每条一句话、不超过 30 字，不要重复。\n"
    "- outline：数组，从文档自身的章节结构抽取标题，不要重新编造或合并；page 无法判断填 0。\n"
    "\n"
    "输出 JSON Schema（字段名严格一致，缺失字段用空数组或空字符串）：\n"
    "{\n"
    "  \"one_liner\": \"string\",\n"
    "  \"tldr\": [\"string\"],\n"
    "  \"outline\": [\n"
    "    { \"title\": \"string\", \"page\": 0 }\n"
    "  ]\n"
    "}";

// A page of 12 adds the line naming page 12, directly after the chapter line. The length rule goes
// in whole, so it mentions tldr even though this stage's schema has no such field.
constexpr std::string_view kSectionSlidesDetailedPage =
    "当前任务【详细摘要-单章节】：\n"
    "只针对【实验设计】这一章节，从上面的文档正文中找到相关内容并生成详细摘要。\n"
    "该章节大约位于原文第 12 页。\n"
    "长度约束：tldr 不超过 8 条；detailed 控制在 5-10 个段落，每段可详细到 250 字。\n"
    "风格约束：\n"
    "按演示稿大纲风格，detailed 段落应是一组按页拆分的 slide：\n"
    "每个 section 的 heading 形如 \"第 N 页\"，body 给出该页标题与 2-4 条要点。\n"
    "关键词应优先抽取可做章节标题的词。\n"
    "字段要求：\n"
    "- heading：该章节的小标题。\n"
    "- body：markdown（可含列表），聚焦该章节内容，不要简单复述原文，不超过 200 字。\n"
    "- citations：该段引用的原文出处数组，元素为 {page, snippet}；page 无法判断填 0；snippet 截取原文不超 60 字。\n"
    "\n"
    "输出 JSON Schema（字段名严格一致）：\n"
    "{\n"
    "  \"heading\": \"string\",\n"
    "  \"body\": \"markdown string\",\n"
    "  \"citations\": [\n"
    "    { \"page\": 0, \"snippet\": \"string\" }\n"
    "  ]\n"
    "}";

// A title that is blank after trimming is replaced by the bracketed placeholder, and the page line
// is gone altogether instead of naming page 0. One constant therefore serves both the page 0 and
// the page -3 call.
constexpr std::string_view kSectionBlankTitleNoPage =
    "当前任务【详细摘要-单章节】：\n"
    "只针对【（未命名章节）】这一章节，从上面的文档正文中找到相关内容并生成详细摘要。\n"
    "长度约束：tldr 不超过 6 条；detailed 控制在 3-6 个段落，每段不超过 180 字。\n"
    "风格约束：\n"
    "按思维导图风格，detailed 段落应为树状层级：\n"
    "每个 section 是一个父节点（heading 为中心主题/分支），body 用 markdown 列表呈现子节点。\n"
    "关键词应优先抽取可作为分支中心的名词。\n"
    "字段要求：\n"
    "- heading：该章节的小标题。\n"
    "- body：markdown（可含列表），聚焦该章节内容，不要简单复述原文，不超过 200 字。\n"
    "- citations：该段引用的原文出处数组，元素为 {page, snippet}；page 无法判断填 0；snippet 截取原文不超 60 字。\n"
    "\n"
    "输出 JSON Schema（字段名严格一致）：\n"
    "{\n"
    "  \"heading\": \"string\",\n"
    "  \"body\": \"markdown string\",\n"
    "  \"citations\": [\n"
    "    { \"page\": 0, \"snippet\": \"string\" }\n"
    "  ]\n"
    "}";

// Three sections go in and two are listed: the one with an empty anchor is left out, as a keyword
// could not point to it. A blank heading gets a placeholder, but a blank outline title stays as a
// bare "- ", whose trailing space is part of the expected bytes.
constexpr std::string_view kKeywords =
    "当前任务【关键词】：\n"
    "从下面已生成的详细摘要和目录中抽取关键词。\n"
    "已生成的详细摘要分段（heading 与其 anchor）：\n"
    "- anchor=sec-1 | heading=背景\n"
    "- anchor=sec-2 | heading=（无标题）\n"
    "\n"
    "原文目录：\n"
    "- 引言\n"
    "- \n"
    "\n"
    "风格约束：\n"
    "聚焦商业维度，detailed 段落应优先围绕以下方面展开：\n"
    "背景与问题、结论与机会、影响与收益、风险与依赖、下一步行动。\n"
    "关键词应优先抽取利益相关方、市场、机会、风险。\n"
    "字段要求：keywords 数组，5-10 个；anchor 必须从上面的 anchor 列表中选取，指向最能解释该词的段落；若无法关联则 anchor 为空字符串。\n"
    "\n"
    "输出 JSON Schema（字段名严格一致）：\n"
    "{\n"
    "  \"keywords\": [\n"
    "    { \"term\": \"string\", \"anchor\": \"sec-1\" }\n"
    "  ]\n"
    "}";

// With an empty outline its heading line, its entries and the blank line after them all disappear,
// which leaves a single blank line between the section list and the style rule.
constexpr std::string_view kKeywordsNoOutline =
    "当前任务【关键词】：\n"
    "从下面已生成的详细摘要和目录中抽取关键词。\n"
    "已生成的详细摘要分段（heading 与其 anchor）：\n"
    "- anchor=sec-1 | heading=背景\n"
    "\n"
    "风格约束：\n"
    "聚焦技术维度，detailed 段落应优先围绕以下方面展开：\n"
    "架构与模块、数据流与调用关系、关键算法/数据结构、性能指标与资源占用、扩展性与已知限制。\n"
    "关键词应优先抽取技术名词、模块名、协议名。\n"
    "字段要求：keywords 数组，5-10 个；anchor 必须从上面的 anchor 列表中选取，指向最能解释该词的段落；若无法关联则 anchor 为空字符串。\n"
    "\n"
    "输出 JSON Schema（字段名严格一致）：\n"
    "{\n"
    "  \"keywords\": [\n"
    "    { \"term\": \"string\", \"anchor\": \"sec-1\" }\n"
    "  ]\n"
    "}";

// Here the length rule and the style rule are set apart by blank lines, while the stage prompts
// put them on consecutive lines. The field rules are numbered above them, so the schema follows
// the style brief directly.
constexpr std::string_view kSystemGeneralStandard =
    "你是 Brindell 的文档摘要引擎。你的任务是把给定的文档正文（markdown）总结为结构化 JSON，供内容工作台呈现。\n"
    "\n"
    "硬性要求：\n"
    "1. 只输出一个 JSON 对象，不要输出 Markdown 代码围栏、解释、寒暄、前后缀文字。\n"
    "2. 所有字段必须使用文档原文的语言（中文文档输出中文）。\n"
    "3. one_liner 必须是一句话、不超过 60 字。\n"
    "4. tldr 是数组，每条一句话、不超过 30 字，不要重复。\n"
    "5. detailed 是数组；每个对象有 heading、body、anchor、citations 字段。\n"
    "   - body 用 markdown（可含列表），不要简单复述原文。\n"
    "   - anchor 形如 \"sec-1\"、\"sec-2\"…，按 detailed 出现顺序递增。\n"
    "   - citations 是该段引用的原文出处数组，元素为 {index, page, snippet}，index 全局递增从 1 开始；page 若无法判断填 0；snippet 截取原文不超 60 字。\n"
    "6. outline 是数组，抽取文档自身的章节结构；anchor 与 detailed 中段落 anchor 对齐（如指向同一主题可复用）。\n"
    "7. keywords 是数组，5-10 个；anchor 指向 detailed 中最能解释该词的段落 anchor；若无法关联则 anchor 为空字符串。\n"
    "8. 严禁编造原文不存在的内容；不确定就留空。\n"
    "\n"
    "长度约束：tldr 不超过 6 条；detailed 控制在 3-6 个段落，每段不超过 180 字。\n"
    "\n"
    "风格约束：\n"
    "通用摘要风格：客观、要素齐全、不主观延展。\n"
    "detailed 段落按文档本身的章节结构展开，每段聚焦一个主题。\n"
    "\n"
    "输出 JSON Schema（字段名严格一致，缺失字段用空数组或空字符串）：\n"
    "{\n"
    "  \"one_liner\": \"string\",\n"
    "  \"tldr\": [\"string\"],\n"
    "  \"detailed\": [\n"
    "    {\n"
    "      \"heading\": \"string\",\n"
    "      \"body\": \"markdown string\",\n"
    "      \"anchor\": \"sec-1\",\n"
    "      \"citations\": [\n"
    "        { \"index\": 1, \"page\": 12, \"snippet\": \"string\" }\n"
    "      ]\n"
    "    }\n"
    "  ],\n"
    "  \"outline\": [\n"
    "    { \"title\": \"string\", \"anchor\": \"sec-1\", \"page\": 0 }\n"
    "  ],\n"
    "  \"keywords\": [\n"
    "    { \"term\": \"string\", \"anchor\": \"sec-1\" }\n"
    "  ]\n"
    "}";

// A blank line separates the focus from the request, and the document comes last with nothing
// after it.
constexpr std::string_view kUserFocus =
    "本次总结的关注点：风险\n"
    "\n"
    "请总结下列文档正文：\n"
    "\n"
    "# 标题\n"
    "正文";

// "general" must stay the first entry, because the fallback checks read it as kBriefs[0]. The
// briefs carry no closing line feed; the builders supply the one that follows. The keys are
// std::string so that the trace label can be joined with +.
const std::vector<std::pair<std::string, std::string_view>> kBriefs = {
    {"general",
     "通用摘要风格：客观、要素齐全、不主观延展。\n"
     "detailed 段落按文档本身的章节结构展开，每段聚焦一个主题。"},
    {"study",
     "按学习笔记风格，detailed 段落应优先围绕以下方面展开：\n"
     "知识点（是什么）、重点（为什么重要）、难点（容易混淆处）、记忆口诀或速记。\n"
     "关键词应优先抽取可记忆的核心概念。"},
    {"slides",
     "按演示稿大纲风格，detailed 段落应是一组按页拆分的 slide：\n"
     "每个 section 的 heading 形如 \"第 N 页\"，body 给出该页标题与 2-4 条要点。\n"
     "关键词应优先抽取可做章节标题的词。"},
    {"mindmap",
     "按思维导图风格，detailed 段落应为树状层级：\n"
     "每个 section 是一个父节点（heading 为中心主题/分支），body 用 markdown 列表呈现子节点。\n"
     "关键词应优先抽取可作为分支中心的名词。"},
    {"business",
     "聚焦商业维度，detailed 段落应优先围绕以下方面展开：\n"
     "背景与问题、结论与机会、影响与收益、风险与依赖、下一步行动。\n"
     "关键词应优先抽取利益相关方、市场、机会、风险。"},
    {"technical",
     "聚焦技术维度，detailed 段落应优先围绕以下方面展开：\n"
     "架构与模块、数据流与调用关系、关键算法/数据结构、性能指标与资源占用、扩展性与已知限制。\n"
     "关键词应优先抽取技术名词、模块名、协议名。"},
};
// "standard" must stay the second entry, since the fallback checks read it as kHints[1].
const std::vector<std::pair<std::string, std::string_view>> kHints = {
    {"brief", "tldr 不超过 4 条；detailed 控制在 1-2 个段落，每段不超过 120 字。"},
    {"standard", "tldr 不超过 6 条；detailed 控制在 3-6 个段落，每段不超过 180 字。"},
    {"detailed", "tldr 不超过 8 条；detailed 控制在 5-10 个段落，每段可详细到 250 字。"},
};

TEST(SummaryPrompts, StyleBriefsAndLengthHintsWithTheirFallbacks) {
  for (const auto& [style, brief] : kBriefs) EXPECT_EQ(styleBrief(style), brief) << style;
  for (const auto& [length, hint] : kHints) EXPECT_EQ(lengthHint(length), hint) << length;
  // Matching is exact: a capital letter or a leading space is enough to turn "study" into an
  // unknown style.
  for (std::string_view other : {"", "Study", " study", "poster"}) {
    EXPECT_EQ(styleBrief(other), kBriefs[0].second) << "'" << other << "' is summarised as general";
  }
  for (std::string_view other : {"", "long", "Brief"}) {
    EXPECT_EQ(lengthHint(other), kHints[1].second) << "'" << other << "' is summarised as standard";
  }
}

TEST(SummaryPrompts, EachBuilderInFull) {
  EXPECT_EQ(pipelineInstruction(), kInstruction);
  EXPECT_EQ(outlineTask("  第三章的实验  ", "study", "brief"), kOutlineStudyBriefFocus);
  // The anchor is given a visible value so that the comparison would fail if it ever reached the
  // prompt.
  EXPECT_EQ(sectionTask({.Title = " 实验设计 ", .Anchor = "ignored", .Page = 12}, "slides", "detailed"),
            kSectionSlidesDetailedPage);
  EXPECT_EQ(sectionTask({.Title = "   ", .Page = 0}, "mindmap", "standard"), kSectionBlankTitleNoPage);
  EXPECT_EQ(sectionTask({.Title = "   ", .Page = -3}, "mindmap", "standard"), kSectionBlankTitleNoPage)
      << "a page below 1 adds no page line";
  // The body text is there to prove that it stays out of the prompt. The blanks around the first
  // heading, the second listed anchor and the first title must all be trimmed away.
  EXPECT_EQ(keywordsUserPrompt({{.Heading = " 背景 ", .Body = "正文不进提示", .Anchor = "sec-1"},
                                {.Heading = "无锚", .Anchor = ""},
                                {.Heading = "  ", .Anchor = " sec-2 "}},
                               {{.Title = " 引言 "}, {.Title = ""}}, "business"),
            kKeywords);
  EXPECT_EQ(keywordsUserPrompt({{.Heading = "背景", .Anchor = "sec-1"}}, {}, "technical"), kKeywordsNoOutline);
  EXPECT_EQ(systemPrompt("general", "standard"), kSystemGeneralStandard);
  EXPECT_EQ(userPrompt(" 风险 ", "# 标题\n正文"), kUserFocus);
}

TEST(SummaryPrompts, FocusOfBlanksAddsNoLine) {
  // The focus mixes spaces and a tab, so trimming has to cover more than the space character. The
  // result must equal that of an empty focus, byte for byte.
  const std::string with_blank = outlineTask(" \t ", "general", "standard");
  EXPECT_EQ(with_blank.find("关注点"), std::string::npos);
  EXPECT_EQ(with_blank, outlineTask("", "general", "standard"));
  EXPECT_EQ(userPrompt("   ", " 文档 "), "请总结下列文档正文：\n\n 文档 ") << "the document goes in as given";
}

// Every style and length lands in the same places of every builder that
// carries it, and no builder ends with a line feed.
TEST(SummaryPrompts, EveryStyleAndLengthInEveryBuilder) {
  const std::string doc = "# 文档\n\n正文";
  // A page above 0 makes the page line appear, so the loop can check that it stands right before
  // the length rule.
  const OutlineItem entry{.Title = "第一章", .Page = 3};
  for (const auto& [style, brief] : kBriefs) {
    for (const auto& [length, hint] : kHints) {
      SCOPED_TRACE(style + "/" + length);
      // Joining the brief to the lines before and after it makes one search prove three things:
      // the brief is complete, in its place, and followed by exactly one line feed.
      const std::string style_block = "风格约束：\n" + std::string(brief) + "\n字段要求：";
      const std::string length_line = "长度约束：" + std::string(hint) + "\n";

      const std::string outline = outlineUserPrompt(doc, "", style, length);
      // The document and the heading above it come before anything that depends on focus, style or
      // length. The section prompt below is held to the same opening, so both stages share that
      // prefix.
      EXPECT_EQ(outline, "文档正文：\n\n" + doc + "\n\n" + outlineTask("", style, length));
      EXPECT_NE(outline.find(length_line + style_block), std::string::npos);

      const std::string section = sectionUserPrompt(doc, entry, style, length);
      EXPECT_EQ(section, "文档正文：\n\n" + doc + "\n\n" + sectionTask(entry, style, length));
      EXPECT_NE(section.find("该章节大约位于原文第 3 页。\n" + length_line + style_block), std::string::npos);

      const std::string system = systemPrompt(style, length);
      // The system message needs its own pattern, because blank lines surround its length and
      // style rules and no field rules follow the brief.
      EXPECT_NE(system.find(length_line + "\n风格约束：\n" + std::string(brief) + "\n\n输出 JSON Schema"),
                std::string::npos);
      EXPECT_NE(system.find("寒暄、前后缀文字"), std::string::npos);

      // The keywords prompt is built from two empty lists, so it must still be a complete text
      // that ends with its schema.
      for (const std::string& text : {outline, section, system, keywordsUserPrompt({}, {}, style)}) {
        // back() on an empty string is undefined behaviour, so the test stops here instead of
        // going on to the next check.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '}');
      }
    }
    // This check stands outside the length loop because the keywords prompt takes no length.
    EXPECT_NE(keywordsUserPrompt({}, {}, style).find("\n风格约束：\n" + std::string(brief) + "\n字段要求：keywords"),
              std::string::npos);
  }
  EXPECT_NE(std::string(pipelineInstruction()).find("寒暄或前后缀文字"), std::string::npos);
}

}  // namespace
}  // namespace brindell::service::summary
