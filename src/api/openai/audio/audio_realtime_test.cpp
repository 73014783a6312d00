// The realtime transcription WebSocket over real sockets: admission, the
// session's event vocabulary, server-side turn detection, and the runtime
// sessions behind it (a live stream, and a fake engine's WebSocket on
// loopback) ending when the client leaves.
#include "api/openai/test_util.h"
#include "base/crypto.h"
#include "testing/common/wait.h"
#include "testing/runtime/fake_realtime_runtime.h"

#include <gmock/gmock.h>

#include <cmath>
#include <future>
#include <regex>

namespace brindell::api::openai {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testutil::ErrorOf;
using testutil::MediaModel;
using testutil::ServedAPI;
using namespace std::chrono_literals;

// Each test builds its own fixture, which starts a server over four fake runtimes, and most then
// talk to it through a Client obtained from Connect. Events go in as JSON text and server events
// come back through Next or NextOf, while the fakes record model starts, live calls and engine
// sessions. Tests therefore check both sides: what the client was told and what the runtime
// received. The created event is sent unasked, so a test reads it before it matches replies to
// requests. Where a fake's record can lag behind the client's view, the test polls with
// Eventually.
struct RealtimeFixture {
  testutil::TempDir dir;
  std::shared_ptr<testkit::FakeLiveASRRuntime> live = std::make_shared<testkit::FakeLiveASRRuntime>("funasr-native");
  std::shared_ptr<testkit::FakeStreamingASRRuntime> sherpa =
      std::make_shared<testkit::FakeStreamingASRRuntime>("sherpa-onnx");
  std::shared_ptr<testkit::FakeAudioRuntime> whisper = std::make_shared<testkit::FakeAudioRuntime>("whisper-cpp");
  std::shared_ptr<testkit::FakeAudioRuntime> edge = std::make_shared<testkit::FakeAudioRuntime>("edge-tts");
  // Declared last so that it is destroyed first: the server goes away while the runtimes and the
  // directory it was built on still exist.
  std::unique_ptr<ServedAPI> served;

  RealtimeFixture() {
    // The models reach the realtime check by different routes: live-rt by its Playground flag,
    // sherpa-rt by a sherpa_task value whose spaces and capitals must not matter, whisper-rt by
    // its mode. The other two must be refused: whisper-small has a task that is not streaming, and
    // edge-tts carries the flag but is a tts model.
    runtime::ModelInfo live_rt = MediaModel("live-rt", "funasr-native", "asr");
    live_rt.Playground = std::make_shared<base::OrderedJson>(base::OrderedJson{{"realtime", true}});
    live->SetModels({live_rt});
    // The 7400 given here comes back in the engine session's X-Fake-Port header, which shows that
    // the connection was made for this model.
    runtime::ModelInfo sherpa_rt = MediaModel("sherpa-rt", "sherpa-onnx", "asr", 7400);
    sherpa_rt.Parameters = {{"sherpa_task", " ASR_Streaming "}};
    sherpa->SetModels({sherpa_rt});
    runtime::ModelInfo whisper_rt = MediaModel("whisper-rt", "whisper-cpp", "asr");
    whisper_rt.Parameters = {{"mode", "streaming"}};
    runtime::ModelInfo offline = MediaModel("whisper-small", "whisper-cpp", "asr");
    offline.Parameters = {{"sherpa_task", "asr"}};
    whisper->SetModels({whisper_rt, offline});
    runtime::ModelInfo tts = MediaModel("edge-tts", "edge-tts", "tts", 7001);
    tts.Playground = std::make_shared<base::OrderedJson>(base::OrderedJson{{"realtime", true}});
    edge->SetModels({tts});
    served = std::make_unique<ServedAPI>(testutil::FakeRuntimesManager({live, sherpa, whisper, edge}, dir.path()));
  }
  std::string WSURL(const std::string& query) const {
    std::string url = served->URL("/v1/realtime?" + query);
    return "ws" + url.substr(4);
  }
};

// A realtime client whose every read has a deadline.
class Client {
 public:
  explicit Client(std::unique_ptr<net::WebSocket> ws) : ws_(std::move(ws)) {}
  // Drops the connection however the test ends, so a test that stops early leaves no session open.
  // The pointer must not be null, which is why Connect returns no Client when dialing fails.
  ~Client() { ws_->Abort(); }

  void Send(const Json& event) { SendText(event.dump()); }
  // ASSERT_TRUE returns from this function only. The calling test goes on after a failed write and
  // usually notices at its next read.
  void SendText(const std::string& text) { ASSERT_TRUE(ws_->WriteText(text)); }
  void Append(const std::string& bytes) { Send({{"type", "input_audio_buffer.append"}, {"audio", base::Base64Encode(bytes)}}); }
  // The next server event; null after an engine answer's deadline (which
  // grows on a busy machine) or when the connection ends.
  Json Next() {
    // Read blocks with no deadline of its own, so it runs on another thread and the wait is on the
    // future.
    auto read = std::async(std::launch::async, [this] { return ws_->Read(); });
    const auto deadline = testkit::Deadline(testkit::Slow::kEngineAnswer);
    if (read.wait_for(deadline) != std::future_status::ready) {
      // The abort has to come before the return: a future from std::async waits for its thread
      // when destroyed, so a Read still blocked would hang the test here. The connection cannot be
      // used after this.
      ws_->Abort();
      ADD_FAILURE() << "no server event within " << deadline.count() << " ms";
      return nullptr;
    }
    auto m = read.get();
    // A connection that ends adds no failure here, since only the caller knows whether an event
    // was still due.
    if (!m) return nullptr;
    return Json::parse(m->data);
  }
  // The next event of that type, skipping others (kept in skipped).
  Json NextOf(const std::string& type, std::vector<Json>* skipped = nullptr) {
    while (true) {
      // The deadline applies to each event and not to the whole search, so a server that keeps
      // sending other events keeps this loop running.
      Json e = Next();
      // Null has to end the loop too, or a closed connection would be read again forever.
      if (e.is_null() || e["type"] == type) return e;
      if (skipped) skipped->push_back(e);
    }
  }
  net::WebSocket& ws() { return *ws_; }

 private:
  std::unique_ptr<net::WebSocket> ws_;
};

std::unique_ptr<Client> Connect(RealtimeFixture& f, const std::string& model) {
  // The model name goes into the query unescaped, so callers pass only names that need no
  // escaping.
  auto ws = net::DialWebSocket(base::Context(), f.WSURL("intent=transcription&model=" + model));
  // EXPECT is used because ASSERT cannot return from a function with a result. Tests check the
  // returned pointer themselves before using it.
  EXPECT_TRUE(ws) << ws.error().message();
  if (!ws) return nullptr;
  return std::make_unique<Client>(std::move(*ws));
}

// ms of 24 kHz PCM: a square wave at db dBFS, or silence.
std::string PCM24k(int ms, std::optional<double> db) {
  // At -20 dBFS this is 32768 * 0.1 = 3276.8, rounded to 3277. The level must stay below 0,
  // because full scale would give 32768, one more than an int16_t holds.
  const auto amp =
      db ? static_cast<std::int16_t>(std::lround(32768.0 * std::pow(10.0, *db / 20))) : std::int16_t{0};
  std::string out;
  // 24 samples make a millisecond, so 100 ms are 2400 samples or 4800 bytes.
  for (int i = 0; i < 24 * ms; ++i) {
    // The sign flips on each sample, so the magnitude is constant and the RMS level equals the
    // peak: the tone has exactly the level asked for. Going through uint16_t keeps the shift below
    // free of sign extension.
    const auto u = static_cast<std::uint16_t>(i % 2 == 0 ? amp : static_cast<std::int16_t>(-amp));
    // Low byte first, as pcm16 expects: 3277 is 0x0CCD and goes out as CD 0C, -3277 is 0xF333 and
    // goes out as 33 F3.
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

TEST(Realtime, RequestsAreCheckedBeforeTheUpgrade) {
  RealtimeFixture f;
  // Each row has one thing wrong. The intent rows name a model that would be accepted, and the
  // blank model is two escaped spaces, which must count as missing.
  struct Case {
    std::string query, message, code;
  } cases[] = {
      {"model=live-rt", "only intent=transcription is supported", "unsupported_intent"},
      {"intent=conversation&model=live-rt", "only intent=transcription is supported", "unsupported_intent"},
      {"intent=transcription&model=%20%20", "model query parameter is required", "invalid_request"},
      {"intent=transcription&model=nope", "model does not support realtime transcription", "unsupported_model"},
      {"intent=transcription&model=whisper-small", "model does not support realtime transcription", "unsupported_model"},
      {"intent=transcription&model=Edge_TTS", "model does not support realtime transcription", "unsupported_model"},
      // Marked realtime, but its runtime has no live form: refused after the start.
      {"intent=transcription&model=whisper-rt", "model does not support realtime transcription", "unsupported_model"},
  };
  net::Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // A plain GET without upgrade headers still gets the specific error, which shows that these
    // checks run before the handshake is looked at.
    auto r = client.Get(base::Context(), f.served->URL("/v1/realtime?" + c.query));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    Json err = ErrorOf(*r);
    EXPECT_EQ(err["message"], c.message);
    EXPECT_EQ(err["code"], c.code);
    EXPECT_EQ(err["type"], "invalid_request_error");
  }
  // Exactly one start, for whisper-rt, whose lack of a live form shows only once it runs. A second
  // would mean whisper-small was started before being refused. The intent rows name live-rt and
  // must not start it.
  EXPECT_EQ(f.whisper->ModelStarts().size(), 1u);
  EXPECT_TRUE(f.live->ModelStarts().empty());
}

TEST(Realtime, TheSessionAnswersEveryClientEventAndKeepsGoingAfterErrors) {
  RealtimeFixture f;
  auto c = Connect(f, "live-rt");
  ASSERT_TRUE(c);
  // This must be read before the steps below, or it would be taken for the answer to the first
  // one.
  Json created = c->Next();
  EXPECT_EQ(created["type"], "transcription_session.created");
  EXPECT_EQ(created["session"]["object"], "realtime.transcription_session");
  EXPECT_EQ(created["session"]["input_audio_format"], "pcm16");
  const std::regex session_id("sess_[0-9a-f]{32}"), event_id("event_[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(created["session"]["id"].get<std::string>(), session_id));
  EXPECT_TRUE(std::regex_match(created["event_id"].get<std::string>(), event_id));
  ASSERT_EQ(f.live->ModelStarts().size(), 1u);  // started on demand

  // The steps share one session, so their order matters. The commit comes before any audio is
  // accepted, and the opus update is accepted as such and only makes the following append fail.
  // "AAAA" is valid base64, so the format is the sole reason for that error.
  struct Step {
    Json event;  // a string is sent as it is
    std::string type, message, code;
  } steps[] = {
      {"not json", "error", "invalid JSON event", "invalid_event"},
      {{{"audio", 5}, {"type", "input_audio_buffer.append"}}, "error", "invalid JSON event", "invalid_event"},
      {Json::object(), "error", "unsupported event type \"\"", "unsupported_event"},
      {{{"type", "response.create"}}, "error", "unsupported event type \"response.create\"", "unsupported_event"},
      {{{"type", "input_audio_buffer.commit"}}, "error", "input audio buffer is empty", "input_audio_buffer_empty"},
      {{{"type", "input_audio_buffer.clear"}}, "input_audio_buffer.cleared", "", ""},
      {{{"type", "session.update"}, {"session", {{"audio", "x"}}}}, "error", "invalid session configuration",
       "invalid_session"},
      {{{"type", "input_audio_buffer.append"}, {"audio", "%%%"}}, "error", "audio must be base64 encoded",
       "invalid_audio"},
      {{{"type", "session.update"}, {"session", {{"input_audio_format", "opus"}}}}, "transcription_session.updated",
       "", ""},
      {{{"type", "input_audio_buffer.append"}, {"audio", "AAAA"}}, "error", "unsupported input audio format",
       "unsupported_audio_format"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.event.dump());
    // Dumping the string would add quotes and turn "not json" into valid JSON.
    c->SendText(s.event.is_string() ? s.event.get<std::string>() : s.event.dump());
    // Next and not NextOf: each event gets exactly one answer, and an extra one would shift every
    // later step.
    Json e = c->Next();
    EXPECT_EQ(e["type"], s.type);
    if (s.type == "error") {
      EXPECT_EQ(e["error"]["message"], s.message);
      EXPECT_EQ(e["error"]["code"], s.code);
      EXPECT_EQ(e["error"]["type"], "invalid_request_error");
    }
  }
  // Names are lower-cased; a session without "session" changes nothing.
  c->Send({{"type", "transcription_session.update"}, {"session", {{"input_audio_format", "PCM16"}}}});
  EXPECT_EQ(c->Next()["session"]["input_audio_format"], "pcm16");
  c->Send({{"type", "session.update"}});
  Json same = c->Next();
  EXPECT_EQ(same["session"]["input_audio_format"], "pcm16");
  EXPECT_EQ(same["session"]["id"], created["session"]["id"]);
  // None of the refused appends may have opened a runtime session.
  EXPECT_TRUE(f.live->LiveCalls().empty());
}

TEST(Realtime, EachCommitEndsOneRuntimeSessionWithItsOwnItem) {
  RealtimeFixture f;
  auto c = Connect(f, "live-rt");
  ASSERT_TRUE(c);
  c->Next();
  // The upper-case LANGUAGE key must be read like a lower-case one; the recorded call below has
  // "de". With input at 16 kHz, the 3200 bytes reach the runtime unchanged.
  c->Send({{"type", "session.update"},
           {"session", {{"audio", {{"input", {{"format", {{"type", "pcm16"}, {"rate", 16000}}},
                                              {"transcription", {{"LANGUAGE", "de"}}}}}}}}}});
  EXPECT_EQ(c->Next()["type"], "transcription_session.updated");
  c->Append(std::string(3200, '\x05'));
  c->Append("");  // an empty chunk still counts as audio
  c->Send({{"type", "input_audio_buffer.commit"}});
  // One list serves both searches, because the delta may arrive before or after the committed
  // event. Its last entry is then the delta that precedes the completed transcript.
  std::vector<Json> skipped;
  EXPECT_EQ(c->NextOf("input_audio_buffer.committed", &skipped)["type"], "input_audio_buffer.committed");
  Json completed = c->NextOf("conversation.item.input_audio_transcription.completed", &skipped);
  EXPECT_EQ(completed["transcript"], "heard 3200 bytes");
  EXPECT_EQ(completed["content_index"], 0);
  EXPECT_TRUE(std::regex_match(completed["item_id"].get<std::string>(), std::regex("item_[0-9a-f]{32}")));
  ASSERT_FALSE(skipped.empty());
  EXPECT_EQ(skipped.back()["type"], "conversation.item.input_audio_transcription.delta");
  EXPECT_EQ(skipped.back()["delta"], "heard");
  EXPECT_EQ(skipped.back()["item_id"], completed["item_id"]);
  // The first commit emptied the buffer, so a second one without new audio is an error and opens
  // no runtime session.
  c->Send({{"type", "input_audio_buffer.commit"}});
  EXPECT_EQ(c->NextOf("error")["error"]["code"], "input_audio_buffer_empty");

  // G.711 without a rate is 8 kHz telephone audio: 80 bytes are 10 ms, 320 bytes at 16 kHz.
  c->Send({{"type", "session.update"}, {"session", {{"audio", {{"input", {{"format", "g711_ulaw"}}}}}}}});
  EXPECT_EQ(c->NextOf("transcription_session.updated")["session"]["input_audio_format"], "g711_ulaw");
  c->Append(std::string(80, '\xFF'));
  // Clearing also ends the runtime session, and what it had heard is still transcribed. The
  // cleared event must come first, as NextOf would otherwise discard the completed one.
  c->Send({{"type", "input_audio_buffer.clear"}});
  EXPECT_EQ(c->NextOf("input_audio_buffer.cleared")["type"], "input_audio_buffer.cleared");
  Json second = c->NextOf("conversation.item.input_audio_transcription.completed");
  EXPECT_EQ(second["transcript"], "heard 320 bytes");
  EXPECT_NE(second["item_id"], completed["item_id"]);

  auto calls = f.live->LiveCalls();
  // One session ended by the commit and one by the clear.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].params.SampleRate, 16000);
  EXPECT_EQ(calls[0].params.Channels, 1);
  EXPECT_EQ(calls[0].params.SampleFormat, "s16le");
  EXPECT_EQ(calls[0].params.Model, "live-rt");
  EXPECT_EQ(calls[0].params.Language, "de");
}

TEST(Realtime, ServerVADCommitsAtTheEndOfSpeech) {
  RealtimeFixture f;
  auto c = Connect(f, "live-rt");
  ASSERT_TRUE(c);
  c->Next();
  c->Send({{"type", "transcription_session.update"},
           {"session",
            {{"input_audio_format", "pcm16"},
             {"audio", {{"input", {{"turn_detection", {{"type", "server_vad"}, {"silence_duration_ms", 800}}}}}}}}}});
  EXPECT_EQ(c->Next()["type"], "transcription_session.updated");
  // One second of tone, then 100 ms chunks of silence: the eighth reaches 800 ms.
  for (int i = 0; i < 10; ++i) c->Append(PCM24k(100, -20.0));
  // The client sends no commit in this test; the silence alone has to cause it.
  for (int i = 0; i < 8; ++i) c->Append(PCM24k(100, std::nullopt));
  std::vector<std::string> types;
  Json completed;
  while (completed.is_null()) {
    Json e = c->Next();
    ASSERT_FALSE(e.is_null());
    types.push_back(e["type"]);
    if (e["type"] == "conversation.item.input_audio_transcription.completed") completed = e;
  }
  // A type that never came gives types.size(). Once committed is known to be below that, the
  // ordering checks also prove that the other two arrived.
  auto at = [&](const std::string& t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  const auto started = at("input_audio_buffer.speech_started"), stopped = at("input_audio_buffer.speech_stopped"),
             committed = at("input_audio_buffer.committed");
  ASSERT_LT(committed, static_cast<long>(types.size())) << ::testing::PrintToString(types);
  EXPECT_EQ(started, 0);
  EXPECT_LT(started, stopped);
  EXPECT_LT(stopped, committed);
  // Only transcription events may fall between the end of speech and the commit.
  for (auto i = stopped + 1; i < committed; ++i) EXPECT_THAT(types[i], ::testing::HasSubstr("transcription"));
  // Every chunk reached the runtime, the one that ended the speech included.
  EXPECT_EQ(completed["transcript"], "heard " + std::to_string(18 * 3200) + " bytes");
  // The next speech opens the next session.
  c->Append(PCM24k(100, -20.0));
  EXPECT_EQ(c->Next()["type"], "input_audio_buffer.speech_started");
  // Polled because the client can see speech_started before the fake has recorded the new call.
  EXPECT_TRUE(testkit::Eventually([&] { return f.live->LiveCalls().size() == 2; }));
}

TEST(Realtime, AWebSocketRuntimeSessionEndsWithTheCommitCloseOrWhenTheClientLeaves) {
  RealtimeFixture f;
  f.sherpa->SetPartials(true);
  {
    auto c = Connect(f, "sherpa-rt");
    ASSERT_TRUE(c);
    c->Next();
    c->Send({{"type", "session.update"}, {"session", {{"input_audio_format", {{"type", "pcm16"}, {"rate", 16000}}}}}});
    c->Next();
    c->Append(std::string(640, '\x01'));
    // Waiting for this delta proves that the engine's connection is open and has taken the frame,
    // so session 0 exists when it is looked up below.
    Json delta = c->NextOf("conversation.item.input_audio_transcription.delta");
    EXPECT_EQ(delta["delta"], "frame 1: 640 bytes");
    c->Send({{"type", "input_audio_buffer.commit"}});
    EXPECT_EQ(c->NextOf("input_audio_buffer.committed")["type"], "input_audio_buffer.committed");
    ASSERT_TRUE(testkit::Eventually([&] { return f.sherpa->EngineSessions().at(0).ended; }));
    auto engine = f.sherpa->EngineSessions()[0];
    EXPECT_EQ(engine.target, "/asr?model=sherpa-rt&language=");
    EXPECT_EQ(engine.header.Get("X-Fake-Port"), "7400");
    // 1000 is the normal WebSocket closure, so a commit ends the engine's connection with a proper
    // close handshake.
    EXPECT_EQ(engine.close_code, 1000);
    EXPECT_EQ(engine.close_reason, "commit");
  }
  // A client that goes away mid-session: the engine's connection is
  // dropped at once, with no close handshake, instead of waiting for audio.
  auto c = Connect(f, "sherpa-rt");
  ASSERT_TRUE(c);
  c->Next();
  c->Append(std::string(480, '\x01'));
  // The client may leave only after the engine has the frame; otherwise there might be no engine
  // session yet to drop. Sessions accumulate, so this one has index 1.
  ASSERT_TRUE(testkit::Eventually([&] {
    auto s = f.sherpa->EngineSessions();
    return s.size() == 2 && s[1].frames == 1;
  }));
  c->ws().Abort();
  // The deadline only separates "at once" from "when more audio comes": no
  // more comes. How fast it is (well under 100 ms here) is no test's business.
  EXPECT_TRUE(testkit::Eventually([&] { return f.sherpa->EngineSessions()[1].ended; }, 3s, 1ms));
  // No close code was received, unlike the 1000 after a commit.
  EXPECT_EQ(f.sherpa->EngineSessions()[1].close_code, 0);
}

TEST(Realtime, AClientThatLeavesCancelsAStreamRuntimeSession) {
  RealtimeFixture f;
  auto c = Connect(f, "live-rt");
  ASSERT_TRUE(c);
  c->Next();
  c->Append(std::string(480, '\x01'));
  // Audio must have reached the runtime first, so that there is a running session to cancel.
  ASSERT_TRUE(testkit::Eventually([&] {
    auto calls = f.live->LiveCalls();
    return calls.size() == 1 && calls[0].bytes > 0;
  }));
  c->ws().Abort();
  // A session also finishes after a normal commit, so the end is awaited first and the cancelled
  // flag then tells which kind it was.
  ASSERT_TRUE(testkit::Eventually([&] { return f.live->LiveCalls()[0].finished; }));
  EXPECT_TRUE(f.live->LiveCalls()[0].cancelled);
}

}  // namespace
}  // namespace brindell::api::openai
