/*
 * Pins down the text and URL helpers of the meta-search by exact output. Most tests walk a table
 * of inputs and wanted results, and stream the input into the failure message so that a broken row
 * can be told from its neighbours. The expected strings double as the specification: a change to
 * the URL parser shows up first in ParseFailures, then in the link resolution and canonical form
 * checks that expect cleaned addresses.
 */
#include "quarrix/search/text.h"

#include <gtest/gtest.h>

#include "quarrix/search/url.h"

namespace brindell::quarrix::search {
namespace {

TEST(CanonicalURLTest, NormalisesAndUnwraps) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A wrapped value counts only when it is an http or https address. With u=/local and
  // target=https..., u is passed over and target is taken; with only an ftp value the wrapper
  // itself is the result.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"  https://Example.COM/Path/#frag  ", "https://example.com/Path"},
      {"https://example.com/path///", "https://example.com/path"},
      {"https://example.com/", "https://example.com/"},
      {"https://example.com", "https://example.com"},
      {"https://EXAMPLE.com:8443/a?Q=1#x", "https://example.com:8443/a?Q=1"},
      {"http://www.example.com/a", "http://www.example.com/a"},
      {"https://user@Example.com/a/", "https://user@example.com/a"},
      // Redirect wrappers, in the order url, u, target, to.
      {"https://r.example/jump?url=https%3A%2F%2FSite.example%2Fdoc%2F", "https://site.example/doc"},
      {"https://r.example/jump?u=/local&target=https%3A%2F%2Fsite.example%2Fx", "https://site.example/x"},
      {"https://r.example/jump?to=http%3A%2F%2Fsite.example%2Fy&u=", "http://site.example/y"},
      {"https://r.example/jump?url=ftp%3A%2F%2Fsite.example", "https://r.example/jump?url=ftp%3A%2F%2Fsite.example"},
      // Escaped twice: unescaped once by the query, once more here.
      {"https://r.example/?url=https%253A%252F%252Fsite.example%252Fz", "https://site.example/z"},
      // Nested wrappers unwrap fully.
      {"https://a.example/?u=https%3A%2F%2Fb.example%2F%3Furl%3Dhttps%253A%252F%252Fc.example%252Fend%252F",
       "https://c.example/end"},
      // A bad escape in the value is used as it is; it does not start with http.
      {"https://r.example/?u=%25zz&to=https%3A%2F%2Fok.example", "https://ok.example"},
      // Not a URL: returned trimmed.
      {" http://exa mple.com/%zz ", "http://exa mple.com/%zz"},
      {"ht tp://x", "ht tp://x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalURL(c.in), c.want) << c.in;
}

TEST(CanonicalURLTest, KeysThatStayApart) {
  EXPECT_NE(CanonicalURL("http://example.com/a"), CanonicalURL("https://example.com/a"));
  EXPECT_NE(CanonicalURL("https://www.example.com/a"), CanonicalURL("https://example.com/a"));
  EXPECT_NE(CanonicalURL("https://example.com/A"), CanonicalURL("https://example.com/a"));
  EXPECT_EQ(CanonicalURL("https://r.example/?url=https%3A%2F%2Fexample.com%2Fa"),
            CanonicalURL("https://example.com/a"));
}

TEST(AbsURLTest, ResolvesAgainstTheBase) {
  struct Case {
    const char* base;
    const char* link;
    const char* want;
  };
  // Resolution keeps the host's case, unlike the canonical form, and escapes blanks and non-ASCII
  // bytes. A link or base that does not parse gives the link back unchanged.
  const Case cases[] = {
      {"https://www.so.com", "", ""},
      {"https://www.so.com", "  /link?m=1 ", "https://www.so.com/link?m=1"},
      {"https://www.so.com", "link", "https://www.so.com/link"},
      {"https://www.so.com/s/q", "../up", "https://www.so.com/up"},
      {"https://www.so.com", "//cdn.example/x", "https://cdn.example/x"},
      {"https://www.so.com", "?q=2", "https://www.so.com?q=2"},
      {"https://www.so.com", "HTTPS://Other.example/a b", "https://Other.example/a%20b"},
      {"https://www.so.com", "/中文", "https://www.so.com/%E4%B8%AD%E6%96%87"},
      {"https://www.so.com", "javascript:void(0)", "javascript:void(0)"},
      {"https://www.so.com", "/bad%zz", "/bad%zz"},
      {"::not a base", "/x", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(AbsURL(c.base, c.link), c.want) << c.base << " + " << c.link;
}

TEST(SinceTest, MillisecondTexts) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // Values round to whole milliseconds with halves going up: 400us gives 0s, 500us gives 1ms and
  // 1234.5ms gives 1.235s. Once hours appear, zero minutes are still written.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {microseconds(400), "0s"},
      {microseconds(500), "1ms"},
      {microseconds(2499), "2ms"},
      {milliseconds(15), "15ms"},
      {milliseconds(1200), "1.2s"},
      {microseconds(1234500), "1.235s"},
      {milliseconds(63045), "1m3.045s"},
      {milliseconds(3600500), "1h0m0.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(MillisecondText(c.d), c.want) << c.d.count();
}

TEST(TextTest, QueryAndHTMLText) {
  EXPECT_EQ(EncodeQuery("onnx runtime 文档&x"), "onnx+runtime+%E6%96%87%E6%A1%A3%26x");
  EXPECT_EQ(NormalizeQuery({"q", 0}).Page, 1);
  EXPECT_EQ(NormalizeQuery({"q", -3}).Page, 1);
  // Only the page number is corrected; the blanks around the query text survive.
  EXPECT_EQ(NormalizeQuery({" Q ", 4}).Text, " Q ");
  // The ideographic space U+3000 counts as white space, just as U+00A0 does for CollapseSpace
  // below.
  EXPECT_EQ(TextFromHTML("  <b>Fast</b>\u3000&amp;\n <i>safe</i> "), "Fast & safe");
  EXPECT_EQ(TextFromHTML(""), "");
  EXPECT_EQ(CollapseSpace("\u00a0a \t b\u3000"), "a b");
}

TEST(UserAgentContextTest, CarriesOnlyText) {
  base::Context bg;
  EXPECT_EQ(UserAgentFromContext(bg), "");
  EXPECT_EQ(UserAgentFromContext(WithUserAgent(bg, "agent/1")), "agent/1");
  // A value stored under the plain string "user-agent" is not picked up, so the key has to be the
  // one WithUserAgent uses.
  EXPECT_EQ(UserAgentFromContext(base::WithValue(bg, "user-agent", std::string("other"))), "");
}

TEST(URLTest, ParseFailures) {
  // In order: control character, bad escape, colon in the first segment because a scheme cannot
  // start with a digit, empty scheme, port that is no number, bad escape in the fragment.
  for (const char* raw : {"http://x/\x01", "http://x/%zz", "1a:b/c", ":nothing", "http://x:port/", "x#%g"}) {
    EXPECT_FALSE(ParseURL(raw).has_value()) << raw;
  }
  // A colon is accepted after a scheme, after the first slash and inside a bracketed host.
  for (const char* raw : {"http://x:8080/a", "mailto:a@b", "a:b/c:d", "/a:b", "./a:b", "a/b:c", "http://[::1]:80/"}) {
    EXPECT_TRUE(ParseURL(raw).has_value()) << raw;
  }
}

}  // namespace
}  // namespace brindell::quarrix::search
