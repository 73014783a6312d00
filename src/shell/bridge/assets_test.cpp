// The panel's files as the build leaves them: a page, a script and a style
// sheet under hashed names, each beside its precompressed forms.
#include "shell/bridge/assets.h"

#include "testing/http/recorder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brindell::shell {
namespace {

using testkit::NewRequest;
using testkit::ResponseRecorder;

constexpr std::string_view kScript = "app-0123456789abcdef.js";

// Static because a handler keeps a pointer to the tree and must not outlive it. The compressed
// entries are plain marker texts, so a response body tells which stored form was served.
const base::EmbeddedTree& BuiltPanel() {
  static const base::EmbeddedTree tree({
      {"index.html", "<html><head></head><body><script src=\"/app-0123456789abcdef.js\"></script></body></html>"},
      {"index.html.gz", "PAGE-GZ"},
      {"index.html.br", "PAGE-BR"},
      {"app-0123456789abcdef.js", "console.log('panel')"},
      {"app-0123456789abcdef.js.gz", "JS-GZ"},
      {"app-0123456789abcdef.js.br", "JS-BR"},
      {"app-fedcba9876543210.css", "body{}"},  // too small to be worth compressing: no other form
      {"favicon.svg", "<svg/>"},
  });
  return tree;
}

// Runs the handler directly on a recorder, without a server or a connection.
ResponseRecorder Get(const net::Handler& h, std::string_view path, std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto r = NewRequest("GET", path);
  for (const auto& [k, v] : headers) r.header.Add(k, v);
  ResponseRecorder w;
  h(w, r);
  return w;
}

TEST(Assets, HashedNamesAreCachedForGoodAndEverythingElseRevalidated) {
  auto handler = NewAssetHandler(BuiltPanel());
  // An empty encoding or vary means that the header is expected to be missing or empty. Vary is
  // expected only for files with stored compressed forms, even when the plain form goes out,
  // because the answer then depends on Accept-Encoding.
  struct Case {
    std::string path, accept;
    std::string body, encoding, cache, vary;
  } cases[] = {
      {"/app-0123456789abcdef.js", "gzip, deflate, br", "JS-BR", "br", std::string(kImmutableCache), "Accept-Encoding"},
      {"/app-0123456789abcdef.js", "gzip", "JS-GZ", "gzip", std::string(kImmutableCache), "Accept-Encoding"},
      // The window's own scheme sends no Accept-Encoding.
      {"/app-0123456789abcdef.js", "", "console.log('panel')", "", std::string(kImmutableCache), "Accept-Encoding"},
      {"/app-fedcba9876543210.css", "gzip, br", "body{}", "", std::string(kImmutableCache), ""},
      {"/", "gzip, br", "PAGE-BR", "br", "no-cache", "Accept-Encoding"},
      {"/index.html", "gzip", "PAGE-GZ", "gzip", "no-cache", "Accept-Encoding"},
      {"/favicon.svg", "gzip, br", "<svg/>", "", "no-cache", ""},
  };
  for (const auto& c : cases) {
    // An empty accept sends no header at all, which differs from sending one with an empty value.
    auto w = Get(handler, c.path, c.accept.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                                    : std::vector<std::pair<std::string, std::string>>{{"Accept-Encoding", c.accept}});
    const std::string what = c.path + " [" + c.accept + "]";
    EXPECT_EQ(w.StatusCode(), 200) << what;
    EXPECT_EQ(w.body, c.body) << what;
    EXPECT_EQ(w.headers.Get("Content-Encoding"), c.encoding) << what;
    EXPECT_EQ(w.headers.Get("Cache-Control"), c.cache) << what;
    EXPECT_EQ(w.headers.Get("Vary"), c.vary) << what;
    EXPECT_FALSE(w.headers.Get("ETag").empty()) << what;
  }
  // The type must be that of the file asked for, although the bytes sent come from its ".br"
  // entry.
  auto js = Get(handler, "/app-0123456789abcdef.js", {{"Accept-Encoding", "br"}});
  EXPECT_EQ(js.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  auto page = Get(handler, "/", {{"Accept-Encoding", "br"}});
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
}

TEST(Assets, ThePageAnswersItsOwnETagWith304) {
  auto handler = NewAssetHandler(BuiltPanel());
  // The empty string sends an Accept-Encoding header with no value, so the plain form is covered
  // beside gzip and brotli.
  for (const std::string accept : {"", "gzip", "br"}) {
    auto first = Get(handler, "/", {{"Accept-Encoding", accept}});
    const std::string tag = first.headers.Get("ETag");
    ASSERT_FALSE(tag.empty()) << accept;
    // Repeating the request with the same Accept-Encoding matters, since a tag belongs to one form
    // of the page.
    auto again = Get(handler, "/", {{"Accept-Encoding", accept}, {"If-None-Match", tag}});
    EXPECT_EQ(again.StatusCode(), 304) << accept;
    EXPECT_EQ(again.body, "") << accept;
    EXPECT_EQ(again.headers.Get("ETag"), tag) << accept;
    EXPECT_EQ(again.headers.Get("Cache-Control"), "no-cache") << accept;
    EXPECT_FALSE(again.headers.Has("Content-Encoding")) << accept;
  }
  // Each form has its own tag, and a changed page another one.
  EXPECT_NE(Get(handler, "/", {{"Accept-Encoding", "br"}}).headers.Get("ETag"), Get(handler, "/").headers.Get("ETag"));
  // Declared before the handlers built on it, which keep a pointer to it.
  const base::EmbeddedTree changed({{"index.html", "<html>another build</html>"}});
  EXPECT_NE(Get(NewAssetHandler(changed), "/").headers.Get("ETag"), Get(handler, "/").headers.Get("ETag"));
  // A tag from another build does not match, so the full page is sent again instead of a 304.
  auto stale = Get(handler, "/", {{"If-None-Match", Get(NewAssetHandler(changed), "/").headers.Get("ETag")}});
  EXPECT_EQ(stale.StatusCode(), 200);
}

// The headless backend puts its bridge script into the page: the stored
// forms are of the page without it, so only the page with it goes out.
TEST(Assets, APageWithTheHeadScriptGoesOutWhole) {
  // The test page has a "</head>", so the script is inserted right before it. Without one it would
  // go to the start of the page.
  auto handler = NewAssetHandler(BuiltPanel(), {"<script src=\"/x.js\"></script>"});
  auto page = Get(handler, "/", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_NE(page.body.find("<script src=\"/x.js\"></script></head>"), std::string::npos) << page.body;
  // The handler leaves the gzip and brotli forms empty for a page it has changed, so there is
  // nothing to choose between and no Vary either.
  EXPECT_FALSE(page.headers.Has("Content-Encoding"));
  EXPECT_FALSE(page.headers.Has("Vary"));
  EXPECT_EQ(page.headers.Get("Cache-Control"), "no-cache");
  // The validator is computed from the page with the script in it; otherwise a browser could keep
  // using a copy without the script.
  EXPECT_NE(page.headers.Get("ETag"), Get(NewAssetHandler(BuiltPanel()), "/").headers.Get("ETag"));
  auto again = Get(handler, "/", {{"If-None-Match", page.headers.Get("ETag")}});
  EXPECT_EQ(again.StatusCode(), 304);
  // The script still goes compressed.
  EXPECT_EQ(Get(handler, "/app-0123456789abcdef.js", {{"Accept-Encoding", "br"}}).body, "JS-BR");
}

TEST(Assets, IsHashedAssetNameKnowsTheBuildsNames) {
  // The 16 characters before the last dot must be lower-case hex, with a "-" before them and at
  // least one character before that. For "x-0123456789abcdef.woff2" the dot is at index 18, the
  // smallest allowed; without the "x" it is at 17 and the name fails. With 17 digits, the
  // character before the last 16 is "0" and not "-". A hash in a folder name does not count,
  // because only the last path segment is examined.
  const std::pair<std::string, bool> cases[] = {
      {"app-0123456789abcdef.js", true},
      {"texts-zh-0123456789abcdef.js", true},
      {"assets/app-0123456789abcdef.css", true},
      {"x-0123456789abcdef.woff2", true},
      {"app-0123456789ABCDEF.js", false},
      {"app-0123456789abcde.js", false},
      {"app-0123456789abcdefa.js", false},
      {"app0123456789abcdef.js", false},
      {"app-0123456789abcdef", false},
      {"app-0123456789abcdef.", false},
      {"app-0123456789abcdef.js.gz", false},
      {"-0123456789abcdef.js", false},
      {"0123456789abcdef-0123456789abcdef/index.html", false},
      {"index.html", false},
      {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(IsHashedAssetName(name), want) << name;
}

}  // namespace
}  // namespace brindell::shell
