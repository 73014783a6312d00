#include "service/meeting/capture_session.h"

#include "logger/logger.h"
#include "service/meeting/test_util.h"
#include "testing/common/fake_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace brindell::service::meeting {
namespace {

using std::chrono::milliseconds;

// A session over the scripted capture whose store hook records each frame
// and then moves the fake clock on by step, so every frame the consumer
// takes lasts step of the session's time.
class CaptureSessionTest : public ::testing::Test {
 protected:
  base::Result<std::shared_ptr<activeCaptureSession>> Start(std::vector<std::string> sources, bool paused = false) {
    captureSessionHooks hooks;
    hooks.logger = std::make_shared<logger::Logger>(logs_);
    hooks.clock = clock_;
    hooks.emit = [this](const std::string& name, const base::OrderedJson& data) {
      std::lock_guard lock(mu_);
      events_.push_back({name, nlohmann::json::parse(data.dump())});
    };
    hooks.store = [this](const capture::PCMFrame& frame, const base::Context&) {
      {
        std::lock_guard lock(mu_);
        stored_.push_back(frame);
      }
      clock_->Advance(step_);
      return base::Ok();
    };
    return activeCaptureSession::Start(
        ctx_, *capture_, tasks_,
        {.meetingID = "meeting-t", .options = {.Enabled = true, .Sources = std::move(sources)}, .paused = paused},
        std::move(hooks));
  }

  void Push(const std::string& source, std::int64_t seq) {
    capture::PCMFrame f;
    f.Source = source;
    f.Data = std::string(320, '\x07');
    f.SampleRate = 16000;
    f.Channels = 1;
    f.BitsPerSample = 16;
    f.Sequence = seq;
    ASSERT_TRUE(capture_->queue->Send(ctx_, std::move(f)));
  }

  std::vector<nlohmann::json> Events(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& [n, data] : events_) {
      if (n == name) out.push_back(data);
    }
    return out;
  }

  base::Context ctx_;
  std::shared_ptr<testkit::FakeClock> clock_ = std::make_shared<testkit::FakeClock>();
  milliseconds step_{0};
  std::shared_ptr<testutil::MeetingLogs> logs_ = std::make_shared<testutil::MeetingLogs>();
  std::shared_ptr<testutil::ScriptedCapture> capture_ = std::make_shared<testutil::ScriptedCapture>();
  std::mutex mu_;  // guards events_ and stored_
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<capture::PCMFrame> stored_;
  base::TaskGroup tasks_;  // last: the consumers end before the rest goes
};

TEST_F(CaptureSessionTest, ASilentSourceIsReportedOnceThreeSecondsIn) {
  step_ = milliseconds(500);
  auto s = Start({"mic", "speaker"});
  ASSERT_TRUE(s) << s.error().message();
  // Six seconds of the microphone alone; the speaker never sends.
  for (int i = 0; i < 12; ++i) Push("mic", i);
  ASSERT_TRUE((*s)->Stop(ctx_));

  auto warnings = Events("meeting.audio.warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["source"], "speaker");
  EXPECT_EQ(warnings[0]["error"], "audio capture source has no PCM frames");
  auto logged = logs_->Of("meeting capture source has no PCM frames");
  ASSERT_EQ(logged.size(), 1u);
  std::int64_t elapsed = -1;
  for (const auto& a : logged[0].attrs) {
    if (a.key == "elapsed_ms") elapsed = std::get<std::int64_t>(a.value);
  }
  // The first tick at or past three seconds: six frames of 500 ms.
  EXPECT_EQ(elapsed, 3000);
}

TEST_F(CaptureSessionTest, LevelsAreSentAtMostOnceAQuarterSecond) {
  struct Case {
    milliseconds step;
    std::vector<std::int64_t> sequences;
  };
  const std::vector<Case> cases = {
      {milliseconds(0), {0}},
      {milliseconds(100), {0, 3, 6, 9}},
      {milliseconds(250), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.count());
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    step_ = c.step;
    auto s = Start({"mic"});
    ASSERT_TRUE(s) << s.error().message();
    for (int i = 0; i < 10; ++i) Push("mic", i);
    ASSERT_TRUE((*s)->Stop(ctx_));
    std::vector<std::int64_t> sent;
    for (const auto& level : Events("meeting.audio.level")) {
      EXPECT_EQ(level["source"], "mic");
      sent.push_back(level["sequence"].get<std::int64_t>());
    }
    EXPECT_EQ(sent, c.sequences);
  }
}

TEST_F(CaptureSessionTest, AFrameWithoutPartnerIsMixedAloneOnTheTickOnceTheClockPassesTheMixWait) {
  step_ = milliseconds(200);
  auto s = Start({});
  ASSERT_TRUE(s) << s.error().message();
  // No speaker frame ever comes: each microphone frame waits 150 ms of the
  // session's clock for it, and is mixed on the first tick after; the last
  // one only by the stop.
  for (int i = 0; i < 3; ++i) Push("mic", i);
  ASSERT_TRUE((*s)->Stop(ctx_));
  std::vector<std::string> order;
  {
    std::lock_guard lock(mu_);
    for (const auto& f : stored_) order.push_back(f.Source + std::to_string(f.Sequence));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"mic0", "mic1", "mix0", "mix1", "mic2", "mix2"}));
}

TEST_F(CaptureSessionTest, StartingPausedDropsWhatCameBeforeThePause) {
  capture::PCMFrame early;
  early.Source = "mic";
  early.Data = std::string(320, '\x05');
  early.SampleRate = 16000;
  early.Channels = 1;
  early.BitsPerSample = 16;
  capture_->early = {early, early};
  auto s = Start({"mic"}, true);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(capture_->session->paused);
  ASSERT_TRUE((*s)->Stop(ctx_));
  std::lock_guard lock(mu_);
  EXPECT_TRUE(stored_.empty());
}

}  // namespace
}  // namespace brindell::service::meeting
