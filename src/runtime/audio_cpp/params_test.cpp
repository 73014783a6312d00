// The derivation of a model's audio.cpp parameters and the configuration
// file the server is started with.
#include "runtime/audio_cpp/params.h"

#include "base/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>

namespace brindell::runtime::audio_cpp {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds the model record the tests start from. Only name and type are required; a test that
// leaves out the parameters gets an empty object, so whatever is derived then comes from the name,
// the type and the options alone.
ModelInfo Model(std::string name, std::string type, Json parameters = Json::object(),
                std::string install = "/models/m") {
  ModelInfo m;
  m.Name = std::move(name);
  m.Type = std::move(type);
  m.InstallPath = std::move(install);
  m.Parameters = std::move(parameters);
  return m;
}

TEST(AudioCppParams, FamilyTaskAndModeFromNameTypeAndValues) {
  struct Case {
    const char* name;
    const char* type;
    Json options;
    Json parameters;
    const char* family;
    const char* task;
    const char* mode;
  };
  // A nullptr in the options column becomes a JSON null, the "no options given" form that the
  // derivation has to accept. In these rows the mode, when nobody gives one, follows the task:
  // "asr" and "tts" end up as "streaming", while "gen" and a blank task end up as "offline".
  const Case cases[] = {
      {"Qwen3-ASR-1.7B", "asr", nullptr, Json::object(), "qwen3_asr", "asr", "streaming"},
      {"Qwen3-TTS-CustomVoice", "tts", nullptr, Json::object(), "qwen3_tts", "tts", "streaming"},
      {"VoxCPM-2", "tts", nullptr, Json::object(), "voxcpm2", "tts", "streaming"},
      {"Voxtral-Mini", "asr", nullptr, Json::object(), "voxtral_realtime", "asr", "streaming"},
      {"Song-Maker", "audio-generation", nullptr, Json::object(), "", "gen", "offline"},
      // "ace" anywhere, in any case, names the family; it then also gives the task.
      {"My-INTERFACE-model", "text-generation", nullptr, Json::object(), "ace_step", "gen", "offline"},
      // Given values: the family keeps its case, task and mode are lower-cased.
      {"x", "asr", Json{{"audio_cpp_task", " ASR "}}, Json{{"audio_cpp_family", "Qwen3_TTS"}}, "Qwen3_TTS", "asr",
       "streaming"},
      // Options win over parameters; a blank option falls through.
      {"Qwen3-ASR", "asr", Json{{"audio_cpp_mode", "OFFLINE"}, {"audio_cpp_family", " "}},
       Json{{"audio_cpp_mode", "streaming"}, {"audio_cpp_family", "custom"}}, "custom", "asr", "offline"},
      {"other", "embedding", nullptr, Json::object(), "", "", "offline"},
  };
  // The name is streamed into each check because it is what identifies a failing row.
  for (const auto& c : cases) {
    auto p = audioCppModelParamsFromModelInfo(c.options, "cpu", Model(c.name, c.type, c.parameters));
    EXPECT_EQ(p.Family, c.family) << c.name;
    EXPECT_EQ(p.Task, c.task) << c.name;
    EXPECT_EQ(p.Mode, c.mode) << c.name;
  }
}

TEST(AudioCppParams, BackendDeviceAndThreads) {
  // The requested value is trimmed and compared without regard to case, so "  AUTO " counts as
  // "auto" and the vendor decides.
  EXPECT_EQ(audioCppBackendForVendor("nvidia", "  AUTO "), "cuda");
  EXPECT_EQ(audioCppBackendForVendor("amd", ""), "hip");
  EXPECT_EQ(audioCppBackendForVendor("intel", ""), "cpu");
  EXPECT_EQ(audioCppBackendForVendor("nvidia", "Vulkan"), "vulkan");  // passed on unchecked

  // Threads is deliberately a string here: numbers written as text are read as integers in the
  // manifest parameters as well as in the options.
  const Json params{{"device", 2}, {"threads", "6"}};
  struct Case {
    Json options;
    Json parameters;
    int device;
    int threads;
  };
  // Zero means "not set" at both levels, so the first row falls from 0 and 0 to the manifest's 2
  // and 6. It follows that a start option of device 0 does not override a manifest that names
  // device 2; the second row reaches device 0 only because the manifest is empty too.
  const Case cases[] = {
      {Json{{"threads", 0}, {"device", 0}}, params, 2, 6},  // zero options fall back
      {Json{{"threads", 0}}, Json::object(), 0, 1},         // then the defaults
      {Json{{"threads", 4.0}}, params, 2, 4},               // a JSON float counts as an integer
      {Json{{"threads", " 8 "}, {"device", "1"}}, params, 1, 8},
      {Json{{"threads", "many"}}, params, 2, 6},            // unreadable counts as missing
  };
  for (const auto& c : cases) {
    auto p = audioCppModelParamsFromModelInfo(c.options, "cpu", Model("Qwen3-ASR", "asr", c.parameters));
    EXPECT_EQ(p.Device, c.device) << c.options.dump();
    EXPECT_EQ(p.Threads, c.threads) << c.options.dump();
  }
}

// Follows three outcomes of the merge through one call: two usable maps combined, a map whose only
// key is blank, and a value that is no map at all.
TEST(AudioCppParams, OptionMapsMergeWithOptionsWinning) {
  const Json parameters{{"audio_cpp_load_options", {{"quant", "q8"}, {"gpu", true}}},
                        {"audio_cpp_session_options", {{" ", 1}}}};
  // For the load options, "f16" replaces the manifest's "q8", "gpu" survives from the manifest,
  // the empty key is dropped and " batch " arrives as "batch", which leaves three entries.
  const Json options{{"audio_cpp_load_options", {{"quant", "f16"}, {"", "dropped"}, {" batch ", 4}}},
                     {"audio_cpp_live_ingest", "not a map"}};
  auto p = audioCppModelParamsFromModelInfo(options, "cpu", Model("Qwen3-ASR", "asr", parameters));
  EXPECT_EQ(p.LoadOptions, (Json{{"quant", "f16"}, {"gpu", true}, {"batch", 4}}));
  // The single key " " trims to nothing, and a map left without entries becomes null rather than
  // an empty object.
  EXPECT_TRUE(p.SessionOptions.is_null());  // no usable key
  EXPECT_TRUE(p.LiveIngest.is_null());
  EXPECT_TRUE(p.DefaultRequestOptions.is_null());
}

TEST(AudioCppParams, ModelPathStaysInsideTheModelFolder) {
  const std::string install = "/models/m";
  struct Case {
    Json options;
    Json parameters;
    const char* path;     // "" when refused
    const char* refused;  // "" when taken
  };
  // With no path given, the install folder itself is the model path. Backslashes count as
  // separators, and dot segments are resolved before the path is judged: "a/../b.gguf" ends as
  // "/models/m/b.gguf", whereas "../other/model.gguf" would leave the folder. A refused path is
  // reported exactly as it was written.
  const Case cases[] = {
      {nullptr, Json::object(), "/models/m", ""},
      {nullptr, Json{{"audio_cpp_model_path", "weights/model.gguf"}}, "/models/m/weights/model.gguf", ""},
      {nullptr, Json{{"maingguf", "weights\\model.gguf"}}, "/models/m/weights/model.gguf", ""},
      {Json{{"audio_cpp_model_path", "a/../b.gguf"}}, Json{{"maingguf", "x.gguf"}}, "/models/m/b.gguf", ""},
      // Relative paths never climb out; absolute ones from the manifest only into our folders.
      {nullptr, Json{{"audio_cpp_model_path", "../other/model.gguf"}}, "", "../other/model.gguf"},
      {nullptr, Json{{"audio_cpp_model_path", "/etc/passwd"}}, "", "/etc/passwd"},
      {nullptr, Json{{"audio_cpp_model_path", "/models/m/sub/x.gguf"}}, "/models/m/sub/x.gguf", ""},
      {nullptr, Json{{"audio_cpp_model_path", "/shared/models/x.gguf"}}, "/shared/models/x.gguf", ""},
      // An absolute path the user chose at start is used as given.
      {Json{{"audio_cpp_model_path", "/data/x.gguf"}}, Json::object(), "/data/x.gguf", ""},
  };
  // Without this entry the "/shared/models/x.gguf" row would be refused like "/etc/passwd", since
  // both lie outside the install folder.
  const ModelPathPolicy policy{{"/shared/models"}};
  for (const auto& c : cases) {
    auto p = audioCppModelParamsFromModelInfo(c.options, "cpu", Model("Qwen3-ASR", "asr", c.parameters, install),
                                              policy);
    // Both fields are checked in each row because they exclude each other: a refusal must also
    // leave ModelPath empty.
    EXPECT_EQ(p.ModelPath, c.path) << c.parameters.dump() << c.options.dump();
    EXPECT_EQ(p.ModelPathRefused, c.refused) << c.parameters.dump() << c.options.dump();
  }
}

TEST(AudioCppParams, GoldenServerConfiguration) {
  // The keys are given as "z" then "a" but expected as "a" then "z": the option maps are sorted by
  // key, while the record around them keeps its fixed order. The value "<&>" exercises the
  // escaping.
  const Json parameters{{"audio_cpp_load_options", {{"z", "<&>"}, {"a", 1}}}, {"device", 1}, {"threads", 4}};
  auto p = audioCppModelParamsFromModelInfo(Json{{"backend", "cuda"}}, "nvidia",
                                            Model("Qwen3-ASR-1.7B", "asr", parameters, "/models/qwen"));
  auto written = writeAudioCppServerConfig("Qwen3-ASR-1.7B", audioCppServerConfigForModel("Qwen3-ASR-1.7B", p, 41234));
  ASSERT_TRUE(written) << written.error().message();
  auto text = base::ReadFile(*written);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "host": "127.0.0.1",
  "port": 41234,
  "backend": "cuda",
  "device": 1,
  "threads": 4,
  "lazy_load": true,
  "busy_timeout_ms": 0,
  "live_ingest": {
    "idle_timeout_ms": 30000,
    "total_timeout_ms": 600000,
    "max_body_bytes": 536870912,
    "max_chunk_bytes": 8388608,
    "send_timeout_ms": 30000
  },
  "max_request_body_bytes": 2147483648,
  "models": [
    {
      "id": "Qwen3-ASR-1.7B",
      "family": "qwen3_asr",
      "path": "/models/qwen",
      "task": "asr",
      "mode": "streaming",
      "load_options": {
        "a": 1,
        "z": "\u003c\u0026\u003e"
      }
    }
  ]
}
)");
  const fs::path path(*written);
  EXPECT_EQ(path.parent_path(), fs::temp_directory_path());
  EXPECT_THAT(path.filename().string(), StartsWith("brindell-audiocpp-Qwen3-ASR-1.7B-"));
  EXPECT_EQ(path.extension(), ".json");
  struct stat st {};
  // This has to be an ASSERT: st starts zeroed, so after a failed stat the permission check below
  // would pass without having looked at the file.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 077 covers the group and other bits. Mode 0600 gives 0 and passes; 0644 would leave
  // 044 and fail.
  EXPECT_EQ(st.st_mode & 077, 0u);  // the file is the user's own
  fs::remove(path);

  // Offline recognition, device 0 and no maps: those keys are left out; the
  // model entry never has a busy time-out.
  auto offline = audioCppModelParamsFromModelInfo(Json{{"audio_cpp_mode", "offline"}}, "cpu",
                                                  Model("Qwen3-ASR-1.7B", "asr"));
  // This only builds the record, so port 1 is never opened and no file is written.
  auto c = audioCppServerConfigForModel("Qwen3-ASR-1.7B", offline, 1);
  EXPECT_FALSE(c.contains("live_ingest"));
  EXPECT_FALSE(c.contains("device"));
  EXPECT_EQ(c["threads"], 1);
  EXPECT_EQ(c["busy_timeout_ms"], 0);
  EXPECT_FALSE(c["models"][0].contains("busy_timeout_ms"));
  EXPECT_FALSE(c["models"][0].contains("load_options"));
}

TEST(AudioCppParams, SafeTempName) {
  EXPECT_EQ(safeTempName("a/b:c"), "a_b_c");
  EXPECT_EQ(safeTempName("..-.-"), "model");
  // Each bad character becomes one underscore and inner ones stay. This name turns into "_x_y"
  // followed by eight underscores, and trimming both ends leaves "x_y".
  EXPECT_EQ(safeTempName("_x y*?\"<>|\\_"), "x_y");
  EXPECT_EQ(safeTempName("a b*c"), "a_b_c");
  EXPECT_EQ(safeTempName(std::string(100, 'n')), std::string(80, 'n'));
  EXPECT_EQ(safeTempName(""), "model");
}

}  // namespace
}  // namespace brindell::runtime::audio_cpp
