/*
 * Follows captured audio through the service to its two ends: a PCM file per source in the
 * meeting's folder, and the Base64 chunks of the mix that the speech engine receives. In the
 * scripted tests Push queues frames, the running session consumes them, and Stop has to finish
 * that work before sizes and chunks are compared. Other tests push chunks straight into
 * appendPCMData or record from a PulseAudio daemon. A 10 ms frame of 16 kHz mono is 320 bytes, the
 * unit behind the expected sizes.
 */
#include "service/meeting/capture_pipeline.h"

#include "audio/capture/manager.h"
#include "base/crypto.h"
#include "logger/logger.h"
#include "service/meeting/service.h"
#include "service/meeting/test_util.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "testing/pulse/pulse_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace brindell::service::meeting {
namespace {

namespace fs = std::filesystem;
using testkit::Eventually;

// Keeps the chunks the service hands over. The lock lets them arrive on another thread than the
// test's, and Chunks returns a copy that stays stable meanwhile. Nothing is cleared, so a test
// that runs several meetings must set the earlier chunks aside.
class RecordingASR : public noopASREngine {
 public:
  base::Status AppendPCM(const base::Context&, const PCMChunkInput& chunk) override {
    std::lock_guard lock(mu_);
    chunks_.push_back(chunk);
    return base::Ok();
  }
  std::vector<PCMChunkInput> Chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }

 private:
  std::mutex mu_;
  std::vector<PCMChunkInput> chunks_;
};

// 10 ms of a tone in the given format.
std::string TonePCM(std::int64_t rate, std::int64_t channels, double amplitude, std::int64_t offset) {
  // Integer division: 16000 Hz gives 160 samples, 22050 Hz gives 220 and drops the half sample.
  const std::int64_t samples = rate / 100;
  std::string pcm;
  for (std::int64_t i = 0; i < samples; ++i) {
    // The offset is the frame's position in the whole signal, so consecutive frames join without a
    // jump in phase: frame 3 at 16 kHz starts at sample 480.
    auto v = static_cast<std::int16_t>(amplitude * 32767 * std::sin(2 * M_PI * 440 * double(offset + i) / rate));
    for (std::int64_t c = 0; c < channels; ++c) {
      pcm.push_back(static_cast<char>(v & 0xff));
      pcm.push_back(static_cast<char>((v >> 8) & 0xff));
    }
  }
  return pcm;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CapturePipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Database::Open(dir_.path() / "brindell.sqlite3", {.busy_timeout = std::chrono::milliseconds(5000)});
    ASSERT_TRUE(opened);
    MeetingServiceOptions options;
    options.DataDir = dir_.path().string();
    options.DB = *opened;
    options.Logger = std::make_shared<logger::Logger>(logs_);
    options.ASR = asr_;
    options.Capture = capture_;
    options.PanelEmit = [this](const std::string& name, const base::OrderedJson& payload) {
      if (name != "meeting:event") return;
      std::lock_guard lock(mu_);
      events_.push_back(nlohmann::json::parse(payload.dump()));
    };
    svc_ = MeetingService::NewMeetingService(std::move(options));
    ASSERT_TRUE(svc_->ServiceStartup(ctx_));
  }

  // Writes the meeting straight to the store, so a test can pick a status without going through
  // the service's own transitions. AudioDir must match Folder, because the helpers below look for
  // the PCM files there.
  void AddMeeting(const std::string& id, const std::string& status) {
    MeetingRecord r;
    r.ID = id;
    r.Title = "T";
    r.Status = status;
    r.AudioDir = Folder(id).string();
    r.StartedAt = r.CreatedAt = r.UpdatedAt = "2026-01-01T10:00:00Z";
    ASSERT_TRUE(svc_->Store().createMeeting(ctx_, r, {}));
  }
  fs::path Folder(const std::string& id) { return dir_.path() / "meeting" / "audio" / id; }
  // A missing file counts as 0 bytes, the same as an empty one; Exists tells the two apart.
  std::uintmax_t Size(const std::string& id, const std::string& file) {
    std::error_code ec;
    auto n = fs::file_size(Folder(id) / file, ec);
    return ec ? 0 : n;
  }
  bool Exists(const std::string& id, const std::string& file) { return fs::exists(Folder(id) / file); }

  void Push(const std::string& source, std::int64_t seq, std::int64_t rate = 16000, std::int64_t channels = 1) {
    capture::PCMFrame f;
    f.Source = source;
    f.Data = TonePCM(rate, channels, source == "mic" ? 0.3 : 0.2, seq * (rate / 100));
    f.SampleRate = rate;
    f.Channels = channels;
    f.BitsPerSample = 16;
    f.Sequence = seq;
    f.LevelPeak = 0.3;
    // A failed ASSERT returns from Push alone: the test is marked failed, but the caller carries
    // on.
    ASSERT_TRUE(capture_->queue->Send(ctx_, std::move(f)));
  }

  base::Status Stop() {
    // Taking the session empties the service's slot, which lets a later startCapture succeed
    // instead of reporting an active session. The local pointer keeps the session alive while it
    // stops.
    auto running = svc_->takeActiveCapture();
    if (!running) return base::Err("no capture running");
    return svc_->stopCaptureSession(ctx_, *running);
  }

  std::vector<nlohmann::json> Events(const std::string& message) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_) {
      if (e["message"] == message) out.push_back(e["data"]);
    }
    return out;
  }

  base::Context ctx_;
  testkit::TempDir dir_;
  std::shared_ptr<testutil::MeetingLogs> logs_ = std::make_shared<testutil::MeetingLogs>();
  std::shared_ptr<RecordingASR> asr_ = std::make_shared<RecordingASR>();
  std::shared_ptr<testutil::ScriptedCapture> capture_ = std::make_shared<testutil::ScriptedCapture>();
  std::shared_ptr<MeetingService> svc_;
  std::mutex mu_;  // guards events_
  std::vector<nlohmann::json> events_;
};

// Runs three source lists on one service, each with its own meeting. An empty list and "mix" both
// capture two devices and produce a mix; "mic" alone is recorded, with no mix, no cleaned
// microphone and nothing sent to the speech engine.
TEST_F(CapturePipelineTest, SourcesDecideWhatIsCapturedMixedAndTranscribed) {
  struct Case {
    std::vector<std::string> sources;
    std::vector<std::string> captured;
    bool mix;
  };
  const std::vector<Case> cases = {{{}, {"mic", "speaker"}, true},
                                   {{"mix"}, {"mic", "speaker"}, true},
                                   {{"mic"}, {"mic"}, false}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "meeting-" + std::to_string(++n);
    SCOPED_TRACE(id);
    AddMeeting(id, "recording");
    ASSERT_TRUE(svc_->startCapture(ctx_, id, false, {.Enabled = true, .Sources = c.sources}));
    EXPECT_EQ(capture_->requests.back().Sources, c.captured);
    EXPECT_EQ(capture_->requests.back().FrameDurationMS, 10);
    // The engine still holds chunks of earlier cases: the second case starts with 13, which are
    // cut off again before the comparison.
    const std::size_t asr_before = asr_->Chunks().size();
    // Ten pairs, then three microphone frames whose partner never comes:
    // the stop must flush them into the mix.
    for (int i = 0; i < 13; ++i) {
      Push("mic", i);
      if (c.captured.size() == 2 && i < 10) Push("speaker", i);
    }
    // The checks that follow do not wait, so they rely on Stop returning after the queued frames
    // have been written and sent.
    ASSERT_TRUE(Stop());
    EXPECT_EQ(Size(id, "mic.pcm"), 13u * 320);
    EXPECT_EQ(Size(id, "speaker.pcm"), c.captured.size() == 2 ? 10u * 320 : 0u);
    EXPECT_EQ(Exists(id, "mix.pcm"), c.mix);
    EXPECT_EQ(Exists(id, "clean_mic.pcm"), c.mix);
    auto chunks = asr_->Chunks();
    chunks.erase(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(asr_before));
    if (!c.mix) {
      EXPECT_TRUE(chunks.empty());
      continue;
    }
    // The speaker delivered 10 frames, 3200 bytes, yet the mix must reach the microphone's 13
    // frames, 4160 bytes.
    EXPECT_EQ(Size(id, "mix.pcm"), 13u * 320);
    EXPECT_EQ(Size(id, "clean_mic.pcm"), 13u * 320);
    ASSERT_EQ(chunks.size(), 13u);
    std::string sent;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].Source, "mix");
      EXPECT_EQ(chunks[i].Sequence, static_cast<std::int64_t>(i));
      sent += *base::Base64Decode(chunks[i].DataBase64);
    }
    // Joined in order, the decoded chunks must equal the file byte for byte, so a lost, repeated
    // or reordered chunk shows up even where the counts agree.
    EXPECT_EQ(sent, ReadAll(Folder(id) / "mix.pcm"));
  }
  EXPECT_EQ(logs_->Of("meeting SpeexDSP initialized").size(), 3u);
  EXPECT_TRUE(Events("meeting.audio.warning").empty());
}

// Two channels, or a rate of 22050 Hz, skip the cleaning step: mix.pcm is still written, but
// clean_mic.pcm is not. Neither the initialization log nor a warning event may appear, so the user
// is not told of a problem.
TEST_F(CapturePipelineTest, FormatsSpeexCannotTakeRunPassThroughWithoutWarning) {
  struct Case {
    std::int64_t rate, channels;
  };
  int n = 0;
  for (const auto& c : {Case{16000, 2}, Case{22050, 1}}) {
    const std::string id = "meeting-" + std::to_string(++n);
    SCOPED_TRACE(id);
    AddMeeting(id, "recording");
    ASSERT_TRUE(svc_->startCapture(ctx_, id, false,
                                   {.Enabled = true, .SampleRate = c.rate, .Channels = c.channels}));
    for (int i = 0; i < 5; ++i) {
      Push("mic", i, c.rate, c.channels);
      Push("speaker", i, c.rate, c.channels);
    }
    ASSERT_TRUE(Stop());
    EXPECT_GT(Size(id, "mix.pcm"), 0u);
    EXPECT_FALSE(Exists(id, "clean_mic.pcm"));
  }
  EXPECT_TRUE(logs_->Of("meeting SpeexDSP initialized").empty());
  EXPECT_TRUE(Events("meeting.audio.warning").empty());
}

// Numbering belongs to the meeting, not to one capture session: the service keeps the last number
// per source and passes it to the next session. Frames 0 to 4 of the first run are followed by
// frame 0 of the second, which must count as 5.
TEST_F(CapturePipelineTest, ASecondSessionContinuesEverySourcesNumbering) {
  AddMeeting("meeting-a", "recording");
  ASSERT_TRUE(svc_->startCapture(ctx_, "meeting-a", false, {.Enabled = true}));
  EXPECT_EQ(svc_->startCapture(ctx_, "meeting-a", false, {.Enabled = true}).error().message(),
            "capture session already active");
  for (int i = 0; i < 5; ++i) {
    Push("mic", i);
    Push("speaker", i);
  }
  ASSERT_TRUE(Stop());
  // As after a device switch: the new capture numbers from 0 again.
  ASSERT_TRUE(svc_->startCapture(ctx_, "meeting-a", false, {.Enabled = true}));
  Push("mic", 0);
  Push("speaker", 0);
  ASSERT_TRUE(Stop());
  EXPECT_EQ(Size("meeting-a", "mic.pcm"), 6u * 320);
  auto chunks = asr_->Chunks();
  ASSERT_EQ(chunks.size(), 6u);
  EXPECT_EQ(chunks.back().Sequence, 5);
  // The mix has been checked above; this probes the microphone's own counter. Offering 5 is
  // refused as not above 5, so the second session's frame 0 was stored as 5 there too.
  auto next = svc_->appendPCMData(ctx_, std::string(320, '\0'),
                                  {.MeetingID = "meeting-a", .Source = "mic", .SampleRate = 16000, .Channels = 1,
                                   .BitsPerSample = 16, .Sequence = 5});
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "pcm sequence must increase for mic: got 5 after 5");
}

// Feeds appendPCMData without a capture session. The rows share one service, so accepted ones move
// the counters for those after them. Rows that test another field use sequence 9, above the stored
// 7, so that they cannot fail on the sequence instead.
TEST_F(CapturePipelineTest, PushedChunks) {
  AddMeeting("meeting-r", "recording");
  AddMeeting("meeting-p", "paused");
  AddMeeting("meeting-s", "stopped");
  const std::string pcm(320, '\x01');
  auto chunk = [](std::string id, std::string source, std::int64_t seq) {
    return PCMChunkInput{.MeetingID = std::move(id), .Source = std::move(source), .SampleRate = 16000, .Channels = 1,
                         .BitsPerSample = 16, .Sequence = seq};
  };
  // A source's first number need not be 0; it has to be above the last one stored.
  ASSERT_TRUE(svc_->appendPCMData(ctx_, pcm, chunk("meeting-r", "mic", 7)));
  struct Case {
    PCMChunkInput in;
    std::string data;
    std::string error;
  };
  PCMChunkInput no_rate = chunk("meeting-r", "mic", 9);
  no_rate.SampleRate = 0;
  PCMChunkInput no_bits = chunk("meeting-r", "mic", 9);
  no_bits.BitsPerSample = 0;
  // The padded upper-case " MIX " passes because the source name is normalized first. Its 0 is
  // accepted after the microphone's 7 because each source is counted separately.
  const std::vector<Case> cases = {
      {chunk("meeting-r", "mic", 7), pcm, "pcm sequence must increase for mic: got 7 after 7"},
      {chunk("meeting-r", " MIX ", 0), pcm, ""},
      {chunk("meeting-r", "clean_mic", 0), pcm, ""},
      {chunk("meeting-r", "system", 0), pcm, "pcm source must be mic, speaker, or mix"},
      {chunk(" ", "mic", 9), pcm, "meeting id is required"},
      {chunk("meeting-r", "mic", 9), "", "pcm data is required"},
      {no_rate, pcm, "sample rate must be positive"},
      {no_bits, pcm, "bits per sample must be positive"},
      {chunk("meeting-r", "mic", -1), pcm, "sequence must be non-negative"},
      {chunk("meeting-p", "mic", 0), pcm, "meeting recording is paused"},
      {chunk("meeting-s", "mic", 0), pcm, "meeting is not recording"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.Source + " " + std::to_string(c.in.Sequence));
    auto st = svc_->appendPCMData(ctx_, c.data, c.in);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
  }
  // Still one chunk per file: the refused ones must leave no bytes behind.
  EXPECT_EQ(Size("meeting-r", "mic.pcm"), 320u);
  EXPECT_EQ(Size("meeting-r", "mix.pcm"), 320u);
  EXPECT_EQ(Size("meeting-r", "clean_mic.pcm"), 320u);
  EXPECT_FALSE(Exists("meeting-p", "mic.pcm"));
  auto chunks = asr_->Chunks();
  // Three chunks were accepted, one per source, but the engine receives the mix alone.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].Source, "mix");
  EXPECT_EQ(chunks[0].DataBase64, base::Base64Encode(pcm));
}

TEST_F(CapturePipelineTest, SourcesNamingNoDeviceAreRefused) {
  AddMeeting("meeting-c", "recording");
  auto st = svc_->startCapture(ctx_, "meeting-c", false, {.Enabled = true, .Sources = {"clean_mic"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "capture sources must include mic, speaker, or mix");
  // No recorded request means the refusal came before the capture manager was asked to start.
  EXPECT_TRUE(capture_->requests.empty());
}

// Takes the sound server's fixture without the scripted capture, so its test builds a database and
// a service of its own.
class CapturePipelinePulseTest : public testkit::PulseTest {};

TEST_F(CapturePipelinePulseTest, RecordsTheMicrophoneOfTheSoundServer) {
  testkit::TempDir dir;
  auto opened = db::Database::Open(dir.path() / "brindell.sqlite3", {});
  ASSERT_TRUE(opened);
  auto asr = std::make_shared<RecordingASR>();
  MeetingServiceOptions options;
  options.DataDir = dir.path().string();
  options.DB = *opened;
  options.ASR = asr;
  options.Capture = ::brindell::audio::capture::NewManager();
  auto svc = MeetingService::NewMeetingService(std::move(options));
  ASSERT_TRUE(svc->ServiceStartup(base::Context()));
  MeetingRecord r;
  r.ID = "meeting-pulse";
  r.Status = "recording";
  r.AudioDir = (dir.path() / "meeting/audio/meeting-pulse").string();
  r.StartedAt = r.CreatedAt = r.UpdatedAt = "2026-01-01T10:00:00Z";
  ASSERT_TRUE(svc->Store().createMeeting(base::Context(), r, {}));

  auto st = svc->startCapture(base::Context(), r.ID, false,
                              {.Enabled = true,
                               .MicDeviceID = testkit::PulseDaemon::kMicSource,
                               .SpeakerDeviceID = testkit::PulseDaemon::kSpeakerSink});
  ASSERT_TRUE(st) << st.error().message();
  auto tone = pulse_->ToneFile("voice.wav", 300, 1.0, 0.3);
  ASSERT_TRUE(tone) << tone.error().message();
  ASSERT_TRUE(pulse_->PlayFile(testkit::PulseDaemon::kMicFeedSink, *tone));
  const fs::path mix = fs::path(r.AudioDir) / "mix.pcm";
  // Audio arrives in real time here, so the test polls until the mix holds 16000 bytes, half a
  // second at 16 kHz mono, before it stops the capture.
  ASSERT_TRUE(Eventually([&] { return fs::exists(mix) && fs::file_size(mix) >= 16000; }, std::chrono::seconds(30)));
  auto running = svc->takeActiveCapture();
  ASSERT_TRUE(running);
  ASSERT_TRUE(svc->stopCaptureSession(base::Context(), *running));
  // Measured after the stop, since the session may append queued audio until then.
  const auto mix_size = fs::file_size(mix);
  EXPECT_EQ(mix_size % 2, 0u);
  EXPECT_GT(fs::file_size(fs::path(r.AudioDir) / "mic.pcm"), 0u);
  std::uintmax_t sent = 0;
  // The chunks are decoded before they are summed, because Base64 text is about a third longer
  // than the bytes it carries.
  for (const auto& c : asr->Chunks()) sent += base::Base64Decode(c.DataBase64)->size();
  EXPECT_EQ(sent, mix_size);
}

}  // namespace
}  // namespace brindell::service::meeting
