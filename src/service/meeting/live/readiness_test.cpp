/*
 * Tests how a speech model is judged fit for live meetings, which engine serves it, and how it is
 * started. The free functions get tables of model records. The readiness object works against a
 * scripted inference manager, whose models, statuses and errors are set first and whose launches
 * are read afterwards. Events go through a callback into a list on the fixture, so their order and
 * data can be compared. Success is turned into an error with empty fields, so one table can hold
 * passing and failing rows.
 */
#include "service/meeting/live/readiness.h"

#include "runtime/options/type_options.h"
#include "service/meeting/live/test_util.h"
#include "service/meeting/store/errors.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <map>

namespace brindell::service::meeting {
namespace {

using testutil::FakeMeetingModels;

// The defaults describe an installed funasr-native speech model with null parameters, so a row
// names just what it varies. Another status is set by writing over Status afterwards.
runtime::ModelInfo AsrModel(const std::string& name, const std::string& type = "asr",
                            std::vector<std::string> engines = {"funasr-native"}, base::Json params = nullptr) {
  runtime::ModelInfo m;
  m.Name = name;
  m.Type = type;
  m.InferenceEngines = std::move(engines);
  m.Status = "installed";
  m.Parameters = std::move(params);
  return m;
}

struct SentEvent {
  std::string name;
  base::Json data;
};

// gtest builds a new fixture for each test, so models, statuses and events start empty. Within a
// test they add up across calls of Readiness(), as the fake is shared.
class ModelReadinessTest : public ::testing::Test {
 protected:
  // The same fake fills both provider parameters, so both see one state. The callback captures
  // this, so the returned object must not outlive the fixture.
  ModelReadiness Readiness() {
    return ModelReadiness(fake_, fake_, [this](const std::string& name, const base::Json& data) {
      events_.push_back({name, data});
    });
  }
  std::vector<std::string> EventNames() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
  }

  base::Context ctx_;
  std::shared_ptr<FakeMeetingModels> fake_ = std::make_shared<FakeMeetingModels>();
  std::vector<SentEvent> events_;
};

// The reference may point into st, so a caller that passes a temporary must copy the result or use
// it within the same expression, as the tests below do.
const MeetingError& MeetingErrorOf(const base::Status& st) {
  static const MeetingError kNone;
  if (st) return kNone;
  const MeetingError* e = AsMeetingError(st.error());
  return e ? *e : kNone;
}

TEST(MeetingASRModelTest, FitnessForLiveMeetings) {
  struct Case {
    std::string name;
    runtime::ModelInfo model;
    bool want;
  };
  // A row passes when the type is asr or empty, funasr-native is among the engines, and the name
  // or the family parameter is a known one, each compared trimmed and without regard to case. A
  // family given as the number 1 must count as unknown, not raise an error.
  const std::vector<Case> cases = {
      {"padded mixed-case name", AsrModel(" FunASR-Nano "), true},
      {"sensevoice-small", AsrModel("sensevoice-small"), true},
      {"untyped model", AsrModel("funasr-nano", ""), true},
      {"engine listed padded and in capitals", AsrModel("funasr-nano", "asr", {"whisper.cpp", " FunASR-Native "}), true},
      {"other name, no family", AsrModel("whisper-base"), false},
      {"family SenseVoice", AsrModel("anything", "asr", {"funasr-native"}, {{"family", " SenseVoice "}}), true},
      {"family fun_asr_nano", AsrModel("anything", "asr", {"funasr-native"}, {{"family", "FUN_ASR_NANO"}}), true},
      {"family that is no text", AsrModel("anything", "asr", {"funasr-native"}, {{"family", 1}}), false},
      {"type llm", AsrModel("funasr-nano", "llm"), false},
      {"other engine", AsrModel("funasr-nano", "asr", {"whisper.cpp"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSupportedMeetingASRModel(c.model), c.want) << c.name;
}

// FunASR serves wherever it can; whisper.cpp stands in where the platform
// has no FunASR build.
TEST(MeetingASRModelTest, TheLiveEngineOfAModel) {
  struct Case {
    std::string name;
    runtime::ModelInfo model;
    std::string with_funasr, without_funasr;
  };
  // An empty string means that no engine serves the model. With both engines listed,
  // sensevoice-small moves to whisper-cpp where there is no FunASR build, while whisper-base gets
  // no engine where there is one.
  const std::vector<Case> cases = {
      {"FunASR Nano", AsrModel("funasr-nano"), "funasr-native", "funasr-native"},
      {"whisper model", AsrModel("whisper-base", "asr", {"whisper-cpp"}), "", "whisper-cpp"},
      {"untyped whisper model", AsrModel("whisper-base", "", {" Whisper-CPP "}), "", "whisper-cpp"},
      {"both engines, FunASR's model", AsrModel("sensevoice-small", "asr", {"whisper-cpp", "funasr-native"}),
       "funasr-native", "whisper-cpp"},
      {"both engines, another model", AsrModel("whisper-base", "asr", {"funasr-native", "whisper-cpp"}), "",
       "whisper-cpp"},
      {"whisper engine, type llm", AsrModel("whisper-base", "llm", {"whisper-cpp"}), "", ""},
      {"other engine", AsrModel("whisper-base", "asr", {"sherpa-onnx"}), "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meetingASREngine(c.model, true), c.with_funasr) << c.name;
    EXPECT_EQ(meetingASREngine(c.model, false), c.without_funasr) << c.name;
  }
}

TEST(MeetingASRModelTest, LanguageNormalisation) {
  // The simplified Chinese spellings fold to zh, and an underscore counts like a hyphen, but zh-TW
  // keeps its region and is just put in lower case. Empty input becomes auto.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  ZH-CN ", "zh"}, {"", "auto"}, {"AUTO", "auto"}, {"Chinese", "zh"}, {"zh-Hans", "zh"},
      {"zh_hans", "zh"},  {"EN", "en"}, {"zh-TW", "zh-tw"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeMeetingASRLanguage(in), want) << in;
  EXPECT_TRUE(containsString({" A ", "b"}, "a"));
  EXPECT_FALSE(containsString({"ab"}, "a"));
}

TEST(MeetingASRModelTest, StartOptions) {
  // The columns are the requested rate, the rate passed on and the chunk size, a tenth of the
  // rate: 48000 gives 4800. A rate of 0 falls back to 16000. A rate of 5 is kept, but its whole
  // tenth is 0, and the chunk is 1600 instead.
  const std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> cases = {
      {48000, 48000, 4800}, {0, 16000, 1600}, {5, 5, 1600}};
  for (const auto& [rate, want_rate, want_chunk] : cases) {
    SCOPED_TRACE(rate);
    MeetingSettings settings;
    settings.SampleRate = rate;
    settings.ASRLanguage = " ZH-CN ";
    auto start = meetingModelStartOptions("asr", true, settings);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->InferenceEngine, "funasr-native");
    EXPECT_TRUE(start->LlamaCppVariant.empty());
    EXPECT_FALSE(start->AutoUpdateRuntime);
    auto* asr = dynamic_cast<runtime::ASRModelOptions*>(start->Options.get());
    ASSERT_NE(asr, nullptr);
    EXPECT_EQ(asr->Language, "zh");
    EXPECT_EQ(asr->SampleRate, want_rate);
    EXPECT_EQ(asr->ChunkSize, want_chunk);
    EXPECT_TRUE(asr->EnableVAD);
    EXPECT_TRUE(asr->EnablePunctuation);
    EXPECT_EQ(std::vector<std::int64_t>({asr->EndpointSilenceMS, asr->SoftUtteranceMS, asr->ShortPauseMS,
                                         asr->MaxUtteranceMS, asr->OverlapMS, asr->NanoDevice, asr->NanoThreads}),
              std::vector<std::int64_t>({300, 8000, 160, 16000, 250, 0, 4}));
  }
  // With the second argument false the result is empty, and a launch then runs without options, as
  // StoppedModelIsStarted shows.
  EXPECT_FALSE(meetingModelStartOptions("summary", false, MeetingSettings{}));
  auto whisper = meetingModelStartOptions("asr", true, MeetingSettings{}, "whisper-cpp");
  ASSERT_TRUE(whisper);
  EXPECT_EQ(whisper->InferenceEngine, "whisper-cpp");
}

TEST_F(ModelReadinessTest, InstalledChecks) {
  fake_->models["funasr-nano"] = AsrModel("funasr-nano");
  fake_->models["whisper-base"] = AsrModel("whisper-base");
  fake_->models["whisper-small"] = AsrModel("whisper-small", "asr", {"whisper-cpp"});
  fake_->models["qwen"] = AsrModel("qwen", "llm", {"llama.cpp"});
  fake_->models["loading"] = AsrModel("loading");
  fake_->models["loading"].Status = "downloading";

  struct Case {
    std::string role;
    std::string name;
    std::string code;
    std::string message;
  };
  // The rows also fix the order of the checks: a blank name is refused before the lookup, and
  // "loading", which is no known speech model name either, is reported for its status before its
  // fitness. The name is trimmed first, since the fake's map holds the exact key.
  const std::vector<Case> cases = {
      {"asr", " funasr-nano ", "", ""},
      {"asr", "  ", "meeting_model_not_configured", "ASR model is not configured"},
      {"asr", "ghost", "meeting_model_not_found", "ASR model not found: ghost"},
      {"asr", "loading", "meeting_model_not_installed", "ASR model is not installed: loading (status: downloading)"},
      {"asr", "whisper-base", "meeting_asr_model_unsupported", "ASR model does not support meeting live ASR: whisper-base"},
      // No FunASR kind here, so whisper.cpp serves.
      {"asr", "whisper-small", "", ""},
      {"asr", "qwen", "meeting_asr_model_unsupported", "ASR model does not support meeting live ASR: qwen"},
      {"summary", "qwen", "", ""},
  };
  ModelReadiness readiness = Readiness();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role + " " + c.name);
    MeetingSettings settings;
    settings.ASRModelName = c.name;
    auto st = c.role == "asr" ? readiness.validateMeetingASRModelInstalled(settings)
                              : readiness.validateMeetingModelInstalled(c.role, c.name);
    EXPECT_EQ(MeetingErrorOf(st).Code, c.code);
    EXPECT_EQ(MeetingErrorOf(st).Message, c.message);
  }
  // The manager's text of an unknown model stays out of the error.
  MeetingSettings ghost;
  ghost.ASRModelName = "ghost";
  EXPECT_EQ(MeetingErrorOf(readiness.validateMeetingASRModelInstalled(ghost)).Details,
            base::Json({{"role", "asr"}, {"model_name", "ghost"}}));

  // Null providers must give an error, not a crash, and the check and the start answer with
  // different codes.
  ModelReadiness without(nullptr, nullptr, nullptr);
  const MeetingError e = MeetingErrorOf(without.validateMeetingASRModelInstalled(ghost));
  EXPECT_EQ(e.Code, "meeting_model_status_unavailable");
  EXPECT_TRUE(e.Details.is_null());
  EXPECT_EQ(MeetingErrorOf(without.ensureMeetingASRModelRunning(ctx_, ghost)).Code,
            "meeting_model_runtime_unavailable");
}

TEST_F(ModelReadinessTest, RunningModelOnlyReportsReady) {
  // The catalogue is empty here, so the run status by itself is enough: no starting event and no
  // launch. The padded name is trimmed before the status lookup and in the event.
  fake_->status["funasr-nano"] = "running";
  MeetingSettings settings;
  settings.ASRModelName = " funasr-nano ";
  ASSERT_TRUE(Readiness().ensureMeetingASRModelRunning(ctx_, settings));
  EXPECT_EQ(EventNames(), std::vector<std::string>{"meeting.model.ready"});
  EXPECT_EQ(events_[0].data, base::Json({{"role", "asr"}, {"model_name", "funasr-nano"}}));
  EXPECT_TRUE(fake_->launched.empty());
}

TEST_F(ModelReadinessTest, StoppedModelIsStarted) {
  MeetingSettings settings;
  settings.ASRModelName = "funasr-nano";
  settings.SampleRate = 48000;
  // The fake reports a model without a status entry as stopped, and its launch then sets
  // "running", which the check after the launch needs to see.
  ASSERT_TRUE(Readiness().ensureMeetingASRModelRunning(ctx_, settings));
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"meeting.model.starting", "meeting.model.ready"}));
  EXPECT_EQ(fake_->launched, std::vector<std::string>{"funasr-nano"});
  ASSERT_TRUE(fake_->launch_options);
  EXPECT_EQ(fake_->launch_options->InferenceEngine, "funasr-native");

  // A whisper.cpp model starts on its own engine.
  fake_->models["whisper-small"] = AsrModel("whisper-small", "asr", {"whisper-cpp"});
  settings.ASRModelName = "whisper-small";
  ASSERT_TRUE(Readiness().ensureMeetingASRModelRunning(ctx_, settings));
  ASSERT_TRUE(fake_->launch_options);
  EXPECT_EQ(fake_->launch_options->InferenceEngine, "whisper-cpp");

  // The summary model starts with the manager's own options.
  fake_->launch_options.reset();
  // The fake stores options when it is given some and otherwise leaves the field as it was, so
  // without the reset the earlier whisper-cpp options would still be here.
  ASSERT_TRUE(Readiness().ensureMeetingModelRunning(ctx_, "summary", "qwen", false, settings));
  EXPECT_FALSE(fake_->launch_options);
}

TEST_F(ModelReadinessTest, WhisperIsRefusedWhereFunASRHasABuild) {
  testkit::TempDir dir;
  // whisper-small passes in InstalledChecks, where the fake knows no runtime. Registering a FunASR
  // runtime with a cpu build for this host is what turns the same record into a refusal.
  auto m = runtime::testutil::HostManifest(
      "funasr-native", {runtime::testutil::Version("1.0.0", "https://example.invalid/funasr.zip", "ab")}, "cpu");
  auto args = runtime::testutil::Args((dir.path() / "runtimes").string(), m, "funasr-native",
                                      runtime::testutil::FakeHost("cpu"));
  auto funasr = runtime::CreateInitializedRuntime(std::move(args), runtime::funasr_native::FunAsrNativeRuntimeBuilder());
  ASSERT_TRUE(funasr) << funasr.error().message();
  fake_->runtimes["funasr-native"] = *funasr;
  fake_->models["whisper-small"] = AsrModel("whisper-small", "asr", {"whisper-cpp"});
  MeetingSettings settings;
  settings.ASRModelName = "whisper-small";
  EXPECT_EQ(MeetingErrorOf(Readiness().validateMeetingASRModelInstalled(settings)).Code,
            "meeting_asr_model_unsupported");
  fake_->models["funasr-nano"] = AsrModel("funasr-nano");
  settings.ASRModelName = "funasr-nano";
  EXPECT_TRUE(Readiness().validateMeetingASRModelInstalled(settings));
}

TEST_F(ModelReadinessTest, FailedStarts) {
  MeetingSettings settings;
  settings.ASRModelName = "funasr-nano";

  // The fake returns this error before it sets a status, so the model still counts as stopped for
  // the next part.
  fake_->launch_error = base::Error("engine exited");
  const MeetingError launch = MeetingErrorOf(Readiness().ensureMeetingASRModelRunning(ctx_, settings));
  EXPECT_EQ(launch.Code, "meeting_model_start_failed");
  EXPECT_EQ(launch.Message, "ASR model failed to start: funasr-nano");
  EXPECT_EQ(launch.Details, base::Json({{"role", "asr"}, {"model_name", "funasr-nano"}, {"cause", "engine exited"}}));
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"meeting.model.starting", "meeting.model.error"}));
  EXPECT_EQ(events_[1].data,
            base::Json({{"role", "asr"}, {"model_name", "funasr-nano"}, {"error", "engine exited"}}));

  events_.clear();
  // A launch error left in place would end the launch before status_after_launch is used. The
  // events are cleared because the names and index 1 are counted from the start of the list.
  fake_->launch_error.reset();
  fake_->status_after_launch = "stopped";
  // The launch itself succeeds; the failure comes from reading the status again, so the details
  // and the event carry a status that the first part lacks.
  const MeetingError stopped = MeetingErrorOf(Readiness().ensureMeetingASRModelRunning(ctx_, settings));
  EXPECT_EQ(stopped.Code, "meeting_model_start_failed");
  EXPECT_EQ(stopped.Details, base::Json({{"role", "asr"},
                                         {"model_name", "funasr-nano"},
                                         {"status", "stopped"},
                                         {"cause", "model status after launch is stopped"}}));
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"meeting.model.starting", "meeting.model.error"}));
  EXPECT_EQ(events_[1].data, base::Json({{"role", "asr"},
                                         {"model_name", "funasr-nano"},
                                         {"status", "stopped"},
                                         {"error", "model status after launch is stopped"}}));

  events_.clear();
  // The status is read before anything is announced, so a failed read gives another code and
  // leaves the event list empty.
  fake_->status_error = base::Error("catalogue unavailable");
  const MeetingError unknown = MeetingErrorOf(Readiness().ensureMeetingASRModelRunning(ctx_, settings));
  EXPECT_EQ(unknown.Code, "meeting_model_runtime_unavailable");
  EXPECT_EQ(unknown.Details["cause"], "catalogue unavailable");
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace brindell::service::meeting
