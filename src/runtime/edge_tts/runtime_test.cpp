// The Edge TTS kind and its WebSocket client against a loopback fake of the
// read-aloud service that speaks the service's frames.
#include "runtime/edge_tts/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/crypto.h"
#include "manifest/loader.h"
#include "runtime/server/start_error.h"
#include "runtime/test_util.h"
#include "net/http/websocket.h"
#include "testing/fake_edge_service.h"

namespace brindell::runtime::edge_tts {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using FakeEdgeService = testkit::FakeEdgeService;

std::string BinaryFrame(const std::string& headers, const std::string& audio) {
  std::string out;
  out += static_cast<char>((headers.size() >> 8) & 0xFF);
  out += static_cast<char>(headers.size() & 0xFF);
  return out + headers + audio;
}

class EdgeTTSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("edge_tts_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    EdgeTTSServiceOptions o;
    o.endpoint = service_.Endpoint();
    auto created = CreateInitializedRuntime(
        runtime::testutil::Args((dir_ / "runtimes").string(), runtime::testutil::HostManifest("edge-tts", {}),
                                "edge-tts"),
        EdgeTTSRuntimeBuilder(NewWebSocketEdgeTTSClientFactory(o)));
    ASSERT_TRUE(created) << created.error().message();
    holder_ = *created;
    rt_ = dynamic_cast<EdgeTTSRuntime*>(holder_.get());
  }
  void TearDown() override {
    holder_.reset();
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::size_t TempFiles() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "tmp")) n += e.path().filename().string().rfind("brindell-", 0) == 0;
    return n;
  }

  FakeEdgeService service_;
  fs::path dir_;
  std::optional<std::string> old_tmpdir_;
  std::shared_ptr<Runtime> holder_;
  EdgeTTSRuntime* rt_ = nullptr;
};

TEST(EdgeTTSVoice, FollowsTheLanguageThenTheText) {
  struct Case {
    const char* language;
    const char* text;
    const char* voice;
  };
  const std::vector<Case> cases = {
      {"  ZH-Hant ", "hello", "zh-TW-HsiaoChenNeural"},
      {"zh-tw", "", "zh-TW-HsiaoChenNeural"},
      {"zh-CN", "hello", "zh-CN-XiaoxiaoNeural"},
      {"zh-hans", "", "zh-CN-XiaoxiaoNeural"},
      {"KO-KR", "", "ko-KR-SunHiNeural"},
      {"ja", "", "ja-JP-NanamiNeural"},
      {"en", "say 中", "zh-CN-XiaoxiaoNeural"},
      {"", "hello", "en-US-AriaNeural"},
      {"", "ひらがなカタカナ", "en-US-AriaNeural"},
      {"", "한국어", "en-US-AriaNeural"},
      {"", "\xEF\xA4\x80", "zh-CN-XiaoxiaoNeural"},  // U+F900
      {"", "\xE3\x90\x80", "zh-CN-XiaoxiaoNeural"},  // U+3400
      {"fr", "\xFF\xFE", "en-US-AriaNeural"},
  };
  for (const auto& c : cases) EXPECT_EQ(EdgeTTSVoiceFor(c.language, c.text), c.voice) << c.language << "/" << c.text;
}

TEST(EdgeProtocol, VoiceNamesTextPiecesAndTokens) {
  EXPECT_EQ(*edge_protocol::LongVoiceName("en-US-AriaNeural"),
            "Microsoft Server Speech Text to Speech Voice (en-US, AriaNeural)");
  EXPECT_EQ(*edge_protocol::LongVoiceName("zh-CN-liaoning-XiaobeiNeural"),
            "Microsoft Server Speech Text to Speech Voice (zh-CN-liaoning, XiaobeiNeural)");
  const std::string long_form = "Microsoft Server Speech Text to Speech Voice (en-US, AriaNeural)";
  EXPECT_EQ(*edge_protocol::LongVoiceName(long_form), long_form);
  for (const char* bad :
       {" en-US-AriaNeural", "Aria", "e-US-AriaNeural", "en-U-AriaNeural", "en-Us-AriaNeural", "en-US-Neural",
        "en-US-Aria\nNeural", "en-US-AriaNeural ", "Microsoft Server Speech Text to Speech Voice (en-US AriaNeural)",
        "Microsoft Server Speech Text to Speech Voice (,x)", "Microsoft Server Speech Text to Speech Voice (x,)",
        "Microsoft Server Speech Text to Speech Voice (en-US,\nAria)"}) {
    EXPECT_FALSE(edge_protocol::LongVoiceName(bad)) << bad;
  }
  // Over-long names of either form are refused without being read (a
  // backtracking match of 100 KB overflowed the stack).
  for (const std::string& huge :
       {"en-US-" + std::string(100000, 'a') + "Neural", std::string(100000, 'a') + "-US-AriaNeural",
        "Microsoft Server Speech Text to Speech Voice (" + std::string(100000, ',') + ")"}) {
    auto r = edge_protocol::LongVoiceName(huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid voice: longer than 128 bytes");
  }
  EXPECT_TRUE(edge_protocol::LongVoiceName("en-US-" + std::string(128 - 12, 'a') + "Neural"));
  EXPECT_FALSE(edge_protocol::LongVoiceName("en-US-" + std::string(129 - 12, 'a') + "Neural"));

  EXPECT_EQ(edge_protocol::SplitText("a < b & c\x01"), std::vector<std::string>{"a &lt; b &amp; c"});
  auto pieces = edge_protocol::SplitText("one two three", 8);
  EXPECT_EQ(pieces, (std::vector<std::string>{"one two", "three"}));
  pieces = edge_protocol::SplitText("中文中文", 7);  // never cuts a character
  EXPECT_EQ(pieces, (std::vector<std::string>{"中文", "中文"}));
  pieces = edge_protocol::SplitText("abcd&e", 7);  // never cuts an entity
  EXPECT_EQ(pieces, (std::vector<std::string>{"abcd", "&amp;e"}));

  // 2024-01-01T00:02:30Z rounds down to 00:00:00.
  const std::string token = "TOKEN";
  EXPECT_EQ(edge_protocol::SecMsGec(1704067350, token), edge_protocol::SecMsGec(1704067200, token));
  EXPECT_EQ(edge_protocol::SecMsGec(1704067200, token),
            base::ToUpperASCII(base::Sha256Hex(std::to_string((1704067200 + 11644473600LL)) + "0000000" + token)));
  EXPECT_NE(edge_protocol::SecMsGec(1704067500, token), edge_protocol::SecMsGec(1704067200, token));

  auto bin = edge_protocol::ParseBinaryMessage(BinaryFrame("Path:audio\r\n", "DATA"));
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->Header("path"), "audio");
  EXPECT_EQ(bin->body, "DATA");
  EXPECT_FALSE(edge_protocol::ParseBinaryMessage(std::string("\x00\x09" "abc", 5)));
}

TEST_F(EdgeTTSTest, SynthesisAssemblesTheBinaryFramesIntoAnMP3DataURL) {
  TTSParams p;
  p.Text = "  Hello <world>  ";
  p.Speed = 3;
  auto got = rt_->Synthesize(base::Context(), 0, p);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->AudioURL, "data:audio/mpeg;base64," + base::Base64Encode("ID3-part-1|part-2"));
  EXPECT_EQ(got->SampleRate, 24000);
  EXPECT_EQ(got->Duration, 0);
  EXPECT_GE(got->InferenceTime, 0);
  EXPECT_EQ(TempFiles(), 0u);

  auto texts = service_.Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(texts[0], HasSubstr("Path:speech.config\r\n"));
  EXPECT_THAT(texts[0], HasSubstr("\"outputFormat\":\"audio-24khz-48kbitrate-mono-mp3\""));
  EXPECT_THAT(texts[1], HasSubstr("Content-Type:application/ssml+xml\r\n"));
  EXPECT_THAT(texts[1], HasSubstr("Path:ssml\r\n\r\n<speak version='1.0'"));
  EXPECT_THAT(texts[1], HasSubstr("<voice name='Microsoft Server Speech Text to Speech Voice (en-US, AriaNeural)'>"));
  EXPECT_THAT(texts[1], HasSubstr("<prosody pitch='+0Hz' rate='+0%' volume='+0%'>Hello &lt;world&gt;</prosody>"));
  EXPECT_THAT(service_.Query(), StartsWith("TrustedClientToken="));
  EXPECT_THAT(service_.Query(), HasSubstr("&Sec-MS-GEC="));
  EXPECT_THAT(service_.Query(), HasSubstr("&ConnectionId="));
  EXPECT_EQ(service_.Origin(), "chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold");

  // A speaker is passed as given; a blank one lets the language choose.
  p.Text = "你好";
  p.Speaker = "   ";
  ASSERT_TRUE(rt_->Synthesize(base::Context(), 0, p));
  EXPECT_THAT(service_.Texts()[3], HasSubstr("(zh-CN, XiaoxiaoNeural)"));
  p.Speaker = "ja-JP-NanamiNeural";
  ASSERT_TRUE(rt_->Synthesize(base::Context(), 0, p));
  EXPECT_THAT(service_.Texts()[5], HasSubstr("(ja-JP, NanamiNeural)"));
}

TEST_F(EdgeTTSTest, FailuresNameTheirStepAndLeaveNoTemporaryFile) {
  TTSParams p;
  p.Text = "   ";
  EXPECT_EQ(rt_->Synthesize(base::Context(), 0, p).error().message(), "input (text) is required");
  p.Text = "hello";
  p.Speaker = " en-US-AriaNeural";  // passed with its blanks, which the client refuses
  EXPECT_THAT(rt_->Synthesize(base::Context(), 0, p).error().message(), StartsWith("create edge tts client: "));
  EXPECT_TRUE(service_.Texts().empty());
  p.Speaker.clear();
  service_.SetMode(FakeEdgeService::Mode::kNoAudio);
  EXPECT_THAT(rt_->Synthesize(base::Context(), 0, p).error().message(), StartsWith("edge tts save failed: "));
  service_.SetMode(FakeEdgeService::Mode::kWrongPath);
  EXPECT_THAT(rt_->Synthesize(base::Context(), 0, p).error().message(), StartsWith("edge tts save failed: "));
  EXPECT_EQ(TempFiles(), 0u);
  EXPECT_EQ(rt_->Transcribe(base::Context(), 0, ASRParams{}).error().message(),
            "edge-tts does not support transcription");
}

// A client that saves whatever the test says.
class ScriptedClients : public EdgeTTSClientFactory {
 public:
  explicit ScriptedClients(std::string audio) : audio_(std::move(audio)) {}
  base::Result<std::unique_ptr<EdgeTTSCommunicate>> NewCommunicate(EdgeTTSClientSettings s) override {
    settings = s;
    struct C : EdgeTTSCommunicate {
      std::string audio;
      base::Status Save(const base::Context&, const std::string& path, const std::string&) override {
        saved_path = path;
        std::ofstream(path, std::ios::binary) << audio;
        return base::Ok();
      }
      std::string saved_path;
    };
    auto c = std::make_unique<C>();
    c->audio = audio_;
    return std::unique_ptr<EdgeTTSCommunicate>(std::move(c));
  }
  EdgeTTSClientSettings settings;

 private:
  std::string audio_;
};

TEST_F(EdgeTTSTest, EmptyAudioFailsAndTheClientGetsTheFixedSettings) {
  auto clients = std::make_shared<ScriptedClients>("");
  EdgeTTSRuntime rt(runtime::testutil::Args((dir_ / "other").string(), runtime::testutil::HostManifest("edge-tts", {}),
                                            "edge-tts"),
                    clients);
  TTSParams p;
  p.Text = " hi ";
  EXPECT_EQ(rt.Synthesize(base::Context(), 0, p).error().message(), "edge tts returned empty audio");
  EXPECT_EQ(clients->settings.text, "hi");
  EXPECT_EQ(clients->settings.voice, "en-US-AriaNeural");
  EXPECT_TRUE(clients->settings.rate.empty());
  EXPECT_TRUE(clients->settings.proxy.empty());
  EXPECT_EQ(clients->settings.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(clients->settings.receive_timeout, std::chrono::seconds(60));
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(EdgeTTSTest, IsBuiltInAndStaysStoppedThroughHealthChecks) {
  RuntimeInfo info = rt_->GetInfo();
  EXPECT_EQ(info.InstallStatus, "installed");
  EXPECT_EQ(rt_->CurrentVersion(), "builtin");
  EXPECT_EQ(rt_->InstalledVersions(), std::vector<std::string>{"builtin"});
  EXPECT_EQ(rt_->Status(), "stopped");

  auto [done, cancel] = base::WithCancel(base::Context());
  cancel();
  base::Status refused = rt_->StartModel(done, ModelInfo{}, 0, base::Json());
  ASSERT_FALSE(refused);
  auto* e = AsStartModelError(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "CONTEXT_CANCELED");
  EXPECT_EQ(rt_->Status(), "stopped");

  ASSERT_TRUE(rt_->StartModel(base::Context(), ModelInfo{}, 0, base::Json()));
  EXPECT_EQ(rt_->Status(), "running");
  EXPECT_TRUE(rt_->CheckHealth());
  EXPECT_EQ(rt_->Status(), "running");
  ASSERT_TRUE(rt_->StopModel(base::Context(), "anything"));
  EXPECT_TRUE(rt_->CheckHealth());
  EXPECT_EQ(rt_->Status(), "stopped");

  auto audio = rt_->GetAudioInfo(base::Context(), 0);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->TTSLanguages, (std::vector<std::string>{"zh", "en", "ja", "ko"}));
  EXPECT_EQ(audio->Speakers.size(), 7u);
  EXPECT_TRUE(audio->ASRLanguages.empty());
}

TEST_F(EdgeTTSTest, ListsItsCatalogueModelWithoutDownloadsAndRunningWhileTheKindRuns) {
  manifest::Loader loader({});
  auto m = loader.LoadEmbeddedModelManifest("edge-tts");
  ASSERT_TRUE(m) << m.error().message();
  auto args = runtime::testutil::Args((dir_ / "catalogue").string(), runtime::testutil::HostManifest("edge-tts", {}),
                                      "edge-tts");
  args.model_manifests = {*m};
  args.storage.ModelsDir = (dir_ / "models").string();
  auto created = CreateInitializedRuntime(std::move(args), EdgeTTSRuntimeBuilder());
  ASSERT_TRUE(created) << created.error().message();
  auto* rt = dynamic_cast<EdgeTTSRuntime*>(created->get());

  ModelFilter installed;
  installed.Installed = true;
  auto listed = rt->ListModels(base::Context(), installed);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "edge-tts");
  EXPECT_EQ((*listed)[0].Status, "installed");
  EXPECT_EQ((*listed)[0].RuntimeInfo.InferenceEngine, "edge-tts");
  EXPECT_EQ((*listed)[0].RuntimeInfo.RunStatus, "stopped");
  auto one = rt->GetModelInfo("edge-tts");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Status, "installed");
  EXPECT_EQ(one->RuntimeInfo.RunStatus, "");

  ASSERT_TRUE(rt->Start(base::Context()));
  listed = rt->ListModels(base::Context(), installed);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].RuntimeInfo.RunStatus, "running");
  EXPECT_EQ(rt->GetModelInfo("edge-tts")->RuntimeInfo.RunStatus, "running");
  created->reset();
}

}  // namespace
}  // namespace brindell::runtime::edge_tts

namespace brindell::runtime::edge_tts {
namespace {

TEST(EdgeTTSClientStream, HandsOverEveryFrameAsItArrivesAndStopsOnASinkError) {
  testkit::FakeEdgeService service;
  EdgeTTSServiceOptions o;
  o.endpoint = service.Endpoint();
  auto factory = NewWebSocketEdgeTTSClientFactory(o);
  auto client = factory->NewCommunicate({.text = "hello", .voice = "en-US-AriaNeural"});
  ASSERT_TRUE(client) << client.error().message();
  std::vector<std::pair<std::string, std::string>> chunks;
  ASSERT_TRUE((*client)->Stream(base::Context(), [&](const EdgeTTSChunk& c) -> base::Status {
    chunks.emplace_back(c.type, c.data);
    return base::Ok();
  }));
  using Chunks = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(chunks, (Chunks{{"audio", "ID3-part-1|"},
                            {"WordBoundary", R"({"Type":"WordBoundary"})"},
                            {"audio", ""},
                            {"audio", "part-2"}}));

  int calls = 0;
  auto again = factory->NewCommunicate({.text = "hello", .voice = "en-US-AriaNeural"});
  ASSERT_TRUE(again);
  auto st = (*again)->Stream(base::Context(), [&](const EdgeTTSChunk&) -> base::Status {
    ++calls;
    return base::Err("client went away");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "client went away");
  EXPECT_EQ(calls, 1);

  service.SetMode(testkit::FakeEdgeService::Mode::kNoAudio);
  auto silent = factory->NewCommunicate({.text = "hello", .voice = "en-US-AriaNeural"});
  ASSERT_TRUE(silent);
  auto none = (*silent)->Stream(base::Context(), [](const EdgeTTSChunk&) { return base::Ok(); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no audio was received from the service");
}


// A service that takes the client's messages and never answers, until the client goes.
class SilentEdgeService {
 public:
  SilentEdgeService() {
    router_.GET("/speech", [](net::ResponseWriter& w, net::Request& r) {
      net::UpgradeOptions o;
      o.check_origin = [](const net::Request&) { return true; };
      auto ws = net::Upgrade(w, r, o);
      if (!ws) return;
      while ((*ws)->Read()) {
      }
    });
    server_ = std::make_unique<net::Server>(router_.AsHandler());
    auto ep = server_->Listen("127.0.0.1", 0);
    EXPECT_TRUE(ep) << ep.error().message();
    if (ep) port_ = ep->port;
  }
  ~SilentEdgeService() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(2));
    (void)server_->Stop(ctx);
  }
  std::string Endpoint() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/speech"; }

 private:
  net::Router router_;
  std::unique_ptr<net::Server> server_;
  int port_ = 0;
};

TEST(EdgeTTSClientStream, ASilentServiceIsCutOffByTheReceiveLimitOrTheCallersContext) {
  SilentEdgeService service;
  EdgeTTSServiceOptions o;
  o.endpoint = service.Endpoint();
  auto factory = NewWebSocketEdgeTTSClientFactory(o);
  struct Case {
    const char* name;
    std::chrono::milliseconds receive_timeout;
    std::optional<std::chrono::milliseconds> deadline;  // the caller's
    std::string want;
  };
  for (const Case& c : {Case{"receive limit", std::chrono::milliseconds(300), std::nullopt,
                             "no answer from the speech service within 300 ms"},
                        Case{"caller's deadline", std::chrono::milliseconds(60000), std::chrono::milliseconds(300),
                             base::ErrDeadlineExceeded().message()}}) {
    SCOPED_TRACE(c.name);
    EdgeTTSClientSettings s{.text = "hello", .voice = "en-US-AriaNeural"};
    s.receive_timeout = c.receive_timeout;
    auto client = factory->NewCommunicate(s);
    ASSERT_TRUE(client) << client.error().message();
    base::Context ctx;
    base::CancelFunc cancel;
    if (c.deadline) std::tie(ctx, cancel) = base::WithTimeout(base::Context(), *c.deadline);
    auto st = (*client)->Stream(ctx, [](const EdgeTTSChunk&) { return base::Ok(); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
}

}  // namespace
}  // namespace brindell::runtime::edge_tts
