/*
 * Puts a finished answer through a chain of checks and gathers their messages in the order of the
 * checks, so one answer can be told of several problems at once. Blank text ends the chain
 * immediately. Length, fences, tags and telltale phrases are looked at first, then the template
 * check picks a language by its full set of six headings and, for English, weighs the body too.
 * The action table is checked last, and only if an action heading occurs. The line-based helpers
 * share one splitter, whose pieces are views into the caller's text.
 */
#include "service/meeting/notes/notes_validation.h"

#include <algorithm>
#include <array>

#include <re2/re2.h>

#include "base/text/text.h"
#include "service/meeting/notes/notes_prompt.h"

namespace brindell::service::meeting {
namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kHeadingPrefix = "## ";
constexpr std::string_view kTitlePrefix = "# ";
constexpr int kMostlyChineseMinHan = 30;

// The patterns run over whole model answers: RE2 matches in time linear in
// the text and without recursing per character, so no answer is too long.
// Latin-1 mode takes the answer byte by byte (the patterns are ASCII), so
// broken UTF-8 in it cannot stop a match.
const RE2& compiledTagPattern(const char* pattern, bool case_sensitive) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_case_sensitive(case_sensitive);
  // A pattern that does not compile matches nothing and, with logging off, says nothing. After an
  // edit, the tests that expect a tag are what shows it.
  o.set_log_errors(false);
  // Nothing frees this object, so a caller must keep the reference in a function-local static, as
  // both callers below do. A call per match would allocate a new pattern each time.
  return *new RE2(pattern, o);  // compiled once, kept for the process
}

// The input blocks of a prompt, opened or closed, in any case.
const RE2& boundaryTagPattern() {
  // The \b after the name keeps longer words out: "<notes id=1>" matches, "<notesx>" does not.
  // [^>]* also runs over line feeds, but a ">" has to come in the end, so "<notes" with none after
  // it is no tag.
  static const RE2& re = compiledTagPattern(
      R"(</?[\t\n\v\f\r ]*(meeting|transcript|title|participants|notes|previous_summary|transcript_chunk)\b[^>]*>)",
      false);
  return re;
}

const RE2& closingTagPattern() {
  // Any name will do here, but it must start with a letter and no attributes may follow: "</div >"
  // matches, "</ 9x>" does not. The letter ranges name both cases, so matching with case loses
  // nothing.
  static const RE2& re = compiledTagPattern(R"(</[\t\n\v\f\r ]*[A-Za-z][A-Za-z0-9_-]*[\t\n\v\f\r ]*>)", true);
  return re;
}

bool containsTag(std::string_view s) {
  const re2::StringPiece text(s.data(), s.size());
  return RE2::PartialMatch(text, boundaryTagPattern()) || RE2::PartialMatch(text, closingTagPattern());
}

// Compared with the lowered text, so the Latin markers must be written in lower case here; one
// with a capital would never be found.
constexpr std::array<std::string_view, 5> kReasoningMarkers = {"<think>", "</think>", "analysis:", "分析过程：",
                                                               "推理过程："};

// Searched in the text as it stands, not lowered, so a hit needs the same wording and the same
// case.
constexpr std::array<std::string_view, 6> kPromptEchoes = {
    "You are a professional meeting-notes assistant",
    "The backend will provide the document title and section heading",
    "Understood. I will use only the provided meeting material",
    "你是专业的会议纪要助手",
    "后端会提供文档标题和章节标题",
    "已收到。我将只依据提供的会议资料",
};

// Written without "## ", because they are looked up among the keys of extractSummaryHeadingCounts,
// which have lost it.
constexpr std::array<std::string_view, 6> kChineseHeadings = {"会议概览", "核心内容", "讨论要点",
                                                              "决议事项", "待办任务", "备注"};
constexpr std::array<std::string_view, 6> kEnglishHeadings = {"Overview",  "Key Content",  "Discussion Points",
                                                              "Decisions", "Action Items", "Notes"};
// These keep their "## ", since they are compared with whole trimmed lines. "行动项" opens an action
// table but is not one of the six template headings, so it cannot stand in for "待办任务" there.
constexpr std::array<std::string_view, 3> kActionHeadings = {"## 行动项", "## 待办任务", "## Action Items"};

// The result has at least one element, so back() may be called on it: empty text gives one empty
// line, and "a\n" gives "a" and "". Carriage returns stay on the lines, and callers trim them. The
// text must outlive the views.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

bool isHeadingLine(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  // Both prefixes are needed, as "## H" does not start with "# ". "#tag" and "### H" count as
  // body.
  return base::HasPrefix(t, kTitlePrefix) || base::HasPrefix(t, kHeadingPrefix);
}

bool isActionHeading(std::string_view trimmed) {
  return std::find(kActionHeadings.begin(), kActionHeadings.end(), trimmed) != kActionHeadings.end();
}

bool isHan(char32_t r) {
  // The basic Han block, Extension A and the compatibility ideographs. Chinese punctuation such as
  // "。" lies outside them and is not counted.
  return (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF) || (r >= 0xF900 && r <= 0xFAFF);
}

std::size_t countOccurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  // Hits do not overlap: six backticks in a row hold two fences, four hold one. The part must not
  // be empty, or the search would stay at the same place forever.
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// Whether all six headings are there, and whether any is there twice.
struct headingPresence {
  bool all = true;
  bool repeated = false;
};

headingPresence presenceOf(const std::map<std::string, int>& counts, const std::array<std::string_view, 6>& headings) {
  headingPresence p;
  for (std::string_view h : headings) {
    auto it = counts.find(std::string(h));
    // A heading that is absent counts as 0. The two flags are independent, so a set can be
    // incomplete and still have a repeated heading; callers look at repeated only once all is
    // true.
    const int n = it == counts.end() ? 0 : it->second;
    if (n == 0) p.all = false;
    if (n > 1) p.repeated = true;
  }
  return p;
}

}  // namespace

std::vector<std::string> validateMeetingSummary(std::string_view notes) {
  // Trimming comes first because summaryWrappedInCodeFence expects the fence at the very first
  // byte and the closing one on the very last line.
  const std::string_view s = base::TrimSpace(notes);
  if (s.empty()) return {"output is empty"};
  std::vector<std::string> problems;
  // Counted in code points, not bytes: 19 Chinese characters take 57 bytes and are still too
  // short.
  if (base::RuneCount(s) < static_cast<std::size_t>(kMeetingSummaryMinChars)) {
    problems.push_back("output must contain at least " + std::to_string(kMeetingSummaryMinChars) + " characters");
  }
  // A wrapped answer gets this message alone, whatever its number of fences. Otherwise an odd
  // count means one was left open: a single "```python" gives 1.
  if (summaryWrappedInCodeFence(s)) {
    problems.push_back("output must not wrap the entire summary in a Markdown code fence");
  } else if (countOccurrences(s, kFence) % 2 == 1) {
    problems.push_back("Markdown code fence is not closed");
  }
  if (containsTag(s)) {
    problems.push_back("output must not contain XML or HTML boundary tags");
  }
  const std::string lowered = base::ToLower(s);
  if (std::any_of(kReasoningMarkers.begin(), kReasoningMarkers.end(),
                  [&](std::string_view m) { return base::Contains(lowered, m); })) {
    problems.push_back("output contains model reasoning");
  }
  if (std::any_of(kPromptEchoes.begin(), kPromptEchoes.end(),
                  [&](std::string_view p) { return base::Contains(s, p); })) {
    problems.push_back("output must not contain prompt instructions");
  }
  for (std::string& p : validateMeetingSummaryTemplate(s)) problems.push_back(std::move(p));
  // Only a gate: the substring also occurs inside "### Action Items", where
  // validateActionItemTable, which goes by whole lines, then finds no action section and reports
  // nothing.
  if (std::any_of(kActionHeadings.begin(), kActionHeadings.end(),
                  [&](std::string_view h) { return base::Contains(s, h); })) {
    for (std::string& p : validateActionItemTable(s)) problems.push_back(std::move(p));
  }
  return problems;
}

bool summaryWrappedInCodeFence(std::string_view text) {
  if (!base::HasPrefix(text, kFence)) return false;
  const auto all = lines(text);
  // The size check matters for a lone "```", which is first and last line at once. Text ending in
  // a line feed has an empty last line and is not seen as wrapped, hence the trimming in the
  // caller.
  return all.size() > 1 && base::TrimSpace(all.back()) == kFence;
}

std::vector<std::string> validateMeetingSummaryTemplate(std::string_view text) {
  std::vector<std::string> problems;
  // Each language's title is counted by itself, so one Chinese and one English title together
  // pass.
  if (countSummaryDocumentTitles(text, kMeetingSummaryTitleChinese) >= 2 ||
      countSummaryDocumentTitles(text, kMeetingSummaryTitleEnglish) >= 2) {
    problems.push_back("output must not repeat the meeting summary document title");
  }
  const auto counts = extractSummaryHeadingCounts(text);
  constexpr std::string_view kRepeated = "output must not repeat fixed meeting summary section headings";
  // Chinese first: notes carrying both sets are judged as Chinese.
  if (headingPresence zh = presenceOf(counts, kChineseHeadings); zh.all) {
    if (zh.repeated) problems.emplace_back(kRepeated);
    return problems;
  }
  if (headingPresence en = presenceOf(counts, kEnglishHeadings); en.all) {
    if (en.repeated) problems.emplace_back(kRepeated);
    for (std::string& p : validateEnglishSummaryBodyLanguage(text)) problems.push_back(std::move(p));
    return problems;
  }
  // Reached when neither set is complete. Five of six headings end here, and a repeated one among
  // them is not mentioned.
  problems.emplace_back("output must contain the fixed meeting summary template headings");
  return problems;
}

std::vector<std::string> validateEnglishSummaryBodyLanguage(std::string_view text) {
  // The heading lines go first so that the fixed English headings do not add letters to the
  // balance.
  const std::string body = removeSummaryHeadingLines(text);
  std::int64_t han = 0;
  std::int64_t letters = 0;
  for (std::size_t i = 0; i < body.size();) {
    std::size_t size = 0;
    char32_t r = base::DecodeRune(body, i, &size);
    i += size;
    if (isHan(r)) ++han;
    if ((r >= U'A' && r <= U'Z') || (r >= U'a' && r <= U'z')) ++letters;
  }
  // Both conditions must hold. 40 Han with 60 letters fails, as 40 > 30; with 80 letters it
  // passes, as 40 > 40 is false. 29 Han pass even without a single letter.
  if (han >= kMostlyChineseMinHan && han > letters / 2) return {"English summary body must not be mostly Chinese"};
  return {};
}

std::vector<std::string> validateActionItemTable(std::string_view text) {
  bool in_action = false;
  int rows = 0;
  for (std::string_view line : lines(text)) {
    std::string_view t = base::TrimSpace(line);
    if (base::HasPrefix(t, kHeadingPrefix)) {
      // The first other heading after the action section ends the scan. Other headings before it
      // are passed over, as in_action is still false.
      if (in_action && !isActionHeading(t)) break;
      in_action = isActionHeading(t);
      continue;
    }
    // Prose in the section is ignored, so a line such as "No explicit action items" needs no
    // table.
    if (!in_action || !base::HasPrefix(t, "|")) continue;
    while (!t.empty() && t.front() == '|') t.remove_prefix(1);
    while (!t.empty() && t.back() == '|') t.remove_suffix(1);
    // The outer bars are gone by now, all of them and not just one at each end. "|| Ada | Friday |
    // open |" is thus left with three cells and fails the column count, while "|  | Ada | Friday |
    // open |" keeps its blank first cell.
    const std::vector<std::string> cells = base::Split(t, "|");
    if (cells.size() != 4) return {"action item table must contain four columns"};
    // The first two rows are the header and its separator.
    if (++rows < 3) continue;
    // Starts at 1, so the first cell may be blank; the other three may not.
    for (std::size_t i = 1; i < cells.size(); ++i) {
      if (base::IsBlank(cells[i])) return {"missing action item fields must use 未指定"};
    }
  }
  return {};
}

std::string removeSummaryHeadingLines(std::string_view text) {
  std::string out;
  for (std::string_view line : lines(text)) {
    if (isHeadingLine(line)) continue;
    out += line;
    out += '\n';
  }
  return out;
}

std::map<std::string, int> extractSummaryHeadingCounts(std::string_view text) {
  std::map<std::string, int> counts;
  for (std::string_view line : lines(text)) {
    std::string_view t = base::TrimSpace(line);
    // The line is trimmed before the prefix test and the name after it, so "## A " and "  ##  A"
    // both count for "A". "##B" lacks the space and is not counted.
    if (base::HasPrefix(t, kHeadingPrefix)) ++counts[base::TrimmedCopy(t.substr(kHeadingPrefix.size()))];
  }
  return counts;
}

int countSummaryDocumentTitles(std::string_view text, std::string_view title) {
  int count = 0;
  for (std::string_view line : lines(text)) {
    // The whole line is compared, so title must be passed with its leading "# ".
    if (base::TrimSpace(line) == title) ++count;
  }
  return count;
}

}  // namespace brindell::service::meeting
