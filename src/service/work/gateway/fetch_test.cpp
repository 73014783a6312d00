/*
 * Runs the downloaders against a fake server on the loopback address, which the default policy
 * refuses. Tests of download behaviour therefore allow private addresses, and tests of refusal
 * keep the default or supply their own resolver and address check. Besides the error text, many
 * cases count the requests the server saw, to show that a refused address was not contacted. The
 * prefix "fetch: " in an expected error marks a failure after the first address had passed the
 * policy.
 */
#include "service/work/gateway/fetch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "service/work/gateway/test_util.h"
#include "testing/http/fake_server.h"

namespace brindell::service::work::gateway {
namespace {

class GatewayFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Respond("GET", "/blob", {.body = std::string(10, 'x'), .content_type = "audio/wav; rate=16000"});
    fake_.Respond("GET", "/named/", {.body = "y", .headers = {{"Content-Disposition", R"(attachment; filename=" clip.WAV ")"}}});
    fake_.Respond("GET", "/dir/report.pdf/", {.body = "z"});
    // Each /rN redirects to the one below it, so starting at /rN takes exactly N redirects to
    // reach /r0.
    for (int i = 1; i <= 6; ++i) {
      fake_.Respond("GET", "/r" + std::to_string(i), {.status = 302, .headers = {{"Location", "/r" + std::to_string(i - 1)}}});
    }
    fake_.Respond("GET", "/r0", {.body = "ok"});
    // The target is an absolute URL with a literal loopback address, so the redirect can be
    // refused from its text, without a lookup.
    fake_.Respond("GET", "/hop", {.status = 302, .headers = {{"Location", fake_.URL("/never")}}});
    fake_.Respond("GET", "/never", {.body = "must not be fetched"});
  }

  testkit::FakeServer fake_;
};

TEST_F(GatewayFetch, LimitRedirectsAndNames) {
  urlPartFetcher f(partURLPolicy{.allowPrivate = true});
  const base::Context ctx;

  // The body is 10 bytes: a limit of 10 takes it whole and a limit of 9 refuses it rather than
  // cutting it short.
  auto exact = f.Fetch(ctx, fake_.URL("/blob"), 10);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->Data.size(), 10u);
  EXPECT_EQ(exact->ContentType, "audio/wav");
  EXPECT_EQ(exact->Filename, "blob");
  EXPECT_EQ(fake_.Requests().back().header.Get("User-Agent"), "Brindell/zuduvozu-gateway");
  auto over = f.Fetch(ctx, fake_.URL("/blob"), 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "content part too large");
  EXPECT_EQ(f.Fetch(ctx, fake_.URL("/blob"), 0).error().message(), "invalid max bytes");

  // The header's name wins over the path's "named", loses the spaces inside its quotes and keeps
  // its case.
  EXPECT_EQ(f.Fetch(ctx, fake_.URL("/named/"), 10)->Filename, "clip.WAV");
  // The trailing slash is skipped, so the last element is the file name and not an empty string.
  EXPECT_EQ(f.Fetch(ctx, fake_.URL("/dir/report.pdf/"), 10)->Filename, "report.pdf");
  EXPECT_EQ(f.Fetch(ctx, fake_.URL("/missing"), 10).error().message(), "unexpected status: 404");

  // Five redirects are exactly the default limit.
  auto five = f.Fetch(ctx, fake_.URL("/r5"), 10);
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_EQ(five->Data, "ok");
  // The run from /r5 reached /r0, so its requests are cleared before the count below.
  fake_.ClearRequests();
  auto six = f.Fetch(ctx, fake_.URL("/r6"), 10);
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().message(), "fetch: too many redirects");
  EXPECT_EQ(fake_.CountPath("/r0"), 0u);
}

TEST_F(GatewayFetch, DefaultRuleRefusesPrivateHostsBeforeAnyRequest) {
  const std::string port = std::to_string(fake_.port());
  // Both names lead to non-public addresses, and files.test leads to the fake server itself, so a
  // connection let through by mistake would show in its request counts.
  const net::Resolver resolver = [](const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host == "inside.test") return std::vector<std::string>{"10.0.0.5"};
    if (host == "files.test") return std::vector<std::string>{"127.0.0.1"};
    return base::Err("no such host {}", host);
  };
  urlPartFetcher f(partURLPolicy{.resolver = resolver});
  // The list mixes the ways to refuse a first address: by name, by literal (including IPv6 and
  // IPv4-mapped forms), by what a name resolves to, by a failed lookup and by scheme. None carries
  // the "fetch: " prefix, because each concerns the address asked for.
  const struct {
    std::string url, error;
  } cases[] = {
      {"http://localhost:" + port + "/never", "url host resolves to private address"},
      {"http://LocalHost:" + port + "/never", "url host resolves to private address"},
      {"http://127.0.0.1:" + port + "/never", "url host resolves to private address: 127.0.0.1"},
      {"http://10.0.0.5:" + port + "/never", "url host resolves to private address: 10.0.0.5"},
      {"http://169.254.1.1/never", "url host resolves to private address: 169.254.1.1"},
      {"http://100.64.0.1/never", "url host resolves to private address: 100.64.0.1"},
      {"http://[::1]:" + port + "/never", "url host resolves to private address: ::1"},
      {"http://[::ffff:127.0.0.1]:" + port + "/never", "url host resolves to private address: ::ffff:127.0.0.1"},
      {"http://inside.test:" + port + "/never", "url host resolves to private address: inside.test"},
      {"http://nowhere.test/never", "resolve host: no such host nowhere.test"},
      {"ftp://example.com/x", "unsupported url scheme"},
  };
  for (const auto& c : cases) {
    auto got = f.Fetch(base::Context(), c.url, 100);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().message(), c.error) << c.url;
  }

  // The first address checked stands for a public server; the redirect's
  // literal loopback address is refused before it is connected to.
  auto checks = std::make_shared<std::atomic<int>>(0);
  urlPartFetcher once(partURLPolicy{.resolver = resolver,
                                    .publicAddress = [checks](std::string_view) { return checks->fetch_add(1) == 0; }});
  auto redirected = once.Fetch(base::Context(), "http://files.test:" + port + "/hop", 100);
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().message(), "fetch: url host resolves to private address: 127.0.0.1");
  // One request for /hop shows that the first address was really connected to, so the refusal
  // belongs to the redirect.
  EXPECT_EQ(fake_.CountPath("/hop"), 1u);
  EXPECT_EQ(fake_.CountPath("/never"), 0u);
}

TEST_F(GatewayFetch, AllowedPatternsHoldForRedirectsToo) {
  // The blank pattern is skipped, and the second one matches through a subdomain and a deeper
  // path.
  EXPECT_TRUE(matchesAnyPattern("https://a.docs.example/docs/x", {" ", "docs.example/docs"}));
  // The URL's port and the pattern's letter case make no difference.
  EXPECT_TRUE(matchesAnyPattern("https://docs.example:8443/docs", {"DOCS.example/docs"}));
  EXPECT_FALSE(matchesAnyPattern("https://docs.example/docsx", {"docs.example/docs"}));
  // Any one match is enough: "/docs" stops short of "/docsx", but the pattern ending in "/" takes
  // every path.
  EXPECT_TRUE(matchesAnyPattern("https://docs.example/docsx", {"docs.example/docs", "docs.example/"}));
  EXPECT_FALSE(matchesAnyPattern("https://xdocs.example/", {"docs.example"}));

  // The pattern allows only /hop, so the first request goes out and its redirect to /never is
  // refused with the prefix. Asking for /blob directly fails before any request, without it.
  urlPartFetcher f(partURLPolicy{.allowPrivate = true, .allowedPatterns = {"127.0.0.1/hop"}});
  auto got = f.Fetch(base::Context(), fake_.URL("/hop"), 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "fetch: url does not match any allowed pattern");
  EXPECT_EQ(f.Fetch(base::Context(), fake_.URL("/blob"), 100).error().message(),
            "url does not match any allowed pattern");
  EXPECT_EQ(fake_.CountPath("/never") + fake_.CountPath("/blob"), 0u);
}

TEST_F(GatewayFetch, ValidatingFetcherChecksFirst) {
  // The missing downloader is reported before the policy is consulted; the default policy would
  // have refused this loopback address too.
  EXPECT_EQ(validatingFetcher(nullptr, {}).Fetch(base::Context(), fake_.URL("/blob"), 100).error().message(),
            "missing fetcher");
  // The inner downloader can reach the fake server, so this refusal comes from the outer policy
  // alone.
  validatingFetcher checked(testutil::LoopbackFetcher(), {});
  EXPECT_EQ(checked.Fetch(base::Context(), fake_.URL("/blob"), 100).error().message(),
            "url host resolves to private address: 127.0.0.1");
  validatingFetcher open(testutil::LoopbackFetcher(), {.allowPrivate = true});
  EXPECT_EQ(open.Fetch(base::Context(), fake_.URL("/blob"), 100)->Data.size(), 10u);
}

}  // namespace
}  // namespace brindell::service::work::gateway
