/*
 * Holds the option records to exact results: the defaults their factories give, what FromMap
 * accepts from a loosely typed map, what ToMap and ToJSON write, and which message Validate
 * returns. Table tests build a new record for each row, change it through a lambda or FromMap,
 * then compare. A value that FromMap refuses leaves the field as it was, so many expected values
 * are simply the earlier or default ones. Maps and JSON text are compared whole, so an extra or
 * missing key fails as surely as a wrong value.
 */
#include "runtime/options/type_options.h"

#include "base/text/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace brindell::runtime {
namespace {

using base::Json;

// One Validate expectation: "" means the record passes.
void ExpectValidate(const ModelOptions& o, const std::string& error, const char* label) {
  base::Status st = o.Validate();
  if (error.empty()) {
    // The streamed part runs only when the check fails, so error() is not read from a passing
    // status.
    EXPECT_TRUE(st) << label << ": " << st.error().message();
  } else {
    // ASSERT leaves this helper when the status unexpectedly passes, which keeps the next line
    // from reading an error that is not there. The caller's loop still goes on to its next row.
    ASSERT_FALSE(st) << label;
    EXPECT_EQ(st.error().message(), error) << label;
  }
}

// The factory leaves family, task and mode empty, and Validate refuses that, so all three are
// filled here to get a record that passes as it stands.
AudioCppModelOptions FilledAudioCpp() {
  AudioCppModelOptions o = NewAudioCppModelOptions("asr");
  o.Family = "qwen3-asr";
  o.Task = "asr";
  o.Mode = "offline";
  return o;
}

// Rows start from a passing record, so the expected message comes from the row's own change.
// "CUDA" passes, so case does not matter for the backend, and an empty backend is accepted too. A
// refused backend is quoted as given, with the leading space of " Vulkan" kept in the message.
TEST(AudioCppModelOptions, ValidateRules) {
  struct Case {
    const char* label;
    std::function<void(AudioCppModelOptions&)> change;
    std::string error;
  } cases[] = {
      {"filled", [](auto&) {}, ""},
      {"fresh", [](auto& o) { o = NewAudioCppModelOptions("asr"); }, "audio.cpp family, task, and mode are required"},
      {"no mode", [](auto& o) { o.Mode.clear(); }, "audio.cpp family, task, and mode are required"},
      {"wrong type", [](auto& o) { o.Type = "embedding"; }, "audio.cpp options do not support model type embedding"},
      {"tts", [](auto& o) { o.Type = "tts"; }, ""},
      {"audio-generation", [](auto& o) { o.Type = "audio-generation"; }, ""},
      {"backend in capitals", [](auto& o) { o.Backend = "CUDA"; }, ""},
      {"empty backend", [](auto& o) { o.Backend = ""; }, ""},
      {"unknown backend", [](auto& o) { o.Backend = " Vulkan"; }, "invalid audio.cpp backend: \" Vulkan\""},
      {"negative device", [](auto& o) { o.Device = -1; }, "audio.cpp device must be >= 0"},
      {"negative threads", [](auto& o) { o.Threads = -1; }, "audio.cpp threads must be >= 0"},
  };
  for (const Case& c : cases) {
    // Built inside the loop so that one row's change, such as a wrong Type, cannot reach the next
    // row.
    AudioCppModelOptions o = FilledAudioCpp();
    c.change(o);
    ExpectValidate(o, c.error, c.label);
  }
}

TEST(AudioCppModelOptions, FromMapTakesOnlyNonBlankTextsAndCopiesMaps) {
  AudioCppModelOptions o = FilledAudioCpp();
  Json load = {{"n_ctx", 512}};
  // One value for each conversion rule. The blank family is refused and the old one stays, " tts "
  // is trimmed, and "  CPU " is trimmed and lowered to "cpu". Device 1.9 is cut to 1, while
  // threads "4" is text, not a number, and leaves 0.
  o.FromMap(Json{{"type", "tts"},
                 {"audio_cpp_family", "   "},
                 {"audio_cpp_task", " tts "},
                 {"backend", "  CPU "},
                 {"device", 1.9},
                 {"threads", "4"},
                 {"audio_cpp_model_path", ""},
                 {"audio_cpp_load_options", load},
                 {"audio_cpp_session_options", "not a map"}});
  // The map says "tts", but the type stays what the factory was given: FromMap does not change it.
  EXPECT_EQ(o.Type, "asr");
  EXPECT_EQ(o.Family, "qwen3-asr");
  EXPECT_EQ(o.Task, "tts");
  EXPECT_EQ(o.Backend, "cpu");
  EXPECT_EQ(o.Device, 1);
  EXPECT_EQ(o.Threads, 0);
  EXPECT_EQ(o.ModelPath, "");
  EXPECT_EQ(o.LoadOptions, load);
  // Text in place of an object is refused, so the field remains null and does not turn into an
  // empty object.
  EXPECT_TRUE(o.SessionOptions.is_null());
  o.FromMap(Json());  // an absent map changes nothing
  EXPECT_EQ(o.Backend, "cpu");
}

TEST(AudioCppModelOptions, ToMapAlwaysWritesTextsAndNumbersButOnlyFilledMaps) {
  AudioCppModelOptions o = NewAudioCppModelOptions("tts");
  // Assigned directly, past FromMap, so the "hip" expected below shows that ToMap trims and lowers
  // the backend itself.
  o.Backend = " HIP ";
  // An empty object is left out of the map just like a null one; LiveIngest has an entry and is
  // written.
  o.LoadOptions = Json::object();
  o.LiveIngest = Json{{"chunk_ms", 200}};
  EXPECT_EQ(o.ToMap(), Json({{"type", "tts"},
                             {"audio_cpp_family", ""},
                             {"audio_cpp_task", ""},
                             {"audio_cpp_mode", ""},
                             {"backend", "hip"},
                             {"device", 0},
                             {"threads", 0},
                             {"audio_cpp_live_ingest", {{"chunk_ms", 200}}}}));
  EXPECT_EQ(o.GetType(), "tts");
}

TEST(EmbeddingModelOptions, MapsAndRules) {
  EmbeddingModelOptions o = NewEmbeddingModelOptions();
  EXPECT_EQ(o.ToMap(), Json({{"type", "embedding"}, {"dimension", 0}, {"sequence_length", 0}}));
  // 1024.6 is truncated, not rounded, to 1024. The text "8192" is not parsed, so the length stays
  // 0, which Validate accepts.
  o.FromMap(Json{{"dimension", 1024.6}, {"sequence_length", "8192"}});
  EXPECT_EQ(o.Dimension, 1024);
  EXPECT_EQ(o.SequenceLength, 0);
  ExpectValidate(o, "", "filled");
  o.SequenceLength = -1;
  ExpectValidate(o, "sequence_length must be >= 0", "negative length");
  // SequenceLength is still -1 here, so both fields are wrong and the expected message also fixes
  // the order: dimension is checked first.
  o.Dimension = -1;
  ExpectValidate(o, "dimension must be >= 0", "negative dimension");
}

TEST(ASRModelOptions, DefaultsMapAndRules) {
  ASRModelOptions o = NewASRModelOptions();
  EXPECT_EQ(o.ToMap(), Json({{"type", "asr"},
                             {"language", "zh"},
                             {"sample_rate", 16000},
                             {"chunk_size", 1600},
                             {"enable_vad", false},
                             {"enable_punctuation", true},
                             {"endpoint_silence_ms", 300},
                             {"soft_utterance_ms", 8000},
                             {"short_pause_ms", 160},
                             {"max_utterance_ms", 16000},
                             {"overlap_ms", 250},
                             {"nano_device", 0},
                             {"nano_threads", 4}}));
  ExpectValidate(o, "", "defaults");

  // Mixes accepted and refused kinds: 44100.7 becomes 44100, the text "3200" leaves the default
  // 1600, and the number 1 is no boolean, so EnableVAD stays false.
  o.FromMap(Json{{"sample_rate", 44100.7}, {"chunk_size", "3200"}, {"enable_vad", 1}, {"overlap_ms", 100}});
  EXPECT_EQ(o.SampleRate, 44100);
  EXPECT_EQ(o.ChunkSize, 1600);
  EXPECT_FALSE(o.EnableVAD);
  EXPECT_EQ(o.OverlapMS, 100);

  // Bounds are inclusive: 1024 threads and device -1 pass together in the last row. The chunk size
  // 0.5 is truncated to 0 before the range check, hence "got 0" in its message. An empty language
  // replaces "zh" and then fails, unlike the blank audio.cpp family, which FromMap refuses.
  struct Case {
    const char* label;
    Json map;
    std::string error;
  } cases[] = {
      {"empty language is taken", Json{{"language", ""}}, "language is required"},
      {"zero rate", Json{{"sample_rate", 0}}, "sample_rate must be between 1 and 384000, got 0"},
      {"negative rate", Json{{"sample_rate", -5}}, "sample_rate must be between 1 and 384000, got -5"},
      {"zero chunk", Json{{"chunk_size", 0.5}}, "chunk_size must be between 1 and 23040000, got 0"},
      {"negative silence", Json{{"endpoint_silence_ms", -1}}, "endpoint_silence_ms must be between 0 and 3600000, got -1"},
      {"a day of speech", Json{{"max_utterance_ms", 86400000}}, "max_utterance_ms must be between 0 and 3600000, got 86400000"},
      {"device below its own choice", Json{{"nano_device", -2}}, "nano_device must be between -1 and 255, got -2"},
      {"threads past any machine", Json{{"nano_threads", 100000}}, "nano_threads must be between 0 and 1024, got 100000"},
      {"threads at the end", Json{{"nano_threads", 1024}, {"nano_device", -1}}, ""},
  };
  for (const Case& c : cases) {
    ASRModelOptions v = NewASRModelOptions();
    // FromMap stores out-of-range numbers without complaint; it is Validate that reports them, so
    // callers need both steps.
    v.FromMap(c.map);
    ExpectValidate(v, c.error, c.label);
  }
}

TEST(RerankModelOptions, DefaultsMapAndRules) {
  RerankModelOptions o = NewRerankModelOptions();
  EXPECT_EQ(o.ToMap(), Json({{"type", "reranking"}, {"max_tokens", 512}, {"top_n", 10}, {"batch_size", 32}}));
  // The number 0 for top_n is stored and fails, but the text "0" is ignored, so the default 10
  // stays and the record passes. The float -4.0 is read as a number and fails as well.
  struct Case {
    Json map;
    std::string error;
  } cases[] = {
      {Json::object(), ""},
      {Json{{"max_tokens", 0}}, "max_tokens must be > 0"},
      {Json{{"top_n", 0}}, "top_n must be > 0"},
      {Json{{"batch_size", -4.0}}, "batch_size must be > 0"},
      {Json{{"top_n", "0"}}, ""},
  };
  for (const Case& c : cases) {
    RerankModelOptions v = NewRerankModelOptions();
    v.FromMap(c.map);
    // The map's own text serves as the label. The string from dump() lives until this call ends,
    // so the pointer stays valid inside the helper.
    ExpectValidate(v, c.error, c.map.dump().c_str());
  }
}

TEST(TTSModelOptions, DefaultsMapAndRules) {
  TTSModelOptions o = NewTTSModelOptions();
  // A backend of blanks is missing from the map below, while " cuda " is written trimmed.
  o.Backend = "  ";
  o.VocoderEP = " cuda ";
  Json m = o.ToMap();
  EXPECT_EQ(m, Json({{"type", "tts"},
                     {"speaker", "default"},
                     {"speed", 1.0},
                     {"pitch", 1.0},
                     {"volume", 0.8},
                     {"sample_rate", 24000},
                     {"format", "wav"},
                     {"vocoder_ep", "cuda"}}));
  // nlohmann treats 1 and 1.0 as equal, so the map comparison above would not notice speed being
  // written as an integer.
  EXPECT_TRUE(m["speed"].is_number_float());

  // Volume takes both ends, 0 and 1, and fails at 1.01, whereas speed must be above 0. Fields are
  // set directly here, so the rules are tested apart from FromMap.
  struct Case {
    const char* label;
    std::function<void(TTSModelOptions&)> change;
    std::string error;
  } cases[] = {
      {"defaults", [](auto&) {}, ""},
      {"volume one", [](auto& o) { o.Volume = 1.0; }, ""},
      {"volume zero", [](auto& o) { o.Volume = 0; }, ""},
      {"volume above one", [](auto& o) { o.Volume = 1.01; }, "volume must be between 0 and 1"},
      {"no speaker", [](auto& o) { o.Speaker = ""; }, "speaker is required"},
      {"speed zero", [](auto& o) { o.Speed = 0; }, "speed must be > 0"},
      {"pitch negative", [](auto& o) { o.Pitch = -1; }, "pitch must be > 0"},
      {"rate zero", [](auto& o) { o.SampleRate = 0; }, "sample_rate must be between 1 and 384000, got 0"},
      {"no format", [](auto& o) { o.Format = ""; }, "format is required"},
  };
  for (const Case& c : cases) {
    TTSModelOptions v = NewTTSModelOptions();
    c.change(v);
    ExpectValidate(v, c.error, c.label);
  }
}

TEST(ImageModelOptions, SizeAndStepsFromPlainOrDefaultKeys) {
  // The plain key is tried first and default_width second. A plain key of the wrong kind counts as
  // absent: "512" beside a default of 1024 gives 1024. With no usable number under either key,
  // width stays unset, not 0.
  struct Case {
    const char* label;
    Json map;
    std::optional<std::int64_t> width;
  } cases[] = {
      {"plain integer", Json{{"width", 512}}, 512},
      {"default float", Json{{"default_width", 512.0}}, 512},
      {"default integer", Json{{"default_width", 768}}, 768},
      {"plain wins", Json{{"width", 512}, {"default_width", 1024}}, 512},
      {"plain text falls back", Json{{"width", "512"}, {"default_width", 1024}}, 1024},
      {"text ignored", Json{{"default_width", "512"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    ImageModelOptions o = NewImageModelOptions();
    o.FromMap(c.map);
    EXPECT_EQ(o.Width, c.width) << c.label;
  }

  ImageModelOptions o = NewImageModelOptions();
  o.FromMap(Json{{"default_width", 1024}, {"default_height", 768.0}, {"default_steps", 20}});
  Json m = o.ToMap();
  // Values read from the default_ keys are written under the plain ones, so reading this map back
  // takes the plain path and must give the same map again.
  EXPECT_EQ(m, Json({{"type", "image-generation"}, {"width", 1024}, {"height", 768}, {"steps", 20}}));
  ImageModelOptions back = NewImageModelOptions();
  back.FromMap(m);
  EXPECT_EQ(back.ToMap(), m);
}

TEST(ImageModelOptions, TextsAndRoundTrip) {
  ImageModelOptions o = NewImageModelOptions();
  // These fields are filled beforehand so that a kept value can be told from an overwritten one.
  o.DiffusionModel = "flux.gguf";
  o.SamplingMethod = "euler";
  o.DiffusionModelSource = "manifest";
  o.FromMap(Json{{"diffusion_model", "   "},
                 {"sampling_method", ""},
                 {"vae", " ae.safetensors "},
                 {"_diffusion_model_source", "custom_selection"},
                 {"image_capability", " image-to-image "},
                 {"cfg_scale", 7},
                 {"diffusion_fa", true},
                 {"flow_shift", 3.0},
                 {"offload_to_cpu", false},
                 {"vae_on_cpu", true},
                 {"clip_on_cpu", "yes"},
                 {"cache_mode", " easycache"},
                 {"cache_option", "0.2"},
                 {"verbose", false},
                 {"qwen_image_zero_cond_t", true},
                 {"llm", "qwen.gguf"},
                 {"clip_l", "l.safetensors"},
                 {"clip_g", "g.safetensors"},
                 {"t5xxl", "t5.safetensors"}});
  // Text rules differ by key: a blank diffusion_model keeps the old name, an empty sampling_method
  // clears "euler", vae is trimmed, and cache_mode keeps its leading space.
  EXPECT_EQ(o.DiffusionModel, "flux.gguf");
  EXPECT_EQ(o.SamplingMethod, "");
  EXPECT_EQ(o.VAE, "ae.safetensors");
  // The map offered "custom_selection", yet the field keeps the value set in code.
  EXPECT_EQ(o.DiffusionModelSource, "manifest");
  EXPECT_EQ(o.ImageCapability, "image-to-image");
  EXPECT_EQ(o.CfgScale, 7.0);
  // "yes" is text, not a boolean, so the option stays unset, which is different from false.
  EXPECT_FALSE(o.ClipOnCPU.has_value());
  EXPECT_EQ(o.CacheMode, " easycache");
  ExpectValidate(o, "", "image");

  Json m = o.ToMap();
  EXPECT_EQ(m["_diffusion_model_source"], "manifest");
  EXPECT_FALSE(m.contains("sampling_method"));
  // An optional set to false is still written. Were the key absent, operator[] would add a null,
  // which does not equal false, so the check would fail.
  EXPECT_EQ(m["offload_to_cpu"], false);
  ImageModelOptions back = NewImageModelOptions();
  // FromMap left this field alone above, so the copy gets it by hand before the two maps are
  // compared.
  back.DiffusionModelSource = "manifest";
  back.FromMap(m);
  EXPECT_EQ(back.ToMap(), m);
}

TEST(ComfyUIModelOptions, PlainKeysFirstThenDefaults) {
  // Same fallback as for images: steps "20" is text, so default_steps 30 is used. The integer 1 is
  // accepted for the strength and read as 1.0.
  struct Case {
    const char* label;
    Json map;
    std::optional<std::int64_t> steps;
    std::optional<double> denoise;
  } cases[] = {
      {"both", Json{{"steps", 20}, {"default_steps", 30}}, 20, std::nullopt},
      {"plain text", Json{{"steps", "20"}, {"default_steps", 30}}, 30, std::nullopt},
      {"float steps", Json{{"default_steps", 25.0}}, 25, std::nullopt},
      {"denoise alias", Json{{"default_denoise", 0.6}}, std::nullopt, 0.6},
      {"denoise plain wins", Json{{"denoising_strength", 1}, {"default_denoise", 0.6}}, std::nullopt, 1.0},
  };
  for (const Case& c : cases) {
    ComfyUIModelOptions o = NewComfyUIModelOptions();
    o.FromMap(c.map);
    EXPECT_EQ(o.Steps, c.steps) << c.label;
    EXPECT_EQ(o.DenoisingStrength, c.denoise) << c.label;
  }
}

TEST(ComfyUIModelOptions, MapRoundTripAndEmptyExtras) {
  ComfyUIModelOptions o = NewComfyUIModelOptions();
  // Empty extras are dropped, leaving the type as the sole key.
  o.ExtraParams = Json::object();
  EXPECT_EQ(o.ToMap(), Json({{"type", "image-generation"}}));
  // Plain and default_ keys are mixed on purpose; ToMap is expected to give cfg_scale and width
  // under their plain names.
  o.FromMap(Json{{"checkpoint_name", "sdxl.safetensors"},
                 {"workflow_type", "txt2img"},
                 {"default_cfg_scale", 5},
                 {"default_width", 1024},
                 {"height", 1024.0},
                 {"sampler_name", "euler"},
                 {"scheduler", "karras"},
                 {"default_negative_prompt", "blurry"},
                 {"extra_params", {{"clip_skip", 2}}}});
  Json m = o.ToMap();
  EXPECT_EQ(m["cfg_scale"], 5.0);
  EXPECT_EQ(m["width"], 1024);
  EXPECT_EQ(m["extra_params"], Json({{"clip_skip", 2}}));
  ComfyUIModelOptions back = NewComfyUIModelOptions();
  back.FromMap(m);
  EXPECT_EQ(back.ToMap(), m);
  ExpectValidate(back, "", "comfyui");
}

TEST(OCRModelOptions, OnlyTheType) {
  OCRModelOptions o;
  // Neither the foreign type nor the unknown key "x" leaves a trace in the record.
  o.FromMap(Json{{"type", "asr"}, {"x", 1}});
  EXPECT_EQ(o.ToMap(), Json({{"type", "ocr"}}));
  EXPECT_EQ(o.GetType(), "ocr");
  ExpectValidate(o, "", "ocr");
}

TEST(TypeOptionsJSON, CommonFirstAndOmissions) {
  // Base pointers let one table hold different record types, with ToJSON called through
  // ModelOptions. The text is compared exactly, so key order counts, with "common" first.
  // Embedding writes its zeros, while audio.cpp leaves out its zero device and threads.
  struct Case {
    std::shared_ptr<ModelOptions> record;
    const char* json;
  } cases[] = {
      {std::make_shared<AudioCppModelOptions>(NewAudioCppModelOptions("asr")),
       R"({"common":{},"type":"asr","backend":"auto"})"},
      {std::make_shared<EmbeddingModelOptions>(), R"({"common":{},"dimension":0,"sequence_length":0})"},
      {std::make_shared<RerankModelOptions>(NewRerankModelOptions()),
       R"({"common":{},"max_tokens":512,"top_n":10,"batch_size":32})"},
      {std::make_shared<TTSModelOptions>(NewTTSModelOptions()),
       R"({"common":{},"speaker":"default","speed":1,"pitch":1,"volume":0.8,"sample_rate":24000,"format":"wav"})"},
      {std::make_shared<ImageModelOptions>([] {
         // Width and Verbose are set and appear, even though Verbose is false; the unset optionals
         // are left out.
         ImageModelOptions o;
         o.DiffusionModelSource = "manifest";  // never serialised
         o.Width = 512;
         o.Verbose = false;
         return o;
       }()),
       R"({"common":{},"width":512,"verbose":false})"},
      {std::make_shared<ComfyUIModelOptions>(), R"({"common":{}})"},
      {std::make_shared<OCRModelOptions>(), R"({"common":{}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::EncodeJSON(c.record->ToJSON()), c.json) << c.record->GetType();

  // False and zero are written here too, as enable_vad and nano_device show.
  ASRModelOptions asr = NewASRModelOptions();
  EXPECT_EQ(base::EncodeJSON(asr.ToJSON()),
            R"({"common":{},"language":"zh","sample_rate":16000,"chunk_size":1600,"enable_vad":false,)"
            R"("enable_punctuation":true,"endpoint_silence_ms":300,"soft_utterance_ms":8000,"short_pause_ms":160,)"
            R"("max_utterance_ms":16000,"overlap_ms":250,"nano_device":0,"nano_threads":4})");
}

}  // namespace
}  // namespace brindell::runtime
