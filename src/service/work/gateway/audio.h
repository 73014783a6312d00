// Speech to text for the audio parts of inbound messages: the contract the
// gateway transcribes through, and the default engine, which runs the
// outside whisper command-line program on one clip in a private folder.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "base/sync/context.h"

namespace brindell::service::work::gateway {

// Clips below this many bytes are too short to hold speech worth sending to the engine.
inline constexpr std::size_t kMinTranscribeBytes = 1024;

struct audioClip {
  std::string Data;
  std::string Format;  // "mp3" or "wav"
};

class audioTranscriber {
 public:
  virtual ~audioTranscriber() = default;
  virtual base::Result<std::string> Transcribe(const base::Context& ctx, const std::optional<audioClip>& clip) = 0;
};

// Runs bin (an absolute path) with the clip in a fresh temporary folder and
// reads the transcript it leaves as "audio.txt"; the folder never outlives the call.
class whisperCLITranscriber : public audioTranscriber {
 public:
  explicit whisperCLITranscriber(std::string bin) : bin(std::move(bin)) {}
  base::Result<std::string> Transcribe(const base::Context& ctx, const std::optional<audioClip>& clip) override;

  std::string bin;
};

// A whisperCLITranscriber on the "whisper" found on PATH, or nullptr when there is none.
std::shared_ptr<audioTranscriber> newDefaultAudioTranscriber();

}  // namespace brindell::service::work::gateway
