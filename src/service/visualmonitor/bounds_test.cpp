#include "base/error/invalid_request.h"
#include "base/text/text.h"
#include "service/visualmonitor/panel.h"
#include "shell/bridge/services.h"
#include "service/visualmonitor/service.h"
#include "service/visualmonitor/test_util.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

namespace brindell::service::visualmonitor {
namespace {

using namespace std::chrono_literals;
using testutil::Solid;

class MonitorBoundsTest : public testutil::MonitorFixture {
 protected:
  void WithOptions(ServiceOptions options) {
    options.clock = clock_;
    svc_.reset();
    svc_ = NewService(dir_.str(), recorder_.bus(), nullptr,
                      [source = source_](const MonitorStartRequest&) -> base::Result<std::shared_ptr<FrameSource>> {
                        return std::shared_ptr<FrameSource>(source);
                      },
                      0s, 0, options);
  }
  // Waits until `waiters` tasks wait for their next turn after `calls` captures.
  void AllParked(std::size_t calls, int waiters) {
    ASSERT_TRUE(testkit::Eventually([&] { return source_->Calls() >= calls && clock_->Waiters() >= waiters; }))
        << "calls " << source_->Calls() << " waiters " << clock_->Waiters();
    ASSERT_EQ(source_->Calls(), calls);
  }
};

TEST_F(MonitorBoundsTest, AStartPastTheCapIsRefusedUntilASessionEnds) {
  source_->Push(Solid(32, 32, 120));
  std::vector<MonitorSession> running;
  for (std::int64_t i = 0; i < kMaxLiveSessions; ++i) running.push_back(Start({.Scope = i % 2 ? "primary" : ""}));
  auto refused = svc_->StartSession(base::Context(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "too many monitor sessions (8)");
  EXPECT_EQ(refused.error().code(), kTooManySessionsCode);
  EXPECT_EQ(svc_->ListSessions(base::Context()).size(), static_cast<std::size_t>(kMaxLiveSessions));
  // The page hears a refusal of its own, answered as a conflict, not a failure of ours.
  auto panel = NewVisualMonitorPanelService(svc_);
  auto page = (*panel->FindMethod("StartSession"))(base::Context(), nlohmann::json::array({nlohmann::json::object()}));
  ASSERT_FALSE(page);
  EXPECT_EQ(base::ClientFaultStatus(page.error()), 409);
  EXPECT_EQ(shell::PanelErrorValue(page.error()),
            (nlohmann::json{{"code", "monitor_sessions_full"}, {"message", "too many monitor sessions (8)"}}));

  // A stopped session stays readable but no longer counts.
  ASSERT_TRUE(svc_->StopSession(base::Context(), running[3].ID));
  Start();
  EXPECT_FALSE(svc_->StartSession(base::Context(), {}));
  EXPECT_EQ(svc_->ListSessions(base::Context()).size(), static_cast<std::size_t>(kMaxLiveSessions) + 1);
}

TEST_F(MonitorBoundsTest, SessionsOfOneScopeShareOneCapture) {
  source_->Push(Solid(32, 32, 120));
  MonitorSession a = Start();
  ASSERT_NO_FATAL_FAILURE(AllParked(1, 1));
  MonitorSession b = Start();  // its first capture is its own: a kept nothing while alone
  ASSERT_NO_FATAL_FAILURE(AllParked(2, 2));
  for (std::size_t step = 1; step <= 3; ++step) {
    clock_->Advance(500ms);
    ASSERT_NO_FATAL_FAILURE(AllParked(2 + step, 2));
    const auto ring = static_cast<std::int64_t>(1 + step);
    ASSERT_TRUE(testkit::Eventually([&] { return Session(a.ID).RingSize == ring && Session(b.ID).RingSize == ring; }));
  }
  EXPECT_EQ(Session(a.ID).RingSize, 4);
  EXPECT_EQ(Session(b.ID).RingSize, 4);

  // Another scope captures for itself.
  Start({.Scope = "primary"});
  ASSERT_NO_FATAL_FAILURE(AllParked(6, 3));
  clock_->Advance(500ms);
  ASSERT_NO_FATAL_FAILURE(AllParked(8, 3));
}

TEST_F(MonitorBoundsTest, AFrameTheSessionsOfAScopeStoreIsEncodedOnceAndLinked) {
  source_->Push(Solid(64, 64, 120));
  MonitorSession a = Start(), b = Start();
  ASSERT_TRUE(testkit::Eventually([&] { return clock_->Waiters() >= 2; }));
  std::vector<VisualFrameRef> first;
  for (const auto& s : {a, b}) {
    auto c = svc_->GetVisualContext(base::Context(), {.SessionID = s.ID});
    ASSERT_TRUE(c && c->Images.size() == 1) << "each session stores its first frame";
    first.push_back(c->Images[0]);
  }
  EXPECT_NE(first[0].Path, first[1].Path);
  EXPECT_NE(first[0].ID, first[1].ID);
  EXPECT_EQ(first[0].SHA256, first[1].SHA256);
  EXPECT_EQ(first[0].Bytes, first[1].Bytes);
  EXPECT_EQ(std::filesystem::hard_link_count(first[0].Path), 2u) << "one file under both names";
  EXPECT_TRUE(std::filesystem::equivalent(first[0].Path, first[1].Path));
}

// A new picture for every capture; counts the captures asked while an
// earlier picture was still held by anyone. Closed, it keeps a capture
// waiting until it opens.
class FreshSource final : public FrameSource {
 public:
  explicit FreshSource(bool open = true) : open_(open) {}
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  base::Result<Frame> Capture(const base::Context&, const MonitorStartRequest&) override {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, testkit::kWaitLimit, [&] { return open_; })) return base::Err("the source never opened");
    for (const auto& w : made_) overlaps_ += w.expired() ? 0 : 1;
    auto img = Solid(256, 256, 120);
    made_.push_back(img);
    return Frame{img, "", {}};
  }
  std::size_t Calls() const {
    std::lock_guard lock(mu_);
    return made_.size();
  }
  int Overlaps() const {
    std::lock_guard lock(mu_);
    return overlaps_;
  }

 private:
  mutable std::mutex mu_;  // guards the three below
  std::condition_variable cv_;
  bool open_;
  std::vector<std::weak_ptr<const FrameImage>> made_;
  int overlaps_ = 0;
};

TEST_F(MonitorBoundsTest, AScopeCapturesAgainOnlyOnceNoSessionWorksOnItsLastFrame) {
  // One session's processing of its first frame is held up in its event's
  // publication, while the other session is ready for its next turn.
  auto bus = std::make_shared<event::EventManager>();
  std::mutex held_mu;
  std::condition_variable held_cv;
  bool held = false, released = false;
  bus->SetPanelEventEmit([&](const event::Event& ev) {
    if (ev.Type != kBusMonitorEvent) return;
    std::unique_lock lock(held_mu);
    if (held) return;
    held = true;
    held_cv.notify_all();
    held_cv.wait(lock, [&] { return released; });
  });
  auto release = [&] {
    std::lock_guard lock(held_mu);
    released = true;
    held_cv.notify_all();
  };
  struct releaseAtEnd {
    std::function<void()> f;
    ~releaseAtEnd() { f(); }
  } at_end{release};
  // Closed until both sessions are in the scope: a first capture made while
  // the first session was alone would be its own, and the second session's
  // would then wait for the held one.
  auto source = std::make_shared<FreshSource>(false);
  svc_.reset();
  // Frames larger than a ring's share: the rings keep scaled copies only.
  svc_ = NewService(dir_.str(), bus, nullptr,
                    [source](const MonitorStartRequest&) -> base::Result<std::shared_ptr<FrameSource>> {
                      return std::shared_ptr<FrameSource>(source);
                    },
                    0s, 0, ServiceOptions{.clock = clock_, .held_frame_bytes = 64 << 10});
  Start();
  Start();
  source->Open();
  ASSERT_TRUE(testkit::Eventually([&] {
    std::lock_guard lock(held_mu);
    return held && clock_->Waiters() >= 1;
  }));
  ASSERT_EQ(source->Calls(), 1u) << "the two sessions share their first capture";
  clock_->Advance(500ms);
  ASSERT_TRUE(testkit::Eventually([&] { return clock_->Waiters() == 0 || source->Calls() > 1; }));
  // The other session now wants a new frame; it must not be taken while
  // the first one is still being processed. (No capture is the right answer,
  // so this wait is a short one.)
  testkit::Eventually([&] { return source->Calls() > 1; }, 1s);
  release();
  ASSERT_TRUE(testkit::Eventually([&] { return source->Calls() >= 2; }));
  EXPECT_EQ(source->Overlaps(), 0) << "a capture was taken beside a frame still in use";
  svc_.reset();
}

TEST_F(MonitorBoundsTest, TheRingsStayUnderTheMemoryBoundWithFramesLargerThanIt) {
  constexpr std::int64_t kBudget = 2 << 20;
  WithOptions({.held_frame_bytes = kBudget});
  auto big = Solid(1024, 1024, 120);  // 4 MiB, twice the whole bound
  source_->Push(big);
  std::vector<MonitorSession> sessions;
  for (std::int64_t i = 0; i < kMaxLiveSessions; ++i) sessions.push_back(Start());
  ASSERT_TRUE(testkit::Eventually([&] { return clock_->Waiters() >= kMaxLiveSessions; }));
  for (int step = 0; step < 6; ++step) {
    clock_->Advance(500ms);
    ASSERT_TRUE(testkit::Eventually([&] {
      if (clock_->Waiters() < kMaxLiveSessions) return false;
      for (const auto& s : sessions) {
        if (Session(s.ID).RingSize != std::min(step + 2, 5)) return false;
      }
      return true;
    })) << "step " << step;
    EXPECT_LE(svc_->HeldFrameBytes(), kBudget);
  }
  EXPECT_GT(svc_->HeldFrameBytes(), 0);
  // The stored frame is the whole one all the same.
  auto c = svc_->GetVisualContext(base::Context(), {.SessionID = sessions[0].ID});
  ASSERT_TRUE(c && !c->Images.empty());
  EXPECT_EQ(c->Images[0].Width, 1024);
  EXPECT_EQ(c->Images[0].Height, 1024);

  ASSERT_TRUE(svc_->Close());
  EXPECT_EQ(svc_->HeldFrameBytes(), 0);
}

TEST_F(MonitorBoundsTest, ASessionEndsOnItsOwnAtItsLongestLifetime) {
  source_->Push(Solid(32, 32, 120));
  MonitorSession s = Start();
  ASSERT_NO_FATAL_FAILURE(Parked(1));
  ASSERT_NO_FATAL_FAILURE(Step(kMaxSessionLifetime - 1min));
  EXPECT_EQ(Session(s.ID).Status, "running");
  clock_->Advance(1min);
  ASSERT_TRUE(testkit::Eventually([&] { return Session(s.ID).Status == "stopped"; }));
  MonitorSession ended = Session(s.ID);
  EXPECT_EQ(ended.Summary, "Visual monitor session stopped: it reached its longest lifetime of 1h0m0s.");
  EXPECT_TRUE(ended.StoppedAt.has_value());
  EXPECT_EQ(source_->Calls(), 2u);
  auto updates = recorder_.OfType(kBusSessionUpdated);
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().Data.at("session").get<base::Json>()["status"], "stopped");
  // Its slot is free again, and stopping it is answered at once.
  EXPECT_EQ(svc_->StopSession(base::Context(), s.ID)->Status, "stopped");
}

TEST_F(MonitorBoundsTest, StoredFilesStayUnderTheBoundWithTheOldestRemovedFirst) {
  auto dark = Solid(64, 64, 60), light = Solid(64, 64, 200);
  const auto dark_png = encodePNG(*dark), light_png = encodePNG(*light);
  ASSERT_TRUE(dark_png && light_png);
  // Room for two files, whichever two, never three.
  const auto small = static_cast<std::int64_t>(std::min(dark_png->size(), light_png->size()));
  WithOptions({.stored_bytes = static_cast<std::int64_t>(dark_png->size() + light_png->size()) + small / 2});
  for (const auto& img : {dark, light, dark, light, dark}) source_->Push(img);
  MonitorSession s = Start({.MaxImages = 10});
  ASSERT_NO_FATAL_FAILURE(Parked(1));
  for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(Step(kDefaultCooldown));

  // The events as they went out named every file written.
  std::vector<std::string> written;
  for (auto& ev : recorder_.OfType(kBusMonitorEvent)) {
    for (const auto& ref : ev.Data["event"]["frame_refs"]) written.push_back(ref["path"].get<std::string>());
  }
  ASSERT_EQ(written.size(), 5u);
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(std::filesystem::exists(written[i]), i >= 3) << i;
  }
  // The events held now name only the files still there.
  const std::vector<MonitorEvent> held = Events(s.ID);
  ASSERT_EQ(held.size(), 5u);
  for (std::size_t i = 0; i < held.size(); ++i) {
    ASSERT_EQ(held[i].FrameRefs.size(), i >= 3 ? 1u : 0u) << i;
    if (i >= 3) EXPECT_EQ(held[i].FrameRefs[0].Path, written[i]);
  }
  std::size_t on_disk = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(svc_->framesDir() + "/" + s.ID)) ++on_disk;
  EXPECT_EQ(on_disk, 2u);
  // The context offers only files that are still there, newest first.
  auto c = svc_->GetVisualContext(base::Context(), {.SessionID = s.ID});
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Images.size(), 2u);
  EXPECT_EQ(c->Images[0].Path, written[4]);
  EXPECT_EQ(c->Images[1].Path, written[3]);
}

}  // namespace
}  // namespace brindell::service::visualmonitor
