#include "base/crypto.h"
#include "base/file.h"
#include "service/visualmonitor/panel.h"
#include "service/visualmonitor/service.h"
#include "service/visualmonitor/test_util.h"
#include "utils/image/image.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace brindell::service::visualmonitor {
namespace {

using namespace std::chrono_literals;
using testutil::MonitorFixture;
using testutil::Solid;
using testutil::WithCells;

class MonitorSessionTest : public MonitorFixture {};

TEST_F(MonitorSessionTest, StartNormalisesTheRequestAndRefusesWhatIsNotBuilt) {
  source_->Push(Solid(32, 32, 120));
  MonitorSession s = Start();
  EXPECT_EQ(s.SourceType, "desktop");
  EXPECT_EQ(s.Scope, "virtual");
  EXPECT_EQ(s.Source, "desktop:virtual");
  EXPECT_EQ(s.MaxFPS, 2);
  EXPECT_EQ(s.MinIntervalMs, 500);
  EXPECT_EQ(s.MaxImages, 2);
  EXPECT_TRUE(s.Status == "starting" || s.Status == "running") << s.Status;
  ASSERT_NO_FATAL_FAILURE(Parked(1));
  EXPECT_EQ(source_->Requests()[0].Scope, "virtual");

  MonitorSession primary = Start({.SourceType = " Desktop ", .Scope = "PRIMARY", .WorkThreadID = " t1 "});
  EXPECT_EQ(primary.SourceType, "desktop");
  EXPECT_EQ(primary.Source, "desktop:primary");
  EXPECT_EQ(primary.WorkThreadID, "t1");

  const std::vector<std::pair<MonitorStartRequest, std::string>> refused = {
      {{.SourceType = "window", .Scope = "nonsense"}, "window visual monitor is not implemented in v1"},
      {{.SourceType = " WINDOW "}, "window visual monitor is not implemented in v1"},
      {{.Scope = "all"}, "desktop monitor scope must be virtual or primary"},
      {{.SourceType = "camera"}, "visual monitor source_type must be desktop or window"},
  };
  for (const auto& [req, text] : refused) {
    auto r = svc_->StartSession(base::Context(), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), text);
  }
  EXPECT_EQ(svc_->ListSessions(base::Context()).size(), 2u);

  auto refusing = NewService(dir_.str(), nullptr, nullptr, [](const MonitorStartRequest& req) {
    return base::Result<std::shared_ptr<FrameSource>>(base::Err("no source for {}", req.SourceType));
  }, 0s, 0);
  auto r = refusing->StartSession(base::Context(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no source for desktop");
  EXPECT_TRUE(refusing->ListSessions(base::Context()).empty());
  auto unconfigured = NewService(dir_.str(), nullptr, nullptr, nullptr, 0s, 0);
  EXPECT_EQ(unconfigured->StartSession(base::Context(), {}).error().message(),
            "visual monitor frame source is not configured");
}

TEST(MonitorCapturePause, IsTheLongerOfTheIntervalAndOneFrame) {
  struct Case {
    double fps;
    std::int64_t interval_ms;
    std::chrono::nanoseconds pause;
  };
  for (const Case& c : std::vector<Case>{{2, 500, 500ms}, {10, 500, 500ms}, {1, 100, 1s}, {0.5, 500, 2s},
                                         {3, 1, 333333333ns}}) {
    EXPECT_EQ(capturePause({.MaxFPS = c.fps, .MinIntervalMs = c.interval_ms}).count(), c.pause.count())
        << c.fps << " " << c.interval_ms;
  }
  EXPECT_EQ(capturePause(normalizeStartRequest({})), 500ms);
  // Absurd rates and intervals saturate instead of wrapping round.
  EXPECT_GT(capturePause({.MaxFPS = 1e-300, .MinIntervalMs = 500}), std::chrono::hours(24 * 365));
  EXPECT_GT(capturePause({.MaxFPS = 2, .MinIntervalMs = INT64_MAX}), std::chrono::hours(24 * 365));
}

TEST_F(MonitorSessionTest, TheTaskWaitsThePauseOnTheClockBetweenCaptures) {
  source_->Push(Solid(32, 32, 120));
  struct Case {
    double fps;
    std::int64_t interval_ms;
    std::chrono::nanoseconds pause;
  };
  for (const Case& c : std::vector<Case>{{10, 500, 500ms}, {1, 100, 1s}, {0.5, 500, 2s}}) {
    const std::size_t before = source_->Calls();
    MonitorSession s = Start({.MaxFPS = c.fps, .MinIntervalMs = c.interval_ms});
    const std::size_t first = before + 1;  // the first capture comes at once
    ASSERT_NO_FATAL_FAILURE(Parked(first));
    clock_->Advance(c.pause - 1ms);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(source_->Calls(), first) << "captured before the pause was over";
    clock_->Advance(1ms);
    ASSERT_NO_FATAL_FAILURE(Parked(first + 1));
    auto times = source_->CallTimes();
    EXPECT_EQ(times[first] - times[first - 1], c.pause);
    ASSERT_TRUE(svc_->StopSession(base::Context(), s.ID));
  }
}

TEST_F(MonitorSessionTest, TheFirstFrameIsStoredWholeAndTold) {
  source_->Push(Solid(64, 48, 120));
  MonitorSession started = Start({.WorkThreadID = "thread-7"});
  ASSERT_NO_FATAL_FAILURE(Parked(1));
  MonitorSession s = Session(started.ID);
  EXPECT_EQ(s.Status, "running");
  EXPECT_EQ(s.Summary, "Initial visual frame captured.");
  EXPECT_EQ(s.RingSize, 1);
  EXPECT_EQ(s.EventCount, 1);
  ASSERT_TRUE(s.LastFrameAt && s.LastEventAt);

  std::vector<MonitorEvent> events = Events(s.ID);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "frame_changed");
  EXPECT_EQ(events[0].Confidence, 1.0);
  ASSERT_EQ(events[0].FrameRefs.size(), 1u);
  const VisualFrameRef& ref = events[0].FrameRefs[0];
  EXPECT_EQ(ref.Path, (dir_.path() / "visual-monitor" / s.ID / ("frame-" + ref.ID + ".png")).string());
  EXPECT_EQ(ref.MimeType, "image/png");
  EXPECT_EQ(ref.Width, 64);
  EXPECT_EQ(ref.Height, 48);
  auto png = base::ReadFile(ref.Path);
  ASSERT_TRUE(png);
  EXPECT_EQ(ref.Bytes, static_cast<std::int64_t>(png->size()));
  EXPECT_EQ(ref.SHA256, base::Sha256Hex(*png));
  auto decoded = utils::image::Decode(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rgba, Solid(64, 48, 120)->rgba);

  // Created, running, the event, then the session update of that frame.
  auto bus = recorder_.Events();
  std::vector<std::string> types;
  for (const auto& ev : bus) {
    if (ev.Data.value("session_id", "") == s.ID) types.push_back(ev.Type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{kBusSessionUpdated, kBusSessionUpdated, kBusMonitorEvent,
                                             kBusSessionUpdated}));
  auto told = recorder_.OfType(kBusMonitorEvent);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].Data["work_thread_id"], "thread-7");
  EXPECT_EQ(told[0].Data["event"]["summary"], "Initial visual frame captured.");
  EXPECT_EQ(bus.front().Data["session"]["status"], "starting");
  EXPECT_EQ(bus[1].Data["session"]["status"], "running");
}

// processFrame and recordCaptureFailure driven by hand on a session state.
class MonitorFrameTest : public MonitorFixture {
 protected:
  void Feed(const std::shared_ptr<FrameImage>& img) {
    svc_->processFrame(st_, img, "desktop:virtual", base::Time::Now());
  }
  sessionState st_;
  void SetUp() override {
    MonitorFixture::SetUp();
    st_.session.ID = "session-1";
    st_.session.Source = "desktop:virtual";
  }
};

TEST_F(MonitorFrameTest, AnRGBFrameIsStoredPixelForPixelAndItsRingCopyStaysRGB) {
  // Larger than a ring entry's share of the bound (64 MiB / 40), so the ring
  // holds a scaled copy.
  auto rgb = std::make_shared<FrameImage>();
  rgb->width = 1024;
  rgb->height = 768;
  rgb->channels = 3;
  rgb->rgba.resize(std::size_t{1024} * 768 * 3);
  for (std::size_t i = 0; i < rgb->rgba.size(); ++i) {
    rgb->rgba[i] = static_cast<unsigned char>(40 + (i / 3 % 7) * 20 + i % 3);
  }
  Feed(rgb);
  ASSERT_EQ(st_.keyFrames.size(), 1u);
  auto png = base::ReadFile(st_.keyFrames[0].Path);
  ASSERT_TRUE(png);
  auto decoded = utils::image::Decode(*png);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->rgba.size(), std::size_t{1024} * 768 * 4);
  std::size_t wrong = 0;
  for (std::size_t p = 0; p < std::size_t{1024} * 768; ++p) {
    const unsigned char* want = &rgb->rgba[p * 3];
    const unsigned char* got = &decoded->rgba[p * 4];
    wrong += got[0] != want[0] || got[1] != want[1] || got[2] != want[2] || got[3] != 255;
  }
  EXPECT_EQ(wrong, 0u);
  ASSERT_EQ(st_.ring.size(), 1u);
  const auto& held = st_.ring.back().frame.Image;
  ASSERT_TRUE(held);
  EXPECT_EQ(held->channels, 3);
  EXPECT_LE(static_cast<std::int64_t>(held->rgba.size()), kMaxHeldFrameBytes / (kMaxLiveSessions * kDefaultRingLimit));
  EXPECT_EQ(held->rgba.size(), static_cast<std::size_t>(held->width) * held->height * 3);
}

TEST_F(MonitorFrameTest, ABlackFrameChangesOnlyTheSummaryAndTimes) {
  auto grey = Solid(16, 16, 100);
  Feed(grey);
  const MonitorSession before = snapshot(st_);
  clock_->Advance(31s);
  Feed(Solid(16, 16, 4));  // mean 4.0 is still black
  MonitorSession after = snapshot(st_);
  EXPECT_EQ(after.Summary, "Latest captured frame was mostly black; frame skipped.");
  EXPECT_EQ(after.RingSize, before.RingSize);
  EXPECT_EQ(after.EventCount, 1);
  EXPECT_GE(*after.LastFrameAt, *before.LastFrameAt);
  EXPECT_EQ(st_.lastImage, grey);
  // The next frame is compared with the one before the black frame.
  Feed(Solid(16, 16, 100));
  EXPECT_EQ(snapshot(st_).EventCount, 1);
  EXPECT_EQ(snapshot(st_).RingSize, 2);
  Feed(Solid(16, 16, 5));  // just above black, and a change
  EXPECT_EQ(snapshot(st_).EventCount, 2);
}

TEST_F(MonitorFrameTest, AFrameCountsAsChangedFromAMeanDifferenceOf18) {
  // One pixel per cell: cell 0 is 0, the others 100.
  auto base = Solid(16, 16, 100);
  base->rgba[0] = base->rgba[1] = base->rgba[2] = 0;
  auto differing_by = [&](int last_cell_delta) {
    auto img = std::make_shared<FrameImage>(*base);
    auto set = [&](int cell, int grey) {
      unsigned char* p = &img->rgba[static_cast<std::size_t>(cell) * 4];
      p[0] = p[1] = p[2] = static_cast<unsigned char>(grey);
    };
    set(0, 255);                                 // one cell by 255
    for (int c = 1; c <= 43; ++c) set(c, 200);   // 43 cells by 100
    set(44, 100 + last_cell_delta);
    return img;
  };
  Feed(base);
  clock_->Advance(31s);
  Feed(differing_by(28));  // (255 + 4300 + 28) / 256 = 17.9
  EXPECT_EQ(snapshot(st_).EventCount, 1);
  Feed(base);  // the way back is as big: 17.9 again
  EXPECT_EQ(snapshot(st_).EventCount, 1);
  Feed(differing_by(53));  // (255 + 4300 + 53) / 256 = 18.0
  ASSERT_EQ(snapshot(st_).EventCount, 2);
  EXPECT_DOUBLE_EQ(st_.events.back().Confidence, 0.18);
  EXPECT_EQ(st_.events.back().Summary, "Visual frame changed.");
}

TEST_F(MonitorFrameTest, ASmallChangeIsStoredAsACropAndAWideOneWhole) {
  auto base = Solid(1920, 1080, 30);
  Feed(base);
  ASSERT_EQ(st_.keyFrames.size(), 1u);
  clock_->Advance(30s);
  auto corner = WithCells(*base, 0, 0, 5, 5, 230);
  Feed(corner);
  ASSERT_EQ(st_.regions.size(), 1u);
  EXPECT_EQ(st_.keyFrames.size(), 1u);
  const VisualRegionRef& roi = st_.regions[0];
  EXPECT_EQ(std::vector<std::int64_t>({roi.X, roi.Y, roi.Width, roi.Height}),
            std::vector<std::int64_t>({0, 0, 616, 353}));
  EXPECT_EQ(std::filesystem::path(roi.Path).filename(), "roi-" + roi.ID + ".png");
  auto png = base::ReadFile(roi.Path);
  ASSERT_TRUE(png);
  auto crop = utils::image::Decode(*png);
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->width, 616);
  EXPECT_EQ(crop->height, 353);
  EXPECT_EQ(crop->rgba[0], 230);  // a changed cell
  EXPECT_EQ(crop->rgba[(352 * 616 + 615) * 4], 30);  // the margin
  // The event tells of the change but lists no region.
  EXPECT_TRUE(st_.events.back().FrameRefs.empty());
  EXPECT_NEAR(st_.events.back().Confidence, 0.1953, 0.0001);

  clock_->Advance(30s);
  Feed(Solid(1920, 1080, 200));
  EXPECT_EQ(st_.regions.size(), 1u);
  ASSERT_EQ(st_.keyFrames.size(), 2u);
  EXPECT_EQ(st_.events.back().FrameRefs.size(), 1u);
  EXPECT_EQ(st_.keyFrames[1].Width, 1920);
}

TEST_F(MonitorFrameTest, AChangeInsideTheCooldownIsAbsorbedAndNeverToldLater) {
  auto base = Solid(160, 160, 30);
  auto changed = WithCells(*base, 0, 0, 8, 8, 230);
  Feed(base);
  clock_->Advance(10s);
  Feed(changed);  // absorbed: no file, no event, but the ring and reference move
  EXPECT_EQ(snapshot(st_).EventCount, 1);
  EXPECT_EQ(snapshot(st_).RingSize, 2);
  EXPECT_EQ(st_.lastImage, changed);
  clock_->Advance(10s);
  Feed(base);  // the change reverted, still inside the cooldown
  clock_->Advance(10s);
  Feed(base);  // past the cooldown the screen is as it was: nothing to tell
  EXPECT_EQ(snapshot(st_).EventCount, 1);
  EXPECT_EQ(snapshot(st_).Summary, "Initial visual frame captured.");
  EXPECT_EQ(st_.keyFrames.size(), 1u);
  EXPECT_TRUE(st_.regions.empty());
  EXPECT_EQ(recorder_.OfType(kBusMonitorEvent).size(), 1u);

  clock_->Advance(1s);
  Feed(changed);  // a change past the cooldown, measured against the frame just before
  ASSERT_EQ(snapshot(st_).EventCount, 2);
  EXPECT_EQ(st_.events.back().Summary, "Visual frame changed.");
  ASSERT_EQ(st_.regions.size(), 1u);
  EXPECT_EQ(st_.regions[0].X, 0);
  EXPECT_EQ(st_.regions[0].Width, 8 * 10 + 16);
  // A change that stays is absorbed too: it is the reference from then on.
  clock_->Advance(10s);
  Feed(base);
  clock_->Advance(30s);
  Feed(base);
  EXPECT_EQ(snapshot(st_).EventCount, 2);
  EXPECT_EQ(st_.regions.size(), 1u);
  EXPECT_EQ(st_.keyFrames.size(), 1u);
}

TEST_F(MonitorFrameTest, CaptureFailuresRewriteTheErrorEachTimeAndAreToldOncePerCooldown) {
  st_.session.Status = "running";
  for (int i = 0; i < 100; ++i) {  // one every 500 ms for 50 s
    svc_->recordCaptureFailure(st_, base::Error("capture #" + std::to_string(i)));
    MonitorSession s = snapshot(st_);
    EXPECT_EQ(s.LastError, "capture #" + std::to_string(i));
    EXPECT_EQ(s.Summary, "Visual capture failed: capture #" + std::to_string(i));
    EXPECT_EQ(s.Status, "running");
    clock_->Advance(500ms);
  }
  ASSERT_EQ(st_.events.size(), 2u);
  EXPECT_EQ(st_.events[0].Text, "capture #0");
  EXPECT_EQ(st_.events[1].Text, "capture #60");
  EXPECT_EQ(st_.events[1].Summary, "Visual capture failed.");
  EXPECT_EQ(st_.events[1].Confidence, 1.0);
  EXPECT_EQ(recorder_.OfType(kBusMonitorEvent).size(), 2u);
  EXPECT_EQ(recorder_.OfType(kBusSessionUpdated).size(), 100u);
  // The kinds keep their own cooldowns.
  Feed(Solid(16, 16, 100));
  EXPECT_EQ(st_.events.size(), 3u);
}

TEST_F(MonitorFrameTest, TheFiftyFirstEventDropsTheOldest) {
  for (int i = 0; i < 51; ++i) {
    svc_->recordCaptureFailure(st_, base::Error("capture #" + std::to_string(i)));
    clock_->Advance(30s);
  }
  EXPECT_EQ(snapshot(st_).EventCount, 50);
  EXPECT_EQ(st_.events.front().Text, "capture #1");
  EXPECT_EQ(st_.events.back().Text, "capture #50");
}

TEST_F(MonitorFrameTest, AFailingWriteLeavesTheEventWithoutFrames) {
  testkit::TempDir blocked;
  std::ofstream(blocked.path() / "visual-monitor") << "not a folder";
  auto svc = NewService(blocked.str(), nullptr, nullptr, nullptr, 0s, 0, ServiceOptions{.clock = clock_});
  svc->processFrame(st_, Solid(32, 32, 120), "desktop:virtual", base::Time::Now());
  ASSERT_EQ(st_.events.size(), 1u);
  EXPECT_TRUE(st_.events[0].FrameRefs.empty());
  EXPECT_FALSE(snapshot(st_).LastError.empty());
  EXPECT_TRUE(st_.keyFrames.empty());
  base::OrderedJson j = base::RecordToJSON(st_.events[0]);
  EXPECT_FALSE(j.contains("frame_refs")) << j.dump();
}

TEST_F(MonitorSessionTest, TheContextSpendsItsImageBudgetOnRegionsFirst) {
  // Frame 1 whole, four whole-screen changes, then two corner changes.
  const int w = 320, h = 160;
  for (int i = 0; i <= 4; ++i) source_->Push(Solid(w, h, static_cast<unsigned char>(30 + 50 * i)));
  auto last_whole = Solid(w, h, 230);
  source_->Push(WithCells(*last_whole, 0, 0, 8, 8, 20));  // a quarter of the cells
  source_->Push(WithCells(*last_whole, 0, 0, 8, 8, 120));
  MonitorSession s = Start({.MaxImages = 3});
  ASSERT_NO_FATAL_FAILURE(Parked(1));
  for (int i = 0; i < 6; ++i) ASSERT_NO_FATAL_FAILURE(Step(30s));

  auto ctx = svc_->GetVisualContext(base::Context(), {.SessionID = s.ID, .MaxImages = 10});
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->Events.size(), 7u);
  ASSERT_EQ(ctx->Regions.size(), 2u);
  ASSERT_EQ(ctx->Images.size(), 1u);
  EXPECT_GT(ctx->Regions[0].CreatedAt, ctx->Regions[1].CreatedAt);
  EXPECT_EQ(ctx->Images[0].Path, ctx->Events[4].FrameRefs[0].Path);  // the newest whole frame
  EXPECT_EQ(ctx->Source, "desktop:virtual");

  auto two = svc_->GetVisualContext(base::Context(), {.SessionID = s.ID, .MaxImages = 2});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Regions.size(), 2u);
  EXPECT_TRUE(two->Images.empty());
}

TEST_F(MonitorSessionTest, AContextWithoutStoredImagesLeavesTheirKeysOut) {
  source_->Push(base::Error("no display"));
  MonitorSession s = Start();
  ASSERT_NO_FATAL_FAILURE(Parked(1));
  auto ctx = svc_->GetVisualContext(base::Context(), {.SessionID = s.ID, .MaxImages = 0});
  ASSERT_TRUE(ctx);
  base::OrderedJson j = base::RecordToJSON(*ctx);
  EXPECT_FALSE(j.contains("images"));
  EXPECT_FALSE(j.contains("regions"));
  EXPECT_FALSE(j.contains("ocr_text"));
  ASSERT_EQ(j["events"].size(), 1u);
  EXPECT_EQ(j["events"][0]["kind"], "capture_failed");
  EXPECT_EQ(j["summary"], "Visual capture failed: no display");
}

TEST_F(MonitorSessionTest, StoppedSessionsStayReadableAndStopTwiceGivesTheSameRecord) {
  source_->Push(Solid(32, 32, 120));
  MonitorSession a = Start();
  ASSERT_NO_FATAL_FAILURE(Parked(1));
  MonitorSession b = Start();
  auto stopped = svc_->StopSession(base::Context(), " " + a.ID + " ");
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->Status, "stopped");
  EXPECT_EQ(stopped->Summary, "Visual monitor session stopped.");
  ASSERT_TRUE(stopped->StoppedAt);
  auto again = svc_->StopSession(base::Context(), a.ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(base::RecordToJSON(*again), base::RecordToJSON(*stopped));
  EXPECT_EQ(Session(a.ID).Status, "stopped");

  std::vector<MonitorSession> all = svc_->ListSessions(base::Context());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, a.ID);
  EXPECT_EQ(all[1].ID, b.ID);
  EXPECT_NE(all[1].Status, "stopped");

  auto missing = svc_->GetSession(base::Context(), "no-such-session");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "file does not exist");
  EXPECT_EQ(svc_->StopSession(base::Context(), "  ").error().message(), "session id is required");
  EXPECT_EQ(svc_->GetVisualContext(base::Context(), {}).error().message(), "session id is required");
}

// A source that does not return until released, whatever its context says.
class StuckSource final : public FrameSource, public FrameSourceCloser {
 public:
  base::Result<shell::Frame> Capture(const base::Context&, const MonitorStartRequest&) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return base::Err("released");
  }
  base::Status Close() override {
    closed_ = true;
    return base::Err("close failed");
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::atomic<bool> closed_{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

TEST_F(MonitorSessionTest, CloseGivesUpOnAStuckSourceAfterFiveSecondsAndStopsTheOthers) {
  auto stuck = std::make_shared<StuckSource>();
  source_->Push(Solid(32, 32, 120));
  svc_ = NewService(dir_.str(), recorder_.bus(), nullptr,
                    [&](const MonitorStartRequest& req) -> base::Result<std::shared_ptr<FrameSource>> {
                      if (req.Purpose == "stuck") return std::shared_ptr<FrameSource>(stuck);
                      return std::shared_ptr<FrameSource>(source_);
                    },
                    0s, 0, ServiceOptions{.clock = clock_});
  // Another scope: sessions of one scope share their captures, so a sibling
  // would wait for the stuck one.
  MonitorSession hung = Start({.Scope = "primary", .Purpose = "stuck"});
  stuck->WaitEntered();
  MonitorSession fine = Start();
  ASSERT_NO_FATAL_FAILURE(Parked(1));  // the fine session waits for its next turn

  auto closing = std::async(std::launch::async, [&] { return svc_->Close(); });
  ASSERT_TRUE(testkit::Eventually([&] { return clock_->Waiters() >= 2; }));
  clock_->Advance(4900ms);
  EXPECT_EQ(closing.wait_for(30ms), std::future_status::timeout);
  clock_->Advance(100ms);
  base::Status closed = closing.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "context deadline exceeded");
  ASSERT_TRUE(testkit::Eventually([&] { return Session(fine.ID).Status == "stopped"; }));
  EXPECT_EQ(Session(hung.ID).Status, "stopping");

  stuck->Release();
  ASSERT_TRUE(testkit::Eventually([&] { return Session(hung.ID).Status == "stopped"; }));
  EXPECT_TRUE(stuck->closed_);  // its failing Close was only logged
  // The service keeps no closed state.
  MonitorSession later = Start();
  EXPECT_TRUE(later.Status == "starting" || later.Status == "running");
}

TEST_F(MonitorSessionTest, ThePanelServiceReadsRecordsAndClosesAtShutdown) {
  source_->Push(Solid(32, 32, 120));
  auto panel = NewVisualMonitorPanelService(svc_);
  EXPECT_EQ(panel->Name(), "VisualMonitorService");
  nlohmann::json args = nlohmann::json::array();
  args.push_back(nlohmann::json{{"scope", "primary"}});
  auto started = (*panel->FindMethod("StartSession"))(base::Context(), args);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ((*started)["source"], "desktop:primary");
  nlohmann::json bad_args = nlohmann::json::array();
  bad_args.push_back(nlohmann::json{{"max_fps", "fast"}});
  auto bad = (*panel->FindMethod("StartSession"))(base::Context(), bad_args);
  EXPECT_FALSE(bad);
  const std::string id = (*started)["id"].get<std::string>();
  auto got = (*panel->FindMethod("GetSession"))(base::Context(), nlohmann::json::array({id}));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["id"], id);
  panel->OnShutdown();
  EXPECT_EQ(Session(id).Status, "stopped");
}

}  // namespace
}  // namespace brindell::service::visualmonitor
