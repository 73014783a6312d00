/*
 * Checks two helpers for page-embedded data: cutting a balanced JSON span out of script text, and
 * reading one object's fields into variables. The reader tests issue all their reads first and
 * look at the shared error once at the end, which is how callers are expected to use it.
 */
#include "quarrix/engine/common/embedded.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brindell::quarrix::engine::common {
namespace {

TEST(BalancedJSONTest, Spans) {
  struct Case {
    std::string text;
    std::size_t start;
    std::optional<std::string> span;
  };
  // The first row starts at index 4, the outer bracket; its span is 11 characters long, so the
  // index after it is 15.
  const Case cases[] = {
      {R"(x = [1, [2], 3]; y = [4])", 4, "[1, [2], 3]"},
      // Brackets and escaped quotes inside strings do not count.
      {R"([{"t": "a]b", "u": "q\"]"}, "]"] tail])", 0, R"([{"t": "a]b", "u": "q\"]"}, "]"])"},
      {R"([1, [2)", 0, std::nullopt},
      // The span starts where it is told to, opening character or not.
      {R"(ab[1])", 0, "ab[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = balancedJSON(c.text, c.start, '[', ']');
    ASSERT_EQ(got.has_value(), c.span.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first, *c.span);
    // The second value is an index into the whole text, not into the span.
    EXPECT_EQ(got->second, c.start + c.span->size());
  }
}

TEST(JSONRecordReaderTest, KeysMatchExactlyThenWithoutLetterCase) {
  // "URL" differs from "url" in case alone, so the exact key has to win, while "title" has just a
  // folded match.
  auto j = base::Json::parse(R"({"URL": "folded", "url": "exact", "Title": "t", "Nested": {"Dest_Url": "d"},
                                 "n": 7, "other": 1})");
  JSONRecordReader r(j, "doc");
  std::string url, title, dest, missing = "kept";
  std::int64_t n = 0;
  r.Text("url", url);
  r.Text("title", title);
  r.Text("missing", missing);
  // The nested reader is a temporary, but it shares its error slot with r, so the check below
  // covers it too.
  r.Object("nested").Text("dest_url", dest);
  r.Int64("N", n);
  EXPECT_FALSE(r.error().has_value()) << *r.error();
  EXPECT_EQ(url, "exact");
  EXPECT_EQ(title, "t");
  EXPECT_EQ(dest, "d");
  EXPECT_EQ(missing, "kept");
  EXPECT_EQ(n, 7);
}

// The same three reads run on every row; the first failure must survive the later ones. 1.5 must
// fail rather than be rounded, and [1] fails before any field is read.
TEST(JSONRecordReaderTest, WrongTypesFail) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"url": 3})", R"(doc: field "url": want text, got number)"},
      {R"({"n": 1.5})", R"(doc: field "n": want integer, got number)"},
      {R"({"inner": {"url": ["x"]}})", R"(doc.inner: field "url": want text, got array)"},
      {R"({"inner": "x"})", R"(doc.inner: want object, got text)"},
      {R"([1])", R"(doc: want object, got array)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto j = base::Json::parse(c.json);
    JSONRecordReader r(j, "doc");
    std::string url;
    std::int64_t n = 0;
    r.Text("url", url);
    r.Int64("n", n);
    r.Object("inner").Text("url", url);
    ASSERT_TRUE(r.error().has_value());
    EXPECT_EQ(*r.error(), c.error);
  }
  // Nulls read as absent.
  auto j = base::Json::parse(R"({"url": null, "inner": null})");
  JSONRecordReader r(j, "doc");
  std::string url = "kept";
  r.Text("url", url);
  r.Object("inner").Text("url", url);
  EXPECT_FALSE(r.error().has_value());
  EXPECT_EQ(url, "kept");
}

}  // namespace
}  // namespace brindell::quarrix::engine::common
