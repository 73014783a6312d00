// The error values of the audio helpers that callers test for.
#pragma once

#include "base/error/error.h"

#include <string_view>

namespace brindell::service::audio {

inline constexpr std::string_view kInvalidAudioFormatCode = "invalid_audio_format";

// "invalid audio format": an audio format name the helpers do not accept.
// One value, so that callers can test for it with base::Is.
inline const base::Error& ErrInvalidAudioFormat() {
  static const base::Error err("invalid audio format", std::string(kInvalidAudioFormatCode));
  return err;
}

}  // namespace brindell::service::audio
