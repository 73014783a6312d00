#include "runtime/speech/vad.h"

#include <cmath>
#include <cstdint>

namespace brindell::runtime::speech {

VAD NewVAD() { return VAD{}; }

double pcmRMS(std::string_view pcm) {
  const std::size_t n = pcm.size() / 2;
  if (n == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto lo = static_cast<std::uint8_t>(pcm[2 * i]);
    const auto hi = static_cast<std::uint8_t>(pcm[2 * i + 1]);
    const double s = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    sum += s * s;
  }
  return std::sqrt(sum / static_cast<double>(n));
}

double pcmLevelDBFS(std::string_view pcm) {
  const double rms = pcmRMS(pcm);
  if (rms == 0) return -120;
  return 20 * std::log10(rms / 32768.0);
}

std::string_view VAD::ProcessPCM16(std::string_view pcm) {
  if (pcm.size() < 2 || SampleRate <= 0) return {};
  const auto n = static_cast<std::int64_t>(pcm.size() / 2);
  const std::chrono::nanoseconds duration(n * 1'000'000'000 / SampleRate);
  const bool loud = pcmLevelDBFS(pcm) >= ThresholdDBFS;
  if (!speaking_) {
    if (!loud) return {};
    speaking_ = true;
    speech_elapsed_ = duration;
    silence_elapsed_ = std::chrono::nanoseconds(0);
    return kSpeechStarted;
  }
  speech_elapsed_ += duration;
  silence_elapsed_ = loud ? std::chrono::nanoseconds(0) : silence_elapsed_ + duration;
  if (silence_elapsed_ >= SilenceDuration || speech_elapsed_ >= MaxSpeechDuration) {
    speaking_ = false;
    speech_elapsed_ = std::chrono::nanoseconds(0);
    silence_elapsed_ = std::chrono::nanoseconds(0);
    return kSpeechStopped;
  }
  return {};
}

}  // namespace brindell::runtime::speech
