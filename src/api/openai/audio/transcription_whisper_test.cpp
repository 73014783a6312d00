// POST "/v1/audio/transcriptions" on the whisper.cpp runtime kind over a
// whisper-server child: the scripted engine (tools/fake-engine) answering as
// whisper-server does, and in the engine tier the real whisper-server with
// the tiny model. Audio files the engine cannot read are the client's mistake:
// the engine's 400 reaches the client as a 400 with the engine's reason.
#include "api/openai/test_util.h"
#include "runtime/whisper_cpp/launch.h"
#include "runtime/whisper_cpp/runtime.h"
#include "testing/engine_tier.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace brindell::api::openai {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testutil::ErrorOf;
using testutil::Form;
using testutil::PostRaw;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kModel = "whisper-base";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

void PutLE(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A PCM WAV file: its header says channels, and data_size bytes of samples
// (whatever follows it in the file).
std::string Wav(std::uint32_t channels, std::uint32_t data_size, const std::string& samples) {
  const std::uint32_t rate = 16000;
  std::string out = "RIFF";
  PutLE(out, 36 + data_size, 4);
  out += "WAVEfmt ";
  PutLE(out, 16, 4);
  PutLE(out, 1, 2);  // PCM
  PutLE(out, channels, 2);
  PutLE(out, rate, 4);
  PutLE(out, rate * channels * 2, 4);
  PutLE(out, channels * 2, 2);
  PutLE(out, 16, 2);
  out += "data";
  PutLE(out, data_size, 4);
  return out + samples;
}

// A tenth of a second of 16 kHz mono silence; its first 24 bytes (up to the
// channel count) are ASCII, so that the engine's script can name them.
std::string SilentWav() { return Wav(1, 3072, std::string(3072, '\0')); }

// The hostile files a client may send: a header that claims 4 GB of samples
// and has none, 65,535 channels, and a megabyte of random bytes.
struct Hostile {
  std::string name;
  std::string bytes;
};
std::vector<Hostile> HostileAudio() {
  std::mt19937 rng(7);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng() & 0xff);
  return {{"a WAV header claiming 4 GB", Wav(1, 0xFFFFFFFFu - 36, "")},
          {"a WAV of 65,535 channels", Wav(65535, 3072, std::string(3072, '\0'))},
          {"a megabyte of random bytes", noise}};
}

struct WhisperEngine {
  std::string name;
  bool real = false;
};
void PrintTo(const WhisperEngine& e, std::ostream* os) { *os << e.name; }

// An inference manager whose "whisper-cpp" runtime is the real kind over an
// installed package, and one installed speech model, kModel.
class WhisperModels {
 public:
  explicit WhisperModels(const fs::path& root) : root_(root) {}
  ~WhisperModels() {
    if (mgr_) (void)mgr_->StopAllRunningModels(base::Context());
  }

  // The scripted engine as whisper-server: a file whose header is not that
  // of the mono WAV it was sent in the first place is refused as
  // whisper-server refuses one (400, "Invalid request" as text).
  base::Status InstallFake() {
    fs::copy_file(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", exe(), fs::copy_options::overwrite_existing);
    const std::string good_header = SilentWav().substr(0, 24);
    const Json refused = {{"status", 400}, {"body", "Invalid request"}, {"content_type", "text/plain"}};
    auto route = [](const char* method, const char* path, const Json& reply) {
      return Json{{"method", method}, {"path", path}, {"replies", Json::array({reply})}};
    };
    Json refusal = route("POST", "/inference", refused);
    refusal["when"] = {{"file", {{"not_prefix", good_header}}}};
    const Json script = {
        {"ready_console", Json::array({{{"text", "whisper server listening at http://127.0.0.1"}}})},
        {"routes", Json::array({route("GET", "/health", {{"json", {{"status", "ok"}}}}),
                                route("POST", "/load", {{"body", "Load was successful!"}}),
                                route("POST", "/inference", {{"json", {{"text", " hello\n"}}}}), refusal})}};
    if (auto st = base::WriteFileAtomic(exe().string() + ".fake-engine.json", script.dump()); !st) return st;
    std::ofstream(model_dir() / "ggml-base.bin") << "ggml";
    return start();
  }

  base::Status InstallReal(const std::string& server, const std::string& model_file) {
    for (const auto& e : fs::directory_iterator(fs::path(server).parent_path())) {
      const std::string name = e.path().filename().string();
      if (name == runtime::whisper_cpp::kWhisperServerExecutable ||
          (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos)) {
        fs::copy(e.path(), exe().parent_path() / name,
                 fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
      }
    }
    fs::copy_file(model_file, model_dir() / "ggml-base.bin", fs::copy_options::overwrite_existing);
    return start();
  }

  const std::shared_ptr<manager::InferenceManager>& mgr() const { return mgr_; }

 private:
  fs::path exe() {
    const auto p = manifest::CurrentPlatform();
    const fs::path dir = root_ / "runtimes" / "whisper-cpp" / p.os / p.arch / "cpu" / "1.0.0";
    fs::create_directories(dir);
    return dir / std::string(runtime::whisper_cpp::kWhisperServerExecutable);
  }
  fs::path model_dir() {
    const auto p = manifest::CurrentPlatform();
    const fs::path dir = root_ / "models" / kModel / p.os / p.arch / "cpu";
    fs::create_directories(dir);
    return dir;
  }

  base::Status start() {
    const auto p = manifest::CurrentPlatform();
    Json download = {{"url", "http://127.0.0.1:1/ggml-base.bin"}, {"sha_256", ""}, {"file_name", "ggml-base.bin"}};
    Json xpu = {{"vendor", "cpu"},
                {"type", "cpu"},
                {"inference_engines", {"whisper-cpp"}},
                {"downloads", {{"model_scope", {download}}}}};
    Json host = {{"arch", p.arch}, {"os", p.os}, {"xpus", {xpu}}, {"inference_engines", {"whisper-cpp"}}};
    Json mj = {{"name", kModel}, {"version", "1"}, {"type", "asr"}, {"architectures", {host}}};
    const fs::path manifests = root_ / "manifest" / "models";
    fs::create_directories(manifests);
    if (auto st = base::WriteFileAtomic(manifests / (std::string(kModel) + ".json"), mj.dump()); !st) return st;
    auto parsed = manifest::ModelManifestFromJSON(mj);
    if (!parsed) return tl::unexpected(parsed.error());
    std::vector<manifest::ModelManifest> catalogue = {*parsed};

    config::Config cfg;
    cfg.General.DataDir = (root_ / "data").string();
    cfg.General.CacheDir = (root_ / "cache").string();
    cfg.Storage.ModelsDir = (root_ / "models").string();
    cfg.Storage.RuntimesDir = (root_ / "runtimes").string();
    manager::ManagerOptions options;
    const fs::path root = root_;
    options.create_runtime = [root, catalogue](const runtime::Name& kind,
                                               const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
      if (kind != "whisper-cpp") return base::Err("runtime builder not registered for {}", kind);
      auto version = runtime::testutil::Version("1.0.0", "https://example.invalid/whisper.zip", "ab");
      auto args = runtime::testutil::Args((root / "runtimes").string(),
                                          runtime::testutil::HostManifest("whisper-cpp", {version}, "cpu"),
                                          "whisper-cpp", runtime::testutil::FakeHost("cpu"));
      args.model_manifests = catalogue;
      args.deps.processor_limit = nullptr;
      args.storage.ModelsDir = (root / "models").string();
      args.storage.RuntimesDir = (root / "runtimes").string();
      args.deps.log_dir = (root / "logs").string();
      auto rt = runtime::CreateInitializedRuntime(std::move(args), runtime::whisper_cpp::WhisperCppRuntimeBuilder());
      if (!rt) return rt;
      if (auto* whisper = dynamic_cast<runtime::whisper_cpp::WhisperCppRuntime*>(rt->get())) {
        runtime::whisper_cpp::WhisperCppTimings t;
        t.ready_limit = testkit::Deadline(testkit::Slow::kModelStart);
        t.port_probe = std::chrono::milliseconds(100);
        whisper->SetTimings(t);
      }
      return rt;
    };
    options.manifest_loader = manifest::NewManifestLoader({(root_ / "manifest").string()});
    options.detect_vendor = [] { return std::string("cpu"); };
    options.system_specs = score::SystemSpecs{.RAMGB = 16, .Backend = "cpu", .CPUCores = 8};
    mgr_ = manager::NewInferenceManager(manager::NewSharedConfig(cfg), nullptr, std::move(options));
    return mgr_->Start(base::Context());
  }

  fs::path root_;
  std::shared_ptr<manager::InferenceManager> mgr_;
};

class TranscriptionOnWhisper : public ::testing::TestWithParam<WhisperEngine> {
 protected:
  void SetUp() override {
    models_ = std::make_unique<WhisperModels>(dir_.path());
    if (!GetParam().real) {
      auto st = models_->InstallFake();
      ASSERT_TRUE(st) << st.error().message();
    } else {
      const std::string exe = Env("BRINDELL_TEST_WHISPER_SERVER");
      const std::string model = Env("BRINDELL_TEST_TINY_WHISPER");
      const std::string wav = Env("BRINDELL_TEST_HELLO_WAV");
      BRINDELL_SKIP_UNLESS_REAL_WHISPER(exe, model, wav);
      auto st = models_->InstallReal(exe, model);
      ASSERT_TRUE(st) << st.error().message();
    }
    served_ = std::make_unique<testutil::ServedAPI>(models_->mgr());
  }

  net::FullResponse Transcribe(const std::string& bytes, std::optional<std::string> type = "audio/wav",
                               const std::string& filename = "clip.wav") {
    Form form;
    form.Field("model", kModel).File("file", filename, std::move(type), bytes);
    return PostRaw(*served_, "/v1/audio/transcriptions", Form::ContentType(), form.Body());
  }

  testutil::TempDir dir_;
  std::unique_ptr<WhisperModels> models_;
  std::unique_ptr<testutil::ServedAPI> served_;
};

TEST_P(TranscriptionOnWhisper, AudioTheEngineCannotReadIsAnsweredAsTheClientsMistake) {
  auto good = Transcribe(SilentWav());
  ASSERT_EQ(good.status, 200) << good.body;
  EXPECT_TRUE(Json::parse(good.body)["text"].is_string()) << good.body;

  for (const Hostile& h : HostileAudio()) {
    SCOPED_TRACE(h.name);
    auto r = Transcribe(h.bytes);
    EXPECT_EQ(r.status, 400) << r.body;
    Json err = ErrorOf(r);
    EXPECT_EQ(err.value("type", ""), "invalid_request_error");
    EXPECT_EQ(err.value("code", ""), "invalid_audio");
    EXPECT_THAT(err.value("message", ""),
                AllOf(StartsWith("Transcription failed: the engine refused the input (status 400): "),
                      HasSubstr("Invalid request")));
  }
  // The engine is still there for the next client.
  EXPECT_EQ(Transcribe(SilentWav()).status, 200);
}

// An upload whose part does not say it is audio, as curl -F file=@clip.wav
// sends it: its bytes are what the engine gets, whatever the part says.
TEST_P(TranscriptionOnWhisper, AnUploadWithoutAnAudioTypeIsTranscribedByItsBytes) {
  const struct {
    std::optional<std::string> type;
    std::string filename;
  } cases[] = {
      {"application/octet-stream", "hello.wav"},
      {"application/octet-stream", "recording.bin"},
      {std::nullopt, "clip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.value_or("(no type)") + " " + c.filename);
    auto r = Transcribe(SilentWav(), c.type, c.filename);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(Json::parse(r.body)["text"].is_string()) << r.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Scripted, TranscriptionOnWhisper, ::testing::Values(WhisperEngine{"fake", false}),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Engine, TranscriptionOnWhisper, ::testing::Values(WhisperEngine{"whisper_server", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brindell::api::openai
