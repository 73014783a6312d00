// The live engine against the native FunASR runtime over the engine fake
// installed as its server: the fake answers the live route while the PCM
// body still streams in.
#include "base/crypto.h"
#include "logger/logger.h"
#include "service/meeting/live/live_asr_engine.h"
#include "service/meeting/live/test_util.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

namespace brindell::service::meeting {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

using testutil::RunningASRModels;

class NullLogs : public logger::Handler {
 public:
  bool Enabled(logger::Level) const override { return false; }
  void Handle(const logger::Record&) override {}
};

class LiveFunAsrTest : public ::testing::Test {
 protected:
  // A preview once 640 bytes have come in; the final when the audio ends.
  virtual Json Reply() const {
    // The threshold of 640 bytes is two of the 320-byte chunks the streaming test sends, so the
    // preview is due after the second chunk with the request body still open. The outer "sse" list
    // is what the fake sends once the body is complete.
    return {{"live", {{{"after_bytes", 640}, {"sse", {R"({"type":"partial","text":"we agreed"})"}}}}},
            {"sse", {R"({"type":"final","text":"we agreed to ship it"})"}}};
  }

  void SetUp() override {
    // A failed start ends the set-up with a fatal assertion, so models_ is taken only from a fake
    // that runs and no test body sees it null for that reason.
    auto st = funasr_.Start(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", dir_.path(), Reply());
    ASSERT_TRUE(st) << st.error().message();
    models_ = funasr_.models;
  }

  std::vector<Json> LiveRequests() { return funasr_.LiveRequests(); }

  // Members are destroyed in reverse order, so the directory outlives the fake that was started in
  // it. Keep it declared first.
  testkit::TempDir dir_;
  testutil::FakeFunAsr funasr_;
  std::shared_ptr<RunningASRModels> models_;
};

TEST_F(LiveFunAsrTest, PreviewsArriveWhileTheAudioStreamsAndStopWaitsForTheFinal) {
  liveASREngine engine(models_, std::make_shared<logger::Logger>(std::make_shared<NullLogs>()));
  // Guards deltas, which the engine's callback appends to while the test thread polls and reads
  // it.
  std::mutex mu;
  std::vector<TranscriptDelta> deltas;
  MeetingRecord meeting;
  meeting.ID = "meeting-live";
  MeetingSettings settings;
  settings.ASRModelName = "funasr-nano";
  ASSERT_TRUE(engine.Start(base::Context(), meeting, settings, [&](const TranscriptDelta& d) {
    std::lock_guard lock(mu);
    deltas.push_back(d);
  }));
  auto count = [&] {
    std::lock_guard lock(mu);
    return deltas.size();
  };
  PCMChunkInput chunk;
  chunk.MeetingID = "meeting-live";
  chunk.Source = "mix";
  // 320 bytes are 160 samples of 16-bit mono, or 10 ms at 16 kHz; two such chunks reach the fake's
  // 640-byte threshold exactly.
  chunk.DataBase64 = base::Base64Encode(std::string(320, '\x01'));
  chunk.SampleRate = 16000;
  chunk.Channels = 1;
  chunk.BitsPerSample = 16;
  for (int i = 0; i < 2; ++i) {
    chunk.Sequence = i;
    ASSERT_TRUE(engine.AppendPCM(base::Context(), chunk));
  }
  // The wait comes before any further audio and before Stop, so a preview seen here can't have
  // been caused by the end of the body.
  ASSERT_TRUE(testkit::Eventually([&] { return count() >= 1; }, 20s)) << "no preview while the body streams";
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(deltas[0].Transient);
    EXPECT_EQ(deltas[0].Text, "we agreed");
  }
  for (int i = 2; i < 4; ++i) {
    chunk.Sequence = i;
    ASSERT_TRUE(engine.AppendPCM(base::Context(), chunk));
  }
  // The checks below read deltas without polling, so they hold only if Stop returns after the
  // final has been delivered.
  ASSERT_TRUE(engine.Stop(base::Context(), "meeting-live"));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(deltas.size(), 2u);
    EXPECT_TRUE(deltas[1].IsFinal);
    EXPECT_EQ(deltas[1].Text, "we agreed to ship it");
    // Sequence 0, not 1, shows that the final takes no new number after the preview.
    EXPECT_EQ(deltas[1].Sequence, 0) << "the final replaces its preview";
  }
  auto requests = LiveRequests();
  ASSERT_EQ(requests.size(), 1u) << "one chunked request for every chunk";
  // The whole query is compared as one string, so the order of the parameters counts as well as
  // their values.
  EXPECT_EQ(requests[0].value("query", ""),
            "channels=1&enable_vad=false&language=zh&model=funasr-nano&sample_format=s16le&sample_rate=16000");
  // Four chunks of 320 bytes make 1280, counted after Base64 decoding: nothing is lost, repeated
  // or sent still encoded.
  EXPECT_EQ(requests[0].value("body", "").size(), 1280u);
}

// An answer that ends after the first 320 bytes; the server reads no more than
// its small drain of the rest before it closes the connection.
class EarlyEndFunAsrTest : public LiveFunAsrTest {
 protected:
  Json Reply() const override {
    // The first chunk of the test below is 3200 bytes and so passes the 320-byte mark alone; "end"
    // then closes the answer while the meeting still has audio to send.
    return {{"live", {{{"after_bytes", 320}, {"sse", {R"({"type":"final","text":"bye"})"}}, {"end", true}}}}};
  }
};

TEST_F(EarlyEndFunAsrTest, AnAnswerThatEndsEarlyFailsOneChunkThenDropsTheRest) {
  liveASREngine engine(models_, std::make_shared<logger::Logger>(std::make_shared<NullLogs>()));
  MeetingRecord meeting;
  meeting.ID = "meeting-early";
  MeetingSettings settings;
  settings.ASRModelName = "funasr-nano";
  // Atomic because the callback may count on another thread than the one that polls it.
  std::atomic<int> finals{0};
  ASSERT_TRUE(engine.Start(base::Context(), meeting, settings, [&](const TranscriptDelta& d) {
    if (d.IsFinal) ++finals;
  }));
  PCMChunkInput chunk;
  chunk.MeetingID = "meeting-early";
  chunk.Source = "mix";
  chunk.DataBase64 = base::Base64Encode(std::string(3200, '\x01'));
  chunk.SampleRate = 16000;
  chunk.Channels = 1;
  chunk.BitsPerSample = 16;
  int failed = 0;
  for (int i = 0; i < 400; ++i) {  // 1.25 MB, far past the drain
    chunk.Sequence = i;
    if (!engine.AppendPCM(base::Context(), chunk)) ++failed;
    // Waiting after the first chunk makes sure the answer is over before the other 399 are sent,
    // so they all meet an ended stream instead of racing with it.
    if (i == 0) {
      ASSERT_TRUE(testkit::Eventually([&] { return finals.load() == 1; }, 20s));
    }
  }
  // Only the number of failures is fixed, not which chunk gets it, since that depends on when the
  // closed connection is noticed.
  EXPECT_EQ(failed, 1) << "the ended stream is reported once";
  // The failure was already reported through AppendPCM, so Stop is expected to succeed and not to
  // report it again.
  EXPECT_TRUE(engine.Stop(base::Context(), "meeting-early"));
}

}  // namespace
}  // namespace brindell::service::meeting
