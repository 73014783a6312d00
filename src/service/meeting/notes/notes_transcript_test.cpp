/*
 * Checks the cleaning and cutting steps one by one and then together through
 * condenseMeetingTranscriptForPrompt. For the cuts, distinctRunes builds text in which each
 * character occurs once, and keptRanges uses that to turn the output back into positions that can
 * be compared with computed ranges.
 */
#include "service/meeting/notes/notes_transcript.h"

#include <gtest/gtest.h>

#include "base/text/text.h"
#include "service/meeting/store/transcript_text.h"

namespace brindell::service::meeting {
namespace {

// n distinct Han characters: nothing in it collapses or is filler.
std::u32string distinctRunes(std::size_t n) {
  std::u32string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char32_t>(0x4E00 + i));
  return out;
}

// The pieces of a condensed transcript between its markers, as code-point
// ranges of the original.
std::vector<textRange> keptRanges(const std::string& condensed, const std::u32string& original) {
  std::vector<textRange> out;
  for (const std::string& piece : base::Split(condensed, std::string(kMeetingTranscriptOmittedMarker))) {
    std::u32string runes = transcriptRunes(piece);
    // The position is unambiguous only because no character of original repeats; text with repeats
    // could match too early.
    auto at = original.find(runes);
    EXPECT_NE(at, std::u32string::npos);
    out.push_back({static_cast<std::int64_t>(at), static_cast<std::int64_t>(at + runes.size())});
  }
  return out;
}

TEST(MeetingNotesTranscriptTest, CondenseKeepsHeadTailAndTheNoteAnchor) {
  // The expected ranges below rest on this length: 1000 - 58 leaves 942 code points to share out.
  ASSERT_EQ(base::RuneCount(kMeetingTranscriptOmittedMarker), 58u);
  const std::u32string t = distinctRunes(10000);
  const std::string text = transcriptUTF8(t);
  const std::string word_at_5000 = transcriptUTF8(t.substr(5000, 4));
  const std::string word_at_100 = transcriptUTF8(t.substr(100, 5));
  struct Case {
    std::string name;
    std::string note;
    std::vector<textRange> want;
  };
  // Without an anchor, 942 splits into 471 and 471. With one, 235 go to the window and 353 and 354
  // to head and tail. For the anchor at 100 the window starts at 0, since 100 - 117 is negative,
  // and ends at 235, so it merges into the head and only two ranges remain.
  const std::vector<Case> cases = {
      {"no note", "", {{0, 471}, {9529, 10000}}},
      {"note absent from the transcript", "something else entirely", {{0, 471}, {9529, 10000}}},
      {"short words never anchor", transcriptUTF8(t.substr(5000, 3)), {{0, 471}, {9529, 10000}}},
      {"anchor in the middle", "see " + word_at_5000 + ".", {{0, 353}, {4883, 5118}, {9646, 10000}}},
      {"anchor inside the head", word_at_100, {{0, 353}, {9646, 10000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = condenseMeetingTranscriptForPrompt(text, 1000, c.note);
    EXPECT_EQ(keptRanges(got, t), c.want);
  }
  // A budget equal to the length cuts nothing.
  EXPECT_EQ(condenseMeetingTranscriptForPrompt(text, 10000, "x"), text);
}

TEST(MeetingNotesTranscriptTest, AnchorIsTheLongestNoteWordAndTheEarlierOfEqualOnes) {
  const std::u32string t = U"aaaa alpha beta gamma delta";
  EXPECT_EQ(transcriptNoteAnchorIndex(t, "  "), -1);
  EXPECT_EQ(transcriptNoteAnchorIndex(t, "beta，gamma"), 16);  // longer wins
  // The order in the note decides, although "gamma" stands earlier in the transcript, at 16.
  EXPECT_EQ(transcriptNoteAnchorIndex(t, "delta gamma"), 22);  // equal length: the earlier note word
  EXPECT_EQ(transcriptNoteAnchorIndex(t, "alp"), -1);          // 3 code points never anchor
  EXPECT_EQ(transcriptNoteAnchorIndex(t, "zzzzzz alpha"), 5);  // absent words are passed over
}

TEST(MeetingNotesTranscriptTest, MergeTextRanges) {
  EXPECT_TRUE(mergeTextRanges({}).empty());
  // {-5, 3} is clamped to {0, 3}, and {4, 2} becomes the empty {4, 4}, which touches nothing and
  // stays. {20, 25} touches {10, 20} and extends it, while {15, 18} lies inside.
  EXPECT_EQ(mergeTextRanges({{10, 20}, {-5, 3}, {20, 25}, {4, 2}, {15, 18}}),
            (std::vector<textRange>{{0, 3}, {4, 4}, {10, 25}}));
}

TEST(MeetingNotesTranscriptTest, SanitiseDropsFillerAndRepeatedLines) {
  // The first line is filler, and the lone "\r" ends a line too, so the second sentence is
  // compared once trimmed and dropped as a repeat.
  EXPECT_EQ(sanitizeMeetingTranscriptForPrompt("嗯嗯嗯\r\n好的，我们开始。\r  好的，我们开始。  \n\n"),
            "好的，我们开始。");
  // The last "a line" stays because "another" stands between it and the first.
  EXPECT_EQ(sanitizeMeetingTranscriptForPrompt("a line\nOK!\nanother\na line"), "a line\nanother\na line");
  // Only filler: the whole text stays, with its repeats collapsed.
  EXPECT_EQ(sanitizeMeetingTranscriptForPrompt("哈哈哈哈哈哈哈哈\r\nOK!"), "哈哈哈哈哈哈\nOK!");
  EXPECT_EQ(sanitizeMeetingTranscriptForPrompt(" \n\t"), "");
}

TEST(MeetingNotesTranscriptTest, FillerLines) {
  for (const char* filler : {"OK!", "Yes, yes.", "哈哈哈哈哈哈哈哈", "“嗯”……", "--", "Hmm hmm", "好好"}) {
    EXPECT_TRUE(isMeetingTranscriptFillerLine(filler)) << filler;
  }
  // These only contain or begin with a filler word; a line is filler when one single word makes up
  // all of it.
  for (const char* speech : {"OK let's go", "好的", "no way", "yesno"}) {
    EXPECT_FALSE(isMeetingTranscriptFillerLine(speech)) << speech;
  }
  EXPECT_TRUE(repeatedStringOnly("abab", "ab"));
  EXPECT_FALSE(repeatedStringOnly("ab", "ab"));
  EXPECT_FALSE(repeatedStringOnly("aba", "ab"));
  EXPECT_EQ(stripMeetingTranscriptDelimiters("《a-b》 c…"), "abc");
}

TEST(MeetingNotesTranscriptTest, CollapseRepeats) {
  EXPECT_EQ(collapseMeetingTranscriptRepeats("我们我们我们我们我们"), "我们我们我们");
  EXPECT_EQ(collapseMeetingTranscriptRepeats("啊啊啊啊啊啊啊啊啊啊"), "啊啊啊啊啊啊");
  // Three repeats are not more than the three kept, so nothing changes.
  EXPECT_EQ(collapseMeetingTranscriptRepeats("好的好的好的，开始"), "好的好的好的，开始");
  EXPECT_EQ(collapseMeetingTranscriptRepeats("go, go, go, go, go, now"), "go, go, go, now");
  // Separator-only phrases are not collapsed as phrases.
  EXPECT_EQ(collapseRepeatedPhraseRuns("-.-.-.-.-.", 12, 3), "-.-.-.-.-.");
  EXPECT_EQ(repeatedTranscriptPhraseAt(U"abc", 0, 12), (std::pair<std::size_t, std::size_t>{0, 0}));
  // The phrase "xy" fits four times into the first eight code points, and the final "z" stays
  // outside the count.
  EXPECT_EQ(repeatedTranscriptPhraseAt(U"xyxyxyxyz", 0, 12), (std::pair<std::size_t, std::size_t>{2, 4}));
  EXPECT_FALSE(transcriptPhraseHasContent(U"“…”"));
}

}  // namespace
}  // namespace brindell::service::meeting
