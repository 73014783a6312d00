#include "audio/capture/capture.h"

#include "base/text/text.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace brindell::audio::capture {

std::string SourceError::Text() const { return Err ? Err->message() : std::string(); }

Request NormalizeRequest(Request req) {
  if (req.Sources.empty()) req.Sources = {"mic", "speaker"};
  std::vector<std::string> sources;
  for (const auto& s : req.Sources) {
    std::string name = base::ToLowerASCII(base::TrimSpace(s));
    if ((name == "mic" || name == "speaker") && std::find(sources.begin(), sources.end(), name) == sources.end()) {
      sources.push_back(std::move(name));
    }
  }
  req.Sources = std::move(sources);
  if (req.SampleRate < 1) req.SampleRate = 16000;
  if (req.Channels < 1) req.Channels = 1;
  if (req.BitsPerSample < 1) req.BitsPerSample = 16;
  if (req.FrameDurationMS < 1) req.FrameDurationMS = 100;
  return req;
}

base::Status ValidateRequest(const Request& req) {
  Request r = NormalizeRequest(req);
  if (r.Sources.empty()) return base::Err("capture sources must include mic or speaker");
  if (r.BitsPerSample != 16 && r.BitsPerSample != 24 && r.BitsPerSample != 32) {
    return base::Err("bits per sample must be 16, 24, or 32");
  }
  return base::Ok();
}

Level pcmLevel(std::string_view data, std::int64_t bits) {
  if (bits != 24 && bits != 32) bits = 16;
  const std::size_t width = static_cast<std::size_t>(bits / 8);
  const std::size_t count = data.size() / width;
  if (count == 0) return {};
  const double full_scale = std::ldexp(1.0, static_cast<int>(bits) - 1);
  double peak = 0;
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + i * width);
    std::uint32_t u = 0;
    for (std::size_t b = 0; b < width; ++b) u |= static_cast<std::uint32_t>(p[b]) << (8 * b);
    // Sign-extend from the sample's own width.
    std::int64_t s = static_cast<std::int64_t>(u);
    if (u & (1u << (bits - 1))) s -= static_cast<std::int64_t>(1) << bits;
    double m = std::fabs(static_cast<double>(s)) / full_scale;
    peak = std::max(peak, m);
    sum += m * m;
  }
  return {peak, std::sqrt(sum / static_cast<double>(count))};
}

std::vector<Device> normalizeDeviceList(std::vector<Device> devices) {
  std::vector<Device> out;
  std::set<std::string> seen;
  for (auto& d : devices) {
    d.ID = base::TrimmedCopy(d.ID);
    d.Name = base::TrimmedCopy(d.Name);
    if (d.ID.empty() || d.Name.empty() || d.State != "active") continue;
    if (!seen.insert(base::ToLower(d.ID)).second) continue;
    if (d.IsDefault) {
      out.insert(out.begin(), std::move(d));
    } else {
      out.push_back(std::move(d));
    }
  }
  return out;
}

}  // namespace brindell::audio::capture
