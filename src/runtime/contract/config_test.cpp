/*
 * Exercises the settings store against real files, then in memory for validation, JSON form and
 * threads. Tests that touch files work in a temporary folder of their own, and those about Load
 * first put a raw file in place or save one. Saved files and many error messages are compared as
 * exact strings, so a change to key order, indentation or wording shows up here.
 */
#include "runtime/contract/config.h"

#include "base/file.h"
#include "base/text/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <unistd.h>

namespace brindell::runtime {
namespace {

using base::Json;
namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; the removal below clears what an earlier
    // run may have left.
    dir_ = fs::temp_directory_path() / ("runtime_config_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // The "llama.cpp" folder isn't created here, so the first Save has to make it.
    path_ = (dir_ / "llama.cpp" / "config.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returned by pointer because Config holds a shared_mutex and so can be neither copied nor
  // moved.
  std::unique_ptr<Config> NewLlama() {
    auto c = std::make_unique<Config>(path_);
    RegisterDefaultConfigs("llama.cpp", *c);
    return c;
  }
  // A failed ASSERT ends only this helper, not the test that called it; the test goes on with the
  // failure recorded.
  void WriteRaw(std::string_view text) {
    ASSERT_TRUE(base::MakeDirs(fs::path(path_).parent_path()));
    ASSERT_TRUE(base::WriteFileAtomic(path_, text));
  }

  fs::path dir_;
  std::string path_;
};

// The eleven default keys in sorted order, not in the order of registration, with no newline at
// the end.
constexpr std::string_view kLlamaDefaults =
    "{\n"
    "  \"batch_size\": 512,\n"
    "  \"context_size\": 2048,\n"
    "  \"gpu_device_mode\": \"auto\",\n"
    "  \"gpu_devices\": \"\",\n"
    "  \"gpu_layers\": 0,\n"
    "  \"gpu_split_mode\": \"\",\n"
    "  \"gpu_tensor_split\": \"\",\n"
    "  \"preferred_variant\": \"\",\n"
    "  \"preferred_version\": \"\",\n"
    "  \"threads\": 4,\n"
    "  \"use_gpu\": true\n"
    "}";

TEST_F(ConfigFile, FreshLlamaCppDefaultsSaveByteForByteAndRoundTrip) {
  auto owned = NewLlama();
  Config& c = *owned;
  EXPECT_EQ(c.GetInt("context_size"), 2048);
  EXPECT_EQ(c.GetString("gpu_device_mode"), "auto");
  EXPECT_TRUE(c.GetBool("use_gpu"));
  EXPECT_FALSE(fs::exists(path_)) << "nothing is written before the first Save";

  ASSERT_TRUE(c.Save());  // creates the missing folder
  EXPECT_EQ(*base::ReadFile(path_), kLlamaDefaults);

  // A second store loads the file and saves it again. The text must come out the same, so reading
  // must not turn 2048 into 2048.0 or drop a key.
  auto owned_again = NewLlama();
  Config& again = *owned_again;
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.GetInt("context_size"), 2048);
  EXPECT_DOUBLE_EQ(again.GetFloat64("context_size"), 2048);
  ASSERT_TRUE(again.Save());
  EXPECT_EQ(*base::ReadFile(path_), kLlamaDefaults);
}

TEST_F(ConfigFile, TypedGettersAcceptEitherNumberForm) {
  Config c;
  c.Set("i", 2048);
  c.Set("f", 2048.9);
  c.Set("neg", -3.7);
  c.Set("s", "x");
  EXPECT_DOUBLE_EQ(c.GetFloat64("i"), 2048);
  EXPECT_DOUBLE_EQ(c.GetFloat64("f"), 2048.9);
  EXPECT_EQ(c.GetInt("f"), 2048);
  // Truncation goes toward zero: -3.7 gives -3, where rounding down would give -4.
  EXPECT_EQ(c.GetInt("neg"), -3);
  // A type that doesn't fit gives the fallback: text isn't parsed as a number, nor is a number
  // printed as text.
  EXPECT_EQ(c.GetInt("s"), 0);
  EXPECT_EQ(c.GetString("i"), "");
  EXPECT_FALSE(c.GetBool("s"));
  EXPECT_TRUE(c.Get("missing").is_null());
}

TEST_F(ConfigFile, LoadMergesFileOverDefaultsAndKeepsUnknownKeys) {
  // The file starts with a byte order mark, holds a fractional number and a nested unknown key,
  // and leaves out threads, which must keep its default of 4.
  WriteRaw("\xEF\xBB\xBF{\"context_size\": 4096.5, \"extra\": {\"a\": [1, 2]}, \"use_gpu\": false}");
  auto owned = NewLlama();
  Config& c = *owned;
  ASSERT_TRUE(c.Load());
  EXPECT_EQ(c.GetInt("context_size"), 4096);
  EXPECT_FALSE(c.GetBool("use_gpu"));
  EXPECT_EQ(c.GetInt("threads"), 4);
  EXPECT_EQ(c.GetAllWithMeta().count("extra"), 0u);
  EXPECT_EQ(c.GetAll()["extra"], Json({{"a", {1, 2}}}));

  // Registering a key the file already set keeps the file's value; the latest meta wins.
  ConfigMeta meta = *c.GetMeta("use_gpu");
  meta.Name = "replaced";
  c.RegisterConfig(meta);
  EXPECT_FALSE(c.GetBool("use_gpu"));
  EXPECT_EQ(c.GetMeta("use_gpu")->Name, "replaced");

  ASSERT_TRUE(c.Save());
  std::string saved = *base::ReadFile(path_);
  // The unknown key is written back with its nesting, and context_size is still 4096.5, because
  // GetInt truncated only its own result.
  EXPECT_NE(saved.find("\"extra\": {\n    \"a\": [\n      1,\n      2\n    ]\n  },"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"context_size\": 4096.5,"), std::string::npos);
}

// A file of only null doesn't count as damaged: Load succeeds and the file stays under its name.
TEST_F(ConfigFile, NullFileChangesNothing) {
  WriteRaw("null");
  auto owned = NewLlama();
  Config& c = *owned;
  ASSERT_TRUE(c.Load());
  EXPECT_EQ(c.GetInt("context_size"), 2048);
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(ConfigFile, DamagedFileAtStartUpIsKeptAsBackupAndDefaultsStay) {
  // One input is valid JSON of the wrong type, the other is cut short. The second pass renames
  // over the backup left by the first, so the last check also shows that it was replaced.
  for (std::string_view damaged : {"[1, 2]", "{\"context_size\": "}) {
    WriteRaw(damaged);
    auto owned = NewLlama();
    Config& c = *owned;
    ASSERT_TRUE(c.Load(Config::Damaged::kMoveAside)) << damaged;
    EXPECT_EQ(c.GetInt("context_size"), 2048);
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(*base::ReadFile(path_ + ".bak"), damaged);
  }
}

TEST_F(ConfigFile, DamagedFileOnReloadFailsAndStaysInPlace) {
  for (std::string_view damaged : {"[1, 2]", "{\"context_size\": "}) {
    WriteRaw(damaged);
    auto owned = NewLlama();
    Config& c = *owned;
    // Differs from the default of 2048, so the later check can tell values left alone from values
    // reset to defaults.
    c.Set("context_size", 8192);
    auto st = c.Load();
    ASSERT_FALSE(st) << damaged;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(st.error().message().rfind("failed to unmarshal config: ", 0), 0u) << st.error().message();
    EXPECT_EQ(c.GetInt("context_size"), 8192);
    EXPECT_EQ(*base::ReadFile(path_), damaged);
    EXPECT_FALSE(fs::exists(path_ + ".bak"));
  }
}

TEST_F(ConfigFile, PathErrors) {
  Config none;
  EXPECT_EQ(none.Save().error().message(), "config path not set");
  EXPECT_EQ(none.Load().error().message(), "config path not set");

  // A folder where the file should be cannot be read.
  ASSERT_TRUE(base::MakeDirs(path_));
  // The path exists, so Load gets past the missing-file case and fails in the read. Save finds the
  // parent folder present and fails at writing the file.
  Config c(path_);
  auto st = c.Load();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("failed to read config file: ", 0), 0u) << st.error().message();
  EXPECT_EQ(c.Save().error().message().rfind("failed to write config file: ", 0), 0u);
}

TEST(ConfigValidate, Table) {
  Config llama;
  RegisterDefaultConfigs("llama.cpp", llama);
  Config whisper;
  RegisterDefaultConfigs("whisper-cpp", whisper);
  struct Case {
    const Config* config;
    std::string key;
    Json value;
    std::string error;  // empty: passes
  };
  // The empty string passes for gpu_split_mode, which lists it as an option. Null fails the type
  // check for use_gpu, which isn't a required key.
  const Case cases[] = {
      {&llama, "context_size", 100000, ""},
      {&llama, "context_size", 2048.5, ""},
      {&llama, "context_size", "2048", "config key context_size must be a number"},
      {&llama, "gpu_split_mode", "", ""},
      {&llama, "gpu_split_mode", "Row", "config key gpu_split_mode has invalid value"},
      {&llama, "gpu_device_mode", "cpu", ""},
      {&llama, "gpu_devices", 1, "config key gpu_devices must be a string"},
      {&llama, "use_gpu", nullptr, "config key use_gpu must be a boolean"},
      {&llama, "nope", 1, "config key nope not registered"},
      {&whisper, "language", "auto", ""},
      {&whisper, "language", "", "config key language has invalid value"},
      {&whisper, "device", 3, ""},
      {&whisper, "no_gpu", true, ""},
  };
  for (const auto& c : cases) {
    auto st = c.config->Validate(c.key, c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.key << " " << c.value.dump() << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.key << " " << c.value.dump();
      EXPECT_EQ(st.error().message(), c.error);
    }
  }

  Config custom;
  ConfigMeta req;
  req.Key = "k";
  req.Type = "text";
  req.Required = true;
  custom.RegisterConfig(req);
  // Null isn't a string either, so the exact message shows that the required check runs before the
  // type check.
  EXPECT_EQ(custom.Validate("k", nullptr).error().message(), "config key k is required");
  ConfigMeta num_select;
  num_select.Key = "n";
  num_select.Type = "select";
  num_select.Options = {{Json(1), "one", "one"}};
  custom.RegisterConfig(num_select);
  EXPECT_TRUE(custom.Validate("n", 1.0));
  EXPECT_FALSE(custom.Validate("n", "1"));
}

TEST(ConfigMetas, RegistrationOrderAndJSONForm) {
  Config c;
  RegisterDefaultConfigs("edge-tts", c);
  // A kind without defaults registers nothing, so the count of eleven below comes from llama.cpp
  // alone.
  EXPECT_TRUE(c.GetAllMetas().empty());
  RegisterDefaultConfigs("llama.cpp", c);
  EXPECT_EQ(c.GetAllMetas().size(), 11u);
  Config w;
  RegisterDefaultConfigs("whisper-cpp", w);
  auto items = w.GetAllWithMeta();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items["language"].Value, "zh");

  base::OrderedJson j = items["device"];
  // The lower bound 0 must appear as 0 and not as null, while the absent options do become null.
  EXPECT_EQ(base::EncodeJSON(j),
            R"({"meta":{"key":"device","name":"GPU 设备 ID","name_en":"GPU Device ID",)"
            R"("description":"选择使用的 GPU 设备编号（0=第一张卡，1=第二张卡），仅对 GPU 模式有效",)"
            R"("description_en":"Select GPU device ID (0=first card, 1=second card), GPU mode only",)"
            R"("type":"number","default_value":0,"required":false,"options":null,"min":0,"max":31,)"
            R"("regex":""},"value":0})");
  base::OrderedJson lang = items["language"].Meta;
  EXPECT_EQ(base::EncodeJSON(lang["options"][3]), R"({"value":"auto","label":"自动检测","label_en":"Auto Detect"})");
  EXPECT_TRUE(lang["min"].is_null());
}

TEST(ConfigConcurrency, ReadersAndWritersDoNotRace) {
  Config c;
  RegisterDefaultConfigs("llama.cpp", c);
  // Declared after c, so the threads are joined before c is destroyed.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 2000; ++i) {
        // Threads 0 and 2 write while 1 and 3 read.
        if (t % 2 == 0) {
          c.Set("threads", i);
        } else {
          (void)c.GetInt("threads");
          (void)c.GetAll();
          (void)c.GetAllWithMeta();
        }
      }
    });
  }
  // Destroying a jthread joins it. Both writers store 1999 last, so the final value is the same
  // whichever of them finishes later.
  threads.clear();
  EXPECT_EQ(c.GetInt("threads"), 1999);
}

}  // namespace
}  // namespace brindell::runtime
