/*
 * Runs the CSV reader over short texts held whole and over files in a temporary directory, and
 * compares records and exact error messages. Tables of cases drive most of the checks: the text or
 * file goes through the reader, and the result is matched with the wanted value beside it. The
 * streaming test also parses the same text whole, so both ways in are held to one long record.
 */
#include "utils/docread/csv.h"

#include "base/file.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace brindell::utils::docread {
namespace {

using Records = std::vector<CsvRecord>;

TEST(CsvTest, QuotedFieldsLineEndsAndEmptyLines) {
  struct Case {
    const char* name;
    std::string text;
    Records want;
  };
  const std::vector<Case> cases = {
      {"plain, no final line end", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"empty fields", ",\na,\n", {{"", ""}, {"a", ""}}},
      {"quotes hold commas and doubled quotes", "\"x, y\",\"say \"\"hi\"\"\"\n", {{"x, y", "say \"hi\""}}},
      {"a quoted field spans lines, CRLF read as LF",
       "id,note\r\n1,\"two\r\nlines\"\r\n",
       {{"id", "note"}, {"1", "two\nlines"}}},
      {"empty lines are skipped", "a\n\n\r\nb\n", {{"a"}, {"b"}}},
      {"spaces are kept", " a , b \n", {{" a ", " b "}}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    auto got = ParseCSV(c.text);
    // An assertion ends the whole test at the first text that fails to parse, since reading *got
    // below needs a value; a mere mismatch lets the later cases run.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CsvTest, ErrorsNameLineAndColumn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a,b\n1,2\n3\n", "record on line 3: wrong number of fields"},
      {"a,b\n\n1,2,3\n", "record on line 3: wrong number of fields"},
      {"a,b\"c\n", "parse error on line 1, column 4: bare \" in non-quoted field"},
      {"\"ab\"c,d\n", "parse error on line 1, column 4: extraneous or missing \" in quoted field"},
      {"x\n\"open\nstill open\n", "record on line 2; parse error on line 3, column 12: extraneous or missing \" in "
                                  "quoted field"},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseCSV(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), want) << text;
  }
}

// A file read as a stream: the same records as the whole text, in pieces
// small and large, with only the first fields of each handed out.
TEST(CsvTest, FilesAreStreamed) {
  testkit::TempDir dir;
  std::string text = "id,\"note\"\r\n";
  std::string long_field(200'000, 'x');
  // Record 2000 exceeds the 64 KiB read piece, so its line takes several reads; every other one
  // spans two lines. The header has index 0, so index and id agree.
  for (int i = 1; i <= 3000; ++i) text += std::to_string(i) + ",\"" + (i == 2000 ? long_field : "a\nb") + "\"\n";
  ASSERT_TRUE(base::WriteFileAtomic(dir / "a.csv", text));
  std::vector<std::pair<std::size_t, CsvRecord>> seen;
  auto count = ReadCSVFile(dir / "a.csv", 1, [&](std::size_t i, CsvRecord&& r, std::size_t fields) {
    EXPECT_EQ(fields, 2u);
    if (i == 0 || i == 2000 || i == 3000) seen.emplace_back(i, std::move(r));
  });
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 3001u);
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, CsvRecord>>{{0, {"id"}}, {2000, {"2000"}}, {3000, {"3000"}}}));
  auto whole = ParseCSV(text);
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)[2000], (CsvRecord{"2000", long_field}));

  // Problems: a narrow record after wide ones, a line past the cap (a sparse
  // file of 1 GiB), a quoted field that never ends, and no regular file.
  ASSERT_TRUE(base::WriteFileAtomic(dir / "narrow.csv", "a,b,c\n1,2,3\n4\n"));
  ASSERT_TRUE(base::WriteFileAtomic(dir / "long.csv", "a\n"));
  ASSERT_EQ(::truncate((dir / "long.csv").c_str(), 1LL << 30), 0);
  ASSERT_TRUE(base::WriteFileAtomic(dir / "open.csv", "a\n\"" + std::string(1u << 20, '\n')));
  std::filesystem::create_symlink("/dev/zero", dir / "zero.csv");
  ASSERT_EQ(::mkfifo((dir / "fifo.csv").c_str(), 0600), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"narrow.csv", "record on line 3: wrong number of fields"},
      {"long.csv", "line 2 is longer than 16777216 bytes"},
      {"open.csv", "record on line 2; parse error on line 1048577, column 2: extraneous or missing \" in quoted field"},
      {"zero.csv", (dir / "zero.csv") + " is not a regular file"},
      {"fifo.csv", (dir / "fifo.csv") + " is not a regular file"},
      {"missing.csv", "open " + (dir / "missing.csv") + ": No such file or directory"},
  };
  for (const auto& [file, want] : cases) {
    auto got = ReadCSVFile(dir / file, 1, [](std::size_t, CsvRecord&&, std::size_t) {});
    ASSERT_FALSE(got) << file;
    EXPECT_EQ(got.error().message(), want) << file;
    // Compared both ways: content errors must not carry the open code.
    EXPECT_EQ(got.error().code() == kCsvOpenFailed, file == "zero.csv" || file == "fifo.csv" || file == "missing.csv");
  }
}

}  // namespace
}  // namespace brindell::utils::docread
