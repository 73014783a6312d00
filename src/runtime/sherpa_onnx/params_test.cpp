// The sherpa-onnx parameter schema: reading and checking a manifest's
// "parameters", and the tools' option list built from them.
#include "runtime/sherpa_onnx/params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "manifest/loader.h"

namespace brindell::runtime::sherpa_onnx {
namespace {

using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The fixed name "m" shows up in the expected error messages below.
ModelInfo Model(std::string type, Json params) {
  ModelInfo m;
  m.Name = "m";
  m.Type = std::move(type);
  m.Parameters = std::move(params);
  return m;
}

// A smallest valid recognition manifest, with extra laid over it. A key in extra replaces the
// whole value: a given "sherpa_files" drops the "tokens" entry and is not merged with it.
Json Valid(Json extra = Json::object()) {
  Json p = {{"sherpa_task", "asr_offline"}, {"audio_format", "wav"}, {"sherpa_files", {{"tokens", "t.txt"}}}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

// Each case breaks one rule and leaves the others intact, so the exact message shows which check
// answered. The two last cases must pass: a padded upper-case task, and a sample rate that is no
// number.
TEST(SherpaParamsTest, ReadingChecksTheSchemaInOrder) {
  struct {
    std::string type;
    Json params;
    std::string error;  // "" when the read succeeds
  } cases[] = {
      {"asr", nullptr, "sherpa-onnx model m has no parameters"},
      {"asr", Valid({{"sherpa_task", "  "}}), "sherpa_task is required"},
      {"asr", Valid({{"sherpa_task", "tts"}}), "sherpa_task tts requires model type tts"},
      {"tts", Valid(), "sherpa_task asr_offline requires model type asr"},
      {"tts", Valid({{"sherpa_task", "asr_streaming"}}), "sherpa_task asr_streaming requires model type asr"},
      {"asr", Valid({{"sherpa_task", "ASR"}}), "unsupported sherpa_task \"asr\""},
      {"asr", Valid({{"sample_rate", 0}}), "sample_rate must be positive"},
      {"asr", Valid({{"sample_rate", -8000}}), "sample_rate must be positive"},
      {"asr", Valid({{"audio_format", " "}}), "audio_format is required"},
      {"asr", Valid({{"sherpa_files", Json::object()}}), "sherpa_files is required"},
      {"asr", Valid({{"sherpa_files", {{"tokens", " "}}}}), "sherpa_files is required"},
      {"tts", Valid({{"sherpa_task", " TTS "}}), ""},
      {"asr", Valid({{"sample_rate", "abc"}}), ""},
  };
  for (const auto& c : cases) {
    // Adds the parameters to any failure message, as the cases carry no names.
    SCOPED_TRACE(c.params.dump());
    auto p = parseSherpaOnnxModelParams(Model(c.type, c.params));
    if (c.error.empty()) {
      EXPECT_TRUE(p) << p.error().message();
    } else {
      // The assertion leaves the test here when the read succeeded, because the next line needs an
      // error to look at.
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), c.error);
    }
  }
  auto p = parseSherpaOnnxModelParams(Model(
      "tts",
      Valid({{"sherpa_task", " TTS "}, {"audio_format", "WAV"}, {"provider", " "}, {"sherpa_args", {{"sid", 3}}}})));
  ASSERT_TRUE(p);
  // The values are checked as the reader stored them: trimmed and lowered, the default rate as
  // none was given, "cpu" for a blank provider, and the number 3 as the text "3".
  EXPECT_EQ(p->task, "tts");
  EXPECT_EQ(p->sample_rate, 16000);
  EXPECT_EQ(p->audio_format, "wav");
  EXPECT_EQ(p->provider, "cpu");
  EXPECT_EQ(p->args.at("sid"), "3");
}

// Gives each test a model folder of its own on disk, since cliArgs accepts only files that exist.
class SherpaArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time out of each
    // other's folder.
    dir_ = fs::temp_directory_path() / fmt::format("sherpa_params_{}_{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended early may have left a folder under the same name; stale files would let a
    // missing-file test pass wrongly.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates a file below the model folder and returns the path that the options are expected to
  // carry. Its content does not matter, because resolving checks only existence.
  std::string Touch(const std::string& rel) {
    fs::create_directories((dir_ / rel).parent_path());
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the path is returned.
    std::ofstream(dir_ / rel) << "x";
    return (dir_ / rel).string();
  }
  // The folder counterpart of Touch, for options that name a data or dictionary folder.
  std::string Dir(const std::string& rel) {
    fs::create_directories(dir_ / rel);
    return (dir_ / rel).string();
  }
  // Runs reading and list building in the order the runtime does, so an error from either step
  // comes back the same way.
  base::Result<std::vector<std::string>> Args(const std::string& type, const Json& params) {
    auto p = parseSherpaOnnxModelParams(Model(type, params));
    if (!p) return base::Err(p.error());
    return p->cliArgs(dir_.string());
  }
  fs::path dir_;
};

// Two manifests come from the embedded set and one is written out here. The files they name are
// created before Args runs, otherwise resolving would fail.
TEST_F(SherpaArgsTest, TheShippedManifestsGiveTheirDocumentedOptions) {
  auto loader = manifest::NewManifestLoader({});
  // Offline Paraformer recognition.
  auto paraformer = loader.LoadEmbeddedModelManifest("sherpa-onnx-paraformer-zh-small");
  ASSERT_TRUE(paraformer) << paraformer.error().message();
  std::string model = Touch("sherpa-onnx-paraformer-zh-small-2024-03-09/model.int8.onnx");
  std::string tokens = Touch("sherpa-onnx-paraformer-zh-small-2024-03-09/tokens.txt");
  auto args = Args("asr", paraformer->parameters);
  ASSERT_TRUE(args) << args.error().message();
  // Files and further options are sorted as two separate blocks, which is why "--decoding-method"
  // comes after "--tokens".
  EXPECT_THAT(*args,
              ElementsAre("--paraformer=" + model, "--tokens=" + tokens, "--decoding-method=greedy_search",
                          "--model-type=paraformer", "--num-threads=2", "--provider=cpu", "--sample-rate=16000"));

  // Piper speech: no sample rate for a speech model.
  auto glados = loader.LoadEmbeddedModelManifest("sherpa-onnx-vits-piper-en-us-glados");
  ASSERT_TRUE(glados) << glados.error().message();
  // A folder satisfies the existence check just as a file does.
  std::string data = Dir("vits-piper-en_US-glados/espeak-ng-data");
  std::string onnx = Touch("vits-piper-en_US-glados/en_US-glados.onnx");
  std::string vits_tokens = Touch("vits-piper-en_US-glados/tokens.txt");
  args = Args("tts", glados->parameters);
  ASSERT_TRUE(args) << args.error().message();
  EXPECT_THAT(*args, ElementsAre("--vits-data-dir=" + data, "--vits-model=" + onnx, "--vits-tokens=" + vits_tokens,
                                 "--num-threads=2", "--provider=cpu"));

  // Kokoro speech, as its manifest describes it: joined path lists.
  Json kokoro = {{"sherpa_task", "tts"},
                 {"sample_rate", 24000},
                 {"language", "zh,en"},
                 {"audio_format", "wav"},
                 {"provider", "cpu"},
                 {"sherpa_files",
                  {{"kokoro-model", "k/model.int8.onnx"},
                   {"kokoro-voices", "k/voices.bin"},
                   {"kokoro-tokens", "k/tokens.txt"},
                   {"kokoro-data-dir", "k/espeak-ng-data"},
                   {"kokoro-dict-dir", "k/dict"},
                   {"kokoro-lexicon", "k/lexicon-us-en.txt,k/lexicon-zh.txt"},
                   {"tts-rule-fsts", "k/phone-zh.fst,k/date-zh.fst,k/number-zh.fst"}}},
                 {"sherpa_args", {{"num-threads", 2}, {"sid", 3}}}};
  for (std::string f : {"model.int8.onnx", "voices.bin", "tokens.txt", "lexicon-us-en.txt", "lexicon-zh.txt",
                        "phone-zh.fst", "date-zh.fst", "number-zh.fst"}) {
    Touch("k/" + f);
  }
  Dir("k/espeak-ng-data");
  Dir("k/dict");
  args = Args("tts", kokoro);
  ASSERT_TRUE(args) << args.error().message();
  // The closing slash is added by hand so that names can be appended directly in the expected
  // options.
  const std::string k = (dir_ / "k").string() + "/";
  // Every piece of a list gets the folder prefix, not just the first. The manifest's rate of 24000
  // appears nowhere, because a speech model gets no "--sample-rate".
  EXPECT_THAT(*args, ElementsAre("--kokoro-data-dir=" + k + "espeak-ng-data", "--kokoro-dict-dir=" + k + "dict",
                                 "--kokoro-lexicon=" + k + "lexicon-us-en.txt," + k + "lexicon-zh.txt",
                                 "--kokoro-model=" + k + "model.int8.onnx", "--kokoro-tokens=" + k + "tokens.txt",
                                 "--kokoro-voices=" + k + "voices.bin",
                                 "--tts-rule-fsts=" + k + "phone-zh.fst," + k + "date-zh.fst," + k + "number-zh.fst",
                                 "--num-threads=2", "--sid=3", "--provider=cpu"));
}

TEST_F(SherpaArgsTest, OptionNamesOrderAndDefaults) {
  std::string tokens = Touch("tokens.txt");
  std::string enc = Touch("enc.onnx");
  std::string fst = Touch("rule.fst");
  // Keys in byte order ("Tokens" before "encoder"), dashes dropped; the
  // manifest's own provider and sample rate win.
  auto args = Args(
      "asr", Valid({{"sherpa_files", {{"encoder", "enc.onnx"}, {"Tokens", "tokens.txt"}, {"--tokens", "tokens.txt"}}},
                    {"sherpa_args", {{"provider", "cuda"}, {"-sample-rate", 8000}}}}));
  ASSERT_TRUE(args) << args.error().message();
  // Sorting sees the keys with their dashes: "-" comes before "T" and "T" before "e", giving
  // "--tokens", "Tokens", "encoder". For the same reason "-sample-rate" comes ahead of "provider".
  EXPECT_THAT(*args, ElementsAre("--tokens=" + tokens, "--Tokens=" + tokens, "--encoder=" + enc, "--sample-rate=8000",
                                 "--provider=cuda"));

  // The rule-FST name changes only for speech models.
  args = Args("asr", Valid({{"sherpa_files", {{"kokoro-rule-fsts", "rule.fst"}}}}));
  ASSERT_TRUE(args);
  // Only the first option matters here; the default provider and sample rate follow it.
  EXPECT_EQ(args->front(), "--kokoro-rule-fsts=" + fst);
  args = Args("tts", Valid({{"sherpa_task", "tts"}, {"sherpa_files", {{"kokoro-rule-fsts", "rule.fst"}}}}));
  ASSERT_TRUE(args);
  EXPECT_THAT(*args, ElementsAre("--tts-rule-fsts=" + fst, "--provider=cpu"));
}

// The same manifest is tried without and then with a lexicon, so the lexicon entry alone makes the
// difference.
TEST_F(SherpaArgsTest, MissingFilesFailUnlessASpeechModelHasALexicon) {
  Touch("m.onnx");
  Touch("lexicon.txt");
  Json piper = {{"sherpa_task", "tts"},
                {"audio_format", "wav"},
                {"sherpa_files", {{"vits-model", "m.onnx"}, {"vits-data-dir", "espeak-ng-data"}}}};
  auto args = Args("tts", piper);
  ASSERT_FALSE(args);
  // The message names the option and the value as the manifest wrote them, which is what its
  // author can look up.
  EXPECT_THAT(args.error().message(), HasSubstr("required sherpa file vits-data-dir=espeak-ng-data missing: "));

  piper["sherpa_files"]["vits-lexicon"] = "lexicon.txt";
  args = Args("tts", piper);
  ASSERT_TRUE(args) << args.error().message();
  // The option must be left out altogether; passing it with a path that does not exist would not
  // count as skipping.
  for (const auto& a : *args) EXPECT_FALSE(a.starts_with("--vits-data-dir")) << a;

  // Recognition models never skip a file; a list of blanks resolves to nothing.
  args = Args("asr", Valid({{"sherpa_files", {{"vits-data-dir", "none"}, {"vits-lexicon", "lexicon.txt"}}}}));
  // The lexicon would excuse the missing folder for a speech model, but the recognition task rules
  // that out before the lexicon is looked at.
  EXPECT_FALSE(args);
  args = Args("asr", Valid({{"sherpa_files", {{"tokens", " , ,"}}}}));
  ASSERT_FALSE(args);
  // All three pieces of " , ," are blank and skipped, so the error is about an empty value and not
  // about a file that was not found.
  EXPECT_THAT(args.error().message(), HasSubstr("missing: empty file path"));
}

TEST_F(SherpaArgsTest, FilesOutsideTheModelFolderAreRefused) {
  Touch("inside/a.txt");
  // The outside file really exists, so a refusal can only come from the folder check and not from
  // the existence check. It lies beside the model folder, where TearDown does not reach.
  fs::create_directories(dir_.parent_path() / "sherpa_outside");
  std::ofstream(dir_.parent_path() / "sherpa_outside" / "b.txt") << "x";
  struct {
    std::string value;
    bool ok;
  } cases[] = {
      {"inside/a.txt", true},
      {"inside\\a.txt", true},
      {"./inside/../inside/a.txt", true},
      {"../sherpa_outside/b.txt", false},
      {"inside/../../sherpa_outside/b.txt", false},
      {(dir_.parent_path() / "sherpa_outside" / "b.txt").string(), false},
      {(dir_ / "inside" / "a.txt").string(), true},
  };
  // In "inside/../../sherpa_outside/b.txt" the first ".." cancels "inside" and the second leaves
  // the model folder, so it is refused although it starts with a valid name.
  for (const auto& c : cases) {
    auto r = resolveSherpaFileArg(dir_.string(), c.value);
    // Value and error are each read only when present, hence the choice in the message.
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.value << ": " << (r ? *r : r.error().message());
    if (r) {
      // All accepted spellings must come out as the same clean absolute path.
      EXPECT_EQ(*r, (dir_ / "inside" / "a.txt").string());
    }
  }
  // Removed by hand, as the fixture deletes only its own folder.
  fs::remove_all(dir_.parent_path() / "sherpa_outside");
}

TEST(SherpaArgListTest, ArgExistsAndSetArg) {
  // Holds a bare flag and a repeated option, the two shapes that need care.
  std::vector<std::string> args = {"--tokens=t", "--sid=3", "--debug", "--sid=4"};
  EXPECT_TRUE(argExists(args, "sid"));
  EXPECT_TRUE(argExists(args, "--sid"));
  EXPECT_TRUE(argExists(args, "debug"));
  EXPECT_FALSE(argExists(args, "si"));
  // "--sid=3" is replaced in place, while the later "--sid=4" stays.
  EXPECT_THAT(setArg(args, "sid", Json(5)), ElementsAre("--tokens=t", "--sid=5", "--debug", "--sid=4"));
  // A bare "--debug" gains a value and keeps its position.
  EXPECT_THAT(setArg(args, "-debug", Json(true)), ElementsAre("--tokens=t", "--sid=3", "--debug=true", "--sid=4"));
  EXPECT_THAT(setArg({"--tokens=t"}, "sid", Json(5)), ElementsAre("--tokens=t", "--sid=5"));
  EXPECT_THAT(setArg({}, "speed", Json(1.5)), ElementsAre("--speed=1.5"));
}

}  // namespace
}  // namespace brindell::runtime::sherpa_onnx
