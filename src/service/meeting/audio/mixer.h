// The software mixer of a meeting's capture: pairs each microphone frame with
// the speaker frame of the same 10 ms slot, runs the microphone through the
// audio processor against the speaker as echo reference, and emits one "mix"
// frame with the processed microphone beside it. A frame whose partner does
// not come in time is mixed alone by the flush. One frame consumer owns it;
// it takes no lock.
#pragma once

#include "audio/capture/capture.h"
#include "base/error/error.h"
#include "service/meeting/audio/audio_processor.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace brindell::service::meeting {

namespace capture = ::brindell::audio::capture;

using mixClock = std::chrono::steady_clock;

// Why this frame cannot be mixed, if it cannot: 16-bit, a format, whole samples.
base::Status validateMixFrame(const capture::PCMFrame& frame);

// What a mixer call emitted, and the error that ended it early, if one did.
struct mixOutput {
  std::vector<capture::PCMFrame> frames;
  base::Status status = base::Ok();
};

// A set of 64-bit keys kept as ranges: the mixed keys of a capture are
// almost all consecutive, so hours of them take a few entries.
class keyRangeSet {
 public:
  bool contains(std::int64_t key) const;
  void insert(std::int64_t key);
  std::size_t ranges() const { return ranges_.size(); }

 private:
  std::map<std::int64_t, std::int64_t> ranges_;  // first -> last, disjoint, never adjacent
};

class pcmSoftwareMixer {
 public:
  // processor null: pass-through without voice detection. The first
  // emitted frame carries next_sequence.
  pcmSoftwareMixer(std::shared_ptr<audioProcessor> processor, std::int64_t next_sequence);

  // One captured frame; "mic" and "speaker" only, anything else is ignored.
  mixOutput Add(mixClock::time_point now, const capture::PCMFrame& frame);
  // Mixes the waiting entries at least 150 ms old, oldest key first.
  mixOutput FlushExpired(mixClock::time_point now);
  // Mixes every waiting entry, oldest key first.
  mixOutput FlushAll();

  // The processor in use (a pass-through one after the capture's failed);
  // the owner closes it when the capture ends.
  const std::shared_ptr<audioProcessor>& processor() const { return processor_; }
  const keyRangeSet& mixedKeys() const { return mixed_; }

 private:
  struct pendingMixFrame {
    std::int64_t sequence = 0;
    std::optional<capture::PCMFrame> mic;
    std::optional<capture::PCMFrame> speaker;
    mixClock::time_point created;
  };

  mixOutput flush(std::optional<mixClock::time_point> now);
  base::Result<capture::PCMFrame> mixPendingFrame(const pendingMixFrame& entry);
  base::Result<capture::PCMFrame> processPendingFrame(const pendingMixFrame& entry);
  base::Result<processedPiece> processPiece(std::string_view mic, std::string_view speaker);

  std::map<std::int64_t, pendingMixFrame> pending_;  // by pairing key
  keyRangeSet mixed_;
  std::int64_t nextSequence_;
  std::shared_ptr<audioProcessor> processor_;
};

}  // namespace brindell::service::meeting
