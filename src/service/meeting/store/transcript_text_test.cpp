/*
 * Checks the transcript comparison functions with literal tables, hand-built CJK texts and one
 * randomised comparison, and checks the JSON form of a transcript delta. The prefix overlap is
 * tested on literals, then against a slow reference on short generated words, then on a text far
 * too long for that reference. The classification cases mix two ranges of code points that share
 * nothing, so the expected percentages follow from the counts chosen.
 */
#include "service/meeting/store/transcript_text.h"

#include "base/text/text.h"
#include "service/meeting/store/records.h"

#include <gtest/gtest.h>

namespace brindell::service::meeting {
namespace {

// n distinct CJK code points from first on, so that no run of them repeats.
std::string DistinctText(char32_t first, std::size_t n) {
  std::string out;
  // The ranges used below take three bytes per code point in UTF-8, which the byte offset in the
  // classification test relies on.
  for (std::size_t i = 0; i < n; ++i) base::AppendRune(out, first + static_cast<char32_t>(i));
  return out;
}

// The first n code points of s.
std::string FirstRunes(const std::string& s, std::size_t n) { return std::string(base::TruncateRunes(s, n)); }

TEST(TranscriptTextTest, NormaliseAndSplit) {
  EXPECT_EQ(normalizeTranscriptCompareText(" Hello,  World "), "Hello,World");
  // The ideographic space, the no-break space and the tab go too, which a test for the ASCII space
  // alone would miss.
  EXPECT_EQ(normalizeTranscriptCompareText("a\u3000b\u00a0c\td"), "abcd");

  // A colon, a closing quote and the mark 、 end no unit. Space after a mark opens the next unit, a
  // line feed right after a mark is a unit of its own, and empty text gives no units.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"你好。今天开会，讨论预算", {"你好。", "今天开会，", "讨论预算"}},
      {"a: b", {"a: b"}},
      {"", {}},
      {"One. Two?\nThree！", {"One.", " Two?", "\n", "Three！"}},
      {"“引号”、顿号", {"“引号”、顿号"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(splitTranscriptUnits(text), want) << text;
}

TEST(TranscriptTextTest, PrefixTrims) {
  EXPECT_EQ(trimTranscriptPrefixOverlap("get it", "budget"), "get it");  // 3 code points are not enough
  // The overlap is "the budget", 10 code points; the two spaces left in front of "is ours" go with
  // the trim.
  EXPECT_EQ(trimTranscriptPrefixOverlap("the budget  is ours", "we discussed the budget"), "is ours");
  EXPECT_EQ(trimTranscriptPrefixOverlap(" raw ", "elsewhere"), " raw ");  // unchanged, not even trimmed
  EXPECT_EQ(trimTranscriptPrefixOverlap("预算很多。好的", "我们讨论预算很多。"), "好的");

  // Passing a, b and c uses up the count of three whatever the spaces between them, which leaves "
  // d".
  EXPECT_EQ(trimTranscriptPrefixByNormalizedLength("a b c d", "abc"), "d");
  EXPECT_EQ(trimTranscriptPrefixByNormalizedLength("a b", "abcdef"), "");
  // An empty prefix skips nothing but still trims, unlike the overlap function when it finds no
  // overlap.
  EXPECT_EQ(trimTranscriptPrefixByNormalizedLength("  as is ", ""), "as is");
}

// The overlap by its definition: every length compared in full.
std::string OverlapByEveryLength(std::string_view text, std::string_view history) {
  const std::u32string t = transcriptRunes(text);
  const std::u32string h = transcriptRunes(history);
  std::size_t best = 0;
  for (std::size_t len = 1; len <= std::min(t.size(), h.size()); ++len) {
    // Compares the last len code points of the history with the first len of the text. A longer
    // match overwrites a shorter one, so best ends as the longest.
    if (h.compare(h.size() - len, len, t, 0, len) == 0) best = len;
  }
  if (best < 4) return std::string(text);
  return base::TrimmedCopy(transcriptUTF8(std::u32string_view(t).substr(best)));
}

TEST(TranscriptTextTest, PrefixOverlapMatchesEveryLengthComparedInFull) {
  // Few letters, so that overlaps nest and borders fall back often.
  std::uint32_t seed = 7;
  // Unsigned arithmetic wraps by definition, and the callers shift by 16 because the low bits of
  // such a generator repeat after short periods.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  auto word = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) base::AppendRune(out, (next() >> 16) % 3 == 0 ? U'预' : static_cast<char32_t>(U'a' + (next() >> 16) % 2));
    return out;
  };
  for (int i = 0; i < 3000; ++i) {
    const std::string text = word((next() >> 16) % 14);
    // Words have 0 to 13 code points, so empty input comes up as well. Odd rounds end the history
    // with up to 9 code points of the text, which gives overlaps on both sides of the minimum of
    // 4.
    const std::string history = word((next() >> 16) % 14) + (i % 2 ? FirstRunes(text, (next() >> 16) % 10) : "");
    ASSERT_EQ(trimTranscriptPrefixOverlap(text, history), OverlapByEveryLength(text, history))
        << "text " << text << " history " << history;
  }
}

TEST(TranscriptTextTest, PrefixOverlapOfALongRepetitiveFinalIsLinear) {
  // 400,000 repeated code points: every length overlaps, which compared in
  // full is some 10^11 steps.
  std::string history;
  for (int i = 0; i < 400000; ++i) base::AppendRune(history, U'好');
  const std::string text = history + "结束";
  EXPECT_EQ(trimTranscriptPrefixOverlap(text, history), "结束");
  EXPECT_EQ(trimTranscriptPrefixOverlap(history, history), "");
}

TEST(TranscriptTextTest, DedupeAgainstHistory) {
  struct Case {
    std::string text;
    std::string history;
    std::string want;
  };
  // " OK." has three code points besides its space, so its repeats stay, while the longer budget
  // sentence is dropped the second time. "Budget." survives a history holding "budget." because
  // case counts.
  const std::vector<Case> cases = {
      {"We need the budget. We need the budget. Fine.", "", "We need the budget. Fine."},
      {"OK. OK. OK.", "", "OK. OK. OK."},
      {"  a single unit  ", "", "a single unit"},
      {"the budget is approved", "we discussed the budget", "is approved"},
      {"we discussed the budget", "so we discussed the budget today", ""},
      {"   ", "history", ""},
      {"Budget. Hiring plan.", "We covered the budget.hiring", "Budget. Hiring plan."},
      {"New point. We covered it.", "so We covered it.", "New point."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dedupeTranscriptAgainstHistory(c.text, c.history), c.want) << c.text << " | " << c.history;
  }
}

TEST(TranscriptTextTest, ShingleCoverage) {
  EXPECT_EQ(transcriptShingleCoverage(U"abcdefg", U"abcdefghij", 8), 0);
  EXPECT_EQ(transcriptShingleCoverage(U"abcdefghij", U"abcdefg", 8), 0);
  EXPECT_EQ(transcriptShingleCoverage(U"abcdefghij", U"xxabcdefghijxx", 8), 100);
  // The runs are abcdefgh, bcdefghZ and cdefghZZ. The history holds the first, and 100 / 3 is cut
  // to 33.
  EXPECT_EQ(transcriptShingleCoverage(U"abcdefghZZ", U"abcdefghij", 8), 33);  // 1 of 3 runs
  EXPECT_EQ(transcriptShingleCoverage(U"abc", U"abc", 0), 0);
}

TEST(TranscriptTextTest, ClassifyLongFinals) {
  const std::string history = DistinctText(U'\u4e00', 300);
  // The first agree code points match the history and the rest occur nowhere in it.
  auto agreeing = [&](std::size_t agree, std::size_t total) {
    return FirstRunes(history, agree) + DistinctText(U'\u6000', total - agree);
  };
  struct Case {
    std::string name;
    std::string text;
    std::string history;
    std::string action;
    std::int64_t ratio;
    std::int64_t prefix;
  };
  // Percentages are cut, not rounded: 200 of 300 is 66 and 423 of 300 is 141. The pairs sit on
  // either side of the limits: a ratio of 140 drops and 141 does not, 70 drops and 66 does not, a
  // prefix of 85 drops and 84 does not.
  const std::vector<Case> cases = {
      {"420 agreeing in 270", agreeing(270, 420), history, "drop_snapshot", 140, 90},
      {"423 agreeing in 270", agreeing(270, 423), history, "none", 141, 90},
      {"300 agreeing in 255", agreeing(255, 300), history, "drop_snapshot", 100, 85},
      {"300 agreeing in 252", agreeing(252, 300), history, "none", 100, 84},
      {"first 210 of the history", FirstRunes(history, 210), history, "drop_snapshot", 70, 100},
      {"first 200 of the history", FirstRunes(history, 200), history, "none", 66, 100},
      {"199 code points", FirstRunes(history, 199), history, "none", 0, 0},
      {"history of 199", history, FirstRunes(history, 199), "none", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = classifyCumulativeTranscript(c.text, c.history);
    EXPECT_EQ(got.action, c.action);
    EXPECT_EQ(got.length_ratio_percent, c.ratio);
    EXPECT_EQ(got.prefix_similarity_percent, c.prefix);
    EXPECT_EQ(got.tail, c.action == "none" ? base::TrimmedCopy(c.text) : "");
  }

  // Runs that reach past code point 252 are not in the history, so the coverage falls just below
  // the 84 percent of agreeing code points.
  EXPECT_EQ(classifyCumulativeTranscript(agreeing(252, 300), history).content_coverage_percent, 83);

  // White space is ignored when the text begins with the history.
  std::string spaced = FirstRunes(history, 150) + " \n " + std::string(base::TruncateRunes(history.substr(450), 150));
  // spaced is the whole history with white space put in after 150 code points, which is byte 450.
  auto tail = classifyCumulativeTranscript(spaced + " 新的内容 ", history);
  EXPECT_EQ(tail.action, "emit_tail");
  EXPECT_EQ(tail.tail, "新的内容");
  // Extra white space is no new content, so the text is dropped instead of giving an empty tail.
  EXPECT_EQ(classifyCumulativeTranscript(history + "  ", history).action, "drop_snapshot");
}

TEST(TranscriptTextTest, DeltaJSONLeavesOutEmptyReplaceFields) {
  TranscriptDelta d;
  d.MeetingID = "m1";
  d.Source = "mix";
  d.Text = "hi";
  d.Operation = "replace";
  // false, 0 and 0.0 are still written. Comparing the dumped string checks the order of the keys
  // as well.
  EXPECT_EQ(ToJSON(d).dump(),
            R"({"meeting_id":"m1","source":"mix","text":"hi","is_final":false,"sequence":0,"timestamp_ms":0,)"
            R"("operation":"replace","start_time_seconds":0.0,"duration_seconds":0.0})");
}

}  // namespace
}  // namespace brindell::service::meeting
