/*
 * Tests version ordering, the lookup of the required version in a manifest, and the health probe
 * with its fallback. The first two run on plain values; the probe talks to a fake HTTP server
 * whose replies are set per route, and a route that was not set answers 404. The fallback test
 * relies on that 404 and on the server's count of requests per path.
 */
#include "runtime/mineru/health.h"

#include "runtime/mineru/test_util.h"
#include "testing/http/fake_server.h"

#include <gtest/gtest.h>

namespace brindell::runtime::mineru {
namespace {

using testkit::FakeServer;
using testkit::Reply;

TEST(MinerUVersionLess, FollowsDottedNumbersWithNonNumbersAsZero) {
  struct Case {
    const char* current;
    const char* required;
    bool older;
  };
  // "0.2" against "0.10" and "0.1.10" against "0.1.7" would both come out wrong in a text
  // comparison. "x.1" equals "0.1" because the part that is not a number counts as 0.
  const Case cases[] = {
      {"0.1.6", "0.1.7", true},       {"0.1.10", "0.1.7", false},     {"0.1.7", "0.1.7", false},
      {"0.1", "0.1.0", false},        {"0.1.0", "0.1", false},        {"0.1.7-beta", "0.1.7", true},
      {" 0.1.6 ", "0.1.7", true},     {"", "0.1.7", false},           {"0.1.6", "  ", false},
      {"1", "0.9.9", false},          {"0.2", "0.10", true},          {"x.1", "0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mineruVersionLess(c.current, c.required), c.older) << c.current << " vs " << c.required;
  }
}

TEST(MinerURequiredRuntimeVersion, ReadsTheHostEntryTrimmed) {
  ModelInfo m;
  // No manifest is set yet, so there is nothing to require.
  EXPECT_EQ(mineruRequiredRuntimeVersion("cpu", m), "");
  m.Manifest = testutil::ModelManifestNeeding("minerU", " 0.1.7 ");
  EXPECT_EQ(mineruRequiredRuntimeVersion("cpu", m), "0.1.7");
  EXPECT_EQ(mineruRequiredRuntimeVersion("nvidia", m), "0.1.7");  // the "all" entry serves any vendor

  manifest::ModelManifest other = *m.Manifest;
  // Picks a system that is never the host's, so the same entry stops matching wherever the test
  // runs.
  other.architectures[0].os = manifest::CurrentPlatform().os == "windows" ? "linux" : "windows";
  m.Manifest = std::make_shared<const manifest::ModelManifest>(other);
  EXPECT_EQ(mineruRequiredRuntimeVersion("cpu", m), "");
}

TEST(MinerUHealthProbe, JudgesStatusBodyAndVersion) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // "" for success
  };
  // The required version is " 0.1.7" for all of these. An empty body and an object without a
  // version succeed, and " 0.1.10 " passes only if it is trimmed and compared by number.
  const Case cases[] = {
      {200, "", ""},
      {200, R"({"status":"ok"})", ""},
      {200, R"({"version":"0.1.7"})", ""},
      {200, R"({"version":" 0.1.10 "})", ""},
      {200, R"({"version":"0.1.6"})", "mineru runtime version 0.1.6 is older than required 0.1.7"},
      {404, "nope", "mineru health endpoint not found"},
      {503, "", "mineru health check returned status 503"},
  };
  for (const Case& c : cases) {
    FakeServer fake;
    fake.Respond("GET", "/healthz", Reply{.status = c.status, .body = c.body});
    auto st = probeMinerUHealth(base::Context(), fake.URL("/healthz"), " 0.1.7");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.body << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.body;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  FakeServer fake;
  fake.Respond("GET", "/healthz", Reply{.body = "{not json"});
  // Only the prefix is compared, since the rest of the message is the JSON parser's own wording.
  auto bad = probeMinerUHealth(base::Context(), fake.URL("/healthz"), "0.1.7");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::HasPrefix(bad.error().message(), "invalid mineru health response: ")) << bad.error().message();

  fake.Respond("GET", "/old", Reply{.body = R"({"version":"0.1.6"})"});
  auto old = probeMinerUHealth(base::Context(), fake.URL("/old"), "0.1.7");
  ASSERT_FALSE(old);
  // The versions must survive as fields of the error's detail, not just inside its message.
  const auto* v = base::As<mineruRuntimeVersionError>(old.error());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->current, "0.1.6");
  EXPECT_EQ(v->required, "0.1.7");
}

TEST(MinerUHealthCheck, FallsBackOnlyWhenTheFirstRouteIsUnknown) {
  FakeServer fake;
  // "{}" names no version and the required version is empty, so the route's answer alone decides.
  fake.Respond("GET", "/health", Reply{.body = "{}"});
  // No "/healthz" route: the fake answers 404 and the fallback decides.
  auto got = checkMinerUHealth(base::Context(), fake.URL("/healthz"), fake.URL("/health"), "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, fake.URL("/health"));

  FakeServer failing;
  failing.Respond("GET", "/healthz", Reply{.status = 500});
  // The fallback would succeed if it were asked, so both the error and the zero count below show
  // that a 500 ends the check.
  failing.Respond("GET", "/health", Reply{.body = "{}"});
  auto st = checkMinerUHealth(base::Context(), failing.URL("/healthz"), failing.URL("/health"), "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mineru health check returned status 500");
  EXPECT_EQ(failing.CountPath("/health"), 0u);

  // With no routes at all both probes get 404, and the fallback's not-found error is what the
  // caller sees.
  FakeServer both_missing;
  auto none = checkMinerUHealth(base::Context(), both_missing.URL("/healthz"), both_missing.URL("/health"), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "mineru health endpoint not found");
}

}  // namespace
}  // namespace brindell::runtime::mineru
