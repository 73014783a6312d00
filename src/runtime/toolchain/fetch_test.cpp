/*
 * Runs mirror ordering, probing and downloading against a local server with scripted replies, so
 * no outside network is needed. The ordering tests call orderedSources directly, while the probe
 * tests read back the server's request log to see which methods were sent. The download tests look
 * at the disk as well as the returned status, since a failure must leave the cache untouched.
 * Timing matters only where a delayed reply is set against a short bound.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/text/text.h"
#include "net/client/client.h"
#include "runtime/toolchain/internal.h"
#include "runtime/toolchain/test_util.h"
#include "testing/http/fake_server.h"

namespace brindell::runtime::toolchain {
namespace {

namespace fs = std::filesystem;
using brindell::testkit::FakeServer;
using brindell::testkit::Reply;

// Joins name and URL into one string, so a single comparison covers order, trimming and renaming.
std::vector<std::string> Names(const std::vector<ArtifactSource>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) out.push_back(s.Name + " " + s.URL);
  return out;
}

// Picks one path's requests from the log, which shows whether a probe stopped after HEAD or went
// on to GET.
std::vector<std::string> Methods(const FakeServer& fake, std::string_view path) {
  std::vector<std::string> out;
  for (const auto& r : fake.Requests()) {
    if (r.path == path) out.push_back(r.method);
  }
  return out;
}

TEST(OrderedSourcesTest, PreferredFirstEachURLOnce) {
  const std::vector<ArtifactSource> in = {
      {"ModelScope", "u1"}, {"github", " u2 "}, {"  ", "u3"}, {"github", "u1"}, {"x", "  "}};
  // The preference becomes "github", so the first pass adds u2 and then u1 under that name. The
  // second pass skips ModelScope's u1 as a duplicate, names the blank source "direct" and drops
  // the blank URL.
  EXPECT_EQ(Names(detail::orderedSources(in, " GitHub ")),
            (std::vector<std::string>{"github u2", "github u1", "direct u3"}));
  EXPECT_EQ(Names(detail::orderedSources(in, "")),
            (std::vector<std::string>{"modelscope u1", "github u2", "direct u3"}));
  // A preference that matches no source gives the same order as none at all.
  EXPECT_EQ(Names(detail::orderedSources(in, "nowhere")),
            (std::vector<std::string>{"modelscope u1", "github u2", "direct u3"}));
  EXPECT_TRUE(detail::orderedSources({{"a", ""}, {"b", " "}}, "").empty());
}

TEST(ProbeSourceTest, HeadThenOneByteGet) {
  FakeServer fake;
  net::Client client;
  base::Context ctx;

  fake.Respond("HEAD", "/ok", {.status = 200});
  fake.Respond("HEAD", "/ranged", {.status = 405});
  fake.Respond("GET", "/ranged", {.status = 206, .body = "x"});
  fake.Respond("HEAD", "/missing", {.status = 404});
  fake.Respond("HEAD", "/forbidden", {.status = 403});
  fake.Respond("GET", "/forbidden", {.status = 404});
  fake.Respond("HEAD", "/full", {.status = 403});
  fake.Respond("GET", "/full", {.status = 200, .body = std::string(1 << 20, 'z')});

  EXPECT_TRUE(ProbeSource(ctx, client, fake.URL("/ok")));
  EXPECT_EQ(Methods(fake, "/ok"), std::vector<std::string>{"HEAD"});

  // HEAD's 405 leaves the question open, and the 206 to the ranged GET settles it.
  EXPECT_TRUE(ProbeSource(ctx, client, fake.URL("/ranged")));
  EXPECT_EQ(Methods(fake, "/ranged"), (std::vector<std::string>{"HEAD", "GET"}));
  EXPECT_EQ(fake.Requests().back().header.Get("Range"), "bytes=0-0");

  // A 404 to HEAD is final, so no GET may follow.
  EXPECT_FALSE(ProbeSource(ctx, client, fake.URL("/missing")));
  EXPECT_EQ(Methods(fake, "/missing"), std::vector<std::string>{"HEAD"});

  // A 403 may concern the method only, so GET is asked too, and its 404 decides.
  EXPECT_FALSE(ProbeSource(ctx, client, fake.URL("/forbidden")));
  EXPECT_EQ(Methods(fake, "/forbidden"), (std::vector<std::string>{"HEAD", "GET"}));

  // A server ignoring the range still counts, and its body is not read whole.
  EXPECT_TRUE(ProbeSource(ctx, client, fake.URL("/full")));
}

TEST(ProbeSourceTest, NoAnswerOrRefusedURLIsUnreachable) {
  int dead_port;
  {
    // The server is destroyed at the end of this block, leaving a port number on which nothing is
    // expected to listen.
    FakeServer gone;
    dead_port = gone.port();
  }
  net::Client client;
  base::Context ctx;
  EXPECT_FALSE(ProbeSource(ctx, client, fmt::format("http://127.0.0.1:{}/x", dead_port)));
  // Plain http to a host that is not loopback is turned down before any request is made, so this
  // case needs no name lookup.
  EXPECT_FALSE(ProbeSource(ctx, client, "http://example.invalid/x"));
}

TEST(ProbeSourcesTest, ReachableMirrorsMoveFirst) {
  FakeServer fake;
  fake.Respond("HEAD", "/a", {.status = 404});
  fake.Respond("HEAD", "/b", {.status = 200});
  fake.Respond("HEAD", "/c", {.status = 500});
  fake.Respond("HEAD", "/d", {.status = 204});
  net::Client client;
  std::vector<ArtifactSource> in = {
      {"a", fake.URL("/a")}, {"b", fake.URL("/b")}, {"c", fake.URL("/c")}, {"d", fake.URL("/d")}};
  // The bound is far longer than the replies should take, so all four answers arrive and the
  // reordering does take place.
  auto out = detail::probeSources(base::Context(), client, in, std::chrono::seconds(60));
  std::vector<std::string> names;
  for (const auto& s : out) names.push_back(s.Name);
  // b (200) and d (204) move ahead of a (404) and c (500), and each pair keeps its given order.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "d", "a", "c"}));
}

TEST(ProbeSourcesTest, BoundPassingKeepsTheCallersOrder) {
  FakeServer fake;
  fake.Respond("HEAD", "/a", {.status = 404});
  fake.Respond("HEAD", "/b", {.status = 200});
  // The 60 second delay far exceeds the 500 ms bound, so this slot stays empty. That alone keeps a
  // in front of b, although a answered 404 and b 200.
  fake.Respond("HEAD", "/slow", {.status = 200, .delay = std::chrono::seconds(60)});
  net::Client client;
  std::vector<ArtifactSource> in = {{"a", fake.URL("/a")}, {"b", fake.URL("/b")}, {"slow", fake.URL("/slow")}};

  auto start = std::chrono::steady_clock::now();
  auto out = detail::probeSources(base::Context(), client, in, std::chrono::milliseconds(500));
  std::vector<std::string> names;
  for (const auto& s : out) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "slow"}));
  // The slow probe is ended, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(DownloadSourcesTest, MovesToTheNextMirrorAfterAFailure) {
  testutil::TempDir tmp;
  FakeServer fake;
  fake.Respond("GET", "/busy", {.status = 503, .body = "busy"});
  fake.ServeBytes("/good", "tool.bin", "payload");
  net::Client client;
  // Neither "cache" nor "sub" exists yet, so the download has to create both folders.
  std::string cache = tmp / "cache/sub/tool.bin";

  auto st = detail::downloadSources(base::Context(), client,
                                    {{"first", fake.URL("/busy")}, {"second", fake.URL("/good")}}, cache);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(testutil::ReadBytes(cache), "payload");
  EXPECT_FALSE(fs::exists(cache + ".tmp"));
  EXPECT_EQ(testutil::ModeOf(tmp.path() / "cache") & ~mode_t{0750}, 0u);
}

TEST(DownloadSourcesTest, AllFailuresInMirrorOrder) {
  testutil::TempDir tmp;
  FakeServer fake;
  fake.Respond("GET", "/busy", {.status = 503});
  // The connection breaks partway through the body, so this mirror fails after a good status, once
  // the temporary file is already open.
  fake.Respond("GET", "/cut", {.status = 200, .body = std::string(100000, 'x'), .reset_after = 10});
  net::Client client;
  std::string cache = tmp / "tool.bin";
  // An earlier cache file is put in place to show that failed downloads do not replace it.
  testutil::WriteBytes(cache, "old");

  auto st = detail::downloadSources(
      base::Context(), client,
      {{"one", fake.URL("/busy")}, {"two", "http://github.com/x.zip"}, {"three", fake.URL("/cut")}}, cache);
  ASSERT_FALSE(st);
  std::vector<std::string> lines = base::Split(st.error().message(), "\n");
  // Each mirror adds one line, in the order tried, and each failed at a different stage: status,
  // URL check and transfer.
  ASSERT_EQ(lines.size(), 3u) << st.error().message();
  EXPECT_EQ(lines[0], fmt::format("one: download {} failed with status 503", fake.URL("/busy")));
  EXPECT_EQ(lines[1], "two: toolchain download URL must use https: http://github.com/x.zip");
  EXPECT_TRUE(base::HasPrefix(lines[2], "three: ")) << lines[2];
  // A broken transfer leaves neither a temporary file nor a changed cache.
  EXPECT_FALSE(fs::exists(cache + ".tmp"));
  EXPECT_EQ(testutil::ReadBytes(cache), "old");
}

TEST(DownloadSourcesTest, CancelledContextEndsEveryAttempt) {
  testutil::TempDir tmp;
  FakeServer fake;
  fake.ServeBytes("/good", "tool.bin", "payload");
  net::Client client;
  // The context is cancelled before the call, so even a working mirror must not deliver.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto st = detail::downloadSources(ctx, client, {{"a", fake.URL("/good")}}, tmp / "tool.bin");
  ASSERT_FALSE(st);
  // With a single mirror its error is passed on without joining, and the cancellation code must
  // still be found beneath the mirror's name.
  EXPECT_TRUE(base::Is(st.error(), base::kCanceledCode)) << st.error().message();
  EXPECT_FALSE(fs::exists(tmp / "tool.bin"));
}

}  // namespace
}  // namespace brindell::runtime::toolchain
