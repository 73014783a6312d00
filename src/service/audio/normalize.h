// Realtime audio chunks as the transcription sessions take them: signed
// 16-bit little-endian mono PCM at 16 kHz. Clients may send PCM at another
// rate or G.711 (A-law, mu-law); the realtime WebSocket normalises every
// chunk on arrival.
#pragma once

#include "base/error/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace brindell::service::audio {

// The rate every realtime chunk is converted to.
inline constexpr int kRealtimeSampleRate = 16000;
// The input rates accepted beside it.
inline constexpr int kMinRealtimeSampleRate = 8000;
inline constexpr int kMaxRealtimeSampleRate = 384000;

// chunk in format ("", "pcm16", "audio/pcm"; "g711_alaw", "audio/pcma";
// "g711_ulaw", "audio/pcmu"; exact spelling) at sample_rate, as 16 kHz PCM.
// A rate of 0 or less means 24 kHz for PCM and 8 kHz for G.711. Any other
// format, or a rate outside 8 kHz to 384 kHz, fails with
// ErrInvalidAudioFormat(). 16 kHz input is returned as is.
base::Result<std::string> NormalizeRealtimeAudio(std::string_view chunk, std::string_view format, int sample_rate);

// G.711 expansion of one byte to a linear 16-bit sample.
std::int16_t aLawDecode(std::uint8_t a);
std::int16_t muLawDecode(std::uint8_t u);
// Each byte of g711 as one little-endian sample (twice the length).
std::string decodeG711(std::string_view g711, bool alaw);

// pcm (16-bit LE) from rate from to rate to by picking the nearest earlier
// input sample: no filter, no interpolation. A trailing odd byte is ignored.
// A copy of pcm when either rate is 0 or less or they are equal.
std::string resamplePCM16(std::string_view pcm, int from, int to);

}  // namespace brindell::service::audio
