// The site configurations that are nothing but options for the generic
// result-page engine, checked from one table: a row holds what differs.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "net/client/client.h"
#include "quarrix/engine/brave/brave.h"
#include "quarrix/engine/duckduckgo/duckduckgo.h"
#include "quarrix/engine/htmlengine/htmlengine.h"
#include "quarrix/engine/qwant/qwant.h"
#include "quarrix/engine/searx/searx.h"
#include "quarrix/engine/startpage/startpage.h"
#include "quarrix/engine/yahoo/yahoo.h"
#include "testing/http/fake_server.h"

namespace brindell::quarrix::engine {
namespace {

// One expected hit of a saved results page, in page order.
struct MetaSiteHit {
  std::string title;
  // A URL starting with "/" is a link relative to the fake site.
  std::string url;
  // Empty when the hit is expected to have no description.
  std::string description;
};

// One site's expectations. To add a site, add a row here and a directory of that name with
// results.html and empty.html to the test data.
struct MetaSiteCase {
  std::string name;
  // A plain function pointer, so the root must be passed: default arguments are not part of a
  // function's type. That is why newDefault is a separate lambda.
  htmlengine::Engine (*newAt)(std::string_view root);
  // New() with its default root.
  htmlengine::Engine (*newDefault)();
  // Written without a trailing "/", because it is compared with baseURL(), which has it dropped.
  std::string defaultRoot;
  // Addresses for pages 1 to 3 of "onnx runtime" at https://site.test/.
  std::vector<std::string> pageURLs;
  // The path the fake server answers on, without the query; it must agree with the path in
  // pageURLs.
  std::string searchPath;
  // Fetched as page 2.
  std::vector<MetaSiteHit> hits;
  // Decoded parameters the page 2 request must carry. It need not list them all: the searx row
  // leaves out "categories", which its addresses already cover.
  std::vector<std::pair<std::string, std::string>> query;
};

// Failure lines name the row instead of dumping its bytes.
void PrintTo(const MetaSiteCase& site, std::ostream* os) { *os << site.name; }

// The rows differ most in how they number pages. For pages 1 to 3 brave and startpage send 0, 1,
// 2; searx and qwant send 1, 2, 3; yahoo sends 1, 11, 21; duckduckgo sends 0, 30, 60. The query
// value for page 2 must therefore match the second address of the same row.
const MetaSiteCase kMetaSiteCases[] = {
    {"brave",
     brave::New,
     [] { return brave::New(); },
     "https://search.brave.com",
     {"https://site.test/search?q=onnx+runtime&offset=0", "https://site.test/search?q=onnx+runtime&offset=1",
      "https://site.test/search?q=onnx+runtime&offset=2"},
     "/search",
     {{"Brave hit", "https://docs.example/brave", "A snippet from Brave."}, {"Local page", "/local/page", ""}},
     {{"q", "onnx runtime"}, {"offset", "1"}}},
    {"searx",
     searx::New,
     [] { return searx::New(); },
     "https://searx.be",
     {"https://site.test/search?q=onnx+runtime&categories=general&pageno=1",
      "https://site.test/search?q=onnx+runtime&categories=general&pageno=2",
      "https://site.test/search?q=onnx+runtime&categories=general&pageno=3"},
     "/search",
     {{"Searx one", "https://searx.example/one", "Searx snippet."}, {"Searx two", "/two", ""}},
     {{"q", "onnx runtime"}, {"pageno", "2"}}},
    {"yahoo",
     yahoo::New,
     [] { return yahoo::New(); },
     "https://search.yahoo.com",
     {"https://site.test/search?p=onnx+runtime&b=1", "https://site.test/search?p=onnx+runtime&b=11",
      "https://site.test/search?p=onnx+runtime&b=21"},
     "/search",
     {{"Yahoo one", "https://yahoo.example/one", "A Yahoo snippet."},
      {"Yahoo two", "https://yahoo.example/two", "Second snippet."}},
     {{"p", "onnx runtime"}, {"b", "11"}}},
    {"qwant",
     qwant::New,
     [] { return qwant::New(); },
     "https://www.qwant.com",
     {"https://site.test/?q=onnx+runtime&t=web&p=1", "https://site.test/?q=onnx+runtime&t=web&p=2",
      "https://site.test/?q=onnx+runtime&t=web&p=3"},
     "/",
     {{"Qwant one", "https://qwant.example/one", "First paragraph."},
      {"Qwant two", "https://qwant.example/two", "Second."}},
     {{"q", "onnx runtime"}, {"p", "2"}}},
    {"startpage",
     startpage::New,
     [] { return startpage::New(); },
     "https://www.startpage.com",
     {"https://site.test/sp/search?query=onnx+runtime&page=0", "https://site.test/sp/search?query=onnx+runtime&page=1",
      "https://site.test/sp/search?query=onnx+runtime&page=2"},
     "/sp/search",
     {{"Startpage one", "https://sp.example/one", "The description."}},
     {{"query", "onnx runtime"}, {"page", "1"}}},
    {"duckduckgo",
     duckduckgo::New,
     [] { return duckduckgo::New(); },
     "https://html.duckduckgo.com",
     {"https://site.test/html/?q=onnx+runtime&s=0", "https://site.test/html/?q=onnx+runtime&s=30",
      "https://site.test/html/?q=onnx+runtime&s=60"},
     "/html/",
     {{"Get started with ONNX Runtime", "https://onnxruntime.ai/docs/get-started/",
       "Install and run your first model."},
      {"Relative link", "/l/?uddg=local", ""}},
     {{"q", "onnx runtime"}, {"s", "30"}}},
};

// Reads a saved page from the directory named after the row. A missing file is recorded as a
// failure and reads as "", so the checks that follow in the caller will usually fail as well.
std::string ReadMetaSitePage(const MetaSiteCase& site, const std::string& file) {
  auto text = base::ReadFile(std::string(BRINDELL_TESTDATA_DIR) + "/" + site.name + "/" + file);
  EXPECT_TRUE(text.has_value()) << site.name << "/" << file;
  return text.value_or("");
}

// Runs each test below once per row of the table.
class MetaSiteTest : public testing::TestWithParam<MetaSiteCase> {};

TEST_P(MetaSiteTest, AddressesForPagesOneToThree) {
  const MetaSiteCase& site = GetParam();
  // The root is passed with a trailing "/" to show that it does not double up in the addresses.
  auto e = site.newAt("https://site.test/");
  // Stops the test here if a row is short, since the loop indexes three addresses.
  ASSERT_EQ(site.pageURLs.size(), 3u);
  for (int page = 1; page <= 3; ++page) {
    // Pages count from 1 and the vector from 0.
    EXPECT_EQ(e.searchURL("onnx runtime", page), site.pageURLs[page - 1]) << "page " << page;
  }
  EXPECT_EQ(e.Name(), site.name);
  EXPECT_EQ(e.referer(), "https://site.test/");
  // The default root is checked on a second engine, as the first one was given its own.
  EXPECT_EQ(site.newDefault().baseURL(), site.defaultRoot);
}

TEST_P(MetaSiteTest, ReadsTheResultsPage) {
  const MetaSiteCase& site = GetParam();
  testkit::FakeServer fake;
  testkit::Reply page;
  page.body = ReadMetaSitePage(site, "results.html");
  page.content_type = "text/html; charset=utf-8";
  // Registered before the search, which runs against this server at once.
  fake.Respond("GET", site.searchPath, page);
  net::Client client;
  // Page 2 rather than 1, so that a page number which is dropped or not converted shows up in the
  // query.
  auto got = site.newAt(fake.URL()).Search({}, client, {"onnx runtime", 2});
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  // Must stop on a mismatch, because the loop indexes both lists by the same number.
  ASSERT_EQ(got->size(), site.hits.size());
  for (size_t i = 0; i < site.hits.size(); ++i) {
    SCOPED_TRACE("result " + std::to_string(i));
    const MetaSiteHit& want = site.hits[i];
    EXPECT_EQ((*got)[i].Title, want.title);
    // "/local/page" is expected as the fake server's URL plus that path; an absolute URL must come
    // through unchanged.
    EXPECT_EQ((*got)[i].URL, want.url.starts_with("/") ? fake.URL(want.url) : want.url);
    EXPECT_EQ((*got)[i].Description, want.description);
  }
  // Reads the first hit, so a row needs at least one.
  EXPECT_EQ((*got)[0].Engine, std::vector<std::string>{site.name});
  auto req = fake.Requests().back();
  for (const auto& [key, value] : site.query) {
    // Compared after decoding: the address has "onnx+runtime", the row "onnx runtime".
    EXPECT_EQ(req.Query(key), value) << key;
  }
  EXPECT_EQ(req.header.Get("Referer"), fake.URL("/"));
}

// Parses the saved page directly, without a server. An empty result is reported as an error with
// its own kind and no message, not as an empty list.
TEST_P(MetaSiteTest, NoResultMarker) {
  const MetaSiteCase& site = GetParam();
  auto got = site.newDefault().Parse(ReadMetaSitePage(site, "empty.html"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Engine, site.name);
  EXPECT_EQ(got.error().Kind, "EmptyResultSet");
  EXPECT_EQ(got.error().Message, "");
}

// The row's name becomes the test's suffix, so names must be unique and hold just letters, digits
// and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Sites, MetaSiteTest, testing::ValuesIn(kMetaSiteCases),
                         [](const testing::TestParamInfo<MetaSiteCase>& info) { return info.param.name; });

}  // namespace
}  // namespace brindell::quarrix::engine
