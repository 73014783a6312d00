/*
 * Feeds text straight into a session, with no process behind it, and checks what comes back out.
 * Text goes in through appendOutput and markDone closes it. poll reads finished lines once, moving
 * a cursor, while tail and allOutput look at the kept text without moving it. Offsets count lines
 * from the session's start, so they keep growing when old lines are dropped.
 */
#include "service/work/octool/exec/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace brindell::service::work::octool {
namespace {

constexpr int kRunningTailLinesForTest = 40;

// Finished lines from up to, but without, to: Lines(0, 2) is "line0\nline1\n".
std::string Lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += "line" + std::to_string(i) + "\n";
  return out;
}

TEST(SessionTest, RingKeepsTheNewestLinesWithAbsoluteOffsets) {
  session s("id", "cmd", nullptr, 20000, base::Time::Now());
  s.appendOutput(Lines(0, 12000));
  s.appendOutput(Lines(12000, 25000));
  auto r = s.poll(std::nullopt);
  // 25000 lines went in and 20000 are kept, so the first one left is 25000 - 20000 = 5000.
  EXPECT_EQ(r.Offset, 5000);
  EXPECT_EQ(r.NextOffset, 25000);
  EXPECT_EQ(r.Output.substr(0, 10), "line5000\nl");
  EXPECT_EQ(r.Status, "running");
  EXPECT_FALSE(r.ExitCode);

  // Nothing new: empty text, offset equal to the next offset.
  r = s.poll(std::nullopt);
  EXPECT_EQ(r.Output, "");
  EXPECT_EQ(r.Offset, 25000);
  EXPECT_EQ(r.NextOffset, 25000);

  // Lines dropped before they were polled move the cursor with the ring.
  s.appendOutput(Lines(25000, 50000));
  r = s.poll(10);
  EXPECT_EQ(r.Offset, 30000);
  EXPECT_EQ(r.NextOffset, 30010);
  // poll puts line feeds between lines but none after the last, hence the cut of one byte.
  EXPECT_EQ(r.Output, Lines(30000, 30010).substr(0, Lines(30000, 30010).size() - 1));
  // A limit of 0 means no limit: the remaining lines all come.
  EXPECT_EQ(s.poll(0).NextOffset, 50000);
}

TEST(SessionTest, UnfinishedLineStaysOutOfPollUntilTheEnd) {
  session s("id", "cmd", nullptr, 20000, base::Time::Now());
  s.appendOutput("abc");
  auto r = s.poll(std::nullopt);
  EXPECT_EQ(r.Output, "");
  EXPECT_EQ(r.NextOffset, 0);
  EXPECT_EQ(s.tail(40), "abc");
  s.appendOutput("de\nfg");
  EXPECT_EQ(s.tail(40), "abcde\nfg");
  EXPECT_EQ(s.tail(0), "");
  // The end turns the unfinished "fg" into a last line, which poll may then hand out.
  s.markDone(4, base::Time::Now());
  s.markDone(9, base::Time::Now());  // only the first end counts
  r = s.poll(std::nullopt);
  EXPECT_EQ(r.Output, "abcde\nfg");
  EXPECT_EQ(r.Status, "exited");
  EXPECT_EQ(r.ExitCode, 4);
  EXPECT_EQ(s.allOutput(), std::make_pair(std::string("abcde\nfg"), 4));
}

TEST(SessionTest, CarriageReturnLineFeedBecomesLineFeedAcrossPieces) {
  session s("id", "cmd", nullptr, 20000, base::Time::Now());
  // The piece ends in "\r", which can't be settled until the next piece shows whether "\n"
  // follows. The lone "\r" between c and d stays.
  s.appendOutput("a\r\nb\r");
  s.appendOutput("\nc\rd\n");
  EXPECT_EQ(s.poll(std::nullopt).Output, "a\nb\nc\rd");
}

TEST(SessionTest, EveryTextHandedOutIsRedacted) {
  session s("id", "cmd", [](const std::string& t) { return "<" + t + ">"; }, 20000, base::Time::Now());
  EXPECT_EQ(s.tail(40), "");  // empty text is not passed on
  s.appendOutput("x\ny");
  // The count covers finished lines only: one of them, plus the unfinished "y". The redactor gets
  // the joined text in one call.
  EXPECT_EQ(s.tail(1), "<x\ny>");
  EXPECT_EQ(s.poll(std::nullopt).Output, "<x>");
  EXPECT_EQ(s.allOutput().first, "<x\ny>");
}

TEST(SessionTest, ALongLineIsCutAndTheRestDroppedUntilItsEnd) {
  session s("id", "cmd", nullptr, 20000, base::Time::Now());
  // Three times the bound, in pieces, with a two-byte character across the cut.
  const std::string chunk(kMaxLineBytes - 1, 'a');
  s.appendOutput(chunk);
  // One byte of room is left and the character needs two, so it is dropped whole. The b's after it
  // must not fill that byte.
  s.appendOutput("\xC3\xA9");
  for (int i = 0; i < 2; ++i) s.appendOutput(std::string(kMaxLineBytes, 'b'));
  s.appendOutput("\r\nnext\n");
  auto r = s.poll(std::nullopt);
  EXPECT_EQ(r.Output, chunk + std::string(kLineCutMarker) + "\nnext");
  // The cut line still counts as one line.
  EXPECT_EQ(r.NextOffset, 2);

  // The unfinished line has the same bound.
  s.appendOutput(std::string(3 * kMaxLineBytes, 'c'));
  s.markDone(0, base::Time::Now());
  EXPECT_EQ(s.poll(std::nullopt).Output, std::string(kMaxLineBytes, 'c') + std::string(kLineCutMarker));
}

TEST(SessionTest, KeptBytesAreBoundedAndOlderLinesLeaveFirst) {
  session s("id", "cmd", nullptr, 20000, base::Time::Now());
  const std::string line(kMaxLineBytes / 2, 'x');
  const std::size_t lines = 3 * kMaxSessionBytes / line.size();
  for (std::size_t i = 0; i < lines; ++i) s.appendOutput(line + "\n");
  auto r = s.poll(std::nullopt);
  EXPECT_EQ(r.NextOffset, static_cast<std::int64_t>(lines));
  const std::int64_t kept = r.NextOffset - r.Offset;
  EXPECT_LE(static_cast<std::size_t>(kept) * line.size(), kMaxSessionBytes);
  // One more line would pass the bound, so no more lines are dropped than necessary.
  EXPECT_GT(static_cast<std::size_t>(kept + 1) * line.size(), kMaxSessionBytes);
  EXPECT_LE(s.allOutput().first.size(), kModelTextLimit);
  EXPECT_LE(s.tail(kRunningTailLinesForTest).size(), kModelTextLimit);
}

TEST(SessionTest, SnapshotShowsEndOnlyOnceExited) {
  base::Time start = base::Time::FromUnix(1700000000, 0, 0);
  session s("sid", "echo hi", nullptr, 20000, start);
  nlohmann::json j = s.snapshot();
  // Comparing the whole object also proves that exitCode and doneAt are absent while the command
  // runs.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"sessionId":"sid","command":"echo hi","status":"running",
    "startedAt":")" + start.Local().FormatRFC3339() + "\"}"));
  s.markDone(0, start.Add(std::chrono::seconds(5)));
  j = s.snapshot();
  EXPECT_EQ(j["status"], "exited");
  EXPECT_EQ(j["exitCode"], 0);
  EXPECT_EQ(j["doneAt"], start.Add(std::chrono::seconds(5)).Local().FormatRFC3339());
  EXPECT_TRUE(s.write("late", true).error().message() == "session is not running");
  // An empty write with false succeeds even after the end, unlike the one with text above.
  EXPECT_TRUE(s.write("", false));
}

}  // namespace
}  // namespace brindell::service::work::octool
