// The meetings page in Chromium as a user holds a meeting: brindell headless
// on a private sound server, the audio check with a tone in the microphone,
// a spoken clip heard while the meeting records, its final segments on the
// page, pause and resume, the end with the merged recording, the notes
// written by the fake llama engine, a new title and the deletion. The fake
// whisper-server transcribes; in the engine tier the real one with the tiny
// whisper model, whose final transcript the page must show.
#include "desktop/test_util.h"
#include "manifest/platform.h"
#include "runtime/contract/vendor.h"
#include "testing/common/port.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "testing/engine_tier.h"
#include "testing/fake_engine.h"
#include "testing/llama_package.h"
#include "testing/node.h"
#include "testing/pulse/pulse_fixture.h"
#include "utils/gpu/hardware.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

namespace brindell::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::PulseDaemon;
using testutil::BrindellProcess;
using testutil::BootDone;
using testutil::ImportGGUF;
using testutil::PanelCall;

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

class PanelMeetingTest : public testkit::PulseTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    const bool real = GetParam();
    wav_ = EnvOr("BRINDELL_TEST_HELLO_WAV");
    if (real) {
      whisper_ = EnvOr("BRINDELL_TEST_WHISPER_SERVER");
      whisper_model_ = EnvOr("BRINDELL_TEST_TINY_WHISPER");
      BRINDELL_SKIP_UNLESS_REAL_WHISPER(whisper_, whisper_model_, wav_);
    } else if (wav_.empty() && ::access("/usr/bin/espeak-ng", X_OK) != 0) {
      GTEST_SKIP() << "espeak-ng is not installed";
    }
    auto suite = testkit::NodeSuite("panel");
    if (!suite) {
      if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
      GTEST_SKIP() << suite.error().message();
    }
    suite_ = *suite;
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    if (!fs::exists(fs::path(BRINDELL_SOURCE_DIR) / "webpanel" / "node_modules" / ".bin" / "tsc")) {
      GTEST_SKIP() << "the panel's packages are not installed (scripts/node-deps webpanel)";
    }
    PulseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (wav_.empty()) {
      // The fake hears any speech; a word of our own stands in for the clip.
      const std::string voice = (home_.path() / "voice.wav").string();
      wav_ = (home_.path() / "clip.wav").string();
      ASSERT_TRUE(pulse_->Run("espeak-ng", {"-w", voice, "hello"}));
      ASSERT_TRUE(pulse_->Run("sox", {"-D", voice, "-r", "16000", "-c", "1", "-b", "16", wav_}));
    }
    auto tone = pulse_->ToneFile("mic-tone.wav", 440, 4.0, 0.5);
    ASSERT_TRUE(tone) << tone.error().message();
    tone_ = *tone;
    fs::create_directories(data());
    fs::create_directories(home_.path() / "run");
    fs::permissions(home_.path() / "run", fs::perms::owner_all);
    std::ofstream(data() / "config.yaml") << "api:\n  port: " << testkit::FreeLoopbackPort() << "\n";
    const auto p = manifest::CurrentPlatform();
    const std::string vendor = runtime::VendorOfHardware(*utils::gpu::NewLinuxHardware());
    const fs::path model_dir = data() / "models" / "whisper-base" / p.os / p.arch / vendor;
    fs::create_directories(model_dir);
    if (real) {
      const fs::path install = data() / "runtimes" / "whisper-cpp" / p.os / p.arch / vendor / "1.9.2";
      fs::create_directories(install);
      for (const auto& e : fs::directory_iterator(fs::path(whisper_).parent_path())) {
        const std::string name = e.path().filename().string();
        if (name == "whisper-server" || (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos)) {
          fs::copy(e.path(), install / name, fs::copy_options::copy_symlinks);
        }
      }
      whisper_exe_ = install / "whisper-server";
      fs::copy_file(whisper_model_, model_dir / "ggml-base.bin");
    } else {
      auto fake = testkit::InstallFakeEngine(data() / "runtimes", "whisper-cpp", "whisper-server", "1.9.2", vendor);
      fake.Script({{"ready_console", {{{"text", "whisper server listening at http://127.0.0.1"}}}},
                   {"routes",
                    {{{"method", "GET"}, {"path", "/health"}, {"replies", {{{"json", {{"status", "ok"}}}}}}},
                     {{"method", "POST"}, {"path", "/inference"}, {"replies", {{{"json", {{"text", " hello\n"}}}}}}}}}});
      whisper_exe_ = fake.exe;
      std::ofstream(model_dir / "ggml-base.bin") << "ggml";
    }
    // The notes come from the fake llama engine in both tiers: the page's
    // road is what is tested, not the model's words.
    gguf_ = home_.path() / "tiny-llama.gguf";
    testutil::WriteTinyLlamaGGUF(gguf_);
    llama_ = testkit::InstallLlamaPackage(data() / "runtimes", fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server", p.os,
                                          p.arch, vendor, testutil::kShippedLlamaVersion);
    std::ofstream(llama_.exe.parent_path() / "fake-llama-server.json")
        << R"({"reply": "The team agreed to say hello.", "tokens_per_second": 200})";
  }

  fs::path data() const { return home_.path() / ".brindell"; }

  testkit::TempDir home_;
  fs::path suite_, whisper_exe_, gguf_;
  std::string wav_, tone_, whisper_, whisper_model_;
  testkit::InstalledLlamaPackage llama_;
};

// While the page runs: a tone in the microphone whenever the audio check
// listens, and the clip once the meeting records.
class Speaker {
 public:
  Speaker(const PulseDaemon& pulse, std::string panel, std::string tone, std::string clip)
      : thread_([&pulse, panel = std::move(panel), tone = std::move(tone), clip = std::move(clip)](std::stop_token stop) {
          bool spoke = false;
          while (!stop.stop_requested() && !spoke) {
            auto check = PanelCall(panel, "MeetingService", "GetAudioPreflightState", nlohmann::json::array(), 10s);
            if (check && check->value("active", false)) {
              (void)pulse.PlayFile(PulseDaemon::kMicFeedSink, tone);
              continue;
            }
            auto list = PanelCall(panel, "MeetingService", "ListMeetings", nlohmann::json::array({{{"limit", 5}}}), 10s);
            if (list && list->contains("items")) {
              for (const auto& m : (*list)["items"]) {
                if (m.value("status", "") == "recording") {
                  (void)pulse.PlayFile(PulseDaemon::kMicFeedSink, clip);
                  spoke = true;
                }
              }
            }
            std::this_thread::sleep_for(200ms);
          }
        }) {}

 private:
  std::jthread thread_;
};

TEST_P(PanelMeetingTest, AMeetingRunsFromTheAudioCheckToItsNotesOnThePage) {
  BrindellProcess b(home_.path());
  ASSERT_TRUE(b.Start({"--headless"}, {"PULSE_SERVER=" + pulse_->Server()}));
  const std::string panel = b.Address("panel");
  ASSERT_FALSE(panel.empty());
  ASSERT_TRUE(BootDone(panel));
  auto imported = ImportGGUF(panel, "tiny-llama", gguf_, 4096);
  ASSERT_TRUE(imported) << imported.error().message();
  // Room for the notes prompt: the file itself asks for 1024 tokens.
  const nlohmann::json start = {{"model", "tiny-llama"}, {"llamacpp", {{"context_size", 4096}}}};
  auto started = PanelCall(panel, "ModelService", "StartModel", nlohmann::json::array({start.dump()}),
                           testkit::Deadline(testkit::Slow::kModelStart));
  ASSERT_TRUE(started) << started.error().message();
  // The page's settings form names the models; the least length of a
  // transcript worth notes is no field of it.
  auto saved = PanelCall(panel, "MeetingService", "UpdateMeetingSettings",
                         nlohmann::json::array({{{"summary_min_chars", 1}}}), 30s);
  ASSERT_TRUE(saved) << saved.error().message();

  std::optional<Speaker> speaker;
  speaker.emplace(*pulse_, panel, tone_, wav_);
  auto run = testkit::RunNode(suite_ / "meetings.mjs",
                              {GetParam() ? "real" : "fake", panel, BRINDELL_TEST_ARTIFACTS_DIR,
                               PulseDaemon::kMicSource, PulseDaemon::kSpeakerSink},
                              {}, testkit::Scaled(280s));
  speaker.reset();
  EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home_.path());
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home_.path());
  if (run.exit_code != 0) {
    // What the program logged says why a step of the page did not come.
    std::ifstream in(home_.path() / ".cache" / "brindell" / "logs" / "Brindell.log");
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::cerr << "Brindell.log, the end:\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0) << "\n";
  }
  ASSERT_NO_FATAL_FAILURE(testutil::StopAndExpectNothingLeft(b, whisper_exe_, "whisper-server"));
  EXPECT_TRUE(testkit::ProcessesRunning(llama_.exe).empty()) << "a llama-server outlived the program";
}

INSTANTIATE_TEST_SUITE_P(Fake, PanelMeetingTest, ::testing::Values(false),
                         [](const auto&) { return std::string("fake"); });
INSTANTIATE_TEST_SUITE_P(Engine, PanelMeetingTest, ::testing::Values(true),
                         [](const auto&) { return std::string("real"); });

}  // namespace
}  // namespace brindell::desktop
