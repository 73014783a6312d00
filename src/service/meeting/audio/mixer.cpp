/*
 * Add puts each frame in a slot of pending_ and mixes the slot as soon as both sides are there;
 * flush mixes what has waited too long, or everything. Both go through mixPendingFrame, which
 * numbers the result, and record the slot in mixed_ so that a late frame cannot emit it again. The
 * audio itself is handled in 10 ms pieces by the processor, or by a plain sum when the format does
 * not suit it.
 */
#include "service/meeting/audio/mixer.h"

#include "service/meeting/audio/pcm.h"
#include "service/meeting/store/helpers.h"

#include <algorithm>
#include <cstdlib>

namespace brindell::service::meeting {
namespace {

using capture::PCMFrame;

constexpr auto kMixWait = std::chrono::milliseconds(150);
constexpr std::int64_t kMaxPairDistance = 2;  // slots, 20 ms
constexpr double kSuppressionFloorRMS = 0.001;
// With a microphone RMS of 0.05, an output below 0.0005 counts as over-suppressed.
constexpr double kOverSuppressionRatio = 0.01;
constexpr double kSpeakerVoiceRMS = 0.006;

// Timestamps 1000 to 1009 all give key 100. Without a positive timestamp the sequence is the key,
// in the same number space: sequence 5 pairs with a timestamp of 50 ms.
std::int64_t pairingKey(const PCMFrame& f) { return f.TimestampMS > 0 ? f.TimestampMS / 10 : f.Sequence; }

// The frame the mix takes its format and time from, after the checks both paths share.
base::Result<const PCMFrame*> referenceFrame(const std::optional<PCMFrame>& mic,
                                             const std::optional<PCMFrame>& speaker) {
  // The microphone wins when both are there, so a paired mix carries the microphone's timestamp.
  const PCMFrame* ref = mic ? &*mic : speaker ? &*speaker : nullptr;
  if (!ref) return base::Err("mix frame has no audio data");
  if (mic && speaker &&
      (mic->SampleRate != speaker->SampleRate || mic->Channels != speaker->Channels ||
       mic->BitsPerSample != speaker->BitsPerSample)) {
    return base::Err("cannot mix pcm frames with different formats");
  }
  return ref;
}

// Levels are measured on the finished mix, not taken from ref. Sequence is left for
// mixPendingFrame to set.
PCMFrame mixFrameLike(const PCMFrame& ref, std::string data) {
  PCMFrame out;
  out.Source = "mix";
  out.Data = std::move(data);
  out.SampleRate = ref.SampleRate;
  out.Channels = ref.Channels;
  out.BitsPerSample = ref.BitsPerSample;
  out.TimestampMS = ref.TimestampMS;
  pcmLevels levels = pcm16Levels(out.Data);
  out.LevelPeak = levels.peak;
  out.LevelRMS = levels.rms;
  return out;
}

// The plain path for formats the processor cannot take: a straight mix.
base::Result<PCMFrame> mixPendingFramePlain(const std::optional<PCMFrame>& mic, const std::optional<PCMFrame>& speaker) {
  auto ref = referenceFrame(mic, speaker);
  if (!ref) return tl::unexpected(ref.error());
  return mixFrameLike(**ref, mixPCM16LE(mic ? mic->Data : std::string(), speaker ? speaker->Data : std::string()));
}

// P bytes of data from offset, zero-padded.
std::string pieceAt(const std::string& data, std::size_t offset, std::size_t piece) {
  std::string out(piece, '\0');
  if (offset < data.size()) data.copy(out.data(), std::min(piece, data.size() - offset), offset);
  return out;
}

}  // namespace

base::Status validateMixFrame(const PCMFrame& f) {
  if (f.BitsPerSample != 16) return base::Err("mix source {} must be 16-bit PCM, got {}", f.Source, f.BitsPerSample);
  if (f.SampleRate < 1 || f.Channels < 1) return base::Err("mix source {} has invalid pcm format", f.Source);
  if (f.Data.size() % 2 != 0) return base::Err("mix source {} pcm data length must be even", f.Source);
  return base::Ok();
}

bool keyRangeSet::contains(std::int64_t key) const {
  // upper_bound gives the first range that starts after key, so only the range before it can hold
  // key.
  auto it = ranges_.upper_bound(key);
  if (it == ranges_.begin()) return false;
  --it;
  return key <= it->second;
}

// Keeps ranges from touching: a key extends the range before it, the range after it, or joins the
// two. With 5..5 and 7..7 stored, inserting 6 leaves the single range 5..7.
void keyRangeSet::insert(std::int64_t key) {
  if (contains(key)) return;
  auto next = ranges_.upper_bound(key);
  const bool joins_next = next != ranges_.end() && next->first == key + 1;
  if (next != ranges_.begin()) {
    auto prev = std::prev(next);
    if (prev->second == key - 1) {
      prev->second = joins_next ? next->second : key;
      if (joins_next) ranges_.erase(next);
      return;
    }
  }
  if (joins_next) {
    // A map key cannot be changed in place, so the range is put back under its new first key; its
    // end must be copied before the erase.
    const std::int64_t last = next->second;
    ranges_.erase(next);
    ranges_.emplace(key, last);
    return;
  }
  ranges_.emplace(key, key);
}

pcmSoftwareMixer::pcmSoftwareMixer(std::shared_ptr<audioProcessor> processor, std::int64_t next_sequence)
    : nextSequence_(next_sequence),
      processor_(processor ? std::move(processor) : std::make_shared<passthroughAudioProcessor>(false)) {}

mixOutput pcmSoftwareMixer::Add(mixClock::time_point now, const PCMFrame& frame) {
  const std::string source = normalizeSource(frame.Source);
  if (source != "mic" && source != "speaker") return {};
  const bool is_mic = source == "mic";
  const std::int64_t t = pairingKey(frame);

  std::int64_t key = t;
  // Starting one past the limit lets distances 0 to 2 through. The strict comparison below keeps
  // the lower key on a tie, and with no partner the key stays the frame's own.
  std::int64_t best = kMaxPairDistance + 1;
  for (const auto& [k, entry] : pending_) {
    const bool partner = is_mic ? (entry.speaker && !entry.mic) : (entry.mic && !entry.speaker);
    if (!partner) continue;
    const std::int64_t distance = std::abs(k - t);
    if (distance < best) {
      best = distance;
      key = k;
    }
  }
  // Tested on the chosen key, not the frame's own: a frame whose slot is already mixed can still
  // join a partner up to two slots away. Late frames are dropped without an error, even malformed
  // ones, as validation comes after.
  if (mixed_.contains(key)) return {};
  if (auto st = validateMixFrame(frame); !st) return {{}, st};

  // A second frame of the same source replaces the first but leaves the creation time alone, so
  // repeats cannot put off the flush.
  auto [it, created] = pending_.try_emplace(key);
  pendingMixFrame& entry = it->second;
  if (created) {
    entry.sequence = key;
    entry.created = now;
  }
  (is_mic ? entry.mic : entry.speaker) = frame;
  if (!entry.mic || !entry.speaker) return {};

  auto mixed = mixPendingFrame(entry);
  // Erased before the error check, so a pair that cannot be mixed does not fail again at each
  // flush. Its key is not marked as mixed. The entry reference is dead from here on.
  pending_.erase(it);
  if (!mixed) return {{}, tl::unexpected(mixed.error())};
  mixed_.insert(key);
  mixOutput out;
  out.frames.push_back(std::move(*mixed));
  return out;
}

mixOutput pcmSoftwareMixer::FlushExpired(mixClock::time_point now) { return flush(now); }

mixOutput pcmSoftwareMixer::FlushAll() { return flush(std::nullopt); }

mixOutput pcmSoftwareMixer::flush(std::optional<mixClock::time_point> now) {
  mixOutput out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now && *now - it->second.created < kMixWait) {
      ++it;
      continue;
    }
    const std::int64_t key = it->first;
    auto mixed = mixPendingFrame(it->second);
    it = pending_.erase(it);
    if (!mixed) {
      // The frames mixed so far are still returned beside the error, and the entries not yet
      // reached stay pending for the next flush.
      out.status = tl::unexpected(mixed.error());
      return out;
    }
    mixed_.insert(key);
    out.frames.push_back(std::move(*mixed));
  }
  return out;
}

base::Result<PCMFrame> pcmSoftwareMixer::mixPendingFrame(const pendingMixFrame& entry) {
  auto frame = processPendingFrame(entry);
  // A number is used up only on success, so a failed mix leaves no gap in the emitted sequence.
  if (frame) frame->Sequence = nextSequence_++;
  return frame;
}

base::Result<processedPiece> pcmSoftwareMixer::processPiece(std::string_view mic, std::string_view speaker) {
  auto piece = processor_->Process(mic, speaker);
  if (piece) return piece;
  // The capture goes on unprocessed rather than losing its audio.
  (void)processor_->Close();
  // The replacement is kept for all later pieces and frames, not just for this one.
  processor_ = std::make_shared<passthroughAudioProcessor>(false);
  return processor_->Process(mic, speaker);
}

base::Result<PCMFrame> pcmSoftwareMixer::processPendingFrame(const pendingMixFrame& entry) {
  auto ref = referenceFrame(entry.mic, entry.speaker);
  if (!ref) return tl::unexpected(ref.error());
  const PCMFrame& r = **ref;
  if (!validateDSPFormat(r.SampleRate, r.Channels, r.BitsPerSample)) {
    return mixPendingFramePlain(entry.mic, entry.speaker);
  }

  // Bytes in 10 ms of 16-bit mono: 16000 Hz gives 160 samples, or 320 bytes.
  const std::size_t piece = static_cast<std::size_t>(r.SampleRate * 10 / 1000 * 2);
  static const std::string kNone;
  // Both branches are lvalues, so this binds to the frame's data without a copy.
  const std::string& m = entry.mic ? entry.mic->Data : kNone;
  const std::string& s = entry.speaker ? entry.speaker->Data : kNone;
  // The longer side decides: 480 and 320 bytes make two pieces, and the output grows to 640 bytes.
  const std::size_t len = std::max(m.size(), s.size());
  std::string mix;
  std::string clean;
  bool voice = false;
  bool fallback = false;
  for (std::size_t g = 0; g < len; g += piece) {
    std::string mic_piece = pieceAt(m, g, piece);
    std::string speaker_piece = pieceAt(s, g, piece);
    auto processed = processPiece(mic_piece, speaker_piece);
    if (!processed) return tl::unexpected(processed.error());
    const double mic_rms = pcm16Levels(mic_piece).rms;
    const double out_rms = pcm16Levels(processed->pcm).rms;
    const double speaker_rms = pcm16Levels(speaker_piece).rms;
    // A canceller that takes the near-end voice with the echo would leave
    // the meeting silent; the raw microphone is the better loss.
    if (entry.mic && mic_rms >= kSuppressionFloorRMS && out_rms < mic_rms * kOverSuppressionRatio) {
      processed->pcm = mic_piece;
      processed->voice = true;
      fallback = true;
    }
    clean += processed->pcm;
    // An absent side is passed as empty, not as zeros. For a lone speaker frame the processor's
    // output therefore reaches the clean data but not the mix.
    mix += mixPCM16LE(entry.mic ? std::string_view(processed->pcm) : std::string_view(),
                      entry.speaker ? std::string_view(speaker_piece) : std::string_view());
    // One piece with voice marks the whole frame.
    voice = voice || processed->voice || (entry.speaker && speaker_rms > kSpeakerVoiceRMS);
  }
  PCMFrame out = mixFrameLike(r, std::move(mix));
  out.CleanData = std::move(clean);
  out.VoiceActive = voice;
  out.VoiceKnown = true;
  out.DSPFallback = fallback;
  return out;
}

}  // namespace brindell::service::meeting
