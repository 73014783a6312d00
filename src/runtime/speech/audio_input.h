// Turns the audio of a transcription request into a file on disk that an
// engine's tool can read or that a runtime can upload: the request's own file
// when it may be read as it is, else a temporary copy of a data URL, bare
// base64 or a downloaded URL. Temporary copies are deleted when the returned
// AudioFile is cleaned up or destroyed, so they go on every way out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "net/client/client.h"
#include "net/client/guard.h"
#include "runtime/contract/media_input.h"

namespace brindell::runtime::speech {

// The local file of one request's audio. Move-only; owns the file when it is
// a temporary copy.
class AudioFile {
 public:
  AudioFile() = default;
  AudioFile(std::string path, bool temporary) : path_(std::move(path)), temporary_(temporary) {}
  AudioFile(AudioFile&& other) noexcept;
  AudioFile& operator=(AudioFile&& other) noexcept;
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;
  ~AudioFile() { Cleanup(); }

  const std::string& path() const { return path_; }
  // True iff the file is a copy made for this request.
  bool temporary() const { return temporary_; }
  // Deletes a temporary copy (failures are ignored); leaves the caller's own
  // file alone. Safe to call more than once.
  void Cleanup();

 private:
  std::string path_;
  bool temporary_ = false;
};

// The largest audio file read or handed on, whoever names it.
inline constexpr std::uint64_t kMaxAudioFileBytes = 256u << 20;

// How far an audio text is trusted. A network client may hand in data URLs,
// base64 and uploads, and files only inside own_dirs; the program itself may
// name any existing file. Either way a file is used only when it is a
// regular file of at most kMaxAudioFileBytes, and a URL only as the guarded
// fetch (fetch: its cap, time-out and address rules) admits it: the
// program's own callers pass on what they were handed.
struct AudioInputTrust {
  MediaCaller caller = MediaCaller::kNetworkClient;
  std::vector<std::string> own_dirs;
  net::GuardOptions fetch;
  // The client downloads go through; nullptr for net::DefaultClient().
  net::Client* client = nullptr;
};

// The audio text (trimmed) as a file: a "data:" URL with a base64 payload,
// an "http://" or "https://" URL (downloaded; status outside 2xx fails), an
// existing file (refused unless regular and within the bound), or else bare
// base64. On failure no temporary file is left.
base::Result<AudioFile> materializeAudioInput(const base::Context& ctx, std::string_view audio,
                                              const AudioInputTrust& trust);

// The audio text under trust as "data:<type>;base64,<bytes>", for engines
// that take the audio itself in a JSON field and must never be handed a path
// or URL to open: the type of a data URL input, else "audio/wav". Fails as
// materializeAudioInput does; no temporary file is left.
base::Result<std::string> audioInputDataURL(const base::Context& ctx, std::string_view audio,
                                            const AudioInputTrust& trust);

// The decoded base64 text (standard, padded, line breaks skipped) in a new
// temporary file; nothing is written when it does not decode.
base::Result<AudioFile> writeTempAudioBase64(std::string_view base64);

}  // namespace brindell::runtime::speech
