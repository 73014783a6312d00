/*
 * Pins the exact wording that the prompt functions produce in both languages, so a changed space
 * or line feed fails a test. The checks run from locale choice through the section table and
 * system text to the assembled prompts. regeneratingInput supplies one input full of edge cases,
 * and the shared prompt test renders it once per language. The functions under test need only
 * their arguments, so the tests run in any order without a model.
 */
#include "service/meeting/notes/notes_prompt.h"

#include <gtest/gtest.h>

#include "base/text/text.h"

namespace brindell::service::meeting {
namespace {

TEST(MeetingNotesPromptTest, LocalePicksTheLanguage) {
  // "EN-GB" checks lower-casing and that the region is dropped; " en_us " checks trimming and that
  // an underscore is accepted.
  for (const char* english : {"en", "EN-GB", " en_us "}) {
    SCOPED_TRACE(english);
    EXPECT_EQ(normalizeMeetingSummaryLocale(english), "en-us");
    EXPECT_TRUE(isMeetingSummaryEnglish(english));
  }
  // Chinese is the default and not a match on "zh": the empty locale, Japanese and French all end
  // up there.
  for (const char* chinese : {"", "zh", "ja", "fr-FR"}) {
    SCOPED_TRACE(chinese);
    EXPECT_EQ(normalizeMeetingSummaryLocale(chinese), "zh-cn");
    EXPECT_FALSE(isMeetingSummaryEnglish(chinese));
  }
}

TEST(MeetingNotesPromptTest, SectionsInDocumentOrder) {
  std::vector<std::string> keys;
  // Joining the three fields with "|" lets one vector comparison check the count, the order and
  // each field, and a failure prints readable rows.
  for (const auto& s : meetingSummarySections("en-us")) keys.push_back(s.Key + "|" + s.Heading + "|" + s.Fallback);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "overview|Overview|Not mentioned", "key_content|Key Content|Not mentioned",
                "discussion_points|Discussion Points|- Not mentioned", "decisions|Decisions|No explicit decisions",
                "action_items|Action Items|No explicit action items", "notes|Notes|Not mentioned"}));
  // The vector is reused, so the English rows must go before the Chinese ones are collected.
  keys.clear();
  for (const auto& s : meetingSummarySections("zh-cn")) keys.push_back(s.Key + "|" + s.Heading + "|" + s.Fallback);
  EXPECT_EQ(keys, (std::vector<std::string>{"overview|会议概览|未提及", "key_content|核心内容|未提及",
                                            "discussion_points|讨论要点|- 未提及", "decisions|决议事项|暂无明确决议",
                                            "action_items|待办任务|暂无明确待办", "notes|备注|未提及"}));
}

TEST(MeetingNotesPromptTest, SystemTextKeepsTheOpeningsTheValidatorLooksFor) {
  const std::string en = meetingSummarySystemText("en-us");
  const std::vector<std::string> openings = {
      "You are a professional meeting-notes assistant. Use only the meeting material provided by the user.",
      "Output plain Markdown only.", "The backend will provide the document title and section heading.",
      "Write the section body in English.", "Clean filler words, repeated phrases, and low-value small talk."};
  std::vector<std::string> lines = base::Split(en, "\n");
  // The count must be asserted before the loop, which indexes openings by line number and would
  // read past its end if the text had gained a line.
  ASSERT_EQ(lines.size(), openings.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(base::HasPrefix(lines[i], openings[i])) << lines[i];

  // Four openings, not five: the Chinese text has no line that sets the output language.
  const std::vector<std::string> zh_openings = {
      "你是专业的会议纪要助手。只能依据用户提供的会议资料，不得补充或猜测事实。", "只输出 Markdown 正文。",
      "后端会提供文档标题和章节标题。", "清理口头语、重复句和无意义寒暄。"};
  lines = base::Split(meetingSummarySystemText("zh-cn"), "\n");
  ASSERT_EQ(lines.size(), zh_openings.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(base::HasPrefix(lines[i], zh_openings[i])) << lines[i];
}

// Each field exercises one rule: padded title, name and role, a role without a name, a name
// without a role, an empty note, a transcript with outer white space, and previous notes ending in
// a space. Locale is left unset, so the test must choose it before building a prompt.
SummaryInput regeneratingInput() {
  SummaryInput in;
  in.Title = "  Launch review ";
  in.Participants = {{.Name = " Ada ", .Role = " PM "}, {.Name = "  ", .Role = "ghost"}, {.Name = "Bo"}};
  in.Note = "";
  in.TranscriptText = "\n line one\nline two \n";
  in.Mode = "regenerate";
  in.CurrentSummary.Content = "# Meeting Notes\n\nold ";
  in.ValidationFeedback = {"output is empty", "Markdown code fence is not closed"};
  return in;
}

TEST(MeetingNotesPromptTest, SharedPromptGolden) {
  SummaryInput in = regeneratingInput();
  in.Locale = "en-us";
  // "ghost" must not appear, since its entry has no name. "old " keeps its trailing space while
  // the transcript loses its outer white space. The two empty lines before the feedback come from
  // the regeneration line feed and the one that opens the feedback block.
  EXPECT_EQ(buildMeetingSummarySharedPrompt(in),
            "Output language: English.\n"
            "Rewrite and translate all meeting content into English. Keep only proper nouns, product names, model "
            "names, and participant names in their original form when necessary.\n"
            "Meeting metadata:\n"
            "Title: Launch review\n"
            "Participants: Ada（PM）, Bo\n"
            "User notes: Not mentioned\n"
            "Previous summary for replacement reference only:\n"
            "# Meeting Notes\n\nold \n"
            "Use it only as context. This request selects one section; output only that section body.\n"
            "Transcript material:\n"
            "line one\nline two\n"
            "\n"
            "\n"
            "The previous output failed validation. Fix these issues when writing the selected section body:\n"
            "- output is empty\n"
            "- Markdown code fence is not closed");

  // Only the locale changes. The labels, the "、" between participants and the words for the empty
  // note follow it; the title, previous notes and feedback issues pass through untranslated.
  in.Locale = "zh-cn";
  EXPECT_EQ(buildMeetingSummarySharedPrompt(in),
            "输出语言：中文。\n"
            "会议元信息：\n"
            "标题：Launch review\n"
            "参会人员：Ada（PM）、Bo\n"
            "用户笔记：未提及\n"
            "旧总结仅供替换参考：\n"
            "# Meeting Notes\n\nold \n"
            "仅作为上下文参考。本次请求会指定一个章节，你只输出该章节正文。\n"
            "会议转写资料：\n"
            "line one\nline two\n"
            "\n"
            "\n"
            "上一次输出未通过校验，请在本次指定章节正文中修复以下问题：\n"
            "- output is empty\n"
            "- Markdown code fence is not closed");

  // A first generation, or one over blank notes, leaves the previous notes out.
  SummaryInput first;
  first.Locale = "en-us";
  first.Mode = "regenerate";
  // The mode alone asks for regeneration, but blank content cancels it. The expected text
  // therefore also lacks the extra line feed and ends right after "hello\n".
  first.CurrentSummary.Content = "  ";
  first.TranscriptText = "hello";
  EXPECT_EQ(buildMeetingSummarySharedPrompt(first),
            "Output language: English.\n"
            "Rewrite and translate all meeting content into English. Keep only proper nouns, product names, model "
            "names, and participant names in their original form when necessary.\n"
            "Meeting metadata:\n"
            "Title: Not mentioned\n"
            "Participants: Not mentioned\n"
            "User notes: Not mentioned\n"
            "Transcript material:\n"
            "hello\n");
}

TEST(MeetingNotesPromptTest, SectionInstructionGolden) {
  // The fallback is expected twice, once from the general instruction and once from the action
  // items template, and the text ends without a line feed.
  EXPECT_EQ(buildMeetingSummarySectionInstruction("en-us", "action_items", "Action Items", "No explicit action items"),
            "Output only the body for this section: Action Items.\n"
            "The backend has already output the document title and this section heading. Do not output any line "
            "beginning with # or ##. Do not output other section headings.\n"
            "Do not output XML, HTML, JSON, or transcript verbatim. If there is no supported information, output "
            "exactly: No explicit action items\n\n"
            "Section body template:\n"
            "- Task: ...; Owner: Not specified; Due: Not specified; Status: Not specified\n"
            "Use \"Not specified\" for missing fields. If there are no explicit action items, output exactly: "
            "No explicit action items");
  // The heading and fallback are the caller's arguments, repeated as given; the locale selects the
  // words around them and the key selects the template.
  EXPECT_EQ(buildMeetingSummarySectionInstruction("zh-cn", "decisions", "决议事项", "暂无明确决议"),
            "只输出这个章节的正文：决议事项。\n"
            "后端已经输出了文档标题和本章节标题。禁止输出任何以 # 或 ## 开头的行，禁止输出其他章节标题。\n"
            "不要输出 XML、HTML、JSON，不要逐字复述转写原文。没有依据时请准确输出：暂无明确决议\n\n"
            "本章节正文模板：\n"
            "- 每条只写一个明确决议。\n如果没有明确决议，准确输出：暂无明确决议");
  // A key outside the table gives the general template, in which neither the heading "X" nor the
  // fallback "-" shows up.
  EXPECT_EQ(meetingSummarySectionBodyTemplate("en-us", "other", "X", "-"), "Plain Markdown body only. No heading.");
  EXPECT_EQ(meetingSummarySectionBodyTemplate("zh-cn", "other", "X", "-"), "只输出 Markdown 正文。不要输出标题。");
}

}  // namespace
}  // namespace brindell::service::meeting
