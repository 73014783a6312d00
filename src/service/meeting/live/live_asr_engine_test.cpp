/*
 * Drives the engine against fake runtimes that are swapped in through the shared model provider.
 * The fixture starts one session for meeting-1 and collects its transcript updates; the tests then
 * append chunks, stop the session and judge the outcome by the runtime's recorded calls, the
 * returned errors and the captured log entries.
 */
#include "service/meeting/live/live_asr_engine.h"

#include "base/crypto.h"
#include "logger/logger.h"
#include "service/meeting/live/test_util.h"
#include "testing/runtime/fake_realtime_runtime.h"

#include <gtest/gtest.h>

#include <mutex>

namespace brindell::service::meeting {
namespace {

using testutil::MeetingLogs;
using testutil::RunningASRModels;

// The defaults describe 16 kHz mono 16-bit audio, in which 320 bytes last 10 ms. The payload is
// filler, since the tests look at its size alone.
PCMChunkInput Chunk(const std::string& source, std::size_t bytes, std::int64_t seq = 0, std::int64_t bits = 16,
                    std::int64_t channels = 1) {
  PCMChunkInput c;
  c.MeetingID = "meeting-1";
  c.Source = source;
  c.DataBase64 = base::Base64Encode(std::string(bytes, '\x01'));
  c.SampleRate = 16000;
  c.Channels = channels;
  c.BitsPerSample = bits;
  c.Sequence = seq;
  return c;
}

class LiveEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models_->runtime = live_;
    MeetingRecord m;
    m.ID = "meeting-1";
    MeetingSettings s;
    // The padding and the regional language tag are deliberate: the request is later expected to
    // carry the trimmed name and plain zh.
    s.ASRModelName = " funasr-nano ";
    s.ASRLanguage = "zh-CN";
    ASSERT_TRUE(engine_.Start(ctx_, m, s, [this](const TranscriptDelta& d) {
      // The callback is handed to the stream's thread while the tests read from their own, so both
      // sides take mu_.
      std::lock_guard lock(mu_);
      deltas_.push_back(d);
    }));
  }
  std::vector<TranscriptDelta> Deltas() {
    std::lock_guard lock(mu_);
    return deltas_;
  }

  base::Context ctx_;
  std::shared_ptr<MeetingLogs> logs_ = std::make_shared<MeetingLogs>();
  std::shared_ptr<RunningASRModels> models_ = std::make_shared<RunningASRModels>();
  std::shared_ptr<testkit::FakeLiveASRRuntime> live_ = std::make_shared<testkit::FakeLiveASRRuntime>("funasr-native");
  liveASREngine engine_{models_, std::make_shared<logger::Logger>(logs_)};
  std::mutex mu_;
  std::vector<TranscriptDelta> deltas_;
};

TEST_F(LiveEngineTest, StreamsTheMixAndStopReturnsAfterTheLastFinal) {
  for (const char* source : {"mic", "speaker", "clean_mic"}) ASSERT_TRUE(engine_.AppendPCM(ctx_, Chunk(source, 320)));
  EXPECT_TRUE(live_->LiveCalls().empty()) << "only the mix is transcribed";
  // Upper case here and padding in the next chunk must both reach the same stream. This first
  // chunk is 32-bit and sets the request's format, although the following ones are 16-bit.
  ASSERT_TRUE(engine_.AppendPCM(ctx_, Chunk("MIX", 32000, 0, 32)));
  ASSERT_TRUE(engine_.AppendPCM(ctx_, Chunk(" mix ", 32000, 1)));
  ASSERT_TRUE(engine_.AppendPCM(ctx_, Chunk("mix", 500, 2, 16, 0)));
  // Stop joins the stream's thread before returning, so the calls and updates read below are
  // complete. The byte total is 32000 + 32000 + 500 = 64500.
  ASSERT_TRUE(engine_.Stop(ctx_, "meeting-1"));

  auto calls = live_->LiveCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].port, 4321);
  EXPECT_EQ(calls[0].bytes, 64500u);
  EXPECT_EQ(calls[0].params.Model, "funasr-nano");
  EXPECT_EQ(calls[0].params.Language, "zh");
  EXPECT_EQ(calls[0].params.SampleFormat, "f32le") << "the first chunk's width";
  EXPECT_EQ(calls[0].params.SampleRate, 16000);
  auto deltas = Deltas();
  ASSERT_FALSE(deltas.empty());
  EXPECT_TRUE(deltas.back().IsFinal);
  EXPECT_EQ(deltas.back().Text, "heard 64500 bytes");
  EXPECT_EQ(deltas.back().Source, "mix");

  // 32000 bytes of 32-bit audio are 0.5 s, of 16-bit 1.0 s; a chunk without channels counts none.
  auto appended = logs_->Of("meeting ASR PCM append");
  ASSERT_EQ(appended.size(), 3u);
  // Relies on audio_seconds being the last attribute of the log entry; one added after it would
  // break these checks.
  EXPECT_DOUBLE_EQ(std::get<double>(appended[0].attrs.back().value), 0.5);
  EXPECT_DOUBLE_EQ(std::get<double>(appended[1].attrs.back().value), 1.5);
  EXPECT_DOUBLE_EQ(std::get<double>(appended[2].attrs.back().value), 1.5);

  EXPECT_TRUE(engine_.Stop(ctx_, "meeting-1"));
  EXPECT_TRUE(engine_.Stop(ctx_, "unknown"));
}

TEST_F(LiveEngineTest, RefusesBadChunksAndMissingSessions) {
  PCMChunkInput bad = Chunk("mix", 10);
  bad.MeetingID = "ghost";
  // Both the data and the meeting are wrong, and the base64 error must win because decoding comes
  // before the session lookup.
  bad.DataBase64 = "***";
  EXPECT_NE(engine_.AppendPCM(ctx_, bad).error().message().find("base64"), std::string::npos)
      << engine_.AppendPCM(ctx_, bad).error().message();
  bad.DataBase64 = base::Base64Encode("pcm!");
  EXPECT_EQ(engine_.AppendPCM(ctx_, bad).error().message(), "meeting ASR session not found: ghost");

  liveASREngine none(nullptr, std::make_shared<logger::Logger>(logs_));
  EXPECT_EQ(none.Start(ctx_, {}, {}, nullptr).error().message(), "meeting ASR runtime is not configured");
  MeetingSettings blank;
  blank.ASRModelName = "  ";
  // The refusal comes before the session map is touched, so the fixture's running session is
  // unaffected.
  EXPECT_EQ(engine_.Start(ctx_, {}, blank, nullptr).error().message(), "meeting ASR model is not configured");
}

TEST_F(LiveEngineTest, AnEndedStreamFailsOnceThenDropsItsAudio) {
  // Swapping after Start works because the runtime is looked up when the first mix chunk opens the
  // stream.
  models_->runtime = std::make_shared<testkit::FakeRuntime>("funasr-native");
  // The stream's thread may fail before or during this write; both routes must return the same
  // error, once.
  auto first = engine_.AppendPCM(ctx_, Chunk("mix", 320));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "runtime funasr-native does not support live transcription");
  // The failure above is reported and not counted, so these 100 chunks are drops 1 to 100 and give
  // two log entries, at 50 and at 100.
  for (int i = 1; i <= 100; ++i) EXPECT_TRUE(engine_.AppendPCM(ctx_, Chunk("mix", 320, i))) << i;
  EXPECT_EQ(logs_->Of("meeting ASR PCM write failed").size(), 1u);
  EXPECT_EQ(logs_->Of("meeting ASR PCM dropped after stream ended").size(), 2u);
  EXPECT_EQ(logs_->Of("meeting ASR live transcription unsupported").size(), 1u);
  EXPECT_TRUE(engine_.Stop(ctx_, "meeting-1"));
}

// A runtime that keeps its answer open after the audio ends, until cancelled.
class LingeringLiveRuntime : public testkit::FakeRuntime, public runtime::LiveTranscriptionServicer {
 public:
  using FakeRuntime::FakeRuntime;
  base::Result<std::string> StreamTranscribe(const base::Context& ctx, int, const runtime::ASRParams&,
                                             runtime::ByteReader& pcm, runtime::ByteWriter&) override {
    char buf[512];
    while (true) {
      auto n = pcm.Read(buf, sizeof buf);
      // Reading until an error or zero bytes lets AppendPCM finish and notices the end of the
      // audio when Stop closes the pipe.
      if (!n || *n == 0) break;
    }
    // Only cancellation gets past this point, so Stop has to run into its time limit.
    ctx.Wait();
    return tl::unexpected(ctx.Err().error());
  }
};

TEST_F(LiveEngineTest, StopWaitsForTheRuntimesLastEventsOnlySoLong) {
  models_->runtime = std::make_shared<LingeringLiveRuntime>("funasr-native");
  // Shortens the default 30 s wait so the timeout path runs quickly.
  engine_.stopWait = std::chrono::milliseconds(200);
  ASSERT_TRUE(engine_.AppendPCM(ctx_, Chunk("mix", 320)));
  EXPECT_TRUE(engine_.Stop(ctx_, "meeting-1"));
  EXPECT_EQ(logs_->Of("meeting ASR stop wait ended before the runtime's last events").size(), 1u);
  EXPECT_TRUE(logs_->Of("meeting ASR stream failed").empty()) << "the cancelled request is no failure";
}

TEST_F(LiveEngineTest, StopOfASlowRuntimeEndsWithItsCallersContext) {
  // The fake answers only once the audio ends; the caller gives up first.
  ASSERT_TRUE(engine_.AppendPCM(ctx_, Chunk("mix", 320)));
  auto [ended, cancel] = base::WithCancel(ctx_);
  // Cancelled before Stop is called, so the result does not depend on timing: Stop tests the
  // context after each wait, even if the stream has just finished.
  cancel();
  // The unfinished session is parked, and its thread is joined when the fixture's engine is
  // destroyed.
  EXPECT_FALSE(engine_.Stop(ended, "meeting-1"));
  EXPECT_TRUE(engine_.Stop(ctx_, "meeting-1")) << "the session is already gone";
}

}  // namespace
}  // namespace brindell::service::meeting
