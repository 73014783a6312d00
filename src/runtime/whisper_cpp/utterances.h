// Live audio as the whisper.cpp kind transcribes it. whisper-server only
// answers whole clips, so a live request's raw PCM is made mono 16-bit, cut
// into utterances by voice activity (a start of speech, a trailing silence,
// a forced cut when speech goes on too long) and each utterance is sent on
// its own. The events written back speak the vocabulary of the streaming
// recognisers that the meeting's transcript writer reads: "partial" texts
// with mode "online" that restate the open utterance so far, and one
// "final" with mode "offline" per utterance. All of it is pure; live.cpp
// drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "runtime/speech/vad.h"

namespace brindell::runtime::whisper_cpp {

// The layouts a live request may state.
inline constexpr int kMaxLiveChannels = 32;
inline constexpr int kMinLiveSampleRate = 8000;
inline constexpr int kMaxLiveSampleRate = 384000;

// Raw PCM ("s16le" or "f32le", interleaved channels) arriving in pieces of
// any size, as mono 16-bit little-endian samples: the channels of a frame
// are averaged, floats clipped to [-1, 1].
class livePCMDecoder {
 public:
  // Fails for another sample format, or fewer than one or more than
  // kMaxLiveChannels channels.
  static base::Result<livePCMDecoder> New(std::string_view sample_format, int channels);

  // The samples of every whole frame in what was kept and bytes; the bytes
  // of a frame not yet whole wait for the next piece.
  std::string Decode(std::string_view bytes);

 private:
  livePCMDecoder(bool f32, int channels) : f32_(f32), channels_(channels) {}
  bool f32_;
  int channels_;
  std::string carry_;
};

struct UtteranceCutterOptions {
  int SampleRate = 16000;
  double ThresholdDBFS = -42;                       // a step this loud is speech
  std::chrono::milliseconds TrailingSilence{600};   // quiet that ends an utterance
  std::chrono::milliseconds MaxUtterance{15000};    // an utterance is cut once it holds this much audio
  std::chrono::milliseconds Step{20};               // the detector's piece of audio
  std::chrono::milliseconds PreRoll{200};           // audio before the start of speech kept with it
  std::chrono::milliseconds Tail{200};              // audio after the last speech kept on a silence cut
};

enum class CutReason { kSilence, kForced, kEnd };

struct Utterance {
  int Index = 0;            // 0, 1, ... in the order of the stream
  std::int64_t Start = 0;   // first sample, counted from the start of the stream
  std::int64_t End = 0;     // one past the last sample
  CutReason Reason = CutReason::kSilence;
  std::string PCM;          // the mono 16-bit samples from Start to End
};

// Cuts mono 16-bit PCM into utterances. Memory stays bounded: at most one
// utterance of MaxUtterance, the pre-roll and one step are kept.
class UtteranceCutter {
 public:
  explicit UtteranceCutter(UtteranceCutterOptions options = {});

  // Takes samples (a trailing odd byte waits for the next call) and returns
  // the utterances they close, in order.
  std::vector<Utterance> Feed(std::string_view pcm);
  // The end of the stream: the open utterance, cut where its speech ends
  // (with the tail) or where the audio ends, whichever is first.
  std::optional<Utterance> Finish();

  bool Open() const { return open_; }
  // The open utterance: its index, first sample and audio so far.
  int OpenIndex() const { return next_index_; }
  std::int64_t OpenStart() const { return start_; }
  std::string_view OpenPCM() const { return open_ ? std::string_view(pcm_) : std::string_view(); }
  // Samples taken so far, the last unfinished step included.
  std::int64_t Position() const;
  int SampleRate() const { return options_.SampleRate; }

 private:
  void step(std::string_view frame);
  Utterance cut(std::int64_t end, CutReason reason);
  speech::VAD newDetector() const;

  UtteranceCutterOptions options_;
  std::int64_t step_samples_;
  std::int64_t max_samples_;
  std::int64_t pre_roll_samples_;
  std::int64_t tail_samples_;
  speech::VAD vad_;
  std::string pending_;       // less than one step
  std::int64_t position_ = 0; // samples of the whole steps taken
  bool open_ = false;
  int next_index_ = 0;
  std::int64_t start_ = 0;
  std::int64_t last_speech_end_ = 0;
  std::string pcm_;           // the open utterance
  std::string pre_roll_;      // the quiet just before now, while none is open
  std::vector<Utterance> closed_;  // cut by the steps of the Feed under way
};

// Seconds of a sample count at rate.
double sampleSeconds(std::int64_t samples, int rate);

// pcm (mono 16-bit) from rate from to rate to by linear interpolation; a
// copy when the rates are equal or either is not above 0.
std::string resampleMono16(std::string_view pcm, int from, int to);
// A WAV file of mono 16-bit samples at rate.
std::string wavFile(std::string_view pcm, int rate);

// What whisper heard in an answer's text: trimmed, and "" for the marks it
// writes for sound that is no speech ("[BLANK_AUDIO]", "(music)").
std::string spokenText(std::string_view text);

// The segment id of an utterance in the events: "utt-<index>".
std::string utteranceSegmentID(int index);
// The server-sent events written for an utterance, each "data: <json>\n\n"
// with "segment_id" and the utterance's "start_ms" and "end_ms" in the
// stream's audio. An interim restates the open utterance's text so far.
std::string liveInterimEvent(int index, std::int64_t start, std::int64_t end, int rate, std::string_view text);
std::string liveFinalEvent(const Utterance& u, int rate, std::string_view text);
// An utterance the engine failed on; the stream goes on with the next.
std::string liveErrorEvent(const Utterance& u, int rate, std::string_view message);

}  // namespace brindell::runtime::whisper_cpp
