/*
 * Reads pages from a local fake HTTP server through the real reader and checks the resulting
 * document or the exact error text. A test registers its replies first, then builds a reader whose
 * guard admits the loopback address, and then scrapes. Where it matters that nothing was sent, the
 * server's request count is the evidence, so the order of the scrapes counts.
 */
#include "api/agui/agents/chat/scrape.h"

#include <gtest/gtest.h>

#include "base/text/text.h"
#include "testing/http/fake_server.h"

namespace brindell::api::agui::agents::chat {
namespace {

using namespace std::chrono_literals;

testkit::Reply Page(std::string html, int status = 200) {
  return {.status = status, .body = std::move(html), .content_type = "text/html; charset=utf-8"};
}

// The fixture pages live on loopback, which only a widened guard admits.
net::GuardOptions LoopbackGuard() {
  net::GuardOptions g;
  // Compares the address text exactly, so another spelling of loopback such as ::1 stays refused.
  // The guard's other options keep their defaults.
  g.allow_address = [](std::string_view ip) { return ip == "127.0.0.1"; };
  return g;
}

TEST(ScrapeTest, TitleAndVisibleTextOfAPage) {
  testkit::FakeServer site;
  // The svg carries a title of its own, which must neither replace the head's title nor show up in
  // the text.
  site.Respond("GET", "/article", Page(R"(<!doctype html><html><head><title>
      GPT4 pricing </title><style>p { color: red }</style><script>var hidden = 1;</script></head>
    <body><h1>Pricing</h1>
      <p>Input   tokens
      cost less.</p><noscript>enable js</noscript><svg><title>icon</title><text>drawn</text></svg>
      <canvas>no canvas</canvas><iframe src="x">framed</iframe><p>Output &amp; more.</p></body></html>)"));
  // The Location is relative, so the reader has to resolve it against the address it asked for.
  site.Respond("GET", "/moved", {.status = 302, .body = "", .headers = {{"Location", "/article"}}});
  site.Respond("GET", "/empty-body", Page("<html><head><title>Only a title</title></head><body> <script>x()</script> "
                                          "</body></html>"));
  timedGorselScrapeProvider reader(5s, LoopbackGuard());

  // The blanks around the address must be gone from both the request and the URL reported.
  auto doc = reader.Scrape({}, "  " + site.URL("/article") + "  ");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->URL, site.URL("/article"));
  EXPECT_EQ(doc->Title, "GPT4 pricing");
  // Runs of spaces and line breaks become one space, neighbouring blocks are kept apart by one,
  // and &amp; is decoded.
  EXPECT_EQ(doc->Content, "Pricing Input tokens cost less. Output & more.");
  // Takes the latest request, so it has to come before the next Scrape.
  auto req = site.Requests().back();
  EXPECT_EQ(req.header.Get("User-Agent"), "Brindell Gorsel Search/1.0");

  // A redirect is followed; the address stays the one asked for.
  doc = reader.Scrape({}, site.URL("/moved"));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->URL, site.URL("/moved"));
  EXPECT_EQ(doc->Title, "GPT4 pricing");

  // Nothing visible in the body: the whole document's text.
  doc = reader.Scrape({}, site.URL("/empty-body"));
  ASSERT_TRUE(doc);
  // The script's x() stays out even when the text comes from the whole document.
  EXPECT_EQ(doc->Content, "Only a title");
}

TEST(ScrapeTest, RefusedAddressesAndFailedPages) {
  testkit::FakeServer site;
  site.Respond("GET", "/missing", Page("<html><body>not here</body></html>", 404));
  timedGorselScrapeProvider reader(5s, LoopbackGuard());
  // The first four addresses must fail before anything is sent; only the last one reaches the
  // server.
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"ftp://files.example.com/a.txt", "unsupported scrape url scheme: ftp"},
      {"example.com/page", "invalid scrape url: example.com/page"},
      {"http://", "invalid scrape url: http://"},
      {"http://bad host/%zz", "invalid scrape url: http://bad host/%zz"},
      {site.URL("/missing"), "scrape returned HTTP 404"},
  };
  for (const auto& c : cases) {
    auto doc = reader.Scrape({}, c.url);
    ASSERT_FALSE(doc) << c.url;
    EXPECT_EQ(doc.error().message(), c.error) << c.url;
  }
  EXPECT_EQ(site.RequestCount(), 1u);  // only the 404 page was asked

  // The default guard never reaches a loopback address.
  timedGorselScrapeProvider guarded(5s);
  // This address was answered with a 404 above, so a guard that let it through would raise the
  // request count to 2.
  auto doc = guarded.Scrape({}, site.URL("/missing"));
  ASSERT_FALSE(doc);
  EXPECT_TRUE(base::Is(doc.error(), net::kFetchRefusedCode)) << doc.error().message();
  EXPECT_EQ(site.RequestCount(), 1u);
}

TEST(ScrapeTest, ReadsAtMostFourMebibytes) {
  testkit::FakeServer site;
  const std::string head = "<html><head><title>Big</title></head><body><p>";
  // The text runs 1 MiB past the cap, so the cut falls among the x's and neither END nor the
  // closing tags are read. The start of the page takes 46 bytes, which leaves 4194304 - 46 =
  // 4194258 x's as content.
  site.Respond("GET", "/big", Page(head + std::string(kScrapeMaxBodyBytes + (1u << 20), 'x') + "</p>END</body></html>"));
  timedGorselScrapeProvider reader(20s, LoopbackGuard());
  auto doc = reader.Scrape({}, site.URL("/big"));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->Title, "Big");
  EXPECT_EQ(doc->Content.size(), kScrapeMaxBodyBytes - head.size());
  EXPECT_FALSE(base::Contains(doc->Content, "END"));
}

// Repeats whole units only, so the result may fall short of size: 7-byte units up to 4194304 bytes
// give 599186 units, 4194302 bytes. The unit must not be empty, or the loop would not end.
std::string ScrapeRepeatedTo(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() + unit.size() <= size) out += unit;
  return out;
}

// Pages a hostile site serves to crash the reader, fill its memory or hold
// the turn for hours: each is a failed read with its reason, at the size
// that did it and at the reader's cap.
TEST(ScrapeTest, HostilePagesFailAsReads) {
  const std::string deep = "html: the page nests deeper than 1024 elements";
  struct Case {
    const char* name;
    std::string page;
    std::string error;
  };
  // In the first seven cases the elements stay open, so each new one lands inside the last and the
  // depth limit stops the parse. In the last case each element is closed at once: depth stays flat
  // while the tree grows, so the memory limit is what ends it.
  const Case cases[] = {
      {"end tags that close nothing, 700 KB", ScrapeRepeatedTo("<q></b>", 700'000), deep},
      {"end tags that close nothing, at the cap", ScrapeRepeatedTo("<q></b>", kScrapeMaxBodyBytes), deep},
      {"a slash on non-void start tags, 120 KB", ScrapeRepeatedTo("<div/>", 120'000), deep},
      {"unmatched end tags between, 450 KB", ScrapeRepeatedTo("<div></x>", 450'000), deep},
      {"unmatched end tags between, past the cap", ScrapeRepeatedTo("<div></x>", 2 * kScrapeMaxBodyBytes), deep},
      {"nested divs, 900 KB", ScrapeRepeatedTo("<div>", 900'000), deep},
      {"formatting end tags across blocks", ScrapeRepeatedTo("<b><div></b>", 120'000), deep},
      {"a tree past the parse's memory, at the cap", ScrapeRepeatedTo("<i></i>", kScrapeMaxBodyBytes),
       "html: the page needs more than 64 MiB to parse"},
  };
  testkit::FakeServer site;
  for (std::size_t i = 0; i < std::size(cases); ++i) site.Respond("GET", "/p" + std::to_string(i), Page(cases[i].page));
  // One reader takes all the pages in turn, so a failed read must leave it usable. The 60 s limit
  // leaves room for the parse limits to be the reason reported.
  timedGorselScrapeProvider reader(60s, LoopbackGuard());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto doc = reader.Scrape({}, site.URL("/p" + std::to_string(i)));
    ASSERT_FALSE(doc) << cases[i].name;
    EXPECT_EQ(doc.error().message(), cases[i].error) << cases[i].name;
  }
}

}  // namespace
}  // namespace brindell::api::agui::agents::chat
