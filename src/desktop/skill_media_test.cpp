// The media operations of skill control through the real media bridge (the
// OpenAI-compatible API over fake image and audio runtimes, adapted as in
// the desktop run): at-once images and their hand-over to a work thread,
// stored jobs with their stages, progress and files, the live transcription
// with its delta events, and the removal of a temporary audio input.
#include "api/openai/api.h"
#include "base/crypto.h"
#include "base/file.h"
#include "desktop/skill_control.h"
#include "manager/contract/options.h"
#include "manager/manager.h"
#include "manifest/loader.h"
#include "skillcontrol/media_publisher.h"
#include "skillcontrol/service/media.h"
#include "skillcontrol/service/service.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "testing/runtime/fake_bridge_runtime.h"
#include "testing/runtime/fake_runtime.h"
#include "testing/skillcontrol/fakes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <unistd.h>

namespace brindell::desktop {
namespace {

namespace fs = std::filesystem;
using base::OrderedJson;

// Records every hand-over; fails with the error when one is set.
class MediaRecordingPublisher : public skillcontrol::MediaArtifactPublisher {
 public:
  base::Status PublishSkillMediaArtifacts(const base::Context&,
                                          const skillcontrol::MediaArtifactPublishRequest& req) override {
    std::lock_guard lock(mu_);
    published_.push_back(req);
    if (error) return tl::unexpected(*error);
    return base::Ok();
  }
  std::vector<skillcontrol::MediaArtifactPublishRequest> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }
  std::optional<base::Error> error;

 private:
  std::mutex mu_;
  std::vector<skillcontrol::MediaArtifactPublishRequest> published_;
};

runtime::ModelInfo MediaRunningModel(const std::string& name, const std::string& engine, const std::string& type,
                                     const std::string& capability, int port) {
  runtime::ModelInfo m = testkit::FakeModel(name, engine);
  m.Type = type;
  m.Capabilities = {capability};
  m.InstallPath = fs::temp_directory_path().string();
  m.RuntimeInfo.RunStatus = "running";
  m.RuntimeInfo.Port = port;
  return m;
}

// A temporary audio input as the skill command makes it, in the system's temporary folder.
std::string MediaTemporaryInput(const std::string& name_start, const std::string& data) {
  std::string tmpl = (fs::temp_directory_path() / (name_start + "XXXXXX.pcm")).string();
  const int fd = ::mkstemps(tmpl.data(), 4);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  return tmpl;
}

class SkillMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_->SetModels({MediaRunningModel("flux", "comfyui", "image-generation", "text-to-image", 7010)});
    audio_->SetModels({MediaRunningModel("asr", "whisper-cpp", "asr", "transcription", 7002),
                       MediaRunningModel("tts", "whisper-cpp", "tts", "text-to-speech", 7004),
                       MediaRunningModel("music", "whisper-cpp", "audio-generation", "text-to-music", 7001)});
    manager::ManagerOptions options;
    std::vector<std::shared_ptr<testkit::FakeRuntime>> rts = {image_, audio_};
    options.create_runtime = [rts](const runtime::Name& kind,
                                   const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
      for (const auto& rt : rts) {
        if (rt->GetInfo().Type == kind) return std::shared_ptr<runtime::Runtime>(rt);
      }
      return base::Err("runtime builder not registered for {}", kind);
    };
    options.manifest_loader = manifest::NewManifestLoader({(dir_.path() / "manifest").string()});
    options.detect_vendor = [] { return std::string("cpu"); };
    options.system_specs = score::SystemSpecs{.RAMGB = 16, .Backend = "cpu", .CPUCores = 8};
    manager_ = manager::NewInferenceManager(nullptr, nullptr, std::move(options));
    ASSERT_TRUE(manager_->registerDefaultRuntimes());
    api_ = api::openai::NewOpenAICompatibleAPI(manager_);
    service_ = skillcontrol::NewService(models_, SkillMediaBridge(api_), dir_.path(), bus_,
                                        {skillcontrol::WithMediaArtifactPublisher(publisher_)});
  }
  void TearDown() override {
    models_->Release();
    service_.reset();
  }

  skillcontrol::Response Call(const std::string& operation, OrderedJson input) {
    skillcontrol::Request req{.Version = 1, .RequestID = "req-1", .Operation = operation, .Input = std::move(input)};
    return service_->HandleSkillControl(base::Context(), req);
  }
  OrderedJson Ok(const std::string& operation, OrderedJson input) {
    skillcontrol::Response r = Call(operation, std::move(input));
    EXPECT_TRUE(r.OK) << operation << ": " << (r.Error ? r.Error->Code + " " + r.Error->Message : "");
    return r.Result.value_or(OrderedJson());
  }
  // The stored operation once it has ended.
  skillcontrol::Operation Ended(const std::string& id) {
    skillcontrol::Operation op;
    EXPECT_TRUE(testkit::Eventually([&] {
      auto ops = service_->operations()->list({id});
      if (ops.size() != 1) return false;
      op = ops.front();
      return !skillcontrol::IsActiveStatus(op.Status);
    })) << id;
    return op;
  }
  // The events of type seen for the operation id, in order.
  std::vector<event::EventData> Events(event::EventQueue& queue, std::string_view type) {
    std::vector<event::EventData> out;
    while (auto ev = queue.TryReceive()) {
      if (ev->Type == type) out.push_back(ev->Data);
    }
    return out;
  }
  std::string PNG() const { return "\x89PNG\r\n\x1a\n" + std::string(16, 'p'); }

  testkit::TempDir dir_;
  std::shared_ptr<testkit::FakeImageRuntime> image_ = std::make_shared<testkit::FakeImageRuntime>("comfyui");
  std::shared_ptr<testkit::FakeSkillAudioRuntime> audio_ =
      std::make_shared<testkit::FakeSkillAudioRuntime>("whisper-cpp");
  std::shared_ptr<event::EventManager> bus_ = event::NewEventManager();
  std::shared_ptr<testkit::FakeModels> models_ = std::make_shared<testkit::FakeModels>();
  std::shared_ptr<MediaRecordingPublisher> publisher_ = std::make_shared<MediaRecordingPublisher>();
  std::shared_ptr<manager::InferenceManager> manager_;
  std::shared_ptr<api::openai::OpenAICompatibleAPI> api_;
  std::shared_ptr<skillcontrol::Service> service_;
};

TEST_F(SkillMediaTest, AnImageAtOnceReturnsItsFilesAndHandsThemOnlyToANamedWorkThread) {
  image_->SetImageResults(std::vector<runtime::ImageResult>{{.B64JSON = base::Base64Encode(PNG())}});
  OrderedJson files = Ok("image.generate", {{"Model", "flux"}, {"prompt", "a red fox"}, {"n", 1}});
  ASSERT_EQ(files.size(), 1u) << files.dump();
  const std::string path = files[0]["path"];
  EXPECT_EQ(fs::path(path).parent_path(), dir_.path() / "skill-artifacts");
  EXPECT_EQ(*base::ReadFile(path), PNG());
  EXPECT_EQ(files[0]["sha256"], base::Sha256Hex(PNG()));
  EXPECT_TRUE(publisher_->Published().empty());

  OrderedJson published = Ok("image.generate", {{"model", "flux"}, {"prompt", "a red fox"}, {"work_thread_id", " t-1 "}});
  auto sent = publisher_->Published();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].WorkThreadID, "t-1");
  EXPECT_EQ(sent[0].OperationID, "");
  EXPECT_EQ(sent[0].Kind, "image_generate");
  ASSERT_EQ(sent[0].Artifacts.size(), 1u);
  EXPECT_EQ(sent[0].Artifacts[0].Path, published[0]["path"].get<std::string>());

  // A failed hand-over fails the request; the file stays.
  publisher_->error = base::Error("work artifact storage is unavailable");
  skillcontrol::Response refused = Call("image.generate", {{"model", "flux"}, {"prompt", "a fox"}, {"work_thread_id", "t"}});
  ASSERT_FALSE(refused.OK);
  EXPECT_EQ(refused.Error->Code, "operation_failed");
  EXPECT_EQ(refused.Error->Message, "work artifact storage is unavailable");
  EXPECT_EQ(publisher_->Published().size(), 2u);
  EXPECT_TRUE(fs::exists(publisher_->Published()[1].Artifacts.at(0).Path));
}

TEST_F(SkillMediaTest, BadMediaInputIsRefusedBeforeAnyModelIsAsked) {
  struct Case {
    std::string op;
    OrderedJson input;
    std::string code, message;
  } cases[] = {
      {"image.generate", {{"model", "'model_name'"}, {"prompt", "a fox"}}, "invalid_request",
       "image model must be selected from `brindell skill models list`; placeholder model names are not valid"},
      {"image.generate", {{"model", "flux"}, {"prompt", " user_prompt "}}, "invalid_request",
       "image prompt must be the user's actual request; placeholder prompts are not valid"},
      {"image.generate", {{"model", "flux"}, {"n", "two"}}, "operation_failed", ""},
      {"audio.speech", {{"model", "tts"}, {"input", "  "}}, "invalid_request", "--model and --text are required"},
      {"audio.transcribe", {{"model", "asr"}}, "invalid_request", "--model and --input-file are required"},
      {"audio.transcribe_stream", {{"audio", "/tmp/a.pcm"}, {"async", true}}, "invalid_request",
       "--model and --input-file are required"},
      {"audio.music", {{"model", "m"}, {"prompt", ""}}, "invalid_request", "--model and --prompt are required"},
      {"speech.synthesize", {{"stream", "yes"}}, "operation_failed", ""},
  };
  for (const Case& c : cases) {
    skillcontrol::Response r = Call(c.op, c.input);
    ASSERT_FALSE(r.OK) << c.op << " " << c.input.dump();
    EXPECT_EQ(r.Error->Code, c.code) << c.op << " " << c.input.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(r.Error->Message, c.message);
    } else {
      const std::string want = c.op == "image.generate" ? "invalid image input: " : "invalid speech input: ";
      EXPECT_EQ(r.Error->Message.rfind(want, 0), 0u) << r.Error->Message;
    }
  }
  EXPECT_TRUE(image_->ImageRequests().empty());
  EXPECT_TRUE(audio_->Syntheses().empty());
  EXPECT_TRUE(service_->operations()->list({}).empty());
}

TEST_F(SkillMediaTest, AStoredImageIsNamedForItsOperationAndFollowsTheRuntimesProgress) {
  image_->SetImageResults(std::vector<runtime::ImageResult>{{.B64JSON = base::Base64Encode(PNG())}});
  models_->Hold();
  OrderedJson answer =
      Ok("image.generate", {{"model", "flux"}, {"prompt", "a fox"}, {"async", true}, {"work_thread_id", "t-9"}});
  ASSERT_TRUE(answer.contains("operation")) << answer.dump();
  EXPECT_EQ(answer["operation"]["status"], "queued");
  EXPECT_EQ(answer["operation"]["kind"], "image_generate");
  const std::string id = answer["operation"]["id"];

  // While the model start is held, the runtime's progress for the operation reaches the record.
  ASSERT_TRUE(testkit::Eventually([&] { return models_->Get(models_->starts).size() == 1; }));
  EXPECT_EQ(models_->Get(models_->starts)[0], R"({"model":"flux"})");
  EXPECT_EQ(models_->Get(models_->auto_update), std::vector<bool>{true});
  bus_->PublishImageGenerationProgress("flux", "comfyui", id, "sampling", 25, 5, 20, "");
  ASSERT_TRUE(testkit::Eventually([&] {
    auto ops = service_->operations()->list({id});
    return ops.size() == 1 && ops[0].Progress == 30 && ops[0].Stage == "generating";
  }));
  models_->Release();

  skillcontrol::Operation op = Ended(id);
  ASSERT_EQ(op.Status, "completed") << op.Error;
  ASSERT_EQ(op.Artifacts.size(), 1u);
  EXPECT_EQ(op.Artifacts[0].Name, "image-" + id + "-01.png");
  ASSERT_EQ(image_->ImageRequests().size(), 1u);
  EXPECT_EQ(image_->ImageRequests()[0].params.RequestID, id);
  auto sent = publisher_->Published();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].WorkThreadID, "t-9");
  EXPECT_EQ(sent[0].OperationID, id);
  EXPECT_EQ(sent[0].Artifacts.at(0).Path, op.Artifacts[0].Path);

  // A failed hand-over fails the operation after its file was saved.
  publisher_->error = base::Error("work artifact storage is unavailable");
  const std::string failing =
      Ok("image.generate", {{"model", "flux"}, {"prompt", "a fox"}, {"async", true}, {"work_thread_id", "t-9"}})
          ["operation"]["id"]
              .get<std::string>();
  skillcontrol::Operation failed = Ended(failing);
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Error, "work artifact storage is unavailable");
  EXPECT_TRUE(fs::exists(dir_.path() / "skill-artifacts" / ("image-" + failing + "-01.png")));
}

TEST_F(SkillMediaTest, StoredSpeechPassesItsStagesInOrder) {
  const std::string wav = "RIFF" + std::string(4, '\x10') + "WAVEfmt " + std::string(24, '\x01');
  audio_->SetSynthesis(runtime::TTSResult{.AudioURL = "data:audio/wav;base64," + base::Base64Encode(wav)});
  struct Case {
    std::string op;
    std::string kind;
    std::vector<std::string> stages;
  } cases[] = {
      {"speech.synthesize", "speech_synthesize", {"preparing_model", "generating", "saving", "completed"}},
      {"audio.speech", "audio_speech", {"preparing_model", "completed"}},
  };
  for (const Case& c : cases) {
    event::Subscription sub = bus_->Subscribe(256);
    OrderedJson answer = Ok(c.op, {{"model", "tts"}, {"input", "hello"}, {"async", true}});
    const std::string id = answer["operation"]["id"];
    EXPECT_EQ(answer["operation"]["status"], "queued");
    skillcontrol::Operation op = Ended(id);
    ASSERT_EQ(op.Status, "completed") << op.Error;
    EXPECT_EQ(op.Kind, c.kind);
    ASSERT_EQ(op.Artifacts.size(), 1u);
    EXPECT_EQ(*base::ReadFile(op.Artifacts[0].Path), wav);
    std::vector<std::string> stages;
    for (const event::EventData& d : Events(*sub.queue, skillcontrol::kEventSkillOperationUpdated)) {
      const auto& o = d["operation"];
      if (o["id"] != id || o.value("stage", "") == "queued") continue;
      const std::string stage = o.value("stage", "");
      if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    }
    EXPECT_EQ(stages, c.stages) << c.op;
    sub.unsubscribe();
  }
}

TEST_F(SkillMediaTest, EachSpeechAndMusicRowReachesItsOwnBridgeCall) {
  const std::string whole = "RIFF" + std::string(4, '\x20') + "WAVEfmt " + std::string(8, '\x02');
  const std::string pcm(6, '\x03');
  const std::string song = "RIFF" + std::string(4, '\x30') + "WAVEfmt " + std::string(8, '\x04');
  audio_->SetSynthesis(runtime::TTSResult{.AudioURL = "data:audio/wav;base64," + base::Base64Encode(whole)});
  audio_->SetSpeechStream({pcm}, "audio/pcm");
  audio_->SetMusic(runtime::MusicGenerationResult{.AudioURL = "data:audio/wav;base64," + base::Base64Encode(song)});
  struct Case {
    std::string op;
    OrderedJson input;
    std::string content;  // of the one file
  } cases[] = {
      {"speech.synthesize", {{"model", "tts"}, {"input", "hi"}, {"stream", true}}, whole},
      {"audio.speech", {{"model", "tts"}, {"input", "hi"}}, whole},
      {"audio.speech", {{"model", "tts"}, {"input", "hi"}, {"stream", true}}, ""},
      {"audio.music", {{"model", "music"}, {"prompt", "jazz"}, {"seed", 42}}, song},
  };
  for (bool async : {false, true}) {
    for (Case c : cases) {
      c.input["async"] = async;
      OrderedJson answer = Ok(c.op, c.input);
      std::string path;
      if (async) {
        skillcontrol::Operation op = Ended(answer["operation"]["id"].get<std::string>());
        ASSERT_EQ(op.Status, "completed") << c.op << ": " << op.Error;
        ASSERT_EQ(op.Artifacts.size(), 1u);
        path = op.Artifacts[0].Path;
      } else {
        path = answer["path"].get<std::string>();
      }
      const std::string file = *base::ReadFile(path);
      if (c.content.empty()) {
        EXPECT_EQ(file.substr(0, 4), "RIFF") << c.op;  // the streamed PCM, wrapped as WAV
        EXPECT_EQ(file.substr(44), pcm) << c.op;
      } else {
        EXPECT_EQ(file, c.content) << c.op << " " << c.input.dump();
      }
    }
  }
  ASSERT_EQ(audio_->MusicGenerations().size(), 2u);
  EXPECT_EQ(audio_->MusicGenerations()[1].music.Prompt, "jazz");
  EXPECT_EQ(audio_->MusicGenerations()[1].music.Options, base::Json({{"seed", 42}}));
}

TEST_F(SkillMediaTest, AStoredTranscriptionRemovesOnlyItsTemporaryInputWhateverTheOutcome) {
  struct Case {
    std::string name_start;
    bool fails;
    bool removed;
  } cases[] = {
      {"brindell-audio-input-", false, true},
      {"brindell-audio-input-", true, true},
      {"brindell-recording-", false, false},
  };
  for (const Case& c : cases) {
    const std::string input = MediaTemporaryInput(c.name_start, "pcm");
    if (c.fails) {
      audio_->SetTranscription(base::Err("decoder crashed"));
    } else {
      audio_->SetTranscription(runtime::ASRResult{.Text = "hi", .Language = "en", .Duration = 1.5});
    }
    OrderedJson answer = Ok("audio.transcribe", {{"model", "asr"}, {"audio", input}, {"async", true},
                                                 {"cleanup_input", true}, {"sample_rate", 16000}});
    skillcontrol::Operation op = Ended(answer["operation"]["id"].get<std::string>());
    EXPECT_EQ(op.Status, c.fails ? "failed" : "completed") << op.Error;
    if (c.fails) {
      EXPECT_EQ(op.Error, "transcribe audio: decoder crashed");
    } else {
      ASSERT_TRUE(op.AudioResult);
      EXPECT_EQ(*op.AudioResult, (skillcontrol::AudioOperationResult{.Text = "hi", .Language = "en", .Duration = 1.5}));
    }
    EXPECT_EQ(!fs::exists(input), c.removed) << input;
    fs::remove(input);
  }
  EXPECT_EQ(audio_->Transcriptions().back().asr.SampleRate, 16000);

  // At once the file stays, whatever cleanup_input says.
  const std::string input = MediaTemporaryInput("brindell-audio-input-", "pcm");
  audio_->SetTranscription(runtime::ASRResult{.Text = "hi", .Language = "en", .Duration = 1.5});
  OrderedJson result = Ok("audio.transcribe", {{"model", "asr"}, {"audio", input}, {"cleanup_input", true}});
  EXPECT_EQ(result, (OrderedJson{{"text", "hi"}, {"language", "en"}, {"duration", 1.5}}));
  EXPECT_TRUE(fs::exists(input));
  fs::remove(input);
}

TEST_F(SkillMediaTest, ALiveTranscriptionIsStoredPublishesItsPiecesAndEndsWithTheFinalText) {
  audio_->SetLiveEvents({"data: {\"type\":\"transcript.text.delta\",\"text\":\"Hel\"}\n\n",
                         "data: {\"type\":\"transcript.text.delta\",\"text\":\"lo\"}\n\ndata: not json\n\n",
                         "data: {\"type\":\"transcript.text.done\",\"text\":\"Hello\"}\n\n"});
  const std::string input = MediaTemporaryInput("brindell-audio-input-", "0123456789");
  event::Subscription sub = bus_->Subscribe(256);
  OrderedJson answer = Ok("audio.transcribe_stream", {{"model", "asr"}, {"audio", input}, {"async", false},
                                                      {"cleanup_input", true}, {"work_thread_id", " t-2 "}});
  EXPECT_EQ(answer["work_thread_id"], " t-2 ");
  EXPECT_EQ(answer["operation"]["status"], "queued");
  EXPECT_EQ(answer["operation"]["kind"], "audio_transcribe_stream");
  const std::string id = answer["operation"]["id"];
  skillcontrol::Operation op = Ended(id);
  ASSERT_EQ(op.Status, "completed") << op.Error;
  ASSERT_TRUE(op.AudioResult);
  EXPECT_EQ(*op.AudioResult, skillcontrol::AudioOperationResult{.Text = "Hello"});
  EXPECT_EQ(audio_->LiveTranscriptions().at(0).pcm, "0123456789");
  EXPECT_FALSE(fs::exists(input));
  std::vector<event::EventData> deltas = Events(*sub.queue, skillcontrol::kEventAudioTranscriptDelta);
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[0], (event::EventData{{"operation_id", id}, {"model", "asr"}, {"delta", "Hel"}}));
  EXPECT_EQ(deltas[1]["delta"], "lo");

  // A missing file fails the operation; the request had answered with the queued record.
  const std::string missing = (dir_.path() / "none.pcm").string();
  OrderedJson queued = Ok("audio.transcribe_stream", {{"model", "asr"}, {"audio", missing}});
  EXPECT_EQ(queued["operation"]["status"], "queued");
  skillcontrol::Operation failed = Ended(queued["operation"]["id"].get<std::string>());
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Error, "open " + missing + ": No such file or directory");
}

}  // namespace
}  // namespace brindell::desktop
