/*
 * Holds the validator to exact lists of messages. Most documents come from englishNotes, which
 * builds notes that pass, so that a case changes one section and sees what this alone brings
 * about. Table-driven cases cover the general rules, the action table and tags in very long
 * answers, and a last test calls the small helpers directly.
 */
#include "service/meeting/notes/notes_validation.h"

#include <gtest/gtest.h>

#include "base/text/text.h"

namespace brindell::service::meeting {
namespace {

using Problems = std::vector<std::string>;

// English notes with the given bodies, keyed by heading; unnamed sections
// get a body without letters, so that only the given ones count.
std::string englishNotes(const std::map<std::string, std::string>& bodies = {}) {
  std::string out = "# Meeting Notes\n\n";
  for (const char* h : {"Overview", "Key Content", "Discussion Points", "Decisions", "Action Items", "Notes"}) {
    auto it = bodies.find(h);
    // The default body "-" is neither blank nor a letter nor a Han character, so it leaves the
    // language balance to the sections a case fills in.
    out += std::string("## ") + h + "\n" + (it == bodies.end() ? "-" : it->second) + "\n\n";
  }
  return out;
}

// The unit is appended whole, so a character of several bytes such as "中" stays valid UTF-8, and n
// counts characters there.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Notes of a meeting in which nothing was said must still pass: every heading is present, and
// plain sentences stand where a table could be.
const std::string kEmptyEnglish =
    "# Meeting Notes\n\n## Overview\nNot mentioned\n\n## Key Content\nNot mentioned\n\n## Discussion Points\n"
    "- Not mentioned\n\n## Decisions\nNo explicit decisions\n\n## Action Items\nNo explicit action items\n\n"
    "## Notes\nNot mentioned\n";
const std::string kEmptyChinese =
    "# 会议纪要\n\n## 会议概览\n未提及\n\n## 核心内容\n未提及\n\n## 讨论要点\n- 未提及\n\n## 决议事项\n暂无明确决议\n\n"
    "## 待办任务\n暂无明确待办\n\n## 备注\n未提及\n";

TEST(MeetingNotesValidationTest, Rules) {
  const std::string kTemplate = "output must contain the fixed meeting summary template headings";
  struct Case {
    std::string name;
    std::string notes;
    Problems want;
  };
  // The whole list is compared, so an extra message or another order fails the case too. The text
  // of 19 code points expects two messages because it is too short and has no headings either. In
  // the last case the 200 Han characters under an English heading go unreported, as the complete
  // Chinese set is found first and the English body check never runs.
  const std::vector<Case> cases = {
      {"blank", " \n\t ", {"output is empty"}},
      {"empty English document", kEmptyEnglish, {}},
      {"empty Chinese document", kEmptyChinese, {}},
      {"19 code points",
       "一二三四五六七八九十一二三四五六七八九",
       {"output must contain at least 20 characters", kTemplate}},
      {"fenced whole",
       "```markdown\n" + kEmptyEnglish + "```",
       {"output must not wrap the entire summary in a Markdown code fence"}},
      {"stray fence", englishNotes({{"Notes", "```python"}}), {"Markdown code fence is not closed"}},
      {"closing tag", englishNotes({{"Notes", "text</div>"}}), {"output must not contain XML or HTML boundary tags"}},
      {"boundary tag",
       englishNotes({{"Notes", "<Transcript id=1> x"}}),
       {"output must not contain XML or HTML boundary tags"}},
      {"reasoning", englishNotes({{"Overview", "Analysis: the user wants"}}), {"output contains model reasoning"}},
      {"prompt echo",
       englishNotes({{"Overview", "You are a professional meeting-notes assistant."}}),
       {"output must not contain prompt instructions"}},
      {"second title",
       englishNotes({{"Notes", "# Meeting Notes"}}),
       {"output must not repeat the meeting summary document title"}},
      {"repeated heading",
       englishNotes({{"Notes", "## Overview\nagain"}}),
       {"output must not repeat fixed meeting summary section headings"}},
      {"missing heading", base::ReplaceAll(kEmptyEnglish, "## Decisions\n", ""), {kTemplate}},
      {"40 Han, 60 letters",
       englishNotes({{"Overview", repeat("中", 40) + repeat("a", 60)}}),
       {"English summary body must not be mostly Chinese"}},
      {"40 Han, 80 letters", englishNotes({{"Overview", repeat("中", 40) + repeat("a", 80)}}), {}},
      {"29 Han", englishNotes({{"Overview", repeat("中", 29)}}), {}},
      {"both heading sets are judged Chinese",
       kEmptyChinese + "\n" + englishNotes({{"Overview", repeat("中", 200)}}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validateMeetingSummary(c.notes), c.want);
  }
}

TEST(MeetingNotesValidationTest, ActionItemTable) {
  // A header row and its separator, both with four cells: they go through the column check like
  // any row, but their cells are not tested for blanks.
  const std::string header = "| Task | Owner | Due | Status |\n|---|---|---|---|\n";
  struct Case {
    std::string name;
    std::string body;
    Problems want;
  };
  const std::vector<Case> cases = {
      {"well formed", header + "| Ship | Ada | Friday | open |", {}},
      {"three cells", header + "| Ship | Ada | Friday |", {"action item table must contain four columns"}},
      {"empty second cell", header + "| Ship |  | Friday | open |", {"missing action item fields must use 未指定"}},
      {"empty first cell", header + "|  | Ada | Friday | open |", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each body is checked twice: inside full notes, which also proves that the action heading
    // lets the table check run, and then directly under a bare heading, where no template is asked
    // for.
    EXPECT_EQ(validateMeetingSummary(englishNotes({{"Action Items", c.body}})), c.want);
    EXPECT_EQ(validateActionItemTable("## Action Items\n" + c.body), c.want);
  }
  // A table under the next heading is not the action table.
  EXPECT_TRUE(validateMeetingSummary(englishNotes({{"Notes", "| a | b |"}})).empty());
  // Under the Chinese heading too, header row included.
  EXPECT_EQ(validateActionItemTable("## 待办任务\n| a | b |\n"),
            Problems{"action item table must contain four columns"});
  // Three rows of four cells, with 未指定 filling the fields that are not known. The third row is the
  // first whose cells are tested for blanks.
  EXPECT_TRUE(validateActionItemTable(
                  "## 待办任务\n| 任务 | 负责人 | 截止 | 状态 |\n|-|-|-|-|\n| a | 未指定 | 未指定 | 未指定 |\n")
                  .empty());
}

TEST(MeetingNotesValidationTest, TagsAreFoundInLongAnswersWithoutRunningOutOfStack) {
  const std::string kTags = "output must not contain XML or HTML boundary tags";
  // Long enough that a matcher recursing once per character would be likely to exhaust its stack.
  const std::string long_run(200000, 'a');
  struct Case {
    std::string body;
    bool tag;
  };
  // The first two differ only in the final ">", which decides whether the long run is a tag at
  // all. "<<Title>>" matches from its second "<", in spite of the capital. "<br/>" passes, since a
  // closing tag needs its slash right after the "<".
  const std::vector<Case> cases = {
      {"<notes " + long_run, false},
      {"<notes " + long_run + ">", true},
      {"</" + std::string(200000, ' ') + "div\t\n >", true},
      {"</" + long_run, false},
      {"a < b and c > d, <<Title>>", true},
      {"a < b and c > d </ 9x>", false},
      {"<notesx> <meetings>", false},
      {"<br/> 1 <= 2", false},
  };
  for (const auto& c : cases) {
    // Cut to 40 bytes, or a failure would print the whole run of 200000.
    SCOPED_TRACE(c.body.substr(0, 40));
    const Problems got = validateMeetingSummary(englishNotes({{"Notes", c.body}}));
    // Looks for the tag message alone, so other findings would not disturb these cases.
    EXPECT_EQ(std::find(got.begin(), got.end(), kTags) != got.end(), c.tag);
  }
}

TEST(MeetingNotesValidationTest, Parts) {
  // Blanks around the closing fence do not matter, but it needs a line of its own: "```x```" is a
  // single line and not wrapped.
  EXPECT_TRUE(summaryWrappedInCodeFence("```\nx\n  ```  "));
  EXPECT_FALSE(summaryWrappedInCodeFence("```x```"));
  // The indented "## H" goes and "#tag" stays. The last line had no line feed in the input and
  // gets one in the result.
  EXPECT_EQ(removeSummaryHeadingLines("# T\nbody\n  ## H\n#tag"), "body\n#tag\n");
  EXPECT_EQ(extractSummaryHeadingCounts("## A \n##B\n  ##  A\n## C"), (std::map<std::string, int>{{"A", 2}, {"C", 1}}));
  // Two of the three lines count: the blanks around the first are trimmed, while the "!" makes the
  // second a different line.
  EXPECT_EQ(countSummaryDocumentTitles(" # Meeting Notes \n# Meeting Notes!\n# Meeting Notes", "# Meeting Notes"), 2);
}

}  // namespace
}  // namespace brindell::service::meeting
