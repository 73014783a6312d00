#include "service/visualmonitor/service.h"

#include "base/crypto.h"
#include "base/error/errno_detail.h"
#include "base/error/invalid_request.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "config/paths.h"
#include "event/event.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace brindell::service::visualmonitor {
namespace {

// The platform's not-exist error, which skill control answers as "not_found"
// and the panel as the page's mistake.
base::Error SessionNotFound() {
  return base::Error("file does not exist", std::string(base::kRequestNotFoundCode))
      .WithDetail(std::make_shared<base::ErrnoDetail>(ENOENT));
}

std::string Lower(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

}  // namespace

MonitorStartRequest normalizeStartRequest(MonitorStartRequest req) {
  req.SourceType = Lower(req.SourceType);
  if (req.SourceType.empty()) req.SourceType = "desktop";
  req.Scope = Lower(req.Scope);
  if (req.Scope.empty()) req.Scope = "virtual";
  req.WindowTitle = std::string(base::TrimSpace(req.WindowTitle));
  req.HWND = std::string(base::TrimSpace(req.HWND));
  req.WorkThreadID = std::string(base::TrimSpace(req.WorkThreadID));
  req.Purpose = std::string(base::TrimSpace(req.Purpose));
  if (!(req.MaxFPS > 0)) req.MaxFPS = 2.0;
  if (req.MinIntervalMs <= 0) req.MinIntervalMs = 500;
  if (req.MaxImages <= 0) req.MaxImages = 2;
  return req;
}

base::Status validateStartRequest(const MonitorStartRequest& req) {
  if (req.SourceType == "window") return base::Err("window visual monitor is not implemented in v1");
  if (req.SourceType == "desktop") {
    if (req.Scope != "virtual" && req.Scope != "primary") {
      return base::Err("desktop monitor scope must be virtual or primary");
    }
    return base::Ok();
  }
  return base::Err("visual monitor source_type must be desktop or window");
}

std::string sourceLabel(const MonitorStartRequest& req) { return "desktop:" + req.Scope; }

std::chrono::nanoseconds capturePause(const MonitorStartRequest& req) {
  // Saturate instead of overflowing on absurd requests.
  constexpr std::int64_t kMaxMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::nanoseconds::max()).count() / 2;
  std::chrono::nanoseconds pause = std::chrono::milliseconds(std::min(req.MinIntervalMs, kMaxMs));
  if (req.MaxFPS > 0) {
    const double ns = 1e9 / req.MaxFPS;
    const double cap = static_cast<double>(std::chrono::nanoseconds::max().count() / 2);
    const std::chrono::nanoseconds frame(static_cast<std::int64_t>(std::min(ns, cap)));
    if (frame > pause) pause = frame;
  }
  if (pause <= std::chrono::nanoseconds::zero()) pause = kDefaultPause;
  return pause;
}

MonitorSession snapshotLocked(const sessionState& st) {
  MonitorSession copy = st.session;
  copy.RingSize = static_cast<std::int64_t>(st.ring.size());
  copy.EventCount = static_cast<std::int64_t>(st.events.size());
  return copy;
}

MonitorSession snapshot(const sessionState& st) {
  std::shared_lock lock(st.mu);
  return snapshotLocked(st);
}

template <class Ref>
static std::vector<Ref> LatestRefs(const std::vector<Ref>& refs, std::int64_t budget) {
  if (budget <= 0 || refs.empty()) return {};
  const std::size_t n = std::min(refs.size(), static_cast<std::size_t>(budget));
  std::vector<Ref> out(refs.end() - static_cast<std::ptrdiff_t>(n), refs.end());
  std::stable_sort(out.begin(), out.end(), [](const Ref& a, const Ref& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

std::vector<VisualFrameRef> latestFrameRefs(const std::vector<VisualFrameRef>& refs, std::int64_t budget) {
  return LatestRefs(refs, budget);
}

std::vector<VisualRegionRef> latestRegionRefs(const std::vector<VisualRegionRef>& refs, std::int64_t budget) {
  return LatestRefs(refs, budget);
}

MonitorService::MonitorService(std::string frames_dir, std::shared_ptr<event::EventManager> events,
                               std::shared_ptr<logger::Logger> logger, FrameSourceFactory factory,
                               std::chrono::nanoseconds cooldown, std::int64_t ring_limit, ServiceOptions options)
    : dataDir_(std::move(frames_dir)),
      events_(std::move(events)),
      logger_(logger ? std::move(logger) : logger::ProcessLogger()),
      factory_(std::move(factory)),
      cooldown_(cooldown > std::chrono::nanoseconds::zero() ? cooldown : kDefaultCooldown),
      ringLimit_(ring_limit > 0 ? ring_limit : kDefaultRingLimit),
      clock_(options.clock ? std::move(options.clock) : base::SteadyClock()),
      maxSessions_(options.max_sessions > 0 ? options.max_sessions : kMaxLiveSessions),
      heldBudget_(options.held_frame_bytes > 0 ? options.held_frame_bytes : kMaxHeldFrameBytes),
      lifetime_(options.lifetime > std::chrono::nanoseconds::zero() ? options.lifetime
                                                                     : std::chrono::nanoseconds(kMaxSessionLifetime)),
      storedBound_(options.stored_bytes > 0 ? options.stored_bytes : kMaxStoredBytesPerSession) {}

MonitorService::~MonitorService() {
  std::vector<std::shared_ptr<sessionState>> all;
  {
    std::shared_lock lock(mu_);
    all = order_;
  }
  for (const auto& st : all) st->cancel();
  for (const auto& st : all) reap(*st);
}

void MonitorService::reap(sessionState& st) {
  std::lock_guard lock(st.task_mu);
  if (st.task.joinable()) st.task.join();
}

std::shared_ptr<MonitorService> NewService(const std::string& data_dir, std::shared_ptr<event::EventManager> events,
                                           std::shared_ptr<logger::Logger> logger, FrameSourceFactory factory,
                                           std::chrono::nanoseconds cooldown, std::int64_t ring_limit,
                                           ServiceOptions options) {
  std::string dir(base::TrimSpace(data_dir));
  if (dir.empty()) {
    auto home = config::UserHomeDir();
    dir = home && !home->empty() ? config::defaultDataDirForHome(*home)
                                 : std::filesystem::temp_directory_path().string();
  }
  std::error_code ec;
  std::filesystem::path frames = std::filesystem::absolute(std::filesystem::path(dir) / kFramesDirName, ec);
  if (ec) frames = std::filesystem::path(dir) / kFramesDirName;
  return std::make_shared<MonitorService>(frames.lexically_normal().string(), std::move(events), std::move(logger),
                                          std::move(factory), cooldown, ring_limit, std::move(options));
}

base::Result<MonitorSession> MonitorService::StartSession(const base::Context& ctx, const MonitorStartRequest& req) {
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  MonitorStartRequest normal = normalizeStartRequest(req);
  if (auto st = validateStartRequest(normal); !st) return tl::unexpected(st.error());
  if (!factory_) return base::Err("visual monitor frame source is not configured");
  // The slot is taken before the source is made, so that starts at once
  // cannot pass the cap together; the task gives it back when it ends.
  {
    std::unique_lock lock(mu_);
    if (live_ >= maxSessions_) {
      return tl::unexpected(
          base::Error(fmt::format("too many monitor sessions ({})", maxSessions_))
              .WithCode(kTooManySessionsCode));
    }
    ++live_;
  }
  auto source = factory_(normal);
  if (!source) {
    std::unique_lock lock(mu_);
    --live_;
    return tl::unexpected(source.error());
  }

  const base::Time now = base::Time::Now();
  auto st = std::make_shared<sessionState>();
  MonitorSession& s = st->session;
  s.ID = base::NewUUID();
  s.SourceType = normal.SourceType;
  s.Source = sourceLabel(normal);
  s.Scope = normal.Scope;
  s.WindowTitle = normal.WindowTitle;
  s.PID = normal.PID;
  s.HWND = normal.HWND;
  s.WorkThreadID = normal.WorkThreadID;
  s.MaxFPS = normal.MaxFPS;
  s.MinIntervalMs = normal.MinIntervalMs;
  s.MaxImages = normal.MaxImages;
  s.Purpose = normal.Purpose;
  s.Status = kSessionStatusStarting;
  s.Summary = "Visual monitor session is starting.";
  s.CreatedAt = now;
  s.UpdatedAt = now;
  st->request = normal;
  st->source = std::move(*source);
  st->pause = capturePause(normal);
  st->lastTakenAt = clock_->Now();
  // The session outlives the request that started it.
  std::tie(st->ctx, st->cancel) = base::WithCancel(base::Context());
  {
    std::unique_lock lock(mu_);
    sessions_[s.ID] = st;
    order_.push_back(st);
    auto& capture = captures_[s.Source];
    if (!capture) capture = std::make_shared<sharedCapture>();
    st->capture = capture;
    std::lock_guard capture_lock(capture->mu);
    ++capture->members;
  }
  publishSession(snapshot(*st));
  try {
    std::lock_guard lock(st->task_mu);
    st->task = std::jthread([this, st](std::stop_token stop) { runSession(st, stop); });
  } catch (const std::system_error& e) {
    // No task will ever end this session: end it here, so that a stop or
    // Close does not wait for one.
    MonitorSession copy;
    {
      std::unique_lock lock(st->mu);
      st->session.Status = kSessionStatusStopped;
      st->session.Summary = "Visual monitor session stopped.";
      st->session.LastError = e.what();
      st->session.UpdatedAt = base::Time::Now();
      st->session.StoppedAt = st->session.UpdatedAt;
      copy = snapshotLocked(*st);
    }
    leaveCapture(*st);
    {
      std::lock_guard lock(st->done_mu);
      st->done = true;
    }
    publishSession(copy);
    return base::Err("start visual monitor session: {}", e.what());
  }
  return snapshot(*st);
}

void MonitorService::markRunning(sessionState& st) {
  MonitorSession copy;
  {
    std::unique_lock lock(st.mu);
    // A stop that came first keeps its "stopping".
    if (st.session.Status == kSessionStatusStarting) {
      st.session.Status = kSessionStatusRunning;
      st.session.Summary = "Visual monitor session is running.";
    }
    st.session.UpdatedAt = base::Time::Now();
    copy = snapshotLocked(st);
  }
  publishSession(copy);
}

void MonitorService::runSession(const std::shared_ptr<sessionState>& st, std::stop_token stop) {
  markRunning(*st);
  const std::uint64_t wake_id = st->ctx.OnDone([raw = st.get()] {
    {
      std::lock_guard lock(raw->wake_mu);
      raw->wake.notify_all();
    }
    std::lock_guard lock(raw->capture->mu);
    raw->capture->cv.notify_all();
  });
  // The first capture comes at once; each later one a pause after the end
  // of the one before, so a slow capture lowers the rate instead of piling up.
  base::Clock::TimePoint next = clock_->Now();
  const base::Clock::TimePoint end_of_life = next + lifetime_;
  bool outlived = false;
  while (true) {
    {
      std::unique_lock lock(st->wake_mu);
      clock_->WaitUntil(st->wake, lock, stop, std::min(next, end_of_life), [&] { return st->ctx.Done(); });
    }
    if (st->ctx.Done() || stop.stop_requested()) break;
    if (clock_->Now() >= end_of_life) {
      outlived = true;
      break;
    }
    auto frame = captureShared(*st);
    if (!frame) {
      if (st->ctx.Done()) break;
      recordCaptureFailure(*st, frame.error());
    } else if (frame->Image) {
      if (frame->CapturedAt.IsZero()) frame->CapturedAt = base::Time::Now();
      if (frame->Source.empty()) frame->Source = st->session.Source;  // set at start, never changed
      processFrame(*st, std::move(frame->Image), frame->Source, frame->CapturedAt);
      frame->Image.reset();
      doneWithFrame(*st);
    }
    next = clock_->Now() + st->pause;
  }
  if (wake_id != 0) st->ctx.RemoveCallback(wake_id);
  if (auto* closer = dynamic_cast<FrameSourceCloser*>(st->source.get())) {
    if (auto closed = closer->Close(); !closed) {
      logger_->Warn("close visual monitor frame source", {{"error", closed.error().message()}});
    }
  }
  MonitorSession copy;
  {
    std::unique_lock lock(st->mu);
    const base::Time now = base::Time::Now();
    st->session.Status = kSessionStatusStopped;
    st->session.Summary = outlived ? fmt::format("Visual monitor session stopped: it reached its longest lifetime of {}.",
                                                 base::FormatDuration(lifetime_))
                                   : "Visual monitor session stopped.";
    st->session.UpdatedAt = now;
    st->session.StoppedAt = now;
    releaseImages(*st);
    copy = snapshotLocked(*st);
  }
  // A session that ended on its own is done with its context too.
  if (outlived) st->cancel();
  leaveCapture(*st);
  publishSession(copy);
  {
    std::lock_guard lock(st->done_mu);
    st->done = true;
  }
  st->done_cv.notify_all();
}

base::Result<Frame> MonitorService::captureShared(sessionState& st) {
  sharedCapture& c = *st.capture;
  std::unique_lock lock(c.mu);
  for (;;) {
    c.cv.wait(lock, [&] { return !c.busy || st.ctx.Done(); });
    if (st.ctx.Done()) return tl::unexpected(st.ctx.Err().error());
    // A frame taken after this session's last one is as fresh as its own
    // capture would be by its pace; sessions busy storing a frame for long
    // still meet on one capture.
    if (c.latest && c.seq != st.seenSeq && c.at >= st.lastTakenAt) {
      st.seenSeq = c.seq;
      st.lastTakenAt = c.at;
      Frame shared = *c.latest;
      // The last member to take it lets the scope's copy go.
      if (--c.untaken <= 0) c.latest.reset();
      ++c.processing;
      return shared;
    }
    // A new frame only once nobody works on the last one: the scope never
    // holds two whole frames.
    if (c.processing == 0) break;
    c.cv.wait(lock);
  }
  c.busy = true;
  c.latest.reset();
  lock.unlock();
  auto frame = st.source->Capture(st.ctx, st.request);
  if (frame && frame->Image) {
    if (frame->CapturedAt.IsZero()) frame->CapturedAt = base::Time::Now();
    if (frame->Source.empty()) frame->Source = st.session.Source;  // set at start, never changed
  }
  lock.lock();
  c.busy = false;
  if (frame && frame->Image) {
    st.seenSeq = ++c.seq;
    c.at = clock_->Now();
    st.lastTakenAt = c.at;
    ++c.processing;
    // Alone in its scope, a session has nobody to keep the picture for.
    if (c.members > 1) {
      c.latest = *frame;
      c.untaken = c.members - 1;
    }
  }
  lock.unlock();
  c.cv.notify_all();
  return frame;
}

void MonitorService::doneWithFrame(sessionState& st) {
  {
    std::lock_guard lock(st.capture->mu);
    --st.capture->processing;
  }
  st.capture->cv.notify_all();
}

void MonitorService::leaveCapture(sessionState& st) {
  std::unique_lock lock(mu_);
  --live_;
  std::lock_guard capture_lock(st.capture->mu);
  if (--st.capture->members <= 1) st.capture->latest.reset();
  if (st.capture->members == 0) {
    auto it = captures_.find(st.session.Source);
    if (it != captures_.end() && it->second == st.capture) captures_.erase(it);
  }
}

base::Result<std::shared_ptr<sessionState>> MonitorService::stateByID(const std::string& id) const {
  std::string key(base::TrimSpace(id));
  if (key.empty()) return base::Err(base::Error("session id is required", std::string(base::kInvalidRequestCode)));
  std::shared_lock lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return tl::unexpected(SessionNotFound());
  return it->second;
}

bool MonitorService::beginStop(sessionState& st) {
  {
    std::unique_lock lock(st.mu);
    if (st.session.Status == kSessionStatusStopped) return false;
    st.session.Status = kSessionStatusStopping;
    st.session.UpdatedAt = base::Time::Now();
  }
  st.cancel();
  return true;
}

base::Result<MonitorSession> MonitorService::StopSession(const base::Context& ctx, const std::string& id) {
  auto found = stateByID(id);
  if (!found) return tl::unexpected(found.error());
  std::shared_ptr<sessionState> st = std::move(*found);
  if (!beginStop(*st)) return snapshot(*st);
  // Registered before the lock is taken: it runs at once when ctx has ended.
  const std::uint64_t cb = ctx.OnDone([st] {
    std::lock_guard lock(st->done_mu);
    st->done_cv.notify_all();
  });
  bool finished = false;
  {
    std::unique_lock lock(st->done_mu);
    st->done_cv.wait(lock, [&] { return st->done || ctx.Done(); });
    finished = st->done;
  }
  if (cb != 0) ctx.RemoveCallback(cb);
  if (!finished) return tl::unexpected(ctx.Err().error());
  reap(*st);
  return snapshot(*st);
}

base::Result<MonitorSession> MonitorService::GetSession(const base::Context&, const std::string& id) const {
  auto st = stateByID(id);
  if (!st) return tl::unexpected(st.error());
  return snapshot(**st);
}

std::vector<MonitorSession> MonitorService::ListSessions(const base::Context&) const {
  std::vector<std::shared_ptr<sessionState>> all;
  {
    std::shared_lock lock(mu_);
    all = order_;
  }
  std::vector<MonitorSession> out;
  out.reserve(all.size());
  for (const auto& st : all) out.push_back(snapshot(*st));
  std::stable_sort(out.begin(), out.end(),
                   [](const MonitorSession& a, const MonitorSession& b) { return a.CreatedAt < b.CreatedAt; });
  return out;
}

base::Result<VisualContext> MonitorService::GetVisualContext(const base::Context&,
                                                             const VisualContextRequest& req) const {
  auto found = stateByID(req.SessionID);
  if (!found) return tl::unexpected(found.error());
  const sessionState& st = **found;
  std::shared_lock lock(st.mu);
  std::int64_t budget = st.session.MaxImages;
  if (req.MaxImages > 0 && req.MaxImages <= st.session.MaxImages) budget = req.MaxImages;
  if (budget <= 0) budget = 2;
  VisualContext out;
  out.SessionID = st.session.ID;
  out.Source = st.session.Source;
  out.Summary = st.session.Summary;
  out.Regions = latestRegionRefs(st.regions, budget);
  out.Images = latestFrameRefs(st.keyFrames, budget - static_cast<std::int64_t>(out.Regions.size()));
  out.Events.assign(st.events.begin(), st.events.end());
  out.OCRText = st.ocr;
  return out;
}

base::Status MonitorService::Close() {
  std::vector<std::shared_ptr<sessionState>> all;
  {
    std::shared_lock lock(mu_);
    all = order_;
  }
  const base::Clock::TimePoint deadline = clock_->Now() + kCloseTimeout;
  base::Status first = base::Ok();
  for (const auto& st : all) {
    if (!beginStop(*st)) continue;
    bool finished = false;
    {
      std::unique_lock lock(st->done_mu);
      finished = clock_->WaitUntil(st->done_cv, lock, std::stop_token(), deadline, [&] { return st->done; });
    }
    if (finished) {
      reap(*st);
    } else if (first) {
      first = tl::unexpected(base::ErrDeadlineExceeded());
    }
  }
  return first;
}

base::Status MonitorService::ServiceShutdown(const base::Context&) { return Close(); }

void MonitorService::publishSession(const MonitorSession& session) {
  if (!events_) return;
  event::Event ev;
  ev.Type = kBusSessionUpdated;
  ev.Data = event::EventData{{"session_id", session.ID}, {"session", base::Json(base::RecordToJSON(session))}};
  events_->Publish(std::move(ev));
}

void MonitorService::publishMonitorEvent(const MonitorSession& session, const MonitorEvent& monitor_event) {
  if (!events_) return;
  event::Event ev;
  ev.Type = kBusMonitorEvent;
  ev.Data = event::EventData{{"session_id", session.ID},
                             {"work_thread_id", session.WorkThreadID},
                             {"event", base::Json(base::RecordToJSON(monitor_event))}};
  events_->Publish(std::move(ev));
}

}  // namespace brindell::service::visualmonitor
