// A real meeting from microphone to merged recording: the private sound
// server's microphone hears a spoken sentence and the echo of what its
// speaker plays, the engine fake serves as the FunASR runtime, and the
// service's own store, mixer, echo canceller, merger and route do the rest.
#include "audio/capture/manager.h"
#include "logger/logger.h"
#include "net/client/client.h"
#include "service/meeting/audio/audio_route.h"
#include "service/meeting/recording.h"
#include "service/meeting/service.h"
#include "service/meeting/store/errors.h"
#include "service/meeting/test_util.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "testing/http/fake_server.h"
#include "testing/pulse/pulse_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace brindell::service::meeting {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testkit::PulseDaemon;

// Used both to make the tone and to measure it, so the test always looks for the frequency it
// played.
constexpr int kFarHz = 1000;

// A file that cannot be opened gives an empty string, not an error. The checks on size and power
// are what notice it.
std::string RecordedBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The power of 16-bit mono PCM at one frequency (Goertzel), per sample.
double PowerAt(const std::string& pcm, double hz, double rate) {
  // Two bytes make a sample, so an odd last byte is ignored. With no samples the function returns
  // early and does not divide by zero.
  const std::size_t n = pcm.size() / 2;
  if (n == 0) return 0;
  // For 1000 Hz at a rate of 16000 the angle is a sixteenth of a turn, and the coefficient is
  // about 1.848.
  const double coeff = 2 * std::cos(2 * M_PI * hz / rate);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::int16_t v;
    // Copying the bytes avoids reading a 16-bit value through a pointer that may not be aligned
    // for it.
    std::memcpy(&v, pcm.data() + 2 * i, 2);
    // Each step needs only the two states before it, so the signal is measured in one pass without
    // a full transform. Dividing by 32768 brings the samples into the range from -1 to just under
    // 1.
    const double s = v / 32768.0 + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / double(n);
}

// Reads a little-endian number from its highest byte down. The bytes 80 3E 00 00 give 0, 0, 0x3E
// and then 0x3E80, which is 16000. The cast matters for a byte such as 0x80, which as a signed
// char would spread its sign over the upper bits.
std::uint32_t WAVField(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

class MeetingRecordingPulseTest : public testkit::PulseTest {
 protected:
  // The fake's finals: two while the audio streams, one when it ends.
  static Json LiveReply() {
    // At 16 kHz, 16-bit mono, a second is 32000 bytes, so these finals come after half a second
    // and one and a half seconds of audio. The third comes only when the stream ends, which ties
    // it to the stop.
    return {{"live",
             {{{"after_bytes", 16000}, {"sse", {R"({"type":"final","text":"first point agreed"})"}}},
              {{"after_bytes", 48000}, {"sse", {R"({"type":"final","text":"second point is open"})"}}}}},
            {"sse", {R"({"type":"final","text":"meeting closed"})"}}};
  }

  // The speaker's far-end tone, and the microphone's sentence with the
  // tone's attenuated copy, as 16 kHz mono files. The sentence outlasts the
  // tone: where the microphone hears the echo alone, the canceller removes
  // nearly all of it and the mixer rightly keeps the raw microphone instead.
  void MakeSignals() {
    const std::string d = dir_.path().string();
    far_ = d + "/far.wav";
    mic_feed_ = d + "/mic_feed.wav";
    // The tone lasts three seconds at 0.3 of full scale, and the echo halves it to 0.15. The -D
    // switch turns dither off, so no noise is added.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-D", "-n", "-r", "16000", "-c", "1", "-b", "16", far_, "synth", "3", "sine", std::to_string(kFarHz),
              "vol", "0.3"},
             {"-D", far_, d + "/echo.wav", "vol", "0.5"},
         }) {
      // A failed ASSERT returns from this helper only, so the test has to ask HasFatalFailure
      // before it goes on.
      ASSERT_TRUE(pulse_->Run("sox", args));
    }
    ASSERT_TRUE(pulse_->Run("espeak-ng", {"-w", d + "/voice.wav", "we agree to ship the release on friday after the last review of the open issues and the notes"}));
    // The voice is brought to the echo's rate, width and channel count, as the mix needs inputs
    // that match.
    ASSERT_TRUE(pulse_->Run("sox", {"-D", d + "/voice.wav", "-r", "16000", "-c", "1", "-b", "16", d + "/voice16.wav"}));
    // The explicit volume of 1 on each input keeps both at full level; sox would otherwise scale
    // the inputs down when mixing.
    ASSERT_TRUE(
        pulse_->Run("sox", {"-D", "-m", "-v", "1", d + "/voice16.wav", "-v", "1", d + "/echo.wav", mic_feed_}));
  }

  testkit::TempDir dir_;
  testutil::FakeFunAsr funasr_;
  std::string far_, mic_feed_;
  testutil::PanelEvents events_;
};

TEST_F(MeetingRecordingPulseTest, AMeetingFromMicrophoneToMergedRecording) {
  MakeSignals();
  if (HasFatalFailure()) return;
  auto st = funasr_.Start(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", dir_.path() / "engine", LiveReply());
  ASSERT_TRUE(st) << st.error().message();

  auto opened = db::Database::Open(dir_.path() / "brindell.sqlite3", {.busy_timeout = std::chrono::milliseconds(5000)});
  ASSERT_TRUE(opened);
  MeetingServiceOptions options;
  options.DataDir = (dir_.path() / "data").string();
  options.DB = *opened;
  options.Logger = std::make_shared<logger::Logger>(std::make_shared<testutil::MeetingLogs>());
  options.Capture = ::brindell::audio::capture::NewManager();
  // No ASR engine is set here, so the service uses its own against the fake runtime. The other
  // test puts in an engine that does nothing.
  options.RuntimeProvider = funasr_.models;
  options.PanelEmit = events_.Sink();
  auto svc = MeetingService::NewMeetingService(std::move(options));
  const base::Context ctx;
  ASSERT_TRUE(svc->ServiceStartup(ctx));
  MeetingSettingsInput settings;
  settings.ASRModelName = testutil::FakeFunAsr::kModel;
  ASSERT_TRUE(svc->UpdateMeetingSettings(ctx, settings));

  StartMeetingRequest req;
  req.Title = "Release sync";
  // Mono 16-bit at 16000 Hz makes a 100 ms frame 3200 bytes. The header checks below expect the
  // same rate, width and channel count.
  req.Capture = {.Enabled = true, .Sources = {"mic", "speaker", "mix"}, .MicDeviceID = PulseDaemon::kMicSource,
                 .SpeakerDeviceID = PulseDaemon::kSpeakerSink, .SampleRate = 16000, .Channels = 1,
                 .BitsPerSample = 16, .FrameDurationMS = 100};
  auto started = svc->StartMeeting(ctx, req);
  ASSERT_TRUE(started) << started.error().message();
  const std::string id = started->Record.ID;
  const fs::path folder = started->Record.AudioDir;

  // Both files play at the same time, so the microphone hears the echo while the speaker plays the
  // tone, which is what the canceller has to match.
  std::jthread speaker([&] { EXPECT_TRUE(pulse_->PlayFile(PulseDaemon::kSpeakerSink, far_)); });
  std::jthread mic([&] { EXPECT_TRUE(pulse_->PlayFile(PulseDaemon::kMicFeedSink, mic_feed_)); });
  speaker.join();
  mic.join();
  // Three seconds of the mix at least, and the fake's two finals so far.
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        std::error_code ec;
        // On an error file_size returns the largest possible value, which would pass the size
        // check, so ec must be tested too. 96000 bytes are three seconds at 32000 a second.
        return fs::file_size(folder / "mix.pcm", ec) >= 96000 && !ec &&
               svc->Store().listTranscripts(ctx, id).value_or(std::vector<TranscriptSegment>{}).size() >= 2;
      },
      std::chrono::seconds(60)));

  auto stopped = svc->StopMeeting(ctx, id);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->Record.Status, "stopped");

  std::vector<std::string> finals;
  for (const auto& t : stopped->Transcripts) {
    if (t.IsFinal) finals.push_back(t.Text);
  }
  // The last text shows that the stop waited for the final sent at the end of the stream, and the
  // order shows that segments are kept as they came.
  EXPECT_EQ(finals, (std::vector<std::string>{"first point agreed", "second point is open", "meeting closed"}));

  const std::string wav = RecordedBytes(stopped->Record.MergedWAVPath);
  const std::string mix = RecordedBytes(folder / "mix.pcm");
  // An ASSERT, because the reads below index into the 44-byte header and substr would throw on a
  // shorter file.
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(stopped->Record.MergedWAVPath, (folder / "merged.wav").string());
  EXPECT_EQ(WAVField(wav, 22, 2), 1u);
  EXPECT_EQ(WAVField(wav, 24, 4), 16000u);
  EXPECT_EQ(WAVField(wav, 34, 2), 16u);
  // Behind the header the merged file must be the mix byte for byte, with nothing converted or
  // lost.
  EXPECT_EQ(wav.substr(44), mix);

  const double raw_far = PowerAt(RecordedBytes(folder / "mic.pcm"), kFarHz, 16000);
  const double clean_far = PowerAt(RecordedBytes(folder / "clean_mic.pcm"), kFarHz, 16000);
  // The raw microphone must hold the tone at all, or there would have been no echo to remove.
  EXPECT_GT(raw_far, 0);
  // A tenth of the power is a drop of 10 dB at the tone's frequency.
  EXPECT_LT(clean_far, raw_far / 10) << "raw " << raw_far << " clean " << clean_far;

  testkit::FakeServer server;
  // A guard that passes each request straight on, so the test reaches the audio route itself.
  net::RouteGuard open = [](net::RefusalWriter) -> net::Middleware {
    return [](net::ResponseWriter& w, net::Request& r, const net::Handler& next) { next(w, r); };
  };
  SetupAudioRoutes(server.router(), open, (dir_.path() / "data").string());
  net::ClientRequest get;
  get.method = "GET";
  get.url = server.URL("/meeting-audio/" + id);
  auto served = net::Client().Do(ctx, get);
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, wav);

  const auto names = events_.Names();
  // A name that was not sent gives the size of the list, one past the last index. A missing
  // "meeting.started" therefore fails the comparison below.
  auto at = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  const auto first_delta = at("meeting.transcript.delta");
  ASSERT_LT(first_delta, static_cast<std::ptrdiff_t>(names.size()));
  EXPECT_LT(at("meeting.started"), first_delta);
  // Turns a reverse position into a forward index: with five names and the last delta at index 3,
  // the distance to rend is 4, less 1 is 3.
  const auto last_delta = names.rend() - std::find(names.rbegin(), names.rend(), "meeting.transcript.delta") - 1;
  EXPECT_LT(last_delta, at("meeting.stopped"));
  EXPECT_EQ(at("meeting.stopped"), static_cast<std::ptrdiff_t>(names.size()) - 1);
}

TEST_F(MeetingRecordingPulseTest, AStopWhoseMicrophoneReadNeverReturnsGivesUpAndFreesTheNextStop) {
  auto opened = db::Database::Open(dir_.path() / "brindell.sqlite3", {.busy_timeout = std::chrono::milliseconds(5000)});
  ASSERT_TRUE(opened);
  auto models = std::make_shared<testutil::FakeMeetingModels>();
  runtime::ModelInfo model{testutil::FakeFunAsr::kModel};
  model.Type = "asr";
  model.InferenceEngines = {"funasr-native"};
  model.Status = "installed";
  models->models[model.Name] = model;
  models->status[model.Name] = "running";
  MeetingServiceOptions options;
  options.DataDir = (dir_.path() / "data").string();
  options.DB = *opened;
  options.Logger = std::make_shared<logger::Logger>(std::make_shared<testutil::MeetingLogs>());
  // Transcription does nothing here, so only the capture can hold up the stop.
  options.ASR = std::make_shared<noopASREngine>();
  options.Capture = ::brindell::audio::capture::NewManager();
  options.Models = models;
  options.RuntimeProvider = models;
  auto svc = MeetingService::NewMeetingService(std::move(options));
  // Short enough for a quick test, and the same number appears in the error text expected below.
  svc->captureStopWait = std::chrono::milliseconds(300);
  const base::Context ctx;
  ASSERT_TRUE(svc->ServiceStartup(ctx));
  MeetingSettingsInput settings;
  settings.ASRModelName = testutil::FakeFunAsr::kModel;
  ASSERT_TRUE(svc->UpdateMeetingSettings(ctx, settings));

  StartMeetingRequest req;
  req.Capture = {.Enabled = true, .Sources = {"mic", "speaker", "mix"}, .MicDeviceID = PulseDaemon::kMicSource,
                 .SpeakerDeviceID = PulseDaemon::kSpeakerSink, .SampleRate = 16000, .Channels = 1,
                 .BitsPerSample = 16, .FrameDurationMS = 100};
  auto started = svc->StartMeeting(ctx, req);
  ASSERT_TRUE(started) << started.error().message();
  const std::string id = started->Record.ID;
  const fs::path folder = started->Record.AudioDir;
  // Some audio must be on disk first, which shows that the worker has been reading before its
  // source is suspended.
  ASSERT_TRUE(testkit::Eventually([&] {
    std::error_code ec;
    return fs::file_size(folder / "mic.pcm", ec) > 0 && !ec;
  }));
  // A suspended source sends nothing: the microphone's worker sits in its read.
  ASSERT_TRUE(pulse_->Run("pactl", {"suspend-source", PulseDaemon::kMicSource, "1"}));
  // What the server had sent before the suspension is still read, and a
  // worker between reads would see the stop in time: wait until the
  // microphone's file stands still, its worker in a read that never returns.
  std::uintmax_t last_size = 0;
  int still = 0;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        std::error_code ec;
        const auto size = fs::file_size(folder / "mic.pcm", ec);
        // Three equal sizes in a row are needed, polled 200 ms apart; growth or an error sets the
        // count back to 0.
        still = !ec && size == last_size ? still + 1 : 0;
        last_size = size;
        return still >= 3;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(200)));

  // The stop runs on its own thread so that one that hangs fails the test and does not block it.
  // The result is read only after the join, so the two threads do not touch it at once.
  auto stop_in_time = [&](base::Result<MeetingDetail>& out) {
    std::atomic<bool> returned{false};
    std::thread t([&] {
      out = svc->StopMeeting(ctx, id);
      returned = true;
    });
    const bool in_time = testkit::Eventually([&] { return returned.load(); });
    // If the stop is late the source is started again, which lets the read return; without that
    // the join could wait forever.
    if (!in_time) (void)pulse_->Run("pactl", {"suspend-source", PulseDaemon::kMicSource, "0"});
    t.join();
    return in_time;
  };
  base::Result<MeetingDetail> first = tl::unexpected(base::Error("not called"));
  ASSERT_TRUE(stop_in_time(first)) << "the stop waited for the read";
  ASSERT_FALSE(first);
  const MeetingError* e = AsMeetingError(first.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "meeting_stop_failed");
  EXPECT_EQ(e->Details["stage"], "capture");
  EXPECT_EQ(e->Details["cause"], "meeting audio capture workers did not end within 300 ms");

  // The first stop already took the session out, so this one skips the capture stage and can
  // finish although the worker still sits in its read.
  base::Result<MeetingDetail> second = tl::unexpected(base::Error("not called"));
  ASSERT_TRUE(stop_in_time(second)) << "the lifecycle lock is still held";
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Record.Status, "stopped");
  // The read returns once the source runs again, and the worker ends then.
  ASSERT_TRUE(pulse_->Run("pactl", {"suspend-source", PulseDaemon::kMicSource, "0"}));
}

}  // namespace
}  // namespace brindell::service::meeting
