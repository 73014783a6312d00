/*
 * Checks the log collection against real files in temporary directories. The tests go from a
 * single file's tail, through the layout and order of the sections, to the size cap and the file
 * name. Expected texts are spelled out byte by byte where they can be, and compared by prefix and
 * suffix where an error message is part of them.
 */
#include "service/feedback/logs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/text/text.h"
#include "testing/common/temp_dir.h"

namespace brindell::service::feedback {
namespace {

namespace fs = std::filesystem;

// Writes "line N" for each N from from to to, both included, and creates missing parent folders.
// Binary mode keeps eol as given on every platform.
void WriteLines(const fs::path& path, int from, int to, const std::string& eol = "\n") {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  for (int i = from; i <= to; ++i) out << "line " << i << eol;
}

// Of 5000 lines the last 3000 remain, so the first one kept is 2001. The CRLF endings show that
// the carriage return is dropped as well.
TEST(ReadLastLinesTest, KeepsTheLast3000) {
  testkit::TempDir tmp;
  WriteLines(tmp.path() / "a.log", 1, 5000, "\r\n");
  auto lines = readLastLines(tmp / "a.log");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 3000u);
  EXPECT_EQ(lines->front(), "line 2001");
  EXPECT_EQ(lines->back(), "line 5000");

  // An empty line in the middle counts as a line, and so does a last line without a line feed.
  std::ofstream(tmp.path() / "b.log", std::ios::binary) << "x\n\ny";
  EXPECT_EQ(*readLastLines(tmp / "b.log"), (std::deque<std::string>{"x", "", "y"}));

  // The length limit is inclusive: 65535 bytes pass, and one more fails the whole read.
  std::ofstream(tmp.path() / "edge.log", std::ios::binary) << std::string(kMaxLineBytes, 'e') << "\n";
  EXPECT_TRUE(readLastLines(tmp / "edge.log"));
  std::ofstream(tmp.path() / "long.log", std::ios::binary) << std::string(kMaxLineBytes + 1, 'e') << "\n";
  EXPECT_FALSE(readLastLines(tmp / "long.log"));
  EXPECT_FALSE(readLastLines(tmp / "missing.log"));
}

// The tree mixes files that qualify with near misses: another letter case, a further extension, a
// directory named like a log, an empty folder and a file outside any runtime folder.
TEST(CollectLogTextTest, SectionsInOrderWithFailuresInline) {
  testkit::TempDir tmp;
  const fs::path rt = tmp.path() / "runtimes";
  WriteLines(tmp.path() / "Brindell.log", 1, 2);
  WriteLines(rt / "llama" / "b.log", 1, 5000);
  WriteLines(rt / "llama" / "a.log.1.log", 7, 7);
  WriteLines(rt / "llama" / "c.LOG", 1, 1);
  WriteLines(rt / "llama" / "d.log.gz", 1, 1);
  fs::create_directories(rt / "llama" / "dir.log");
  fs::create_directories(rt / "whisper");
  // At 70000 bytes the second line is over the limit, so the section holds the error alone and
  // "short" is lost with it.
  std::ofstream(rt / "whisper" / "long.log", std::ios::binary) << "short\n" << std::string(70000, 'w') << "\n";
  WriteLines(rt / "loose.log", 1, 1);

  const std::string text = collectLogText(tmp.str());
  std::string want = "===== 主日志 =====\nline 1\nline 2\n\n";
  want += "===== 运行时日志: llama/a.log.1.log =====\nline 7\n\n";
  want += "===== 运行时日志: llama/b.log =====\n";
  for (int i = 2001; i <= 5000; ++i) want += "line " + std::to_string(i) + "\n";
  want += "\n===== 运行时日志: whisper/long.log =====\n读取日志失败: ";
  // Compared as a prefix because the error message goes on with the file's path in the temporary
  // directory.
  ASSERT_TRUE(base::HasPrefix(text, want)) << text.substr(0, 300);
  // One line feed ends the error line and one closes the section.
  EXPECT_TRUE(base::HasSuffix(text, "\n\n"));
  EXPECT_EQ(text.find("loose"), std::string::npos);
  EXPECT_EQ(text.find("c.LOG"), std::string::npos);
  EXPECT_EQ(text.find("d.log.gz"), std::string::npos);
}

TEST(CollectLogTextTest, NothingFoundIsEmpty) {
  testkit::TempDir tmp;
  EXPECT_EQ(collectLogText(tmp.str()), "");
  EXPECT_EQ(collectLogText(tmp / "absent"), "");
}

// Each file holds 1500 lines of 8001 bytes, about 12 million. One stays under the cap of 20971520,
// so the second is still read, and together they exceed it.
TEST(CollectLogTextTest, CutAt20MiBWithTheMarker) {
  testkit::TempDir tmp;
  const std::string line(8000, 'z');
  for (const char* name : {"a", "b"}) {
    const fs::path p = tmp.path() / "runtimes" / name / "r.log";
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    for (int i = 0; i < 1500; ++i) out << line << "\n";
  }
  const std::string text = collectLogText(tmp.str());
  EXPECT_EQ(text.size(), 20971452u);
  EXPECT_EQ(std::string_view(kLogTruncatedMarker).size(), 32u);
  EXPECT_TRUE(base::HasSuffix(text, kLogTruncatedMarker));
  // The cut keeps 20971420 bytes, so this is the last log byte before the marker.
  EXPECT_EQ(text[20971419], 'z');
}

// Single-digit month, day, hour, minute and second must each fill two places.
TEST(FeedbackLogFileNameTest, ZeroPadded) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(feedbackLogFileName(t), "brindell-feedback-logs-20260105-070309.txt");
}

}  // namespace
}  // namespace brindell::service::feedback
