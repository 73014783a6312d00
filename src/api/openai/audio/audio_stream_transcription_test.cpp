// The streaming transcription route over real sockets: raw PCM POSTed to a
// live-transcription runtime comes back as server-sent events (a failure in
// the trailer), and a WebSocket runtime is joined to the client's upgraded
// connection through a fake engine server on loopback.
#include "api/openai/audio/websocket.h"
#include "api/openai/test_util.h"
#include "testing/common/wait.h"
#include "testing/runtime/fake_realtime_runtime.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brindell::api::openai {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testutil::ErrorOf;
using testutil::MediaModel;
using testutil::ServedAPI;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A runtime with both live forms: the stream answers one fixed event.
class BothFormsRuntime : public testkit::FakeStreamingASRRuntime, public runtime::LiveTranscriptionServicer {
 public:
  using FakeStreamingASRRuntime::FakeStreamingASRRuntime;
  // The body is read to its end before anything is written, so the single event shows that the
  // whole POST was consumed. The text "live way" is produced nowhere else in these tests, which
  // lets a test tell this path from the relay.
  base::Result<std::string> StreamTranscribe(const base::Context&, int, const runtime::ASRParams&,
                                             runtime::ByteReader& pcm, runtime::ByteWriter& out) override {
    char buf[256];
    while (true) {
      // A read error is passed on as a failure, while a count of zero is the ordinary end of the
      // posted audio.
      auto n = pcm.Read(buf, sizeof buf);
      if (!n) return tl::unexpected(n.error());
      if (*n == 0) break;
    }
    if (auto st = out.Write("data: {\"type\":\"transcript.text.done\",\"text\":\"live way\"}\n\n"); !st) {
      return tl::unexpected(st.error());
    }
    return std::string("text/event-stream");
  }
};

// One served API over five fake runtimes, one for each way the streaming route can go. Members are
// destroyed in reverse order, so the server goes first, then the fixture's hold on the runtimes,
// and the temporary directory last.
struct StreamFixture {
  testutil::TempDir dir;
  std::shared_ptr<testkit::FakeLiveASRRuntime> live = std::make_shared<testkit::FakeLiveASRRuntime>("funasr-native");
  std::shared_ptr<testkit::FakeStreamingASRRuntime> sherpa =
      std::make_shared<testkit::FakeStreamingASRRuntime>("sherpa-onnx");
  std::shared_ptr<BothFormsRuntime> both = std::make_shared<BothFormsRuntime>("qwen-voice-ov");
  std::shared_ptr<testkit::FakeAudioRuntime> whisper = std::make_shared<testkit::FakeAudioRuntime>("whisper-cpp");
  std::shared_ptr<testkit::FakeAudioRuntime> edge = std::make_shared<testkit::FakeAudioRuntime>("edge-tts");
  std::unique_ptr<ServedAPI> served;

  StreamFixture() {
    live->SetModels({MediaModel("live-asr", "funasr-native", "asr")});
    // The explicit ports let a test see which model was addressed: 7301 comes back in the engine
    // session's X-Fake-Port header.
    sherpa->SetModels({MediaModel("ws-asr", "sherpa-onnx", "asr", 7301)});
    both->SetModels({MediaModel("both-asr", "qwen-voice-ov", "asr", 7302)});
    // A model stripped of its engines is needed to reach the refusal for missing inference
    // engines, which is separate from the one for a runtime that cannot stream.
    runtime::ModelInfo bare = MediaModel("bare-asr", "whisper-cpp", "asr");
    bare.InferenceEngines.clear();
    whisper->SetModels({MediaModel("plain-asr", "whisper-cpp", "asr"), bare});
    edge->SetModels({MediaModel("edge-tts", "edge-tts", "tts", 7001)});
    served = std::make_unique<ServedAPI>(testutil::FakeRuntimesManager({live, sherpa, both, whisper, edge}, dir.path()));
  }
  int port() const {
    const std::string url = served->URL();
    return std::stoi(url.substr(url.rfind(':') + 1));
  }
  std::string WSURL(const std::string& query) const {
    return "ws://127.0.0.1:" + std::to_string(port()) + "/v1/audio/transcriptions/stream?" + query;
  }
};

// One request written by hand and the raw answer read to the end of the
// connection (or of the head), so that the chunked framing and its trailer
// can be seen.
std::string RawExchange(int port, const std::string& request, bool head_only = false) {
  // A failed connect or an incomplete send yields an empty string, and a timeout yields whatever
  // had arrived, so callers find the failure when their matchers do not fit.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A server that stays silent for 20 seconds ends the receive loop instead of hanging the test.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
  // kill the test process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      // The blank line ends the head. Stopping there matters when the server might keep the
      // connection open, as after an accepted upgrade.
      if (head_only && out.find("\r\n\r\n") != std::string::npos) break;
    }
  }
  ::close(fd);
  return out;
}

std::string PostPCM(int port, const std::string& query, const std::string& pcm) {
  // "Connection: close" is what lets RawExchange read to the end, since it waits for the server to
  // hang up. The length is taken from the string's size, so PCM with zero bytes is sent whole.
  return RawExchange(port, "POST /v1/audio/transcriptions/stream?" + query +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                               "Content-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(pcm.size()) + "\r\n\r\n" + pcm);
}

TEST(StreamTranscription, RequestsThatCannotStreamAreRefusedWithJSONErrors) {
  StreamFixture f;
  // Each row is one request with the exact status, message and code it must get. EDGE_TTS is
  // answered as edge-tts, so the name is normalised before the lookup, and only a model that
  // cannot be found gives 404.
  struct Case {
    std::string method, query;
    int status;
    std::string message, code;
  } cases[] = {
      {"POST", "", 400, "model query parameter is required", "invalid_request"},
      {"GET", "language=en", 400, "model query parameter is required", "invalid_request"},
      {"POST", "model=nope", 404, "Model not found: nope", "model_not_found"},
      {"POST", "model=EDGE_TTS", 400, "Model edge-tts is not an audio model (type: tts)", "invalid_request"},
      {"POST", "model=bare-asr", 400, "Model has no inference engines", "invalid_request"},
      {"POST", "model=plain-asr", 400, "Runtime does not support streaming audio services", "unsupported_runtime"},
      {"GET", "model=live-asr", 400, "Runtime live ASR requires POST raw PCM body", "unsupported_transport"},
  };
  net::Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.query);
    net::ClientRequest req;
    req.method = c.method;
    req.url = f.served->URL("/v1/audio/transcriptions/stream?" + c.query);
    auto r = client.Do(base::Context(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    Json err = ErrorOf(*r);
    EXPECT_EQ(err["message"], c.message);
    EXPECT_EQ(err["code"], c.code);
  }
  // The live-only runtime was asked with GET only after its model was started.
  EXPECT_EQ(f.live->ModelStarts().size(), 1u);
  // The model was started, but the refusal came before any audio call reached the runtime.
  EXPECT_TRUE(f.live->LiveCalls().empty());
  // A relay runtime asked without an upgrade gets the WebSocket layer's own answer.
  auto plain = client.Get(base::Context(), f.served->URL("/v1/audio/transcriptions/stream?model=ws-asr"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
  // The answer has no JSON error object, which tells it from the route's own refusals above.
  EXPECT_TRUE(ErrorOf(*plain).is_null());
}

TEST(StreamTranscription, PostedPCMReachesTheLiveRuntimeAndItsEventsStreamBack) {
  StreamFixture f;
  // At 16 kHz mono with two bytes a sample, 3200 bytes are 1600 samples, or 100 ms of audio.
  const std::string raw = PostPCM(f.port(), "model=live-asr&language=en", std::string(3200, '\x01'));
  EXPECT_THAT(raw, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(raw, HasSubstr("Content-Type: text/event-stream\r\n"));
  EXPECT_THAT(raw, HasSubstr("X-Accel-Buffering: no\r\n"));
  // The trailer has to be announced in the head, before it is known whether the engine will fail,
  // so it is named on a successful stream too.
  EXPECT_THAT(raw, HasSubstr("Trailer: X-Brindell-Audio-Error\r\n"));
  EXPECT_THAT(raw, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(raw, HasSubstr(R"(data: {"delta":"heard","type":"transcript.text.delta"})"));
  EXPECT_THAT(raw, HasSubstr(R"(data: {"text":"heard 3200 bytes","type":"transcript.text.done"})"));
  // The colon and space matter: the announcement holds the same name followed by a line break, and
  // must not count as a reported failure.
  EXPECT_THAT(raw, ::testing::Not(HasSubstr("X-Brindell-Audio-Error: ")));
  auto calls = f.live->LiveCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].params.Model, "live-asr");
  EXPECT_EQ(calls[0].params.Language, "en");
  EXPECT_EQ(calls[0].params.SampleRate, 0);  // the runtime's own default, 16 kHz mono s16le
  EXPECT_EQ(calls[0].bytes, 3200u);
  // The live call must go to the port on which the model was actually started.
  EXPECT_EQ(calls[0].port, f.live->ModelStarts().at(0).port);
}

TEST(StreamTranscription, AFailureAfterTheHeadersGoesInTheTrailer) {
  StreamFixture f;
  f.live->SetLiveFailure(base::Error("engine crashed"));
  const std::string raw = PostPCM(f.port(), "model=live-asr", std::string(64, '\0'));
  // The status is still 200, because the head had been sent before the engine failed.
  EXPECT_THAT(raw, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(raw, HasSubstr("heard 64 bytes"));
  // A chunk of size zero ends a chunked body, and trailers follow it. Searching only from that
  // point keeps the announcement in the head from satisfying the check.
  const std::size_t last_chunk = raw.find("\r\n0\r\n");
  ASSERT_NE(last_chunk, std::string::npos);
  EXPECT_THAT(raw.substr(last_chunk), HasSubstr("X-Brindell-Audio-Error: engine crashed\r\n"));
}

TEST(StreamTranscription, AWebSocketRuntimeIsJoinedToTheClientUntilTheClientLeaves) {
  StreamFixture f;
  // The fake engine must send partial results here, or the Read below would have nothing to wait
  // for.
  f.sherpa->SetPartials(true);
  auto ws = net::DialWebSocket(base::Context(), f.WSURL("model=ws-asr&language=en"));
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE((*ws)->Write(net::MessageType::kBinary, std::string(640, '\x02')));
  auto answer = (*ws)->Read();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->type, net::MessageType::kText);
  EXPECT_EQ(Json::parse(answer->data)["delta"], "frame 1: 640 bytes");
  auto sessions = f.sherpa->EngineSessions();
  ASSERT_EQ(sessions.size(), 1u);
  // The client's query reaches the engine complete, with the model and the language, under the
  // engine's own path.
  EXPECT_EQ(sessions[0].target, "/asr?model=ws-asr&language=en");
  EXPECT_EQ(sessions[0].header.Get("X-Fake-Port"), "7301");
  (*ws)->Abort();
  // Abort drops the connection without waiting for the engine's side, so the end of the session is
  // polled for.
  EXPECT_TRUE(testkit::Eventually([&] { return f.sherpa->EngineSessions()[0].ended; }));
}

TEST(StreamTranscription, ARuntimeWithBothFormsTakesTheLiveWayForPOSTAndTheRelayForGET) {
  StreamFixture f;
  EXPECT_THAT(PostPCM(f.port(), "model=both-asr", "abcd"), HasSubstr("live way"));
  auto ws = net::DialWebSocket(base::Context(), f.WSURL("model=both-asr"));
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE((*ws)->Write(net::MessageType::kBinary, "abcd"));
  // The frame crosses the relay asynchronously, hence the polling. Exactly one session also proves
  // that the earlier POST opened none on the engine.
  ASSERT_TRUE(testkit::Eventually([&] {
    auto s = f.both->EngineSessions();
    return s.size() == 1 && s[0].frames == 1;
  }));
  (void)(*ws)->Close();
}

TEST(StreamTranscription, AddressFailuresAreServerErrorsAndForeignOriginsAreRefused) {
  StreamFixture f;
  f.sherpa->SetURLError(base::Error("model ws-asr does not support streaming ASR"));
  net::Client client;
  net::ClientRequest req;
  req.url = f.served->URL("/v1/audio/transcriptions/stream?model=ws-asr");
  auto r = client.Do(base::Context(), req);
  ASSERT_TRUE(r);
  // Without an upgrade this model normally answers 400, as the first test shows. Getting 500 means
  // the engine's address is worked out before the handshake is looked at.
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(ErrorOf(*r)["message"], "Streaming transcription failed: model ws-asr does not support streaming ASR");
  EXPECT_EQ(ErrorOf(*r)["code"], "transcription_stream_failed");
  // The error is cleared so that the origin checks below reach the handshake.
  f.sherpa->SetURLError(std::nullopt);

  // The closing blank line is left out on purpose, so that a test can add an Origin header and
  // then end the head itself.
  const std::string handshake =
      "GET /v1/audio/transcriptions/stream?model=ws-asr HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  EXPECT_THAT(RawExchange(f.port(), handshake + "Origin: http://rebind.example:8080\r\n\r\n", true),
              ::testing::StartsWith("HTTP/1.1 403"));
  net::DialOptions local;
  // The port differs from the server's, yet the origin is admitted because its host is loopback.
  local.header.Set("Origin", "http://localhost:5173");
  auto ok = net::DialWebSocket(base::Context(), f.WSURL("model=ws-asr"), local);
  ASSERT_TRUE(ok) << ok.error().message();
  (void)(*ok)->Close();
}

TEST(MediaWebSocketOrigin, AdmitsLoopbackAlwaysAndThisMachinesNamesOnlyWithLANAccess) {
  const std::vector<std::string> lan = {"brindell-pc", "brindell-pc.local", "192.168.1.20", "fe80::1"};
  // Only the host of the origin decides: scheme, port and letter case do not matter, and any
  // 127.x.x.x address counts as loopback. The host must match whole, so localhost.rebind.example
  // is refused, and so is a bare "localhost" without a scheme. A request with no Origin is
  // admitted.
  struct Case {
    std::string origin;
    bool lan_on;
    bool allowed;
  } cases[] = {
      {"", false, true},
      {"http://localhost:3000", false, true},
      {"https://LOCALHOST", false, true},
      {"http://127.0.0.1:8080", false, true},
      {"http://127.8.9.10", false, true},
      {"http://[::1]:9000", false, true},
      {"http://192.168.1.20:8080", false, false},
      {"http://192.168.1.20:8080", true, true},
      {"http://Brindell-PC.local", true, true},
      {"http://[fe80::1]:80", true, true},
      {"http://192.168.1.21", true, false},
      {"http://rebind.example", true, false},
      {"http://localhost.rebind.example", false, false},
      {"null", true, false},
      {"localhost", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin + (c.lan_on ? " with LAN" : ""));
    net::Request r;
    r.host = "192.168.1.20:8080";  // the request's own host is no reason to admit
    if (!c.origin.empty()) r.header.Set("Origin", c.origin);
    EXPECT_EQ(mediaWebSocketOriginAllowed(r, c.lan_on, lan), c.allowed);
  }
}

}  // namespace
}  // namespace brindell::api::openai
