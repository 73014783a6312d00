// What happens to each captured frame and each failed capture: the black
// check, the comparison with the frame before, the ring, and at most once
// per cooldown an event with the changed region or whole frame stored.
#include "base/crypto.h"
#include "base/file.h"
#include "service/visualmonitor/png.h"
#include "service/visualmonitor/service.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>

namespace brindell::service::visualmonitor {
namespace {

// Screen pictures are the user's: folders as the stored-frame layout has
// them, files readable by the user alone.
constexpr mode_t kFramesDirMode = 0750;
constexpr mode_t kFrameFileMode = 0600;

void KeepNewestEvents(std::deque<MonitorEvent>& events) {
  while (events.size() > kMaxHeldEvents) events.pop_front();
}

// Whether the last event of kind lies at least the cooldown back.
bool CooledDown(const sessionState& st, const std::string& kind, base::Clock::TimePoint now,
                std::chrono::nanoseconds cooldown) {
  auto it = st.lastEventByKind.find(kind);
  return it == st.lastEventByKind.end() || now - it->second >= cooldown;
}

}  // namespace

base::Result<std::string> encodePNG(const FrameImage& image) {
  std::string out;
  auto st = streamPNG(image, frameBounds(image), [&out](std::string_view bytes) {
    out.append(bytes);
    return base::Ok();
  });
  if (!st) return base::WrapErr(st.error(), "encode visual monitor frame: {}");
  return out;
}

base::Status writeFile(const std::string& path, const std::string& bytes) {
  const std::filesystem::path p(path);
  if (auto st = base::MakeDirs(p.parent_path(), kFramesDirMode); !st) return st;
  return base::WriteFileAtomic(p, bytes, kFrameFileMode);
}

namespace {

// Encodes r of image straight into the file at path, its folder made first.
base::Result<storedPNG> SavePNG(const std::string& path, const FrameImage& image, const ChangeRect& r) {
  if (auto st = base::MakeDirs(std::filesystem::path(path).parent_path(), kFramesDirMode); !st) {
    return tl::unexpected(st.error());
  }
  auto stored = writePNGFile(path, image, r, kFrameFileMode);
  // The file system's errors stand as they are; the encoder's get the prefix.
  if (!stored && stored.error().message().starts_with("png: ")) {
    return base::WrapErr(stored.error(), "encode visual monitor frame: {}");
  }
  return stored;
}

}  // namespace

base::Result<VisualFrameRef> saveFramePNG(const std::string& folder, const FrameImage& image) {
  const std::string id = base::NewUUID();
  const std::string path = (std::filesystem::path(folder) / ("frame-" + id + ".png")).string();
  auto stored = SavePNG(path, image, frameBounds(image));
  if (!stored) return tl::unexpected(stored.error());
  return VisualFrameRef{.ID = id,
                        .Path = path,
                        .MimeType = kPNGMimeType,
                        .Bytes = stored->bytes,
                        .SHA256 = stored->sha256,
                        .Width = image.width,
                        .Height = image.height,
                        .CreatedAt = base::Time::Now()};
}

// The crop is encoded from the frame's own rows: no copy of the rectangle.
base::Result<VisualRegionRef> saveRegionPNG(const std::string& folder, const FrameImage& image,
                                            const ChangeRect& rect) {
  const ChangeRect b = frameBounds(image);
  const ChangeRect r{std::clamp(rect.Left, b.Left, b.Right), std::clamp(rect.Top, b.Top, b.Bottom),
                     std::clamp(rect.Right, b.Left, b.Right), std::clamp(rect.Bottom, b.Top, b.Bottom)};
  if (r.Empty()) return base::Err("encode visual monitor frame: empty region");
  const std::string id = base::NewUUID();
  const std::string path = (std::filesystem::path(folder) / ("roi-" + id + ".png")).string();
  auto stored = SavePNG(path, image, r);
  if (!stored) return tl::unexpected(stored.error());
  return VisualRegionRef{.ID = id,
                         .FrameID = {},
                         .Path = path,
                         .MimeType = kPNGMimeType,
                         .Bytes = stored->bytes,
                         .SHA256 = stored->sha256,
                         .X = r.Left,
                         .Y = r.Top,
                         .Width = r.Width(),
                         .Height = r.Height(),
                         .CreatedAt = base::Time::Now()};
}

namespace {

ChangeRect ClampInto(const ChangeRect& r, const ChangeRect& b) {
  return ChangeRect{std::clamp(r.Left, b.Left, b.Right), std::clamp(r.Top, b.Top, b.Bottom),
                    std::clamp(r.Right, b.Left, b.Right), std::clamp(r.Bottom, b.Top, b.Bottom)};
}

}  // namespace

std::optional<storedPNG> MonitorService::linkSaved(const std::shared_ptr<const FrameImage>& image, const ChangeRect& r,
                                                   bool whole, const std::string& path) {
  const savedFile& last = lastSaved_;
  if (last.path.empty() || last.whole != whole || !(last.rect == r) || last.image.lock() != image) return std::nullopt;
  if (auto st = base::MakeDirs(std::filesystem::path(path).parent_path(), kFramesDirMode); !st) return std::nullopt;
  // Another name of the same bytes; when the first is gone (its session's
  // bound removed it), the caller encodes again.
  if (::link(last.path.c_str(), path.c_str()) != 0) return std::nullopt;
  return storedPNG{.bytes = last.bytes, .sha256 = last.sha256};
}

void MonitorService::persistChangedFrame(sessionState& st, const std::shared_ptr<const FrameImage>& frame,
                                         bool has_previous, const ChangeRect& rect,
                                         std::vector<VisualFrameRef>* frames, std::vector<VisualRegionRef>* regions) {
  const std::string folder = (std::filesystem::path(dataDir_) / st.session.ID).string();
  const ChangeRect b = frameBounds(*frame);
  // One save at a time in the process: the sessions of a scope that store
  // the same frame meet here, and the later ones link the first one's file.
  std::lock_guard save(saveMu_);
  if (has_previous && !rect.Empty()) {
    const std::int64_t area = rect.Width() * rect.Height();
    const ChangeRect r = ClampInto(rect, b);
    if (area > 0 && area < b.Width() * b.Height() * kRegionAreaPercent / 100) {
      const std::string id = base::NewUUID();
      const std::string path = (std::filesystem::path(folder) / ("roi-" + id + ".png")).string();
      if (auto linked = linkSaved(frame, r, false, path)) {
        regions->push_back(VisualRegionRef{.ID = id,
                                           .FrameID = {},
                                           .Path = path,
                                           .MimeType = kPNGMimeType,
                                           .Bytes = linked->bytes,
                                           .SHA256 = linked->sha256,
                                           .X = r.Left,
                                           .Y = r.Top,
                                           .Width = r.Width(),
                                           .Height = r.Height(),
                                           .CreatedAt = base::Time::Now()});
        return;
      }
      auto region = saveRegionPNG(folder, *frame, rect);
      if (region) {
        lastSaved_ = savedFile{frame, r, false, region->Path, region->Bytes, region->SHA256};
        regions->push_back(std::move(*region));
        return;
      }
      st.session.LastError = region.error().message();
    }
  }
  const std::string id = base::NewUUID();
  const std::string path = (std::filesystem::path(folder) / ("frame-" + id + ".png")).string();
  if (auto linked = linkSaved(frame, b, true, path)) {
    frames->push_back(VisualFrameRef{.ID = id,
                                     .Path = path,
                                     .MimeType = kPNGMimeType,
                                     .Bytes = linked->bytes,
                                     .SHA256 = linked->sha256,
                                     .Width = frame->width,
                                     .Height = frame->height,
                                     .CreatedAt = base::Time::Now()});
    return;
  }
  auto whole = saveFramePNG(folder, *frame);
  if (whole) {
    lastSaved_ = savedFile{frame, b, true, whole->Path, whole->Bytes, whole->SHA256};
    frames->push_back(std::move(*whole));
  } else {
    st.session.LastError = whole.error().message();
  }
}

void MonitorService::processFrame(sessionState& st, std::shared_ptr<const FrameImage> image, const std::string& label,
                                  const base::Time& captured_at) {
  if (!image) return;
  // The 256 samples need no lock; the comparison and what follows do.
  FingerprintResult fp = frameFingerprint(*image);
  if (fp.Mean <= kBlackFrameMean) {
    MonitorSession copy;
    {
      std::unique_lock lock(st.mu);
      st.session.LastFrameAt = captured_at;
      st.session.UpdatedAt = base::Time::Now();
      st.session.Summary = "Latest captured frame was mostly black; frame skipped.";
      copy = snapshotLocked(st);
    }
    publishSession(copy);
    return;
  }

  std::optional<MonitorEvent> made;
  MonitorSession copy;
  {
    std::unique_lock lock(st.mu);
    const ChangeRect bounds = frameBounds(*image);
    const FingerprintChange change = fingerprintDiff(st.lastFingerprint, fp.Cells, bounds);

    // The ring keeps a picture within its share of the memory bound; the
    // whole one is stored below and let go when this step ends.
    std::shared_ptr<const FrameImage> held = heldImage(image);
    pushRing(st, frameEntry{Frame{held, label, captured_at}, fp.Cells});
    st.session.RingSize = static_cast<std::int64_t>(st.ring.size());
    st.session.LastFrameAt = captured_at;
    st.session.UpdatedAt = base::Time::Now();

    // Every accepted frame is the reference for the next one.
    const bool had_fingerprint = !st.lastFingerprint.empty();
    std::shared_ptr<const FrameImage> previous_image = std::move(st.lastImage);
    st.lastFingerprint = fp.Cells;
    st.lastImage = std::move(held);

    const bool changed = !had_fingerprint || change.Score >= kChangedFrameScore;
    const base::Clock::TimePoint steady_now = clock_->Now();
    // A change inside the cooldown is absorbed: it leaves nothing to tell
    // later, so a change that reverted meanwhile is never reported, and one
    // that stayed is the reference the next change is measured against.
    if (changed && CooledDown(st, kEventKindFrameChanged, steady_now, cooldown_)) {
      std::vector<VisualFrameRef> frames;
      std::vector<VisualRegionRef> regions;
      persistChangedFrame(st, image, previous_image != nullptr, change.Rect, &frames, &regions);
      MonitorEvent ev;
      ev.ID = base::NewUUID();
      ev.SessionID = st.session.ID;
      ev.Kind = kEventKindFrameChanged;
      ev.Summary = previous_image ? "Visual frame changed." : "Initial visual frame captured.";
      ev.Confidence = std::clamp(change.Score / 100.0, 0.1, 1.0);
      ev.FrameRefs = frames;
      ev.CreatedAt = base::Time::Now();
      st.events.push_back(ev);
      KeepNewestEvents(st.events);
      st.keyFrames.insert(st.keyFrames.end(), frames.begin(), frames.end());
      st.regions.insert(st.regions.end(), regions.begin(), regions.end());
      for (const auto& f : frames) st.storedBytes += f.Bytes;
      for (const auto& r : regions) st.storedBytes += r.Bytes;
      st.lastEventByKind[kEventKindFrameChanged] = steady_now;
      st.session.EventCount = static_cast<std::int64_t>(st.events.size());
      st.session.LastEventAt = ev.CreatedAt;
      st.session.Summary = ev.Summary;
      made = std::move(ev);
    }
    trimStoredFiles(st);
    copy = snapshotLocked(st);
  }
  if (made) publishMonitorEvent(copy, *made);
  publishSession(copy);
}

void MonitorService::recordCaptureFailure(sessionState& st, const base::Error& err) {
  std::optional<MonitorEvent> made;
  MonitorSession copy;
  {
    std::unique_lock lock(st.mu);
    const base::Time now = base::Time::Now();
    if (st.session.Status != kSessionStatusStopping) st.session.Status = kSessionStatusRunning;
    st.session.LastError = err.message();
    st.session.Summary = "Visual capture failed: " + err.message();
    st.session.UpdatedAt = now;
    const base::Clock::TimePoint steady_now = clock_->Now();
    if (CooledDown(st, kEventKindCaptureFailed, steady_now, cooldown_)) {
      MonitorEvent ev;
      ev.ID = base::NewUUID();
      ev.SessionID = st.session.ID;
      ev.Kind = kEventKindCaptureFailed;
      ev.Summary = "Visual capture failed.";
      ev.Text = err.message();
      ev.Confidence = 1.0;
      ev.CreatedAt = now;
      st.events.push_back(ev);
      KeepNewestEvents(st.events);
      st.lastEventByKind[kEventKindCaptureFailed] = steady_now;
      st.session.EventCount = static_cast<std::int64_t>(st.events.size());
      st.session.LastEventAt = ev.CreatedAt;
      made = std::move(ev);
    }
    copy = snapshotLocked(st);
  }
  if (made) publishMonitorEvent(copy, *made);
  publishSession(copy);
}

}  // namespace brindell::service::visualmonitor
