// A meeting as a user holds one, through the panel's bridge of the running
// program: brindell started headless on a private sound server whose
// microphone hears the spoken clip, whisper.cpp as its live speech engine
// and the tiny llama model for the notes. In the engine tier the real
// whisper-server with the tiny whisper model and the real llama-server;
// otherwise the engine fakes in their place.
#include "base/file.h"
#include "base/text/json.h"
#include "desktop/test_util.h"
#include "manager/localmodel/gguf_writer.h"
#include "manifest/platform.h"
#include "runtime/contract/vendor.h"
#include "testing/common/port.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "utils/gpu/hardware.h"
#include "testing/engine_tier.h"
#include "testing/fake_engine.h"
#include "testing/llama_package.h"
#include "testing/pulse/pulse_fixture.h"
#include "testing/tiny_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace brindell::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::PulseDaemon;
using testutil::BrindellProcess;
using testutil::BootDone;
using testutil::PanelCall;

std::string EngineEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The samples of a mono 16-bit WAV file and its rate.
std::pair<std::string, int> WavData(const std::string& wav) {
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(wav[at + i]);
    return v;
  };
  int rate = 0;
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const std::uint32_t size = u32(at + 4);
    if (wav.compare(at, 4, "fmt ") == 0) rate = static_cast<int>(u32(at + 12));
    if (wav.compare(at, 4, "data") == 0) return {wav.substr(at + 8, size), rate};
    at += 8 + size + (size & 1);
  }
  return {"", rate};
}

// The first and last second of pcm (mono 16-bit at rate) whose 20 ms piece is
// louder than -40 dBFS; {-1, -1} when none is.
std::pair<double, double> LoudSpan(const std::string& pcm, int rate) {
  const std::size_t piece = static_cast<std::size_t>(rate) / 50;
  double first = -1, last = -1;
  for (std::size_t i = 0; (i + piece) * 2 <= pcm.size(); i += piece) {
    double sum = 0;
    for (std::size_t j = i; j < i + piece; ++j) {
      std::int16_t s;
      std::memcpy(&s, pcm.data() + 2 * j, 2);
      sum += double(s) * s;
    }
    if (20 * std::log10(std::sqrt(sum / piece) / 32768 + 1e-12) > -40) {
      if (first < 0) first = double(i) / rate;
      last = double(i + piece) / rate;
    }
  }
  return {first, last};
}

struct Engines {
  std::string name;
  bool real = false;
};
void PrintTo(const Engines& e, std::ostream* os) { *os << e.name; }

class MeetingEngineTest : public testkit::PulseTest, public ::testing::WithParamInterface<Engines> {
 protected:
  void SetUp() override {
    wav_ = EngineEnv("BRINDELL_TEST_HELLO_WAV");
    if (GetParam().real) {
      whisper_ = EngineEnv("BRINDELL_TEST_WHISPER_SERVER");
      whisper_model_ = EngineEnv("BRINDELL_TEST_TINY_WHISPER");
      BRINDELL_SKIP_UNLESS_REAL_WHISPER(whisper_, whisper_model_, wav_);
      llama_ = EngineEnv("BRINDELL_TEST_LLAMA_SERVER");
      llama_model_ = EngineEnv("BRINDELL_TEST_TINY_MODEL");
      BRINDELL_SKIP_UNLESS_REAL_LLAMA(llama_, llama_model_);
    } else if (wav_.empty()) {
      // The fakes hear any speech; a sentence of our own stands in for the clip.
      if (::access("/usr/bin/espeak-ng", X_OK) != 0) GTEST_SKIP() << "espeak-ng is not installed";
    }
    PulseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (wav_.empty()) {
      const std::string voice = (home_.path() / "voice.wav").string();
      wav_ = (home_.path() / "clip.wav").string();
      ASSERT_TRUE(pulse_->Run("espeak-ng", {"-w", voice, "hello"}));
      ASSERT_TRUE(pulse_->Run("sox", {"-D", voice, "-r", "16000", "-c", "1", "-b", "16", wav_}));
    }
    fs::create_directories(data());
    fs::create_directories(home_.path() / "run");
    fs::permissions(home_.path() / "run", fs::perms::owner_all);
    std::ofstream(data() / "config.yaml") << "api:\n  port: " << testkit::FreeLoopbackPort() << "\n";
    InstallWhisper();
    InstallLlama();
  }

  fs::path data() const { return home_.path() / ".brindell"; }

  // The server as the installed whisper.cpp package and the model file as
  // the installed "whisper-base", under the vendor the program will detect.
  void InstallWhisper() {
    const auto p = manifest::CurrentPlatform();
    const std::string vendor = runtime::VendorOfHardware(*utils::gpu::NewLinuxHardware());
    const fs::path model_dir = data() / "models" / "whisper-base" / p.os / p.arch / vendor;
    fs::create_directories(model_dir);
    if (GetParam().real) {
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
      return;
    }
    auto fake = testkit::InstallFakeEngine(data() / "runtimes", "whisper-cpp", "whisper-server", "1.9.2", vendor);
    fake.Script({{"ready_console", {{{"text", "whisper server listening at http://127.0.0.1"}}}},
                 {"routes",
                  {{{"method", "GET"}, {"path", "/health"}, {"replies", {{{"json", {{"status", "ok"}}}}}}},
                   {{"method", "POST"}, {"path", "/inference"}, {"replies", {{{"json", {{"text", " hello\n"}}}}}}}}}});
    whisper_exe_ = fake.exe;
    std::ofstream(model_dir / "ggml-base.bin") << "ggml";
  }

  void InstallLlama() {
    const auto p = manifest::CurrentPlatform();
    fs::path exe = fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server";
    if (GetParam().real) {
      // The tiny model as it writes whole characters: llama-server refuses
      // its broken bytes otherwise.
      const std::string whole = (home_.path() / "tiny-llama.gguf").string();
      auto copied = testkit::WriteWholeCharacterModel(llama_model_, whole);
      ASSERT_TRUE(copied) << copied.error().message();
      llama_model_ = whole;
      const fs::path stage = home_.path() / "stage";
      fs::create_directories(stage);
      for (const auto& e : fs::directory_iterator(fs::path(llama_).parent_path())) {
        const std::string name = e.path().filename().string();
        if (name == "llama-server" || (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos)) {
          fs::copy(e.path(), stage / name, fs::copy_options::copy_symlinks);
        }
      }
      exe = stage;
    } else {
      llama_model_ = (home_.path() / "tiny-llama.gguf").string();
      manager::localmodel::testutil::GGUFWriter()
          .String("general.name", "Tiny Llama")
          .String("general.architecture", "llama")
          .U32("llama.context_length", 4096)
          .WriteTo(llama_model_);
    }
    llama_pkg_ = testkit::InstallLlamaPackage(data() / "runtimes", exe, p.os, p.arch, runtime::VendorOfHardware(*utils::gpu::NewLinuxHardware()),
                                              testutil::kShippedLlamaVersion);
  }

  testkit::TempDir home_;
  std::string wav_, whisper_, whisper_model_, llama_, llama_model_;
  fs::path whisper_exe_;
  testkit::InstalledLlamaPackage llama_pkg_;
};

TEST_P(MeetingEngineTest, ASpokenClipBecomesFinalSegmentsARecordingAndNotes) {
  auto clip_file = base::ReadFile(wav_);
  ASSERT_TRUE(clip_file);
  const auto [clip, clip_rate] = WavData(*clip_file);
  ASSERT_EQ(clip_rate, 16000);
  const double clip_seconds = double(clip.size()) / 32000;

  BrindellProcess b(home_.path());
  ASSERT_TRUE(b.Start({"--headless"}, {"PULSE_SERVER=" + pulse_->Server()}));
  const std::string panel = b.Address("panel");
  ASSERT_FALSE(panel.empty());
  ASSERT_TRUE(BootDone(panel));

  // The notes model in its own context of 2048 tokens, the least the chat
  // API accepts for a section's 2048: the tiny model writes until the
  // context is full, about 1650 tokens a section. One thread: ggml's threads
  // wait for each other by spinning, which a loaded machine slows tenfold.
  const nlohmann::json import = {{"source", "gguf"},
                                 {"name", "tiny-llama"},
                                 {"type", "text-generation"},
                                 {"main_gguf_path", llama_model_},
                                 {"context_size", 2048}};
  auto imported = PanelCall(panel, "ModelService", "ImportLocalModel", nlohmann::json::array({import.dump()}), 60s);
  ASSERT_TRUE(imported) << imported.error().message();
  const nlohmann::json start = {{"model", "tiny-llama"},
                                {"llamacpp", {{"context_size", 2048}, {"threads", 1}}}};
  auto started = PanelCall(panel, "ModelService", "StartModel", nlohmann::json::array({start.dump()}),
                           testkit::Deadline(testkit::Slow::kModelStart));
  ASSERT_TRUE(started) << started.error().message();

  // No FunASR build on this platform: the whisper.cpp model is the meeting's.
  const nlohmann::json settings = {
      {"asr_model_name", "whisper-base"}, {"summary_model_name", "tiny-llama"}, {"summary_min_chars", 1}};
  auto saved = PanelCall(panel, "MeetingService", "UpdateMeetingSettings", nlohmann::json::array({settings}), 30s);
  ASSERT_TRUE(saved) << saved.error().message();
  const nlohmann::json request = {{"title", "Clip"},
                                  {"capture",
                                   {{"enabled", true},
                                    {"sources", {"mic", "speaker", "mix"}},
                                    {"mic_device_id", PulseDaemon::kMicSource},
                                    {"speaker_device_id", PulseDaemon::kSpeakerSink},
                                    {"sample_rate", 16000},
                                    {"channels", 1},
                                    {"bits_per_sample", 16},
                                    {"frame_duration_ms", 100}}}};
  auto meeting = PanelCall(panel, "MeetingService", "StartMeeting", nlohmann::json::array({request}), 180s);
  ASSERT_TRUE(meeting) << meeting.error().message();
  const std::string id = (*meeting)["record"]["id"];
  const fs::path folder = (*meeting)["record"]["audio_dir"].get<std::string>();

  ASSERT_TRUE(pulse_->PlayFile(PulseDaemon::kMicFeedSink, wav_));
  // The mix has recorded the whole clip and a second after it.
  const auto want_bytes = static_cast<std::uintmax_t>((clip_seconds + 1) * 32000);
  ASSERT_TRUE(testkit::Eventually([&] {
    std::error_code ec;
    return fs::file_size(folder / "mix.pcm", ec) >= want_bytes && !ec;
  }, 60s));
  auto stopped = PanelCall(panel, "MeetingService", "StopMeeting", nlohmann::json::array({id}), 180s);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ((*stopped)["record"]["status"], "stopped");

  auto merged = base::ReadFile((*stopped)["record"]["merged_wav_path"].get<std::string>());
  ASSERT_TRUE(merged);
  const auto [mix, mix_rate] = WavData(*merged);
  ASSERT_EQ(mix_rate, 16000);
  const double recorded = double(mix.size()) / 32000;
  EXPECT_GE(recorded, clip_seconds) << "the recording is shorter than the clip";
  const auto [heard_from, heard_to] = LoudSpan(mix, mix_rate);
  ASSERT_GE(heard_from, 0) << "the recording holds no speech";
  EXPECT_LE(heard_to - heard_from, clip_seconds + 0.2) << "more was heard than the clip";

  // Final segments in order, each where the clip was heard (with the
  // cutter's pre-roll and tail around it).
  std::vector<nlohmann::json> finals;
  for (const auto& t : (*stopped)["transcripts"]) {
    if (t.value("is_final", false)) finals.push_back(t);
  }
  ASSERT_FALSE(finals.empty()) << stopped->dump();
  double last_end = 0;
  for (const auto& f : finals) {
    SCOPED_TRACE(f.dump());
    EXPECT_EQ(f["source"], "mix");
    EXPECT_FALSE(f.value("text", "").empty());
    const double from = f.value("start_time_seconds", -1.0);
    const double to = from + f.value("duration_seconds", 0.0);
    EXPECT_GE(from, std::max(0.0, heard_from - 0.3));
    EXPECT_LE(to, heard_to + 0.3);
    EXPECT_GE(from, last_end - 1e-6) << "out of order";
    last_end = to;
  }
  if (!GetParam().real) {
    EXPECT_EQ(finals[0]["text"], "hello");
  }

  // The notes over the transcript: their words are the model's, their shape the program's.
  auto notes = PanelCall(panel, "MeetingService", "GenerateSummary", nlohmann::json::array({id}), 600s);
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_EQ((*notes)["status"], "completed") << notes->dump();
  const std::string content = (*notes)["content"];
  EXPECT_TRUE(content.rfind("# ", 0) == 0) << content;
  // The bridge's call names no locale: the notes have the default
  // (Chinese) headings, in order.
  std::size_t at = 0;
  for (const char* heading : {"会议概览", "核心内容", "讨论要点", "决议事项", "待办任务", "备注"}) {
    at = content.find(std::string("\n## ") + heading + "\n", at);
    EXPECT_NE(at, std::string::npos) << heading << " in " << content;
  }

  ASSERT_NO_FATAL_FAILURE(testutil::StopAndExpectNothingLeft(b, whisper_exe_, "whisper-server"));
  EXPECT_TRUE(testkit::ProcessesRunning(llama_pkg_.exe).empty()) << "a llama-server outlived the program";
}

INSTANTIATE_TEST_SUITE_P(Fake, MeetingEngineTest, ::testing::Values(Engines{"fake", false}),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Engine, MeetingEngineTest, ::testing::Values(Engines{"real", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brindell::desktop
