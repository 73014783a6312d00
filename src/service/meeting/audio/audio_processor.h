// The microphone's audio processing before the mix: SpeexDSP's echo
// canceller (the speaker signal as its reference) followed by its
// preprocessor (noise suppression, gain control, voice detection, residual
// echo suppression), and the pass-through processor that stands in wherever
// SpeexDSP cannot be used. Both work on 10 ms pieces of mono 16-bit PCM.
#pragma once

#include "base/error/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace brindell::service::meeting {

struct processedPiece {
  std::string pcm;  // the processed microphone
  bool voice = false;
};

class audioProcessor {
 public:
  virtual ~audioProcessor() = default;
  // Releases what the processor holds; later calls do nothing.
  virtual base::Status Close() = 0;
  // One piece of microphone PCM and the speaker PCM of the same moment.
  virtual base::Result<processedPiece> Process(std::string_view mic, std::string_view speaker) = 0;
};

// The microphone unchanged. Its voice flag is RMS above 0.006 with use_vad,
// else always true.
class passthroughAudioProcessor : public audioProcessor {
 public:
  explicit passthroughAudioProcessor(bool use_vad) : useVAD_(use_vad) {}
  base::Status Close() override { return base::Ok(); }
  base::Result<processedPiece> Process(std::string_view mic, std::string_view speaker) override;

 private:
  bool useVAD_;
};

// The five processing switches of the meeting settings.
struct dspFlags {
  bool echoCancellation = true;
  bool residualEchoSuppression = true;
  bool noiseSuppression = true;
  bool automaticGainControl = true;
  bool voiceActivityDetection = true;
};

class speexDSPProcessor : public audioProcessor {
 public:
  ~speexDSPProcessor() override;
  base::Status Close() override;
  // Both pieces must be exactly 10 ms.
  base::Result<processedPiece> Process(std::string_view mic, std::string_view speaker) override;

  // Whether the preprocessor was linked to the canceller's state.
  bool EchoStateAttached() const { return echoAttached_; }

 private:
  friend base::Result<std::shared_ptr<audioProcessor>> newSpeexDSPProcessor(std::int64_t, dspFlags);
  speexDSPProcessor() = default;

  SpeexEchoState_* echoState_ = nullptr;
  SpeexPreprocessState_* preprocessState_ = nullptr;
  int frameSamples_ = 0;
  bool useEcho_ = false;
  bool useVAD_ = false;
  bool echoAttached_ = false;
};

// A SpeexDSP processor at this sample rate with a 300 ms echo tail; the
// rate must give whole 10 ms pieces.
base::Result<std::shared_ptr<audioProcessor>> newSpeexDSPProcessor(std::int64_t sample_rate, dspFlags flags);

// How a capture makes its processor; newSpeexDSPProcessor unless a test
// hands in another.
using audioProcessorFactory =
    std::function<base::Result<std::shared_ptr<audioProcessor>>(std::int64_t sample_rate, dspFlags flags)>;

// Why SpeexDSP cannot process this format, if it cannot: a positive rate in
// whole hundreds, mono, 16-bit.
base::Status validateDSPFormat(std::int64_t sample_rate, std::int64_t channels, std::int64_t bits_per_sample);

// SpeexDSP is linked into the program, so it is always there.
bool speexDSPAvailable();

}  // namespace brindell::service::meeting
