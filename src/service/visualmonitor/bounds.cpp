// What keeps a session's memory and disk bounded: the pictures the ring
// holds (scaled to their share of the memory bound) and the stored files
// (the oldest removed past the per-session bound).
#include "service/visualmonitor/service.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_set>

namespace brindell::service::visualmonitor {

std::shared_ptr<const FrameImage> MonitorService::heldImage(const std::shared_ptr<const FrameImage>& image) const {
  if (!image) return image;
  const std::int64_t share = std::max<std::int64_t>(4, heldBudget_ / (maxSessions_ * ringLimit_));
  const std::int64_t w = image->width, h = image->height, n = image->channels;
  if (w <= 0 || h <= 0 || w * h * n <= share) return image;
  // Held across the scaling: the sessions of a scope process one frame at
  // the same moment, and each making its own copy would fill the whole
  // bound with copies of that one frame.
  std::lock_guard lock(scaledMu_);
  if (scaled_ && scaledFrom_.lock() == image) return scaled_;
  // The smallest whole step that fits; every step-th pixel is kept, which
  // is cheap and enough for a picture nothing but the ring's length reads.
  auto step =
      static_cast<std::int64_t>(std::ceil(std::sqrt(static_cast<double>(w * h * n) / static_cast<double>(share))));
  while (((w + step - 1) / step) * ((h + step - 1) / step) * n > share) ++step;
  auto out = std::make_shared<FrameImage>();
  out->width = static_cast<int>((w + step - 1) / step);
  out->height = static_cast<int>((h + step - 1) / step);
  out->channels = image->channels;
  const auto pixel = static_cast<std::size_t>(n);
  out->rgba.resize(static_cast<std::size_t>(out->width) * static_cast<std::size_t>(out->height) * pixel);
  std::size_t o = 0;
  for (std::int64_t y = 0; y < h; y += step) {
    const std::size_t row = static_cast<std::size_t>(y * w);
    for (std::int64_t x = 0; x < w; x += step) {
      std::copy_n(image->rgba.begin() + static_cast<std::ptrdiff_t>((row + static_cast<std::size_t>(x)) * pixel), pixel,
                  out->rgba.begin() + static_cast<std::ptrdiff_t>(o));
      o += pixel;
    }
  }
  scaledFrom_ = image;
  scaled_ = out;
  return out;
}

namespace {

std::int64_t ImageBytes(const std::shared_ptr<const FrameImage>& image) {
  return image ? static_cast<std::int64_t>(image->rgba.size()) : 0;
}

}  // namespace

void MonitorService::pushRing(sessionState& st, frameEntry entry) {
  heldBytes_ += ImageBytes(entry.frame.Image);
  st.ring.push_back(std::move(entry));
  while (static_cast<std::int64_t>(st.ring.size()) > ringLimit_) {
    heldBytes_ -= ImageBytes(st.ring.front().frame.Image);
    st.ring.pop_front();
  }
}

void MonitorService::releaseImages(sessionState& st) {
  // A stopped session stays readable; its pictures are no longer needed
  // (the ring keeps its length for "ring_size").
  for (frameEntry& e : st.ring) {
    heldBytes_ -= ImageBytes(e.frame.Image);
    e.frame.Image.reset();
  }
  st.lastImage.reset();
}

void MonitorService::trimStoredFiles(sessionState& st) {
  if (st.storedBytes <= storedBound_) return;
  // Both lists are in the order their files were written; walk them
  // together from the oldest, then cut each list once.
  std::size_t frames = 0, regions = 0;
  const std::size_t total = st.keyFrames.size() + st.regions.size();
  while (st.storedBytes > storedBound_ && frames + regions + 1 < total) {
    const bool frame_older =
        regions == st.regions.size() ||
        (frames < st.keyFrames.size() && st.keyFrames[frames].CreatedAt <= st.regions[regions].CreatedAt);
    const std::string& path = frame_older ? st.keyFrames[frames].Path : st.regions[regions].Path;
    const std::int64_t bytes = frame_older ? st.keyFrames[frames].Bytes : st.regions[regions].Bytes;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) st.session.LastError = "remove visual monitor frame " + path + ": " + ec.message();
    st.storedBytes -= bytes;
    ++(frame_older ? frames : regions);
  }
  if (frames > 0) {
    // The events still held name frames; none may name a removed file.
    std::unordered_set<std::string> removed;
    for (std::size_t i = 0; i < frames; ++i) removed.insert(st.keyFrames[i].ID);
    for (MonitorEvent& ev : st.events) {
      std::erase_if(ev.FrameRefs, [&](const VisualFrameRef& ref) { return removed.contains(ref.ID); });
    }
  }
  st.keyFrames.erase(st.keyFrames.begin(), st.keyFrames.begin() + static_cast<std::ptrdiff_t>(frames));
  st.regions.erase(st.regions.begin(), st.regions.begin() + static_cast<std::ptrdiff_t>(regions));
}

}  // namespace brindell::service::visualmonitor
