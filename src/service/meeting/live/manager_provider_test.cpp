// The model checks over the real inference manager, its runtimes faked.
#include "service/meeting/live/manager_provider.h"

#include "manager/test_util.h"
#include "service/meeting/store/errors.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace brindell::service::meeting {
namespace {

// Walks one model through the whole check: an unknown name is refused, an installed model passes
// without being started, and the start then brings it from "stopped" to "running" with the options
// taken from the settings.
TEST(InferenceManagerProviderTest, ChecksAndStartsTheMeetingModel) {
  manager::testutil::Harness h;
  auto funasr = manager::testutil::Fake("funasr-native");
  runtime::ModelInfo nano = manager::testutil::Model(
      manager::testutil::ManifestJSON("funasr-nano", {"funasr-native"}, "asr"), "funasr-native");
  nano.InstallPath = (h.dir.path() / "models" / "funasr-nano").string();
  std::filesystem::create_directories(nano.InstallPath);
  funasr->SetModels({nano});
  h.Register({funasr});

  auto provider = std::make_shared<InferenceManagerProvider>(h.mgr);
  std::vector<std::string> events;
  // The same provider fills both roles, and the callback keeps only event names, in order of
  // arrival.
  ModelReadiness readiness(provider, provider, [&](const std::string& name, const base::Json&) {
    events.push_back(name);
  });

  MeetingSettings settings;
  settings.ASRModelName = "ghost";
  base::Status missing = readiness.validateMeetingASRModelInstalled(settings);
  ASSERT_FALSE(missing);
  const MeetingError* unknown = AsMeetingError(missing.error());
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->Code, "meeting_model_not_found");

  settings.ASRModelName = "funasr-nano";
  settings.SampleRate = 48000;
  ASSERT_TRUE(readiness.validateMeetingASRModelInstalled(settings));
  // Validation alone must not launch anything.
  EXPECT_EQ(provider->GetRunningModelStatus("funasr-nano").value(), "stopped");

  auto started = readiness.ensureMeetingASRModelRunning(base::Context(), settings);
  ASSERT_TRUE(started) << AsMeetingError(started.error())->ToJSON().dump();
  // The exact list also rules out a "ready" sent before the launch and a stray error event.
  EXPECT_EQ(events, (std::vector<std::string>{"meeting.model.starting", "meeting.model.ready"}));
  EXPECT_EQ(provider->GetRunningModelStatus("funasr-nano").value(), "running");
  auto starts = funasr->ModelStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].options["sample_rate"], 48000);
  // One tenth of the 48000 Hz set above, which is 100 ms of audio.
  EXPECT_EQ(starts[0].options["chunk_size"], 4800);
  // The test sets no language, so this comes from the default of MeetingSettings; an empty
  // language would have been normalised to "auto".
  EXPECT_EQ(starts[0].options["language"], "zh");
}

}  // namespace
}  // namespace brindell::service::meeting
