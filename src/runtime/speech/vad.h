// An energy voice-activity detector for realtime PCM: it says when speech
// starts (a chunk at or above a level) and when it stops (enough quiet, or
// too long a stretch of speech). The realtime WebSocket uses it for its
// server-side turn detection, the whisper.cpp kind to cut live audio into
// utterances. Not safe for concurrent use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace brindell::runtime::speech {

inline constexpr std::string_view kSpeechStarted = "speech_started";
inline constexpr std::string_view kSpeechStopped = "speech_stopped";

class VAD {
 public:
  double ThresholdDBFS = -42;
  std::chrono::nanoseconds SilenceDuration = std::chrono::milliseconds(500);
  // Kept for clients that set it; detection does not use it.
  std::chrono::nanoseconds PrefixPadding = std::chrono::milliseconds(300);
  std::chrono::nanoseconds MaxSpeechDuration = std::chrono::seconds(30);
  int SampleRate = 16000;

  // Feeds one chunk of 16-bit LE PCM at SampleRate; returns kSpeechStarted,
  // kSpeechStopped or "" and updates the state. Chunks under 2 bytes, or a
  // SampleRate of 0 or less, change nothing.
  std::string_view ProcessPCM16(std::string_view pcm);

  bool speaking() const { return speaking_; }

 private:
  bool speaking_ = false;
  std::chrono::nanoseconds speech_elapsed_{0};
  std::chrono::nanoseconds silence_elapsed_{0};
};

// A detector with the defaults above.
VAD NewVAD();

// The root mean square of pcm's 16-bit LE samples (0 for none).
double pcmRMS(std::string_view pcm);
// The level of pcm in dB relative to full scale; -120 for silence.
double pcmLevelDBFS(std::string_view pcm);

}  // namespace brindell::runtime::speech
