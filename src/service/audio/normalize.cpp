/*
 * Converts a chunk in two steps: first to 16-bit samples, then to 16 kHz. NormalizeRealtimeAudio
 * picks the decoder and the default rate from the format name, then hands the samples to
 * resamplePCM16 unless they are at 16 kHz already. Nothing is kept between calls, so resampling
 * starts afresh with each chunk.
 */
#include "service/audio/normalize.h"

#include "service/audio/errors.h"

namespace brindell::service::audio {

namespace {

// Low byte first, at bytes 2i and 2i + 1; out must already be long enough.
void PutSample(std::string& out, std::size_t i, std::int16_t s) {
  const auto u = static_cast<std::uint16_t>(s);
  out[2 * i] = static_cast<char>(u & 0xff);
  out[2 * i + 1] = static_cast<char>(u >> 8);
}

}  // namespace

// The XOR undoes A-law's inversion of every other bit. Above segment 0 an implied leading bit is
// added before the shift: 0xE5 becomes 0xB0, segment 3, so 0x108 << 2 = 1056.
std::int16_t aLawDecode(std::uint8_t a) {
  a ^= 0x55;
  int t = (a & 0x0f) << 4;
  const int seg = (a & 0x70) >> 4;
  if (seg == 0) {
    t += 8;
  } else {
    t += 0x108;
    t <<= seg - 1;
  }
  return static_cast<std::int16_t>((a & 0x80) != 0 ? t : -t);
}

// Mu-law bytes are stored inverted, so after the flip a set top bit means negative, the opposite
// of A-law. For 0x00: (120 + 132) << 7 = 32256, less the bias 132, gives -32124.
std::int16_t muLawDecode(std::uint8_t u) {
  u = static_cast<std::uint8_t>(~u);
  const int exponent = (u >> 4) & 0x07;
  const int mantissa = u & 0x0f;
  const int t = ((mantissa << 3) + 0x84) << exponent;
  return static_cast<std::int16_t>((u & 0x80) != 0 ? 0x84 - t : t - 0x84);
}

std::string decodeG711(std::string_view g711, bool alaw) {
  std::string out(g711.size() * 2, '\0');
  for (std::size_t i = 0; i < g711.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(g711[i]);
    PutSample(out, i, alaw ? aLawDecode(b) : muLawDecode(b));
  }
  return out;
}

std::string resamplePCM16(std::string_view pcm, int from, int to) {
  if (from <= 0 || to <= 0 || from == to) return std::string(pcm);
  const std::size_t n = pcm.size() / 2;
  // Multiplying in 64 bits before dividing keeps the ratio exact; 240 samples from 24 kHz give
  // 160.
  const std::size_t m = static_cast<std::size_t>(static_cast<std::uint64_t>(to) * n / static_cast<std::uint64_t>(from));
  std::string out(m * 2, '\0');
  for (std::size_t i = 0; i < m; ++i) {
    std::size_t src = static_cast<std::size_t>(static_cast<std::uint64_t>(from) * i / static_cast<std::uint64_t>(to));
    // For empty input m is 0 and the loop never runs, so n - 1 cannot wrap.
    if (src > n - 1) src = n - 1;
    out[2 * i] = pcm[2 * src];
    out[2 * i + 1] = pcm[2 * src + 1];
  }
  return out;
}

base::Result<std::string> NormalizeRealtimeAudio(std::string_view chunk, std::string_view format, int sample_rate) {
  std::string pcm;
  int default_rate = 24000;
  if (format.empty() || format == "pcm16" || format == "audio/pcm") {
    pcm.assign(chunk);
  } else if (format == "g711_alaw" || format == "audio/pcma") {
    pcm = decodeG711(chunk, true);
    default_rate = 8000;
  } else if (format == "g711_ulaw" || format == "audio/pcmu") {
    pcm = decodeG711(chunk, false);
    default_rate = 8000;
  } else {
    return base::Err(ErrInvalidAudioFormat());
  }
  if (sample_rate == kRealtimeSampleRate) return pcm;
  // A client-given rate far below telephone audio would blow one chunk up
  // by the ratio (1 Hz makes 16,000 copies of every sample).
  if (sample_rate > 0 && (sample_rate < kMinRealtimeSampleRate || sample_rate > kMaxRealtimeSampleRate)) {
    return base::Err(ErrInvalidAudioFormat());
  }
  // G.711 is telephone audio: without a stated rate it is 8 kHz, never the
  // 24 kHz that realtime PCM defaults to.
  return resamplePCM16(pcm, sample_rate <= 0 ? default_rate : sample_rate, kRealtimeSampleRate);
}

}  // namespace brindell::service::audio
