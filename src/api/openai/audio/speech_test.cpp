// POST "/v1/audio/speech" and its stream URLs over real sockets: speech
// runtimes are fakes, the Edge voices come from the loopback fake of the
// online service, and conversions run the real ffmpeg.
#include "api/openai/test_util.h"
#include "api/openai/audio/routes.h"
#include "api/openai/audio/speech.h"
#include "base/crypto.h"
#include "base/file.h"
#include "platform/process/process.h"
#include "runtime/speech/edge_tts_client.h"
#include "testing/fake_edge_service.h"
#include "testing/http/fake_server.h"
#include "testing/runtime/fake_speech_runtime.h"
#include "testing/common/wait.h"

#include <gmock/gmock.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace brindell::api::openai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using testutil::ErrorOf;
using testutil::MediaModel;
using testutil::PostRaw;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A missing tool fails the test through EXPECT but does not stop it: the caller goes on with an
// empty path, and whatever it then tries to run fails in its turn.
fs::path Tool(std::string_view name) {
  auto p = platform::LookPath(name);
  EXPECT_TRUE(p) << name << " is needed (scripts/install-deps installs it)";
  return p ? *p : fs::path();
}

// The Edge clients of the fake service, remembering the settings of each.
class RecordingEdgeClients : public runtime::edge_tts::EdgeTTSClientFactory {
 public:
  // The real WebSocket factory is built on the given endpoint, so the client code runs in full and
  // just the service behind it is a fake.
  explicit RecordingEdgeClients(std::string endpoint) {
    runtime::edge_tts::EdgeTTSServiceOptions o;
    o.endpoint = std::move(endpoint);
    real_ = runtime::edge_tts::NewWebSocketEdgeTTSClientFactory(o);
  }
  // The settings are recorded before the real factory is asked, so a request that the factory
  // refuses is recorded too. The inner block ends the lock first: mu_ is not held while a client
  // is being made.
  base::Result<std::unique_ptr<runtime::edge_tts::EdgeTTSCommunicate>> NewCommunicate(
      runtime::edge_tts::EdgeTTSClientSettings s) override {
    {
      std::lock_guard lock(mu_);
      // A copy, because s itself is moved into the real factory below.
      settings_.push_back(s);
    }
    return real_->NewCommunicate(std::move(s));
  }
  // Returns a copy made under the lock, so a test can look through it while the server's threads
  // go on adding entries.
  std::vector<runtime::edge_tts::EdgeTTSClientSettings> Settings() {
    std::lock_guard lock(mu_);
    return settings_;
  }

 private:
  std::shared_ptr<runtime::edge_tts::EdgeTTSClientFactory> real_;
  std::mutex mu_;  // guards settings_
  std::vector<runtime::edge_tts::EdgeTTSClientSettings> settings_;
};

// A clock the expiry tests move by hand.
struct StepClock {
  std::mutex mu;  // guards now
  // Starts at the real time and then stands still until Advance is called, so ages in a test are
  // exact: 4 and 2 minutes make 6, however slow the machine is.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  void Advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mu);
    now += d;
  }
};

// One served API with its fakes, built anew by each test. The order of the members matters: tmp
// and ffmpeg_args are made from dir, and edge needs the endpoint of edge_service. Destruction runs
// the other way, so served goes first, while the fakes it calls still exist.
struct SpeechFixture {
  testutil::TempDir dir;
  fs::path tmp = dir.path() / "tmp";  // TMPDIR: the Edge road's temporary files land here
  std::shared_ptr<testkit::FakeSpeechRuntime> voice = std::make_shared<testkit::FakeSpeechRuntime>("qwen-voice-ov");
  std::shared_ptr<testkit::FakeAudioRuntime> kokoro = std::make_shared<testkit::FakeAudioRuntime>("sherpa-onnx");
  testkit::FakeEdgeService edge_service;
  std::shared_ptr<RecordingEdgeClients> edge = std::make_shared<RecordingEdgeClients>(edge_service.Endpoint());
  fs::path ffmpeg_args = dir.path() / "ffmpeg-args";
  std::unique_ptr<testutil::ServedAPI> served;

  SpeechFixture() {
    // TempFiles also answers 0 for a directory that does not exist, so tmp has to be there for a
    // count of 0 to mean that nothing was left behind.
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    runtime::ModelInfo tts = MediaModel("qwen3-tts", "qwen-voice-ov", "tts");
    // The spaces and the capital belong to the test: the stream test expects "audio/wav" from this
    // value, so a tidied one would no longer show that the format is trimmed and lowercased.
    tts.Parameters = Json{{"audio_format", " Wave "}};
    // Two models on one runtime, because the same standard voice ends differently for them:
    // "Alloy" becomes "aiden" for the CustomVoice model and an empty speaker for qwen3-tts.
    voice->SetModels({tts, MediaModel("Qwen3-TTS-CustomVoice", "qwen-voice-ov", "tts")});
    kokoro->SetModels({MediaModel("kokoro", "sherpa-onnx", "tts")});
    served = std::make_unique<testutil::ServedAPI>(testutil::FakeRuntimesManager({voice, kokoro}, dir.path()));
    // Must come before the first request, so that each Edge client is made by the recording
    // factory and talks to the loopback fake.
    served->api().audio().SetEdgeTTSClients(edge);
    // ffmpeg through a wrapper that keeps its arguments, one a line.
    const fs::path wrapper = dir.path() / "ffmpeg";
    // The shell's ">" empties the file first, so it holds the arguments of the latest run alone.
    // With exec, ffmpeg takes the place of the shell and inherits its stdin and stdout, which
    // carry the audio. Mode 0755 lets the script be started at all.
    EXPECT_TRUE(base::WriteFileAtomic(wrapper,
                                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + ffmpeg_args.string() + "'\nexec '" +
                                          Tool("ffmpeg").string() + "' \"$@\"\n",
                                      0755));
    // Whatever tool is asked for, the answer is the wrapper. Its path is captured by value, since
    // the local variable is gone once the constructor returns.
    served->api().audio().SetAudioToolResolver([p = wrapper.string()](std::string_view) -> base::Result<std::string> {
      return p;
    });
  }
  // The variable belongs to the whole process: left set, it would still name this fixture's
  // directory after the fixture is gone.
  ~SpeechFixture() { ::unsetenv("TMPDIR"); }

  net::FullResponse Speak(const Json& body) {
    return PostRaw(*served, "/v1/audio/speech", "application/json", body.dump());
  }
  // A request that fails below HTTP is reported here, and the caller gets a default response to
  // run its checks on. The deadline keeps a server that never answers from hanging the test.
  net::FullResponse Get(const std::string& path) {
    net::Client client;
    auto [ctx, cancel] = base::WithTimeout(base::Context(), testkit::Deadline(testkit::Slow::kEngineAnswer));
    auto r = client.Get(ctx, served->URL(path));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : net::FullResponse{};
  }
  // Posts a streaming request and takes the path out of the JSON answer. It returns "" when the
  // body does not parse or has no "stream_url"; a test that cuts the path up must check for that
  // first.
  std::string StreamURL(const Json& body) {
    auto r = Speak(body);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = base::ParseJSON(r.body);
    return j && j->contains("stream_url") ? (*j)["stream_url"].get<std::string>() : "";
  }
  // Reads back what the wrapper wrote. No file, which means ffmpeg was not run, gives an empty
  // list. The last newline is trimmed before the split, so args.back() is the real last argument
  // and not an empty string.
  std::vector<std::string> FFmpegArgs() {
    auto text = base::ReadFile(ffmpeg_args);
    return text ? base::Split(std::string(base::TrimSpace(*text)), "\n") : std::vector<std::string>{};
  }
  // Counts the direct entries of tmp. An error while opening gives the end iterator and so a count
  // of 0, not an exception.
  std::size_t TempFiles() {
    std::error_code ec;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp, ec), fs::directory_iterator()));
  }
};

// Half a second of silence, mono 16 kHz.
std::string WAVDataURL() { return "data:audio/wav;base64," + base::Base64Encode(testutil::TinyWAV()); }

TEST(Speech, ARuntimesWAVIsCopiedAndTheRequestReachesItWhole) {
  SpeechFixture f;
  f.served->api().audio().SetAudioToolResolver(nullptr);  // copying needs no converter
  // The runtime answers with a data URL, so the audio needs no file and no second server.
  f.voice->SetSynthesis(runtime::TTSResult{.AudioURL = WAVDataURL()});
  // The voice is given twice, as "voice" and as "speaker", to show which one wins. The padded "
  // WAV " has to be read as "wav": any other format would need the converter that was just taken
  // away.
  auto r = f.Speak({{"model", "qwen3-tts"},
                    {"input", "hello there"},
                    {"voice", "ignored"},
                    {"speaker", "vivian"},
                    {"instructions", "warm and slow"},
                    {"ref_audio", "data:audio/wav;base64,AAAA"},
                    {"ref_text", "ref"},
                    {"speed", 1.25},
                    {"language", "en"},
                    {"frames", 12},
                    {"response_format", " WAV "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "audio/wav");
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
  // Equal byte for byte, which a decoded and newly encoded file need not be.
  EXPECT_EQ(r.body, testutil::TinyWAV());

  auto calls = f.voice->Syntheses();
  // ASSERT and not EXPECT, since calls[0] is read next and must exist.
  ASSERT_EQ(calls.size(), 1u);
  const runtime::TTSParams& p = calls[0].params;
  EXPECT_EQ(p.Model, "qwen3-tts");
  EXPECT_EQ(p.Text, "hello there");
  // "speaker" beats "voice": the value "ignored" must not show up here.
  EXPECT_EQ(p.Speaker, "vivian");
  // The request's "instructions" reach the runtime under another name, as the description of the
  // voice.
  EXPECT_EQ(p.VoiceDescription, "warm and slow");
  EXPECT_EQ(p.RefAudio, "data:audio/wav;base64,AAAA");
  EXPECT_EQ(p.RefText, "ref");
  EXPECT_EQ(p.Language, "en");
  EXPECT_DOUBLE_EQ(p.Speed, 1.25);
  EXPECT_EQ(p.Frames, 12);
  // The runtime is told that the request came over the network; the route sets this itself, as no
  // field of the body carries it.
  EXPECT_EQ(p.Caller, runtime::MediaCaller::kNetworkClient);
  // The stopped model was started with the voice and the speed.
  auto starts = f.voice->ModelStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].options["speaker"], "vivian") << starts[0].options.dump();
  EXPECT_DOUBLE_EQ(starts[0].options["speed"].get<double>(), 1.25);
  // The synthesis went to the port that this very start was given.
  EXPECT_EQ(starts[0].port, calls[0].port);
  // The route is counted as a "tts" use.
  auto events = f.served->stats().Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Capability, "tts");
  EXPECT_EQ(events[0].Model, "qwen3-tts");
  // True because no test step started the model: the request had to do it.
  EXPECT_TRUE(events[0].AutoStarted);
  EXPECT_EQ(events[0].Status, "succeeded");
}

TEST(Speech, OtherFormatsGoThroughTheRealFFmpeg) {
  SpeechFixture f;
  f.voice->SetSynthesis(runtime::TTSResult{.AudioURL = WAVDataURL()});
  struct Case {
    std::string format;
    std::string content_type;
    std::string codec;
  };
  // The empty format leaves "response_format" out of the body, so the first round checks the
  // default, MP3. The second checks that Opus is sent in an Ogg container and labelled audio/ogg.
  for (const Case& c : {Case{"", "audio/mpeg", "mp3"}, Case{"opus", "audio/ogg", "opus"}}) {
    SCOPED_TRACE(c.format);
    Json body = {{"model", "qwen3-tts"}, {"input", "hi"}};
    if (!c.format.empty()) body["response_format"] = c.format;
    auto r = f.Speak(body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header.Get("Content-Type"), c.content_type);
    // The audio goes through ffmpeg's pipes, never through a file of ours.
    const auto args = f.FFmpegArgs();
    // The wrapper overwrites its file at each run, so in the second round these are the arguments
    // of that round.
    ASSERT_FALSE(args.empty()) << "ffmpeg did not run";
    auto input = std::find(args.begin(), args.end(), "-i");
    ASSERT_NE(input, args.end());
    // "-i" could be the last argument; without this check the next line would read past the end.
    ASSERT_NE(input + 1, args.end());
    EXPECT_EQ(*(input + 1), "pipe:0");
    EXPECT_EQ(args.back(), "pipe:1");
    // The fixture's directory also holds tmp, so a temporary file made under TMPDIR would be
    // caught here as well as one beside the models.
    for (const auto& a : args) EXPECT_EQ(a.find(f.dir.path().string()), std::string::npos) << a;
    const fs::path out = f.dir.path() / ("out." + c.codec);
    // ffprobe looks into the bytes and names the codec it finds, so a correct Content-Type over
    // the wrong audio does not pass. With "csv=p=0" it prints the bare name, such as "mp3", and a
    // newline that is trimmed below.
    ASSERT_TRUE(base::WriteFileAtomic(out, r.body));
    auto probe = platform::CommandOutput(
        base::Context(), Tool("ffprobe"),
        {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", out.string()}, {.timeout = 30s});
    ASSERT_TRUE(probe) << probe.error().message();
    EXPECT_EQ(base::TrimSpace(*probe), c.codec);
  }
}

TEST(Speech, RefusalsAndFailuresAnswerInTheErrorShape) {
  SpeechFixture f;
  // Serves the audio source that is gone, for the row in which the runtime answers with a plain
  // HTTP URL.
  testkit::FakeServer web;
  web.Respond("GET", "/gone.wav", {.status = 404, .body = "no", .content_type = "text/plain"});
  struct Case {
    std::string name;
    // Runs before the row's request, and what it changes stays for the rows after it, since all
    // share one fixture. Once the resolver is removed, later rows run without a converter, so a
    // new row that needs one must put it back.
    std::function<void()> setup;
    // Raw text and not a Json value, so that a row can send a body that is no JSON at all.
    std::string body;
    int status;
    // Compared as a prefix: the "not JSON" row leaves open what the parser says after "Invalid
    // request: ".
    std::string message;
    std::string code;
  };
  const Case cases[] = {
      {"not JSON", nullptr, "{", 400, "Invalid request: ", "invalid_request"},
      {"wrong type", nullptr, R"({"model":"qwen3-tts","input":"x","speed":"fast"})", 400,
       "Invalid request: json: cannot unmarshal string into field \"speed\" of type float64", "invalid_request"},
      {"no model", nullptr, R"({"input":"x"})", 400, "model is required", "invalid_request"},
      {"no input", nullptr, R"({"model":"qwen3-tts"})", 400, "input (text) is required", "invalid_request"},
      {"format", nullptr, R"({"model":"qwen3-tts","input":"x","response_format":"ogg"})", 400,
       "response_format must be one of mp3, opus, aac, flac, wav, or pcm", "unsupported_response_format"},
      {"unknown model", nullptr, R"({"model":"nobody","input":"x"})", 404, "model not found: nobody",
       "model_not_found"},
      {"streaming unsupported", nullptr, R"({"model":"kokoro","input":"x","stream":true})", 400,
       "Runtime does not support streaming speech synthesis", "unsupported_runtime"},
      {"runtime fails", [&] { f.voice->SetSynthesis(base::Err("engine crashed")); },
       R"({"model":"qwen3-tts","input":"x"})", 500, "Speech synthesis failed: engine crashed", "synthesis_failed"},
      // The engine's refusal of the text (as the Qwen voice service writes it) is the client's.
      {"the engine refuses the input",
       [&] {
         // The status inside the engine's message decides the answer: 400 there makes the response
         // a 400 instead of the 500 of the row above. Of the JSON behind it, just the text of
         // "detail" is passed on.
         f.voice->SetSynthesis(base::Err(base::Error(R"(synthesize failed (status 400): {"detail":"text too long"})")));
       },
       R"({"model":"qwen3-tts","input":"x"})", 400,
       "Speech synthesis failed: the engine refused the input (status 400): text too long", "invalid_request"},
      {"no converter",
       [&] {
         // Synthesis has to succeed for this row to get as far as the conversion. The body names
         // no format, so MP3 is wanted, and the runtime's WAV cannot simply be copied.
         f.voice->SetSynthesis(runtime::TTSResult{.AudioURL = WAVDataURL()});
         f.served->api().audio().SetAudioToolResolver(nullptr);
       },
       R"({"model":"qwen3-tts","input":"x"})", 500, "audio conversion tool is unavailable: ffmpeg",
       "audio_conversion_unavailable"},
      // Fails before the first audio byte: an error body, never an empty 200.
      {"source gone", [&] { f.voice->SetSynthesis(runtime::TTSResult{.AudioURL = web.URL("/gone.wav")}); },
       R"({"model":"qwen3-tts","input":"x","response_format":"wav"})", 500,
       "Speech synthesis failed: audio source returned HTTP 404", "synthesis_failed"},
      // What the client gave and the voice service would refuse is the client's fault.
      {"blank edge input", nullptr, R"({"model":"EDGE_TTS","input":"   "})", 400,
       "Invalid request: input (text) is required", "invalid_speech_setting"},
      // A 100 KB voice name once overflowed the stack of the voice-name match.
      {"over-long edge voice", nullptr,
       R"({"model":"edge-tts","input":"x","voice":"en-US-)" + std::string(100000, 'a') + R"(Neural"})", 400,
       "Invalid request: create edge tts client: invalid voice: longer than 128 bytes", "invalid_speech_setting"},
      {"over-long edge voice, streamed", nullptr,
       R"({"model":"edge-tts","input":"x","stream":true,"voice":"en-US-)" + std::string(129, 'a') + R"(Neural"})",
       400, "Invalid request: create edge tts client: invalid voice: longer than 128 bytes", "invalid_speech_setting"},
      {"malformed edge voice", nullptr, R"({"model":"edge-tts","input":"x","voice":"Aria"})", 400,
       "Invalid request: create edge tts client: invalid voice 'Aria'", "invalid_speech_setting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup();
    auto r = PostRaw(*f.served, "/v1/audio/speech", "application/json", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    Json err = ErrorOf(r);
    // Stops the whole table at the first answer without an error object, because the lookups below
    // need one.
    ASSERT_TRUE(err.is_object()) << r.body;
    EXPECT_THAT(err["message"].get<std::string>(), ::testing::StartsWith(c.message));
    // The type follows from the status alone: below 500 the client is at fault, from 500 on the
    // server.
    EXPECT_EQ(err["type"], c.status < 500 ? "invalid_request_error" : "server_error");
    EXPECT_EQ(err["code"], c.code);
    if (c.name == "source gone") {
      // The cause is also sent as a header, without the "Speech synthesis failed: " that the body
      // puts before it.
      EXPECT_EQ(r.header.Get("X-Brindell-Audio-Error"), "audio source returned HTTP 404");
    }
  }
  // The model without streaming had been started before the refusal.
  EXPECT_EQ(f.kokoro->ModelStarts().size(), 1u);
  // The refused Edge requests must leave nothing in TMPDIR either.
  EXPECT_EQ(f.TempFiles(), 0u);
}

TEST(Speech, StandardVoicesAreReplacedOtherVoicesPassThrough) {
  SpeechFixture f;
  f.voice->SetSynthesis(runtime::TTSResult{.AudioURL = WAVDataURL()});
  struct Case {
    Json body;
    std::string speaker;  // what the runtime or the Edge client got
  };
  // The second row shows a standard voice without a counterpart being dropped, not passed on: "
  // alloy " becomes an empty speaker. The third is no standard voice and goes through unchanged,
  // although it is an Edge name. In the last, "speaker" wins before "voice" is looked at.
  const Case runtime_cases[] = {
      {{{"model", "Qwen3-TTS-CustomVoice"}, {"voice", "Alloy"}}, "aiden"},
      {{{"model", "qwen3-tts"}, {"voice", " alloy "}}, ""},
      {{{"model", "qwen3-tts"}, {"voice", "en-US-GuyNeural"}}, "en-US-GuyNeural"},
      {{{"model", "qwen3-tts"}, {"voice", "nova"}, {"speaker", "serena"}}, "serena"},
  };
  for (const Case& c : runtime_cases) {
    Json body = c.body;
    body["input"] = "hi";
    // WAV in and WAV out is a copy, so these rows do not need ffmpeg.
    body["response_format"] = "wav";
    ASSERT_EQ(f.Speak(body).status, 200);
    EXPECT_EQ(f.voice->Syntheses().back().params.Speaker, c.speaker) << c.body.dump();
  }
  // Only requests that name a voice carry start options; without them the
  // manager starts the model with its own defaults.
  auto starts = f.voice->ModelStarts();
  // Four requests but two starts: one for the CustomVoice model and one for qwen3-tts, whose later
  // rows find it running. The second start therefore belongs to the " alloy " row.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].options["speaker"], "aiden");
  EXPECT_EQ(starts[1].options["speaker"], "default") << starts[1].options.dump();

  // The rows go down the order of choice. A language given in the request wins over the text, so
  // "hello" with "ja" gets a Japanese voice. Without a language the script of the text decides,
  // and plain Latin text gets the English voice. A full Edge voice name is kept as it is.
  const Case edge_cases[] = {
      {{{"voice", "Alloy"}, {"language", "ja"}, {"input", "hello"}}, "ja-JP-NanamiNeural"},
      {{{"voice", "alloy"}, {"input", "你好"}}, "zh-CN-XiaoxiaoNeural"},
      {{{"voice", "alloy"}, {"input", "hello"}}, "en-US-AriaNeural"},
      {{{"voice", "en-GB-SoniaNeural"}, {"input", "hello"}}, "en-GB-SoniaNeural"},
  };
  for (const Case& c : edge_cases) {
    Json body = c.body;
    body["model"] = "edge-tts";
    auto r = f.Speak(body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header.Get("Content-Type"), "audio/mpeg");
    EXPECT_EQ(r.body, testkit::FakeEdgeService::kAudio);  // MP3 asked, MP3 copied
    EXPECT_EQ(f.edge->Settings().back().voice, c.speaker) << c.body.dump();
  }
  // The settings of the last row, which names no speed: rate and pitch are then sent as explicit
  // zero changes, not left empty.
  auto settings = f.edge->Settings().back();
  EXPECT_EQ(settings.text, "hello");
  EXPECT_EQ(settings.rate, "+0%");
  EXPECT_EQ(settings.pitch, "+0Hz");
  EXPECT_EQ(settings.connect_timeout, 10s);
  EXPECT_EQ(settings.receive_timeout, 60s);
  // Successful Edge requests must clean up after themselves too.
  EXPECT_EQ(f.TempFiles(), 0u);
}

TEST(SpeechStream, ARuntimeStreamIsFlushedPieceByPieceAndWorksOnce) {
  SpeechFixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool first_seen = false;
  bool first_before_second = false;
  f.voice->SetStream([&](const base::Context&, int, const runtime::TTSParams&,
                         runtime::ByteWriter& out) -> base::Result<std::string> {
    (void)out.Write("chunk-1|");
    std::unique_lock lock(mu);
    // The runtime holds the second piece back until the client has seen the first. If the server
    // kept the first one in a buffer, neither side could go on; the wait would then end after 10
    // seconds with false, and the test would fail instead of hanging.
    first_before_second = cv.wait_for(lock, 10s, [&] { return first_seen; });
    // Released before the next write, because the client's callback takes the same mutex for the
    // next piece.
    lock.unlock();
    (void)out.Write("chunk-2");
    // This type comes after the bytes have gone out, so it cannot change the header; the test
    // expects the model's own format there.
    return std::string("audio/pcm");
  });
  // A speed of 0 is accepted here and does not make the request fail.
  const std::string url = f.StreamURL({{"model", "qwen3-tts"}, {"input", "hi"}, {"stream", true}, {"speed", 0}});
  ASSERT_THAT(url, MatchesRegex("/v1/audio/speech/stream/[0-9a-f-]{36}"));
  // Each POST gets a token of its own. This second URL is never fetched, which the count of
  // streams below relies on.
  EXPECT_NE(f.StreamURL({{"model", "qwen3-tts"}, {"input", "again"}, {"stream", true}}), url);
  ASSERT_EQ(f.voice->ModelStarts().size(), 1u);  // started before the URL was handed out

  net::Client client;
  net::ClientRequest req;
  req.url = f.served->URL(url);
  std::string body;
  net::FullResponse head;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), testkit::Deadline(testkit::Slow::kEngineAnswer));
  auto st = client.Stream(ctx, req,
                          [&](std::string_view piece) -> base::Status {
                            body.append(piece);
                            // A piece may end anywhere, even inside "chunk-1|", so the search runs
                            // over everything gathered so far and not over the piece.
                            if (body.find("chunk-1|") != std::string::npos) {
                              std::lock_guard lock(mu);
                              first_seen = true;
                              cv.notify_all();
                            }
                            return base::Ok();
                          },
                          &head);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(body, "chunk-1|chunk-2");
  EXPECT_TRUE(first_before_second);
  EXPECT_EQ(head.header.Get("Content-Type"), "audio/wav");  // the model's audio_format " Wave "
  EXPECT_EQ(head.header.Get("Cache-Control"), "no-cache, no-store, must-revalidate, no-transform");
  EXPECT_EQ(head.header.Get("X-Accel-Buffering"), "no");
  auto calls = f.voice->Streams();
  // Two URLs were handed out but one was fetched: the synthesis starts with the GET, not with the
  // POST.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].params.Text, "hi");
  EXPECT_GT(calls[0].port, 0);

  // The first GET used the token up, so the same URL now answers like one that never existed.
  auto again = f.Get(url);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(ErrorOf(again)["message"], "stream token not found or expired");
  EXPECT_EQ(ErrorOf(again)["code"], "not_found");
  // Only the two POSTs are counted; the stream URLs carry no usage record.
  EXPECT_EQ(f.served->stats().Events().size(), 2u);
}

TEST(SpeechStream, EdgeStreamsSkipBoundariesAndFailuresBeforeAudioAreErrors) {
  SpeechFixture f;
  const std::string url = f.StreamURL({{"model", "edge_tts"}, {"input", "hello"}, {"stream", true},
                                       {"response_format", "wav"}});
  auto r = f.Get(url);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "audio/mpeg");  // a stream ignores the asked format
  EXPECT_EQ(r.header.Get("Pragma"), "no-cache");
  // The service also sends word or sentence boundaries between the audio; equality shows that none
  // of them got into the body.
  EXPECT_EQ(r.body, testkit::FakeEdgeService::kAudio);

  struct Case {
    std::string name;
    Json body;
    std::string message;
  };
  const Case cases[] = {
      {"no audio", {{"model", "edge-tts"}, {"input", "hello"}, {"stream", true}},
       "Speech synthesis failed: edge tts stream failed: no audio was received from the service"},
  };
  // Set after the good stream above. The POST below still succeeds, because the service is first
  // asked when the URL is fetched.
  f.edge_service.SetMode(testkit::FakeEdgeService::Mode::kNoAudio);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failing = f.StreamURL(c.body);
    auto failed = f.Get(failing);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(ErrorOf(failed)["message"], c.message);
    EXPECT_EQ(ErrorOf(failed)["code"], "synthesis_failed");
    EXPECT_EQ(f.Get(failing).status, 404);  // gone although it failed
  }

  // A runtime that fails after its first bytes only ends the body.
  f.voice->SetStream([](const base::Context&, int, const runtime::TTSParams&,
                        runtime::ByteWriter& out) -> base::Result<std::string> {
    (void)out.Write("partial");
    // "partial" has been sent by now, and status 200 with it, so the error can no longer turn into
    // an error body.
    return base::Err("engine died");
  });
  auto cut = f.Get(f.StreamURL({{"model", "qwen3-tts"}, {"input", "x"}, {"stream", true}}));
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body, "partial");
  f.voice->SetStream([](const base::Context&, int, const runtime::TTSParams&,
                        runtime::ByteWriter&) -> base::Result<std::string> { return base::Err("engine died"); });
  // Here nothing was written before the failure, so the status is still open and the client gets a
  // 500 with the message.
  auto early = f.Get(f.StreamURL({{"model", "qwen3-tts"}, {"input", "x"}, {"stream", true}}));
  EXPECT_EQ(early.status, 500);
  EXPECT_EQ(ErrorOf(early)["message"], "Speech synthesis failed: engine died");
}

TEST(SpeechStream, UnfetchedURLsExpireAndTheOldestGiveWayAtTheCap) {
  SpeechFixture f;
  auto clock = std::make_shared<StepClock>();
  SpeechEntryLimits limits;
  limits.ttl = 5min;
  limits.cap = 2;
  // The function holds its own share of the clock, so the clock lives as long as the limits that
  // call it. It locks because server threads read the time while the test moves it.
  limits.now = [clock] {
    std::lock_guard lock(clock->mu);
    return clock->now;
  };
  f.served->api().audio().setSpeechEntryLimits(limits);
  const Json req = {{"model", "qwen3-tts"}, {"input", "x"}, {"stream", true}};

  const std::string old_url = f.StreamURL(req);
  clock->Advance(4min);
  const std::string young = f.StreamURL(req);
  clock->Advance(2min);  // old_url is now 6 minutes old
  // 4 + 2 = 6 minutes is past the limit of 5, while the younger URL is 2 minutes old and still
  // works.
  EXPECT_EQ(f.Get(old_url).status, 404);
  EXPECT_EQ(f.Get(young).status, 200);

  // Fetching the younger URL used it up, so no entry is left at this point. The three are made
  // from left to right: a and b fill the cap of 2, and c then pushes out a, the oldest.
  const std::string a = f.StreamURL(req), b = f.StreamURL(req), c = f.StreamURL(req);
  EXPECT_EQ(f.Get(a).status, 404);  // pushed out by c
  EXPECT_EQ(f.Get(b).status, 200);
  EXPECT_EQ(f.Get(c).status, 200);
}

TEST(SpeechJobs, NoIdNamesAJobNotEvenALiveStreamsToken) {
  SpeechFixture f;
  const std::string url = f.StreamURL({{"model", "qwen3-tts"}, {"input", "x"}, {"stream", true}});
  // StreamURL gives "" on failure. Without a slash, rfind's npos + 1 would wrap to 0 and the whole
  // string would be taken for the token.
  ASSERT_NE(url.find('/'), std::string::npos) << url;
  const std::string token = url.substr(url.rfind('/') + 1);
  ASSERT_FALSE(token.empty());
  for (const std::string& path : {"/v1/audio/speech/jobs/" + token, "/v1/audio/speech/jobs/" + token + "/audio"}) {
    auto r = f.Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(ErrorOf(r)["message"], "speech job not found") << path;
    EXPECT_EQ(ErrorOf(r)["code"], "not_found") << path;
  }
  // Asking for the token as a job must not use up the stream: a stream URL works once, and this is
  // that one time.
  EXPECT_EQ(f.Get(url).status, 200) << "the stream the token names is still there";
}

}  // namespace
}  // namespace brindell::api::openai
