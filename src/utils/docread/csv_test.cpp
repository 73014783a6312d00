#include "utils/docread/csv.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brindell::utils::docread
