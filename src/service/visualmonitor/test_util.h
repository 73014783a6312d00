// The visual monitor's test kit: images of known content, a frame source
// that plays a script and notes the fake-clock time of every call, a bus
// that records what was published, and a fixture whose capture task is
// stepped by moving the fake clock.
#pragma once

#include "base/text/record_json.h"
#include "event/event.h"
#include "service/visualmonitor/service.h"
#include "testing/common/fake_clock.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace brindell::service::visualmonitor::testutil {

// A w x h image of one grey level, alpha 255.
inline std::shared_ptr<FrameImage> Solid(int w, int h, unsigned char grey) {
  auto img = std::make_shared<FrameImage>();
  img->width = w;
  img->height = h;
  img->rgba.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, grey);
  for (std::size_t i = 3; i < img->rgba.size(); i += 4) img->rgba[i] = 255;
  return img;
}

// base with the pixels of the grid cells [c0, c1) x [r0, r1) (16 x 16 grid) set to grey.
inline std::shared_ptr<FrameImage> WithCells(const FrameImage& base, int c0, int r0, int c1, int r1,
                                             unsigned char grey) {
  auto img = std::make_shared<FrameImage>(base);
  for (int y = r0 * img->height / 16; y < r1 * img->height / 16; ++y) {
    for (int x = c0 * img->width / 16; x < c1 * img->width / 16; ++x) {
      unsigned char* p = &img->rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(img->width) +
                                     static_cast<std::size_t>(x)) * 4];
      p[0] = p[1] = p[2] = grey;
    }
  }
  return img;
}

// Plays its steps in order, the last one again once they are used up.
class ScriptedSource final : public FrameSource {
 public:
  using Step = std::variant<std::shared_ptr<const FrameImage>, base::Error>;

  explicit ScriptedSource(std::shared_ptr<const base::Clock> clock) : clock_(std::move(clock)) {}

  void Push(Step step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  base::Result<Frame> Capture(const base::Context&, const MonitorStartRequest& req) override {
    std::lock_guard lock(mu_);
    calls_.push_back(clock_->Now());
    requests_.push_back(req);
    if (steps_.empty()) return base::Err("script is empty");
    Step step = steps_.front();
    if (steps_.size() > 1) steps_.pop_front();
    if (auto* err = std::get_if<base::Error>(&step)) return tl::unexpected(*err);
    // No label and no time: the monitor fills them in.
    return Frame{std::get<std::shared_ptr<const FrameImage>>(step), "", {}};
  }
  std::size_t Calls() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  std::vector<base::Clock::TimePoint> CallTimes() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<MonitorStartRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::shared_ptr<const base::Clock> clock_;
  mutable std::mutex mu_;  // guards everything below
  std::deque<Step> steps_;
  std::vector<base::Clock::TimePoint> calls_;
  std::vector<MonitorStartRequest> requests_;
};

// Every event published on the bus, on the publishing thread, in order.
class RecordingBus {
 public:
  RecordingBus() : bus_(std::make_shared<event::EventManager>()) {
    bus_->SetPanelEventEmit([this](const event::Event& ev) {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
    });
  }
  ~RecordingBus() { bus_->SetPanelEventEmit(nullptr); }
  const std::shared_ptr<event::EventManager>& bus() const { return bus_; }
  std::vector<event::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<event::Event> OfType(std::string_view type) const {
    std::vector<event::Event> out;
    for (auto& ev : Events()) {
      if (ev.Type == type) out.push_back(ev);
    }
    return out;
  }

 private:
  std::shared_ptr<event::EventManager> bus_;
  mutable std::mutex mu_;  // guards events_
  std::vector<event::Event> events_;
};

class MonitorFixture : public ::testing::Test {
 protected:
  void SetUp() override { MakeService(std::chrono::nanoseconds::zero(), 0); }
  void TearDown() override { svc_.reset(); }

  void MakeService(std::chrono::nanoseconds cooldown, std::int64_t ring_limit) {
    svc_.reset();
    svc_ = NewService(dir_.str(), recorder_.bus(), nullptr,
                      [source = source_](const MonitorStartRequest&) -> base::Result<std::shared_ptr<FrameSource>> {
                        return std::shared_ptr<FrameSource>(source);
                      },
                      cooldown, ring_limit, ServiceOptions{.clock = clock_});
  }

  MonitorSession Start(MonitorStartRequest req = {}) {
    auto s = svc_->StartSession(base::Context(), req);
    EXPECT_TRUE(s) << s.error().message();
    return s.value_or(MonitorSession{});
  }
  // Waits until the task has made `calls` captures and waits for its next turn.
  void Parked(std::size_t calls) {
    ASSERT_TRUE(testkit::Eventually([&] { return source_->Calls() >= calls && clock_->Waiters() >= 1; }))
        << "calls " << source_->Calls() << " waiters " << clock_->Waiters();
    ASSERT_EQ(source_->Calls(), calls);
  }
  // The next capture, d after the last one ended.
  void Step(std::chrono::nanoseconds d) {
    const std::size_t n = source_->Calls();
    ASSERT_NO_FATAL_FAILURE(Parked(n));
    clock_->Advance(d);
    ASSERT_NO_FATAL_FAILURE(Parked(n + 1));
  }
  MonitorSession Session(const std::string& id) {
    auto s = svc_->GetSession(base::Context(), id);
    EXPECT_TRUE(s) << s.error().message();
    return s.value_or(MonitorSession{});
  }
  std::vector<MonitorEvent> Events(const std::string& id) {
    auto c = svc_->GetVisualContext(base::Context(), {.SessionID = id, .MaxImages = 0});
    EXPECT_TRUE(c) << c.error().message();
    return c ? c->Events : std::vector<MonitorEvent>{};
  }

  testkit::TempDir dir_;
  std::shared_ptr<testkit::FakeClock> clock_ = std::make_shared<testkit::FakeClock>();
  RecordingBus recorder_;
  std::shared_ptr<ScriptedSource> source_ = std::make_shared<ScriptedSource>(clock_);
  std::shared_ptr<MonitorService> svc_;
};

}  // namespace brindell::service::visualmonitor::testutil
