// The audio a request hands the kind (a recognition input, a voice or music
// reference), loaded into memory under the trust rules of its caller (see
// speech::materializeAudioInput), for upload or to send as bytes.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "runtime/contract/media_input.h"

#include <string>
#include <string_view>
#include <vector>

namespace brindell::runtime::audio_cpp {

struct AudioBytes {
  std::string bytes;
  std::string mime;  // a data URL's type; "" when unknown
};

// The audio named by text, read whole; the failures are the helper's
// ("audio is required", "unsupported data URL audio input", ...).
base::Result<AudioBytes> loadAudioInput(const base::Context& ctx, std::string_view text, MediaCaller caller,
                                        const std::vector<std::string>& own_dirs);

// "data:<mime or audio/wav>;base64,<bytes>".
std::string AudioDataURL(const AudioBytes& audio);

}  // namespace brindell::runtime::audio_cpp
