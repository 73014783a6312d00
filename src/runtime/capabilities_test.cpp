/*
 * Checks how optional abilities of a runtime are looked up and how their records turn into JSON. A
 * stub answers the whole runtime contract, and a second class adds audio and OCR to it, so
 * CapabilityOf can be asked for interfaces that are there and for ones that are not, through
 * shared and raw pointers. The fake echoes its arguments in its answers, which shows that a call
 * made through the looked-up interface reached the right object. The remaining tests pin exact
 * JSON text, including which empty values are dropped, and the default caller of media requests.
 */
#include "runtime/capabilities.h"

#include "base/json.h"

#include <gtest/gtest.h>

#include <memory>

namespace brindell::runtime {
namespace {

// A runtime that answers every contract operation with nothing; kinds in
// these tests add capabilities on top of it.
class StubRuntime : public Runtime {
 public:
  // This is a successful result that holds false, not an error; a caller has to test the result
  // first and its value second.
  base::Result<bool> AfterDownload(const base::Context&, const std::string&, InstallCallback) override { return false; }
  base::Status AfterInstall(const base::Context&, InstallCallback) override { return base::Ok(); }
  base::Status AfterInstallModel(const base::Context&, const manifest::ModelManifest&) override { return base::Ok(); }
  base::Status AfterMigrate(const base::Context&, const std::string&, const std::string&) override {
    return base::Ok();
  }
  base::Status AfterMigrateModel(const base::Context&, const std::string&, const std::string&) override {
    return base::Ok();
  }
  base::Status AfterUnInstallModel(const base::Context&, const ModelInfo&) override { return base::Ok(); }
  base::Status AfterUninstall(const base::Context&, const base::Status&) override { return base::Ok(); }
  base::Status BeforeInstall(const base::Context&) override { return base::Ok(); }
  base::Status BeforeInstallModel(const base::Context&, const manifest::ModelManifest&) override { return base::Ok(); }
  base::Status BeforeMigrate(const base::Context&, const std::string&, const std::string&) override {
    return base::Ok();
  }
  base::Status BeforeMigrateModel(const base::Context&, const std::string&, const std::string&) override {
    return base::Ok();
  }
  base::Status BeforeUnInstallModel(const base::Context&, const ModelInfo&) override { return base::Ok(); }
  base::Status BeforeUninstall(const base::Context&) override { return base::Ok(); }
  base::Status CancelModelDownload(const base::Context&, const std::string&) override { return base::Ok(); }
  base::Status CheckHealth() override { return base::Ok(); }
  // Code that reads the configuration through the stub gets a null pointer here and must not
  // dereference it.
  std::shared_ptr<Config> GetConfig() override { return nullptr; }
  std::map<std::string, ConfigMeta> GetConfigMetas() override { return {}; }
  std::map<std::string, ConfigItem> GetConfigWithMeta() override { return {}; }
  RuntimeInfo GetInfo() override { return {}; }
  // The one stub operation that fails: there is no model to describe, and an empty record would
  // look like a real one.
  base::Result<ModelInfo> GetModelInfo(const std::string& name) override {
    return base::Err("model not found: {}", name);
  }
  base::Status Install(const base::Context&, InstallCallback) override { return base::Ok(); }
  base::Status InstallModel(const base::Context&, const manifest::ModelManifest&, ModelDownloadProgressFunc) override {
    return base::Ok();
  }
  bool IsEnabled() override { return true; }
  bool IsOccupied() override { return false; }
  // An empty list counts as success, so listing no models stays distinct from failing to list
  // them.
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context&, const ModelFilter&) override {
    return std::vector<ModelInfo>{};
  }
  base::Status LoadConfig() override { return base::Ok(); }
  base::Status MigrateDirectory(const base::Context&, const std::string&) override { return base::Ok(); }
  base::Status SaveConfig() override { return base::Ok(); }
  base::Status SetConfig(std::shared_ptr<Config>) override { return base::Ok(); }
  base::Status Start(const base::Context&) override { return base::Ok(); }
  base::Status StartModel(const base::Context&, const ModelInfo&, int, const base::Json&) override {
    return base::Ok();
  }
  base::Status Stop(const base::Context&) override { return base::Ok(); }
  base::Status StopModel(const base::Context&, const std::string&) override { return base::Ok(); }
  void TriggerModelRefresh() override {}
  base::Status UnInstallModel(const base::Context&, const ModelInfo&) override { return base::Ok(); }
  base::Status Uninstall(const base::Context&) override { return base::Ok(); }
};

// A speech-and-OCR kind: it serves audio and OCR but not images.
class SpeechOCRRuntime : public StubRuntime, public AudioServicer, public OCRServicer {
 public:
  // The port is echoed in the speaker name, so port 9 gives "speaker@9" and a test can see that
  // its argument arrived.
  base::Result<AudioInfo> GetAudioInfo(const base::Context&, int port) override {
    AudioInfo info;
    info.Speakers = {"speaker@" + std::to_string(port)};
    return info;
  }
  // Refuses at call time. The lookup goes by interface, so it still succeeds for this class, and
  // callers have to check each result as well.
  base::Result<TTSResult> Synthesize(const base::Context&, int, const TTSParams&) override {
    return base::Err("speech-ocr does not support TTS");
  }
  // Text joins model and port: "sensevoice" and 18080 give "sensevoice@18080". The result is
  // filled by position, so reordering the fields of ASRResult would change what this returns.
  base::Result<ASRResult> Transcribe(const base::Context&, int port, const ASRParams& params) override {
    return ASRResult{params.Model + "@" + std::to_string(port), params.Language, 1.5, 0.25};
  }
  base::Result<OCRResult> Recognize(const base::Context&, int, const OCRParams& params) override {
    OCRResult r;
    r.Text = "text of " + params.Model;
    return r;
  }
};

TEST(CapabilityOf, FindsOfferedCapabilitiesAndRefusesOthers) {
  // Held as a plain Runtime, so the static type says nothing about audio or OCR and the lookup has
  // to find them from the object itself.
  std::shared_ptr<Runtime> rt = std::make_shared<SpeechOCRRuntime>();
  base::Context ctx;

  std::shared_ptr<AudioServicer> audio = CapabilityOf<AudioServicer>(rt);
  ASSERT_NE(audio, nullptr);
  ASRParams params;
  params.Model = "sensevoice";
  params.Language = "zh";
  auto heard = audio->Transcribe(ctx, 18080, params);
  // Stops the test here on failure, because the next line dereferences the result.
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->Text, "sensevoice@18080");
  // An offered interface may still refuse one operation.
  auto spoken = audio->Synthesize(ctx, 18080, TTSParams{});
  ASSERT_FALSE(spoken);
  EXPECT_EQ(spoken.error().message(), "speech-ocr does not support TTS");

  // The raw-pointer form returns a raw pointer that owns nothing; it is usable only while rt keeps
  // the object alive.
  OCRServicer* ocr = CapabilityOf<OCRServicer>(rt.get());
  ASSERT_NE(ocr, nullptr);
  EXPECT_EQ(ocr->Recognize(ctx, 1, OCRParams{"ppocr", ""})->Text, "text of ppocr");

  // None of these three is a base of the class. The last one shows that offering AudioServicer
  // does not imply the streaming interface.
  EXPECT_EQ(CapabilityOf<ImageGenerator>(rt), nullptr);
  EXPECT_EQ(CapabilityOf<ImageGenerationProgressSink>(rt.get()), nullptr);
  EXPECT_EQ(CapabilityOf<StreamingAudioServicer>(rt), nullptr);

  std::shared_ptr<Runtime> plain = std::make_shared<StubRuntime>();
  EXPECT_EQ(CapabilityOf<AudioServicer>(plain), nullptr);
  EXPECT_EQ(CapabilityOf<OCRServicer>(plain), nullptr);
  // An empty runtime pointer yields an empty capability, so callers can look up first and do a
  // single null check.
  EXPECT_EQ(CapabilityOf<AudioServicer>(std::shared_ptr<Runtime>()), nullptr);
}

TEST(CapabilityOf, CapabilityKeepsTheRuntimeAlive) {
  std::shared_ptr<Runtime> rt = std::make_shared<SpeechOCRRuntime>();
  // A weak pointer observes the object without keeping it alive, so the checks below measure only
  // the ownership held by rt and audio.
  std::weak_ptr<Runtime> watch = rt;
  std::shared_ptr<AudioServicer> audio = CapabilityOf<AudioServicer>(rt);
  // From here audio is the only owner. Had the lookup returned a pointer without a share in the
  // runtime, the object would be destroyed now and the call below would use freed memory.
  rt.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(audio->GetAudioInfo(base::Context(), 9)->Speakers, std::vector<std::string>{"speaker@9"});
  // Dropping the last owner must destroy the runtime, which shows that the lookup left no extra
  // reference behind.
  audio.reset();
  EXPECT_TRUE(watch.expired());
}

// Goes through the ordered JSON type, so the expected strings below pin the order of the keys as
// well as their values.
template <typename T>
std::string Encode(const T& v) {
  return base::EncodeJSON(base::OrderedJson(v));
}

TEST(CapabilityRecordsJSON, KeysAndOmissions) {
  // Zeros and empty strings are written out for speech results, so a reader finds every key even
  // in a blank record.
  EXPECT_EQ(Encode(ASRResult{}), R"({"text":"","language":"","audio_duration":0,"inference_time":0})");
  EXPECT_EQ(Encode(TTSResult{}), R"({"audio_url":"","sample_rate":0,"duration":0,"inference_time":0})");
  // Unlike TTSResult, a music result drops its sample rate, duration and inference time when they
  // are zero.
  EXPECT_EQ(Encode(MusicGenerationResult{"data:audio/wav;base64,AA==", 0, 0, 0}),
            R"({"audio_url":"data:audio/wav;base64,AA=="})");
  EXPECT_EQ(Encode(MusicGenerationResult{"u", 44100, 30.5, 2}),
            R"({"audio_url":"u","sample_rate":44100,"duration":30.5,"inference_time":2})");
  // The empty middle list is written as null; its key is neither dropped nor given an empty array.
  EXPECT_EQ(Encode(AudioInfo{{"zh", "en"}, {}, {"alloy"}}),
            R"({"tts_supported_languages":["zh","en"],"asr_supported_languages":null,"supported_speakers":["alloy"]})");
  // Strength 0 that the caller meant is still left out of JSON; MultiplierSet carries it in process.
  EXPECT_EQ(Encode(ImageLoraParam{"lora.safetensors", 0, true}), R"({"path":"lora.safetensors"})");
  EXPECT_EQ(Encode(ImageLoraParam{"l", 0.8, true}), R"({"path":"l","multiplier":0.8})");

  // Current, Total, FileName and ElapsedMs are still unset, and their keys are missing below,
  // while the empty message is kept.
  DocumentParseProgress p;
  p.Phase = "parse";
  p.Percent = 40;
  EXPECT_EQ(Encode(p), R"({"phase":"parse","percent":40,"message":""})");
  // A count of 0 is written once it is set along with Total, so "0 of 5" can be told apart from
  // progress without any count.
  p.Current = 0;
  p.Total = 5;
  p.FileName = "a.pdf";
  p.ElapsedMs = 1200;
  EXPECT_EQ(Encode(p),
            R"({"phase":"parse","percent":40,"current":0,"total":5,"message":"","file_name":"a.pdf","elapsed_ms":1200})");

  OCRResult r;
  r.Text = "hi";
  // Each corner becomes a two-number array, and whole numbers print without a decimal part: {1, 2}
  // gives [1,2] and {3.5, 2} gives [3.5,2].
  r.Lines = {OCRLine{"hi", 0.98, {{1, 2}, {3.5, 2}}}};
  r.ImageWidth = 10;
  r.ImageHeight = 20;
  r.ElapsedMS = 7;
  EXPECT_EQ(Encode(r),
            R"({"text":"hi","lines":[{"text":"hi","score":0.98,"box":[[1,2],[3.5,2]]}],"image_width":10,)"
            R"("image_height":20,"elapsed_ms":7})");
  EXPECT_EQ(Encode(TranslationResult{"你好", "en", "zh", 0.5}),
            R"({"text":"你好","source_language":"en","target_language":"zh","inference_time":0.5})");
}

TEST(CapabilityRecords, MediaRequestsDefaultToTheNetworkCaller) {
  // A request that never sets Caller counts as coming from the network, so code acting for another
  // kind of caller has to set the field itself. Changing a default would silently reclassify every
  // call site that leaves it out.
  EXPECT_EQ(ASRParams{}.Caller, MediaCaller::kNetworkClient);
  EXPECT_EQ(TTSParams{}.Caller, MediaCaller::kNetworkClient);
  EXPECT_EQ(MusicGenerationParams{}.Caller, MediaCaller::kNetworkClient);
  EXPECT_EQ(ImageToImageParams{}.Caller, MediaCaller::kNetworkClient);
  EXPECT_EQ(ImageEditParams{}.Caller, MediaCaller::kNetworkClient);
}

}  // namespace
}  // namespace brindell::runtime
