#include "service/meeting/audio/pcm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace brindell::service::meeting {
namespace {

std::int32_t sampleAt(std::string_view pcm, std::size_t i) {
  auto lo = static_cast<std::uint8_t>(pcm[i]);
  auto hi = static_cast<std::uint8_t>(pcm[i + 1]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
}

}  // namespace

pcmLevels pcm16Levels(std::string_view pcm) {
  const std::size_t n = pcm.size() / 2;
  if (n == 0) return {};
  double peak = 0;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = sampleAt(pcm, 2 * i) / 32767.0;
    peak = std::max(peak, std::abs(x));
    sum += x * x;
  }
  return {peak, std::sqrt(sum / static_cast<double>(n))};
}

std::string mixPCM16LE(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  const std::size_t len = std::max(a.size(), b.size()) & ~std::size_t{1};
  std::string out(len, '\0');
  for (std::size_t i = 0; i + 1 < len; i += 2) {
    std::int32_t s = (i + 1 < a.size() ? sampleAt(a, i) : 0) + (i + 1 < b.size() ? sampleAt(b, i) : 0);
    s = std::clamp<std::int32_t>(s, -32768, 32767);
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
    out[i] = static_cast<char>(u & 0xff);
    out[i + 1] = static_cast<char>(u >> 8);
  }
  return out;
}

}  // namespace brindell::service::meeting
