/*
 * Builds the Chinese prompt text that asks a language model to summarise a markdown document as
 * JSON, either in stages or in one reply. The staged path starts with an outline, spends one
 * detailed request on a single outline entry, and ends with keywords drawn from the finished
 * sections and outline. The single-reply path splits the same work into a system text with the
 * full schema and a user text with the document. Both paths take their style and length wording
 * from the same two lookups, so a change there reaches both. Nothing is kept between calls;
 * results of one stage reach the next only as arguments.
 */
#include "service/summary/prompts/prompts.h"

#include "base/text/text.h"

#include <fmt/format.h>

namespace brindell::service::summary {

namespace {

// The outline and section tasks refer to the document text "above", so this lead and the body must
// come before the task. Prompts built from the same markdown therefore share an identical
// beginning and differ only in the task at the end.
constexpr std::string_view kDocumentLead = "文档正文：\n\n";

// The 2 in the reserved size covers the blank-line separator, so the appends fit without regrowing
// the buffer.
std::string withDocument(std::string_view markdown, std::string task) {
  std::string out;
  out.reserve(kDocumentLead.size() + markdown.size() + 2 + task.size());
  out += kDocumentLead;
  out += markdown;
  out += "\n\n";
  out += task;
  return out;
}

}  // namespace

// Matching is exact, with no trimming or case folding. Each result is a string literal, so the
// view stays valid indefinitely. No brief ends in a newline; callers add their own.
std::string_view styleBrief(std::string_view style) {
  if (style == kStyleStudy) {
    return "按学习笔记风格，detailed 段落应优先围绕以下方面展开：\n"
           "知识点（是什么）、重点（为什么重要）、难点（容易混淆处）、记忆口诀或速记。\n"
           "关键词应优先抽取可记忆的核心概念。";
  }
  if (style == kStyleSlides) {
    return "按演示稿大纲风格，detailed 段落应是一组按页拆分的 slide：\n"
           "每个 section 的 heading 形如 \"第 N 页\"，body 给出该页标题与 2-4 条要点。\n"
           "关键词应优先抽取可做章节标题的词。";
  }
  if (style == kStyleMindmap) {
    return "按思维导图风格，detailed 段落应为树状层级：\n"
           "每个 section 是一个父节点（heading 为中心主题/分支），body 用 markdown 列表呈现子节点。\n"
           "关键词应优先抽取可作为分支中心的名词。";
  }
  if (style == kStyleBusiness) {
    return "聚焦商业维度，detailed 段落应优先围绕以下方面展开：\n"
           "背景与问题、结论与机会、影响与收益、风险与依赖、下一步行动。\n"
           "关键词应优先抽取利益相关方、市场、机会、风险。";
  }
  if (style == kStyleTechnical) {
    return "聚焦技术维度，detailed 段落应优先围绕以下方面展开：\n"
           "架构与模块、数据流与调用关系、关键算法/数据结构、性能指标与资源占用、扩展性与已知限制。\n"
           "关键词应优先抽取技术名词、模块名、协议名。";
  }
  // Reached for an empty or unrecognised style too, so a bad value yields the general brief, not
  // an error.
  return "通用摘要风格：客观、要素齐全、不主观延展。\n"
         "detailed 段落按文档本身的章节结构展开，每段聚焦一个主题。";
}

// Any value other than the two named ones gets the middle limits: 6 tldr items and 3-6 paragraphs
// of up to 180 characters, against 4 and 1-2 for brief.
std::string_view lengthHint(std::string_view length) {
  if (length == kLengthBrief) return "tldr 不超过 4 条；detailed 控制在 1-2 个段落，每段不超过 120 字。";
  if (length == kLengthDetailed) return "tldr 不超过 8 条；detailed 控制在 5-10 个段落，每段可详细到 250 字。";
  return "tldr 不超过 6 条；detailed 控制在 3-6 个段落，每段不超过 180 字。";
}

namespace {

// The length rule, the style brief and the head of the field list, as the
// outline and section tasks both carry them.
void appendTaskRules(std::string& out, std::string_view style, std::string_view length) {
  out += fmt::format("长度约束：{}\n", lengthHint(length));
  out += "风格约束：\n";
  out += styleBrief(style);
  // The leading newline closes the last line of the style brief; without it this heading would run
  // on from that line.
  out += "\n字段要求：\n";
}

}  // namespace

std::string_view pipelineInstruction() {
  return "你是 Brindell 文档摘要引擎。流水线（outline / detailed / keywords）会分多次调用你，"
         "每次只完成一个子任务，只输出该子任务对应的 JSON 对象。\n"
         "硬性要求：\n"
         "1. 只输出一个 JSON 对象，不要输出 Markdown 代码围栏、解释、寒暄或前后缀文字。\n"
         "2. 所有字段必须使用文档原文的语言（中文文档输出中文）。\n"
         "3. 严禁编造原文不存在的内容；不确定就留空。";
}

std::string outlineTask(std::string_view focus, std::string_view style, std::string_view length) {
  std::string out = "当前任务【目录与概要】：\n";
  out += "阅读上面的文档正文，抽取目录结构并生成概要。\n";
  // A focus of only whitespace trims to empty and the line is left out.
  if (std::string_view f = base::TrimSpace(focus); !f.empty()) out += fmt::format("本次总结的关注点：{}\n", f);
  appendTaskRules(out, style, length);
  out += "- one_liner：一句话、不超过 60 字。\n";
  out += "- tldr：数组，每条一句话、不超过 30 字，不要重复。\n";
  // Page 0 means unknown here, and sectionTask relies on that when it decides whether to mention a
  // page.
  out += "- outline：数组，从文档自身的章节结构抽取标题，不要重新编造或合并；page 无法判断填 0。\n\n";
  out += "输出 JSON Schema（字段名严格一致，缺失字段用空数组或空字符串）：\n";
  // Appended as a plain literal, so single braces are right; passed through fmt::format they would
  // have to be doubled.
  out +=
      "{\n  \"one_liner\": \"string\",\n  \"tldr\": [\"string\"],\n  \"outline\": [\n"
      "    { \"title\": \"string\", \"page\": 0 }\n  ]\n}";
  return out;
}

std::string outlineUserPrompt(std::string_view markdown, std::string_view focus, std::string_view style,
                              std::string_view length) {
  return withDocument(markdown, outlineTask(focus, style, length));
}

// The requested object has no anchor field, so anchors must be set on the sections by other means
// before keywordsUserPrompt can list them.
std::string sectionTask(const OutlineItem& entry, std::string_view style, std::string_view length) {
  std::string_view title = base::TrimSpace(entry.Title);
  if (title.empty()) title = "（未命名章节）";
  std::string out = "当前任务【详细摘要-单章节】：\n";
  out += fmt::format("只针对【{}】这一章节，从上面的文档正文中找到相关内容并生成详细摘要。\n", title);
  // An entry with page 0 gets no location hint, while page 12 adds a line placing the section
  // around page 12.
  if (entry.Page > 0) out += fmt::format("该章节大约位于原文第 {} 页。\n", entry.Page);
  appendTaskRules(out, style, length);
  out += "- heading：该章节的小标题。\n";
  out += "- body：markdown（可含列表），聚焦该章节内容，不要简单复述原文，不超过 200 字。\n";
  out += "- citations：该段引用的原文出处数组，元素为 {page, snippet}；page 无法判断填 0；snippet 截取原文不超 60 字。\n\n";
  out += "输出 JSON Schema（字段名严格一致）：\n";
  out +=
      "{\n  \"heading\": \"string\",\n  \"body\": \"markdown string\",\n  \"citations\": [\n"
      "    { \"page\": 0, \"snippet\": \"string\" }\n  ]\n}";
  return out;
}

std::string sectionUserPrompt(std::string_view markdown, const OutlineItem& entry, std::string_view style,
                              std::string_view length) {
  return withDocument(markdown, sectionTask(entry, style, length));
}

// Sends neither the document nor the section bodies, only headings, anchors and outline titles.
std::string keywordsUserPrompt(const std::vector<DetailedSection>& sections, const std::vector<OutlineItem>& outline,
                               std::string_view style) {
  std::string out = "当前任务【关键词】：\n";
  out += "从下面已生成的详细摘要和目录中抽取关键词。\n";
  out += "已生成的详细摘要分段（heading 与其 anchor）：\n";
  for (const DetailedSection& section : sections) {
    std::string_view anchor = base::TrimSpace(section.Anchor);
    // Keywords may only point at anchors listed here, so a section without one is skipped. A
    // section with anchor "sec-2" and a blank heading still appears, under the placeholder
    // heading.
    if (anchor.empty()) continue;
    std::string_view heading = base::TrimSpace(section.Heading);
    if (heading.empty()) heading = "（无标题）";
    out += fmt::format("- anchor={} | heading={}\n", anchor, heading);
  }
  if (!outline.empty()) {
    out += "\n原文目录：\n";
    for (const OutlineItem& item : outline) out += fmt::format("- {}\n", base::TrimSpace(item.Title));
  }
  out += "\n风格约束：\n";
  out += styleBrief(style);
  out += "\n字段要求：keywords 数组，5-10 个；anchor 必须从上面的 anchor 列表中选取，指向最能解释该词的段落；"
         "若无法关联则 anchor 为空字符串。\n\n";
  out += "输出 JSON Schema（字段名严格一致）：\n";
  out += "{\n  \"keywords\": [\n    { \"term\": \"string\", \"anchor\": \"sec-1\" }\n  ]\n}";
  return out;
}

// One reply carries every field here, so the model numbers the anchors itself and keywords refer
// back to them within the same object.
std::string systemPrompt(std::string_view style, std::string_view length) {
  std::string out =
      "你是 Brindell 的文档摘要引擎。你的任务是把给定的文档正文（markdown）总结为结构化 JSON，供内容工作台呈现。\n\n";
  out += "硬性要求：\n";
  out += "1. 只输出一个 JSON 对象，不要输出 Markdown 代码围栏、解释、寒暄、前后缀文字。\n";
  out += "2. 所有字段必须使用文档原文的语言（中文文档输出中文）。\n";
  out += "3. one_liner 必须是一句话、不超过 60 字。\n";
  out += "4. tldr 是数组，每条一句话、不超过 30 字，不要重复。\n";
  out += "5. detailed 是数组；每个对象有 heading、body、anchor、citations 字段。\n";
  out += "   - body 用 markdown（可含列表），不要简单复述原文。\n";
  out += "   - anchor 形如 \"sec-1\"、\"sec-2\"…，按 detailed 出现顺序递增。\n";
  // The index runs across sections: if the first cites two sources, the next section's first
  // citation is 3.
  out += "   - citations 是该段引用的原文出处数组，元素为 {index, page, snippet}，index 全局递增从 1 开始；"
         "page 若无法判断填 0；snippet 截取原文不超 60 字。\n";
  out += "6. outline 是数组，抽取文档自身的章节结构；anchor 与 detailed 中段落 anchor 对齐（如指向同一主题可复用）。\n";
  out += "7. keywords 是数组，5-10 个；anchor 指向 detailed 中最能解释该词的段落 anchor；若无法关联则 anchor 为空字符串。\n";
  out += "8. 严禁编造原文不存在的内容；不确定就留空。\n\n";
  out += fmt::format("长度约束：{}\n\n", lengthHint(length));
  out += "风格约束：\n";
  out += styleBrief(style);
  out += "\n\n输出 JSON Schema（字段名严格一致，缺失字段用空数组或空字符串）：\n";
  out +=
      "{\n  \"one_liner\": \"string\",\n  \"tldr\": [\"string\"],\n  \"detailed\": [\n    {\n"
      "      \"heading\": \"string\",\n      \"body\": \"markdown string\",\n      \"anchor\": \"sec-1\",\n"
      "      \"citations\": [\n        { \"index\": 1, \"page\": 12, \"snippet\": \"string\" }\n      ]\n    }\n"
      "  ],\n  \"outline\": [\n    { \"title\": \"string\", \"anchor\": \"sec-1\", \"page\": 0 }\n  ],\n"
      "  \"keywords\": [\n    { \"term\": \"string\", \"anchor\": \"sec-1\" }\n  ]\n}";
  return out;
}

// The request says the document follows, so the markdown has to stay last; the optional focus goes
// ahead of both.
std::string userPrompt(std::string_view focus, std::string_view markdown) {
  std::string out;
  if (std::string_view f = base::TrimSpace(focus); !f.empty()) out += fmt::format("本次总结的关注点：{}\n\n", f);
  out += "请总结下列文档正文：\n\n";
  out += markdown;
  return out;
}

}  // namespace brindell::service::summary
