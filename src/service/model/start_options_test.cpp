// The start options offered to the panel per model type, the saved chat
// launch, and the hardware-adapted chat options.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/model/test_util.h"

namespace brindell::service::model {
namespace {

using base::Json;
using testutil::Model;
using testutil::StartHarness;

// The chat expectations below hold only while this equals the variant name the service looks for;
// otherwise the phison models would get the plain defaults.
const char* const kOptionsPhison = "zezadi-zevevev";

// Builds a catalogue in which nearly every model leads to a different branch or edge case of the
// start options. GoogleTest creates a new fixture for each test, so saved settings and injected
// failures don't carry over.
struct PanelOptions : ::testing::Test {
  StartHarness h;
  void SetUp() override {
    runtime::ModelInfo phison = Model("phi", "text-generation");
    // The variants have to be set before the copies below are made, since phison_moe and sized
    // inherit them from this record.
    phison.LlamaCppVariants = {"standard", kOptionsPhison};
    runtime::ModelInfo phison_moe = phison;
    phison_moe.Name = "phi-moe";
    testutil::WithManifest(phison_moe, true);
    runtime::ModelInfo sized = phison;
    sized.Name = "phi-sized";
    // An explicit size shows that the catalogue wins over the 13000 default of the phison models.
    sized.Parameters = {{"context_size", 32768}, {"enable_thinking", true}};
    runtime::ModelInfo plain = Model("qwen", "multimodal");
    // The mixed-case engine name checks that the audio.cpp match ignores case, and the padded
    // backend below checks the normalising.
    runtime::ModelInfo asr = Model("sense", "asr", {"sherpa-onnx", "Audio.CPP"});
    asr.Parameters = {{"audio_cpp_family", "sense"}, {"backend", " CUDA "}};
    runtime::ModelInfo tts = Model("kokoro", "tts", {"sherpa-onnx"});
    // An integer speed, a blank speaker and a padded backend each exercise one conversion of the
    // "tts" section.
    tts.Parameters = {{"speed", 2}, {"speaker", "  "}, {"backend", " cpu "}};
    runtime::ModelInfo tts_float = Model("melo", "tts", {"sherpa-onnx"});
    tts_float.Parameters = {{"sample_rate", 22050.7}, {"speaker", "amy"}};
    runtime::ModelInfo music = Model("ace", "audio-generation", {"audio.cpp"});
    music.Parameters = {{"audio_cpp_load_options", {{"fp16", true}}}};
    // The type needs audio.cpp but the model lists another engine, which must end in an error.
    runtime::ModelInfo lonely_music = Model("solo", "audio-generation", {"sherpa-onnx"});
    runtime::ModelInfo embed = Model("bge", "embedding");
    runtime::ModelInfo image = Model("flux", "image-generation", {"sd-cpp"});
    runtime::ModelInfo odd = Model("odd", "video-generation", {"sherpa-onnx"});
    // The braced lists copy the records, so a change made to a local after this call would not
    // reach the harness.
    h.Build({{"llama.cpp", {phison, phison_moe, sized, plain, embed}},
             {"sherpa-onnx", {asr, tts, tts_float, lonely_music, odd}},
             {"audio.cpp", {music}},
             {"sd-cpp", {image}}});
    // The fake runtime is read, changed and written back so that its other fields survive. This
    // has to follow Build, which is given the engines. The vendor decides what "auto" becomes for
    // "ace"; "sense" names its backend and isn't affected.
    runtime::RuntimeInfo audio = h.fakes["audio.cpp"]->GetInfo();
    audio.Vendor = "amd";
    h.fakes["audio.cpp"]->SetInfo(audio);
  }
  // EXPECT is used because ASSERT can't be used in a function that returns a value. After a
  // failure the caller gets null and the test runs on, with the model's name in the message.
  Json Options(const std::string& name) {
    auto r = h.svc->GetModelStartOptions(base::Context(), name);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().message());
    return r ? *r : Json();
  }
};

TEST_F(PanelOptions, ChatDefaultsWithTheSSDCacheBuild) {
  const Json phi = Options("phi");
  EXPECT_EQ(phi["supports_phison_kv"], true);
  EXPECT_EQ(phi["is_moe"], false);
  EXPECT_EQ(phi["inference_engines"], Json::array({"llama.cpp"}));
  // The whole object is compared, so a key added to or dropped from the phison defaults fails here
  // too.
  EXPECT_EQ(phi["llamacpp"], (Json{{"context_size", 13000},
                                   {"enable_thinking", false},
                                   {"cache_type_k", "f16"},
                                   {"cache_type_v", "f16"},
                                   {"no_mmap", false},
                                   {"expert_cache_applies", false},
                                   {"cache_ram", 0},
                                   {"gpu_layers", 99},
                                   {"gpu_layers_auto", true},
                                   {"ssd_kv_offload_gb", -1},
                                   {"dram_kv_offload_gb", 0},
                                   {"phison_params_auto", true}}));
  // MoE lowers the context default from 13000 to 10000 and adds the two expert cache keys.
  const Json moe = Options("phi-moe")["llamacpp"];
  EXPECT_EQ(moe["context_size"], 10000);
  EXPECT_EQ(moe["vram_experts_cached_gb"], 32);
  EXPECT_EQ(moe["dram_experts_cached_gb"], 0);
  EXPECT_EQ(moe["expert_cache_applies"], true);
  const Json sized = Options("phi-sized")["llamacpp"];
  EXPECT_EQ(sized["context_size"], 32768);
  EXPECT_EQ(sized["enable_thinking"], true);
  // Without the variant the size stays at 4096, cache_ram is 8192 instead of 0, and the offload
  // keys are absent rather than zero.
  const Json plain = Options("qwen");
  EXPECT_EQ(plain["llamacpp"]["context_size"], 4096);
  EXPECT_EQ(plain["llamacpp"]["cache_ram"], 8192);
  EXPECT_FALSE(plain["llamacpp"].contains("gpu_layers"));
  EXPECT_EQ(plain["supports_phison_kv"], false);
}

TEST_F(PanelOptions, HistoryFlagsCompareSavedSettingsWithTheDefaults) {
  // Nothing has been saved yet, which counts as not matching.
  EXPECT_EQ(Options("qwen")["history_match_defaults"], false);
  EXPECT_EQ(Options("qwen")["first_time_defaults"], true);
  // "expert_cache_applies" is offered to the panel but left out here, and the settings must match
  // all the same.
  const Json defaults = {{"context_size", 4096}, {"enable_thinking", false}, {"cache_type_k", "f16"},
                         {"cache_type_v", "f16"}, {"no_mmap", false},        {"cache_ram", 8192}};
  // The padding around the engine name must not prevent a match.
  h.Save("qwen", " llama.cpp ", "", defaults);
  EXPECT_EQ(Options("qwen")["history_match_defaults"], true);
  EXPECT_EQ(Options("qwen")["first_time_defaults"], false);
  Json changed = defaults;
  // One differing value, 8192 against 4096, is enough to turn the flag off.
  changed["context_size"] = 8192;
  h.Save("qwen", "llama.cpp", "", changed);
  EXPECT_EQ(Options("qwen")["history_match_defaults"], false);
  // Equal options are not enough; the saved engine must also be the one picked for the model.
  h.Save("qwen", "openai-compatible", "", defaults);  // settings of another engine
  EXPECT_EQ(Options("qwen")["history_match_defaults"], false);
}

TEST_F(PanelOptions, SectionsOfTheOtherTypes) {
  const Json asr = Options("sense");
  EXPECT_EQ(asr["asr"]["sample_rate"], 16000);
  EXPECT_EQ(asr["asr"]["format"], "");
  EXPECT_EQ(asr["asr"]["nano_threads"], 4);
  EXPECT_EQ(asr["audio_cpp"]["family"], "sense");
  EXPECT_EQ(asr["audio_cpp"]["backend"], "cuda");  // written differently, offered normalised
  // No load options were given, so null is expected, not an empty object.
  EXPECT_EQ(asr["audio_cpp"]["load_options"], Json());

  const Json tts = Options("kokoro")["tts"];
  EXPECT_EQ(tts, (Json{{"speaker", ""}, {"speed", 2.0}, {"sample_rate", 24000}, {"backend", "cpu"}, {"vocoder_ep", ""}}));
  // nlohmann::json treats 2 and 2.0 as equal, so the comparison above can't show that the integer
  // was converted; the type is checked separately.
  EXPECT_TRUE(tts["speed"].is_number_float());
  EXPECT_FALSE(Options("kokoro").contains("audio_cpp"));
  const Json melo = Options("melo")["tts"];
  // Rounding would give 22051 for the catalogue's 22050.7; the fraction is dropped instead.
  EXPECT_EQ(melo["sample_rate"], 22050);
  EXPECT_EQ(melo["speed"], 1.0);
  EXPECT_EQ(melo["speaker"], "amy");

  const Json music = Options("ace");
  // "ace" has no "default_task_route", so the fallback route is expected.
  EXPECT_EQ(music["music"], (Json{{"task_route", "text2music"}}));
  EXPECT_EQ(music["audio_cpp"]["backend"], "hip");  // "auto" on an AMD runtime
  EXPECT_EQ(music["audio_cpp"]["load_options"], (Json{{"fp16", true}}));
  EXPECT_EQ(Options("bge")["llamacpp"], (Json{{"ssd_kv_offload_gb", -1}, {"dram_kv_offload_gb", 0}}));
  EXPECT_EQ(Options("flux")["options"], Json::object());

  // Both failures are checked by their exact message, which names the model in one case and the
  // type in the other.
  auto lonely = h.svc->GetModelStartOptions(base::Context(), "solo");
  ASSERT_FALSE(lonely);
  EXPECT_EQ(lonely.error().message(), "audio-generation model solo has no audio.cpp inference engine");
  auto odd = h.svc->GetModelStartOptions(base::Context(), "odd");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "unsupported model type: video-generation");
  // A name missing from the catalogue fails in the model lookup, before any type is considered.
  EXPECT_FALSE(h.svc->GetModelStartOptions(base::Context(), "nope"));
}

TEST_F(PanelOptions, LatestSuccessfulChatLaunch) {
  const base::Context ctx;
  EXPECT_EQ(*h.svc->GetLatestSuccessfulChatLaunch(ctx, "qwen"), (Json{{"found", false}}));
  // The count is taken after the call for "qwen", so the comparison below covers the speech
  // model's call alone.
  const int reads = h.configs->Reads();
  EXPECT_EQ(*h.svc->GetLatestSuccessfulChatLaunch(ctx, "sense"), (Json{{"found", false}}));
  EXPECT_EQ(h.configs->Reads(), reads);  // not a chat model: the store is not read

  // A record whose engine name is only spaces is reported as not found, even though it has
  // options.
  h.Save("qwen", "  ", "", {{"threads", 4}});
  EXPECT_EQ(*h.svc->GetLatestSuccessfulChatLaunch(ctx, "qwen"), (Json{{"found", false}}));
  // The engine and the options come back exactly as saved, spaces included; only the separate
  // variant field is trimmed.
  h.Save("qwen", "llama.cpp ", "", {{"threads", 4}, {"llama_cpp_variant", " turbo "}});
  EXPECT_EQ(*h.svc->GetLatestSuccessfulChatLaunch(ctx, "qwen"),
            (Json{{"found", true},
                  {"inference_engine", "llama.cpp "},
                  {"llama_cpp_variant", "turbo"},
                  {"options", {{"threads", 4}, {"llama_cpp_variant", " turbo "}}}}));
  // Here the variant comes from the record itself, and null options must be returned as an empty
  // object.
  h.Save("qwen", "llama.cpp", " mtp ", Json());
  EXPECT_EQ(*h.svc->GetLatestSuccessfulChatLaunch(ctx, "qwen"),
            (Json{{"found", true}, {"inference_engine", "llama.cpp"}, {"llama_cpp_variant", "mtp"}, {"options", Json::object()}}));
  // A failing store must surface as an error and not pass for "nothing saved". This comes last
  // because the checks above need working reads.
  h.configs->FailReads(base::Error("disk gone"));
  auto failed = h.svc->GetLatestSuccessfulChatLaunch(ctx, "qwen");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk gone");
}

TEST_F(PanelOptions, HardwareAdaptedChatOptions) {
  // The fake llama.cpp runtime returns this fixed suggestion, so the test covers what is passed in
  // and handed back, not how a suggestion is worked out.
  h.llama->SetSuggestion(Json{{"gpu_layers", 0}});
  auto got = h.svc->GetHardwareAdaptedChatOptions(base::Context(), "phi-sized", "llama.cpp", 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Json{{"gpu_layers", 0}}));
  auto asks = h.llama->Asks();
  // Asserted before indexing, because asks[0] on an empty list would be undefined behaviour.
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].context_size, 32768);  // the model's own when none is given
  EXPECT_EQ(asks[0].variant, "");
  EXPECT_EQ(asks[0].k, "f16");
  // An engine with no suggestion to give is a success holding null, which callers must tell apart
  // from an error.
  auto other = h.svc->GetHardwareAdaptedChatOptions(base::Context(), "qwen", "openai-compatible", 2048);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_TRUE(other->is_null());
  // The engine is llama.cpp again, so it is the model's type that gets refused, and the error
  // reaches the caller unchanged.
  auto asr = h.svc->GetHardwareAdaptedChatOptions(base::Context(), "sense", "llama.cpp", 2048);
  ASSERT_FALSE(asr);
  EXPECT_EQ(asr.error().message(), "model type does not support chat hardware adaptation: asr");
}

}  // namespace
}  // namespace brindell::service::model
