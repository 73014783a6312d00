/*
 * Turns the audio named in a request into bytes held in memory, and such bytes into a data URL.
 * The access decision and any temporary copy are left to speech::materializeAudioInput.
 */
#include "runtime/audio_cpp/audio_input.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "runtime/speech/audio_input.h"
#include "runtime/speech/upload_names.h"

namespace brindell::runtime::audio_cpp {

base::Result<AudioBytes> loadAudioInput(const base::Context& ctx, std::string_view text, MediaCaller caller,
                                        const std::vector<std::string>& own_dirs) {
  // Caller and folders travel together, since both decide which inputs may be read.
  speech::AudioInputTrust trust;
  trust.caller = caller;
  trust.own_dirs = own_dirs;
  auto file = speech::materializeAudioInput(ctx, text, trust);
  if (!file) return tl::unexpected(file.error());
  // The copy, when one was made, goes when file does.
  auto bytes = base::ReadFile(file->path(), speech::kMaxAudioFileBytes);
  if (!bytes) return tl::unexpected(bytes.error());
  // The type is taken from the request text, trimmed first, and not from the file's content.
  return AudioBytes{std::move(*bytes), speech::dataURIMIME(base::TrimSpace(text))};
}

std::string AudioDataURL(const AudioBytes& audio) {
  return "data:" + (audio.mime.empty() ? std::string("audio/wav") : audio.mime) + ";base64," +
         base::Base64Encode(audio.bytes);
}

}  // namespace brindell::runtime::audio_cpp
