// The audio a request hands the kind (a recognition input, a voice or music
// reference), loaded into memory under the trust rules of its caller: a
// network client may give data URLs, base64 or an http(s) URL fetched through
// the guarded client, and files only inside the program's own folders.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "runtime/media_input.h"

#include <string>
#include <string_view>
#include <vector>

namespace brindell::runtime::audio_cpp {

struct AudioBytes {
  std::string bytes;
  std::string mime;  // from a data URL or a download; "" when unknown
};

// The audio named by text. Errors: "audio is required" (blank), "unsupported
// data URL audio input", "download audio failed with status N", and those of
// the trust rules or of a text that is no base64.
base::Result<AudioBytes> loadAudioInput(const base::Context& ctx, std::string_view text, MediaCaller caller,
                                        const std::vector<std::string>& own_dirs);

// "data:<mime or audio/wav>;base64,<bytes>".
std::string AudioDataURL(const AudioBytes& audio);

}  // namespace brindell::runtime::audio_cpp
