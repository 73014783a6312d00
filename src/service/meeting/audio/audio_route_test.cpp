/*
 * Requests a merged recording through two servers that share one temporary data folder: one has
 * the guarded route, the other the bare middleware in front of a page that answers "panel". The
 * fixture makes meeting-1 by merging a small PCM file, and the expected bytes are read back from
 * disk. The guard test instead drives a router directly, with peer addresses it sets by hand.
 */
#include "service/meeting/audio/audio_route.h"

#include "api/server_manager.h"
#include "net/client/client.h"
#include "service/meeting/audio/wav_merger.h"
#include "testing/common/port.h"
#include "testing/common/temp_dir.h"
#include "testing/http/fake_server.h"
#include "testing/http/recorder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace brindell::service::meeting {
namespace {

namespace fs = std::filesystem;

std::string WAVBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AudioRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path folder = dir_.path() / "meeting" / "audio" / "meeting-1";
    fs::create_directories(folder);
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // the merge reads it. An even 1000 bytes is 500 whole 16-bit samples, and more than the 100
    // bytes the range request asks for.
    std::ofstream(folder / "mix.pcm", std::ios::binary) << std::string(1000, '\x02');
    ASSERT_TRUE(wavMerger{}.MergePCMToWAV((dir_.path() / "meeting" / "audio" / "meeting-1").string(), {}));
    SetupAudioRoutes(api_.router(), open_guard_, dir_.path().string());
    // The catch-all sends each path through the middleware, so the "panel" body shows that a
    // request was handed on to next.
    panel_.router().Any("/*path", [mw = AudioAssetMiddleware(dir_.path().string())](net::ResponseWriter& w,
                                                                                     net::Request& r) {
      mw(w, r, [](net::ResponseWriter& w2, net::Request&) { net::WriteText(w2, 200, "panel"); });
    });
  }
  net::FullResponse Call(testkit::FakeServer& server, const std::string& method, const std::string& path,
                         net::Header header = {}) {
    net::ClientRequest req;
    req.method = method;
    req.url = server.URL(path);
    req.header = std::move(header);
    auto resp = client_.Do(base::Context(), req);
    // The message is streamed only when the expectation fails, so error() is not touched on a good
    // response. The test then goes on with an empty response, whose checks fail in turn.
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : net::FullResponse{};
  }
  // What the management guard is while the server listens on loopback only.
  net::RouteGuard open_guard_ = [](net::RefusalWriter) -> net::Middleware {
    return [](net::ResponseWriter& w, net::Request& r, const net::Handler& next) { next(w, r); };
  };
  testkit::TempDir dir_;
  testkit::FakeServer api_;
  testkit::FakeServer panel_;
  net::Client client_;
};

TEST_F(AudioRouteTest, ServesTheMergedRecording) {
  const std::string wav = WAVBytes(dir_.path() / "meeting" / "audio" / "meeting-1" / "merged.wav");
  for (auto* server : {&api_, &panel_}) {
    auto got = Call(*server, "GET", "/meeting-audio/meeting-1");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.header.Get("Content-Type"), "audio/wav");
    EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(got.body, wav);
  }
  net::Header range;
  range.Set("Range", "bytes=0-99");
  auto part = Call(api_, "GET", "/meeting-audio/meeting-1", range);
  EXPECT_EQ(part.status, 206);
  // Both ends of a byte range are inclusive, so 0-99 is 100 bytes.
  EXPECT_EQ(part.body, wav.substr(0, 100));
  auto head = Call(api_, "HEAD", "/meeting-audio/meeting-1");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(wav.size()));
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(Call(panel_, "GET", "/index.html").body, "panel");
}

TEST_F(AudioRouteTest, RefusesWhatIsNoRecording) {
  struct Case {
    std::string method, path;
  };
  // The first two fail on the method, "1" on the missing "meeting-" prefix, and the bare prefix on
  // its empty id. The last, meeting-2, passes the name check and fails only because it has no
  // file.
  for (const auto& c : {Case{"POST", "/meeting-audio/meeting-1"}, Case{"DELETE", "/meeting-audio/meeting-1"},
                        Case{"GET", "/meeting-audio/1"}, Case{"GET", "/meeting-audio/"},
                        Case{"GET", "/meeting-audio/%20"}, Case{"GET", "/meeting-audio/meeting-1%2fx"},
                        Case{"GET", "/meeting-audio/meeting-1%5cx"}, Case{"GET", "/meeting-audio/meeting-2"}}) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto got = Call(panel_, c.method, c.path);
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(got.body, "404 page not found\n");
  }
  // The route takes every method, so a POST reaches the handler and gets its 404 body here too.
  EXPECT_EQ(Call(api_, "POST", "/meeting-audio/meeting-1").body, "404 page not found\n");
}

TEST(AudioRouteGuardTest, WithLANAccessOnlyLoopbackPeersGetARecording) {
  testkit::TempDir dir;
  const fs::path folder = dir.path() / "meeting" / "audio" / "meeting-1";
  fs::create_directories(folder);
  ASSERT_TRUE(wavMerger{}.MergePCMToWAV(folder.string(), {}));
  // The port is picked once, when the lambda is made, so each call of it gives the same address.
  api::Manager server([port = testkit::FreeLoopbackPort()] { return std::pair{std::string("0.0.0.0"), port}; },
                      [](net::ResponseWriter& w, net::Request&) { net::WriteText(w, 200, "ok"); }, nullptr, nullptr);
  net::Router router;
  SetupAudioRoutes(router, api::LocalManagementGuard(server, {}), dir.path().string());
  server.Start();
  ASSERT_FALSE(server.LoopbackOnly());
  auto call = [&](const char* peer) {
    testkit::ResponseRecorder w;
    net::Request r = testkit::NewRequest("GET", "/meeting-audio/meeting-1");
    // The guard is to judge the peer by these fields; no connection from another machine is
    // needed.
    r.remote_ip = peer;
    r.remote_addr = std::string(peer) + ":40000";
    router.ServeHTTP(w, r);
    return w.StatusCode();
  };
  EXPECT_EQ(call("192.168.1.20"), 403);
  EXPECT_EQ(call("127.0.0.1"), 200);
  ASSERT_TRUE(server.Stop(base::Context()));
}

}  // namespace
}  // namespace brindell::service::meeting
