/*
 * Checks both escapers against exact output, from markup in plain text to link targets with
 * allowed, refused and absent schemes.
 */
#include "quarrix/httpapi/escape.h"

#include <gtest/gtest.h>

namespace brindell::quarrix::httpapi {
namespace {

TEST(EscapeTest, Text) {
  EXPECT_EQ(EscapeHTML(R"(<script>alert("x" & 'y')</script>)"),
            "&lt;script&gt;alert(&#34;x&#34; &amp; &#39;y&#39;)&lt;/script&gt;");
  // Text keeps its UTF-8 bytes as they are, while the same character in a link target becomes
  // three percent escapes.
  EXPECT_EQ(EscapeHTML("中文 plain"), "中文 plain");
}

TEST(EscapeTest, LinkTargetsKeepOnlyWebAndMailSchemes) {
  struct Case {
    std::string url;
    std::string attr;
  };
  const std::string unsafe(kUnsafeURLPlaceholder);
  // The refused rows vary letter case, a leading blank and a tab inside the scheme, since each
  // must fail the exact comparison. "//cdn.example/x" has no colon and so counts as having no
  // scheme.
  const Case cases[] = {
      {"https://example.com/a?b=1&c=2", "https://example.com/a?b=1&amp;c=2"},
      {"HTTP://Example.com/", "HTTP://Example.com/"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"/search?q=x", "/search?q=x"},
      {"//cdn.example/x", "//cdn.example/x"},
      {"/path/with:colon", "/path/with:colon"},
      {"javascript:alert(1)", unsafe},
      {"JavaScript:alert(1)", unsafe},
      {" javascript:alert(1)", unsafe},
      {"java\tscript:alert(1)", unsafe},
      {"data:text/html;base64,PHNjcmlwdD4=", unsafe},
      {"vbscript:msgbox", unsafe},
      {"ftp://files.example/", unsafe},
      // Quotes cannot end the attribute, spaces and non-ASCII are escaped.
      {"https://x.example/\"onmouseover=\"a b", "https://x.example/%22onmouseover=%22a%20b"},
      {"https://x.example/中", "https://x.example/%E4%B8%AD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(EscapeURLAttr(c.url), c.attr);
  }
}

}  // namespace
}  // namespace brindell::quarrix::httpapi
