/*
 * Drives one writer at a time with raw event-stream bytes and checks the updates it emits, the
 * messages it logs and the text it keeps. A shared fixture collects the updates in order, so a
 * test writes an event and then looks at the newest one. The cases run from line framing through
 * segment identity, timing and overlap joining to finals weighed against the history, and end with
 * the line cap. Within a test the writer keeps its state, so later events depend on earlier ones.
 */
#include "service/meeting/live/transcript_sse_writer.h"

#include "logger/logger.h"
#include "service/meeting/live/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace brindell::service::meeting {
namespace {

using testutil::MeetingLogs;

// Holds the writer together with what its callbacks touch. Members are destroyed in reverse order,
// so writer_, declared last, goes before deltas and audio_seconds, which its callbacks reach
// through this; keep it last.
class SSEWriterTest : public ::testing::Test {
 protected:
  // Builds the writer on first use and returns the same one afterwards. The audio callback reads
  // audio_seconds when it is called, so a test may change the value between events.
  meetingTranscriptSSEWriter& Writer() {
    if (!writer_) {
      writer_ = std::make_unique<meetingTranscriptSSEWriter>(
          "meeting-1", "mix", [this](const TranscriptDelta& d) { deltas.push_back(d); },
          std::make_shared<logger::Logger>(logs), [this] { return audio_seconds; });
    }
    return *writer_;
  }
  // The first line feed completes the data line, so its update is already in deltas when this
  // returns; the second gives a blank line, which adds no update.
  void Data(const std::string& json) { Writer().Write("data: " + json + "\n\n"); }
  // Needs at least one update. The reference points into the vector, so a later event that grows
  // deltas can leave it dangling.
  const TranscriptDelta& Last() { return deltas.back(); }

  std::shared_ptr<MeetingLogs> logs = std::make_shared<MeetingLogs>();
  double audio_seconds = 0;
  std::vector<TranscriptDelta> deltas;

 private:
  std::unique_ptr<meetingTranscriptSSEWriter> writer_;
};

TEST_F(SSEWriterTest, FramesLinesAndIgnoresControlAndNonDataLines) {
  // Three data lines with a blank or [DONE] payload count as control lines. Three others count as
  // non-data, among them the upper-case DATA:, since the prefix match is case-sensitive. The bare
  // line feed is logged as neither.
  for (const char* line : {"data: [DONE]\n", "data:\n", "data:   \n", "DATA: {\"text\":\"x\"}\n", "event: transcript\n",
                           ": comment\n", "\n"}) {
    EXPECT_EQ(Writer().Write(line), std::string(line).size());
  }
  EXPECT_TRUE(deltas.empty());
  EXPECT_EQ(logs->Of("meeting ASR SSE control line", logger::Level::kInfo).size(), 3u);
  EXPECT_EQ(logs->Of("meeting ASR SSE non-data line", logger::Level::kInfo).size(), 3u);

  // The event is cut in the middle of its JSON, so only the carriage return and line feed of the
  // second write complete it.
  Writer().Write("data: {\"type\":\"partial\",");
  EXPECT_TRUE(deltas.empty()) << "half a line waits";
  Writer().Write("\"text\":\"hello\"}\r\n");
  ASSERT_EQ(deltas.size(), 1u);
  Writer().Write("data: {\"type\":\"partial\",\"text\":\"hello there\"}");
  EXPECT_EQ(deltas.size(), 1u);
  Writer().Finish();
  ASSERT_EQ(deltas.size(), 2u) << "the answer's last line is handled at its end";
  EXPECT_EQ(Last().Text, "hello there");

  Writer().Write("data: not json\n");
  // A numeric text is logged as a parse failure, like the broken JSON before it, whereas an event
  // lacking text altogether is only logged as ignored.
  Writer().Write("data: {\"text\":5}\n");
  Writer().Write("data: {\"type\":\"partial\"}\n");
  EXPECT_EQ(deltas.size(), 2u);
  EXPECT_EQ(logs->Of("meeting ASR SSE JSON parse failed", logger::Level::kWarn).size(), 2u);
  EXPECT_EQ(logs->Of("meeting ASR SSE data ignored without text or delta", logger::Level::kInfo).size(), 1u);
  // Counts the data lines with a real payload, whether they parse or not: two previews, the broken
  // line, the numeric text and the event without text. The control and non-data lines above add
  // nothing.
  EXPECT_EQ(Writer().rawLineCount(), 5);
}

TEST_F(SSEWriterTest, FirstPreviewOpensTheSourcesFirstSegment) {
  Data(R"({"type":"partial","text":"hello"})");
  ASSERT_EQ(deltas.size(), 1u);
  const TranscriptDelta& d = Last();
  EXPECT_EQ(d.MeetingID, "meeting-1");
  EXPECT_EQ(d.Source, "mix");
  EXPECT_EQ(d.SegmentID, "mix-0");
  EXPECT_EQ(d.Sequence, 0);
  EXPECT_EQ(d.ReplaceFromSequence, 0);
  EXPECT_EQ(d.ReplaceToSequence, 0);
  EXPECT_EQ(d.Operation, "replace");
  EXPECT_TRUE(d.Transient);
  EXPECT_FALSE(d.IsFinal);
  EXPECT_EQ(d.TimestampMS, 0);
}

TEST_F(SSEWriterTest, SegmentIdsAndFinality) {
  Data(R"({"type":"final","text":"hello world","segment_id":7})");
  EXPECT_EQ(Last().SegmentID, "7");
  EXPECT_TRUE(Last().IsFinal);
  // A blank segment_id is passed over in favour of id. The new segment takes the next sequence, 1,
  // after segment 7 took 0.
  Data(R"({"type":"final","text":"next one","segment_id":"  ","id":"a1"})");
  EXPECT_EQ(Last().SegmentID, "a1");
  EXPECT_EQ(Last().Sequence, 1);

  // Finality and cumulativeness are separate answers: an online event is cumulative but not final,
  // while sentence_final is final but not cumulative. The is_final flag alone makes a partial
  // final.
  struct Case {
    std::string type, mode;
    bool is_final, final, cumulative;
  } cases[] = {{"sentence_final", "", false, true, false},
               {"", "offline", false, true, true},
               {"", "online", false, false, true},
               {"transcript.done", "", false, true, false},
               {"partial", "", true, true, true},
               {"delta", "", false, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(transcriptEventIsFinal(c.type, c.mode, c.is_final), c.final) << c.type << "/" << c.mode;
    EXPECT_EQ(isCumulativeFunASRTextEvent(c.type, c.mode), c.cumulative) << c.type << "/" << c.mode;
  }
  const nlohmann::json half(2.5), blank("  "), seven(7);
  EXPECT_EQ(firstStringValue({nullptr, &blank, &half}), "2") << "halves round to even";
  EXPECT_EQ(firstStringValue({&seven, &half}), "7");
}

TEST_F(SSEWriterTest, TimingFromHintsHistoryAndAudio) {
  // Where only the end and the duration are given, the start is their difference: 10 - 4 = 6.
  // Millisecond keys are scaled to seconds, a numeric string is accepted, and a start of -3
  // becomes 0.
  struct Case {
    std::string event;
    double start, duration;
  } cases[] = {
      {R"({"type":"final","text":"a b c","segment_id":"t1","start_ms":1500,"end_ms":4000})", 1.5, 2.5},
      {R"({"type":"final","text":"d e f","segment_id":"t2","start_time":"2.5","duration":1})", 2.5, 1},
      {R"({"type":"final","text":"g h i","segment_id":"t3","end_seconds":10,"duration":4})", 6, 4},
      {R"({"type":"final","text":"j k l","segment_id":"t4","start_seconds":-3,"duration_ms":500})", 0, 0.5},
  };
  for (const auto& c : cases) {
    Data(c.event);
    ASSERT_FALSE(deltas.empty());
    EXPECT_DOUBLE_EQ(Last().StartTimeSeconds, c.start) << c.event;
    EXPECT_DOUBLE_EQ(Last().DurationSeconds, c.duration) << c.event;
  }
  // The last final ended at 10 s; 12.3456 s of audio so far.
  audio_seconds = 12.3456;
  // Without a hint the preview starts at the furthest end of the finals, 10 s from t3, although t4
  // came later and ended at 0.5 s. The duration runs up to the audio so far: 12.3456 - 10 =
  // 2.3456, rounded to 2.346.
  Data(R"({"type":"partial","text":"still talking"})");
  EXPECT_DOUBLE_EQ(Last().StartTimeSeconds, 10);
  EXPECT_DOUBLE_EQ(Last().DurationSeconds, 2.346);

  EXPECT_FALSE(numberValue(nlohmann::json("abc")));
  EXPECT_EQ(numberValue(nlohmann::json(" 2.5s ")).value(), 2.5);
  EXPECT_FALSE(numberValue(nlohmann::json(true)));
  // The limit counts code points, not bytes: a, b and 你 are kept whole although they take five
  // bytes in UTF-8.
  EXPECT_EQ(trimLogText("  ab你好  ", 3), "ab你...");
  EXPECT_EQ(trimLogText("ab", 0), "");
}

TEST_F(SSEWriterTest, PiecesJoinAtTheirOverlap) {
  Data(R"({"type":"delta","text":"we agreed to"})");
  // The tail "agreed to" matches the head of this piece and is kept once; the remainder is
  // appended without a space.
  Data(R"({"type":"delta","text":"agreed to ship it"})");
  EXPECT_EQ(Writer().activeText(), "we agreed toship it");
  // This piece already stands inside the active text, so the text stays as it was.
  Data(R"({"type":"delta","text":"ship"})");
  EXPECT_EQ(Writer().activeText(), "we agreed toship it");
  EXPECT_EQ(Last().SegmentID, "mix-0");
}

TEST_F(SSEWriterTest, FinalsAgainstTheHistory) {
  Data(R"({"type":"final","text":"first part.","segment_id":"s1"})");
  Data(R"({"type":"final","text":"second part.","segment_id":"s2"})");
  ASSERT_EQ(deltas.size(), 2u);
  Data(R"({"type":"partial","text":"open"})");
  // The history joins its finals without a space, yet this text still counts as equal to it. The
  // open preview is cleared even though no update goes out.
  Data(R"({"type":"final","text":"first part. second part."})");
  EXPECT_EQ(deltas.size(), 3u) << "a final equal to the history gives nothing";
  EXPECT_TRUE(Writer().activeText().empty());

  Data(R"({"type":"final","operation":"replace","text":"first part. second part.","segment_id":"s1"})");
  ASSERT_EQ(deltas.size(), 4u) << "a replace of a known segment skips the history checks";
  EXPECT_EQ(Last().Sequence, 0);
  EXPECT_TRUE(Last().IsFinal);
  // The history is rebuilt from the segments in sequence order: the new text of s1, then the
  // untouched text of s2.
  EXPECT_EQ(Writer().emittedText(), "first part. second part.second part.");

  // The repeated "Thanks a lot." is cut, but "Thanks." stays, being only the beginning of the
  // sentence after it.
  Data(R"({"type":"final","text":"Thanks. Thanks a lot. Thanks a lot.","segment_id":"s3"})");
  EXPECT_EQ(Last().Text, "Thanks. Thanks a lot.");
}

TEST_F(SSEWriterTest, ALineLongerThanTheCapIsDroppedAndTheNextOneStillCounts) {
  struct Case {
    std::string name;
    std::size_t line_bytes;  // of the long line, without its line feed
    std::size_t piece;       // written this many bytes at a time
    bool dropped;
    std::string after;  // the final that follows it, new to the history
  };
  // Pieces of 4096 bytes divide the cap exactly, 256 to a line, so a line at the cap has all its
  // bytes written before its line feed arrives in the next piece. Each following final has its own
  // word because one writer serves all cases and remembers earlier finals.
  const std::vector<Case> cases = {
      {"at the cap, one piece", kMeetingTranscriptMaxLine, kMeetingTranscriptMaxLine + 1, false, "alpha"},
      {"at the cap, in pieces", kMeetingTranscriptMaxLine, 4096, false, "bravo"},
      {"over the cap, one piece", kMeetingTranscriptMaxLine + 1, kMeetingTranscriptMaxLine + 2, true, "charlie"},
      {"over the cap, in pieces", kMeetingTranscriptMaxLine + 1, 4096, true, "delta"},
      {"16 MiB without a line feed, in pieces", 16 * kMeetingTranscriptMaxLine, 64 * 1024, true, "echo"},
  };
  auto count = [&](const char* message, logger::Level level) { return logs->Of(message, level).size(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deltas.clear();
    // The logs pile up over the cases, so each case compares against the counts taken before it.
    const std::size_t warned = count("meeting ASR SSE line too long dropped", logger::Level::kWarn);
    const std::size_t handled = count("meeting ASR SSE non-data line", logger::Level::kInfo);
    // The prefix "event: " takes 7 bytes, so the line is exactly line_bytes long. If kept, it is
    // logged as a non-data line, which tells it apart from a dropped one.
    const std::string line = "event: " + std::string(c.line_bytes - 7, 'x') + "\n" +
                             "data: {\"type\":\"final\",\"text\":\"" + c.after + "\"}\n";
    std::size_t most_pending = 0;
    for (std::size_t at = 0; at < line.size(); at += c.piece) {
      Writer().Write(std::string_view(line).substr(at, c.piece));
      most_pending = std::max(most_pending, Writer().pendingBytes());
    }
    EXPECT_LE(most_pending, kMeetingTranscriptMaxLine);
    EXPECT_EQ(count("meeting ASR SSE line too long dropped", logger::Level::kWarn) - warned, c.dropped ? 1u : 0u);
    EXPECT_EQ(count("meeting ASR SSE non-data line", logger::Level::kInfo) - handled, c.dropped ? 0u : 1u);
    ASSERT_EQ(deltas.size(), 1u) << "the line after it";
    EXPECT_EQ(Last().Text, c.after);
  }
  // A long last line without its line feed is not handled at the end either.
  deltas.clear();
  // The payload alone fills the cap, so the JSON around it takes the line over. It would be a
  // valid final if kept, so the empty deltas show that it was dropped.
  Writer().Write("data: {\"type\":\"final\",\"text\":\"" + std::string(kMeetingTranscriptMaxLine, 'y') + "\"}");
  Writer().Finish();
  EXPECT_TRUE(deltas.empty());
  EXPECT_EQ(Writer().pendingBytes(), 0u);
}
}  // namespace
}  // namespace brindell::service::meeting
