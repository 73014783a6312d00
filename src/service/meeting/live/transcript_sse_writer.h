// The transcript event writer of one live transcription stream: the sink of
// a speech runtime's server-sent events. It cuts the answer into lines,
// decodes each data line, tells previews from finals, keeps the stream's
// segments and the text already final, and turns each event into at most
// one transcript update for the meeting's transcript handler. Recognisers
// restate themselves; the writer cuts the restatements before an update
// leaves it. One stream's task uses a writer; it takes no lock.
#pragma once

#include "service/meeting/store/records.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::logger {
class Logger;
}  // namespace brindell::logger

namespace brindell::service::meeting {

// The timing one event states, in seconds; a present value is never negative.
struct asrTimingHint {
  double Start = 0, End = 0, Duration = 0;
  bool HasStart = false, HasEnd = false, HasDuration = false;
};

// A number, or the leading decimal number of a string; nullopt otherwise.
std::optional<double> numberValue(const nlohmann::json& value);
// The first value that gives text: a non-blank string trimmed, an integer's
// digits, a float rounded to the nearest integer (halves to even).
std::string firstStringValue(std::initializer_list<const nlohmann::json*> values);
// The event's start, end and duration by the keys each takes, in their order.
asrTimingHint asrTimingHintFromItem(const nlohmann::json& event);
// Trimmed; its first n code points and "..." when longer; "" for n <= 0.
std::string trimLogText(std::string_view text, int n);
bool transcriptEventIsFinal(std::string_view type, std::string_view mode, bool is_final);
bool isCumulativeFunASRTextEvent(std::string_view type, std::string_view mode);
bool isFullFinalTranscriptEvent(std::string_view type);

// The longest answer line the writer keeps, as the notes reader's.
inline constexpr std::size_t kMeetingTranscriptMaxLine = 1024 * 1024;

class meetingTranscriptSSEWriter {
 public:
  using EmitFunc = std::function<void(const TranscriptDelta&)>;
  // logger null: nothing is logged. audio_seconds: the audio handed to the
  // stream so far.
  meetingTranscriptSSEWriter(std::string meeting_id, std::string source, EmitFunc emit,
                             std::shared_ptr<logger::Logger> logger, std::function<double()> audio_seconds);

  // Takes bytes of the answer; every complete line is handled before it
  // returns. Always takes every byte; a line longer than
  // kMeetingTranscriptMaxLine is dropped with a warning.
  std::size_t Write(std::string_view bytes);
  // The answer has ended: a last line without its line feed is handled too.
  void Finish();

  std::int64_t rawLineCount() const { return rawLineCount_.load(); }
  const std::string& activeText() const { return activeText_; }
  const std::string& emittedText() const { return emittedText_; }
  // The bytes of the line not yet ended.
  std::size_t pendingBytes() const { return pending_.size(); }

 private:
  struct segmentTiming {
    double Start = 0, Duration = 0;
  };

  void handleLine(std::string_view line);
  void dropLongLine();
  std::optional<TranscriptDelta> nextInterimTranscriptDelta(const std::string& text, const std::string& type,
                                                            const std::string& mode, const std::string& segment_id,
                                                            const asrTimingHint& hint);
  std::optional<TranscriptDelta> nextFinalTranscriptDelta(const std::string& text, const std::string& type,
                                                          const std::string& operation, const std::string& mode,
                                                          const std::string& segment_id, const asrTimingHint& hint);
  std::pair<std::string, std::int64_t> ensureLiveSegment(const std::string& segment_id);
  std::string previewTextAfterFinalHistory(const std::string& text) const;
  bool isCumulativeTranscriptText(const std::string& text) const;
  TranscriptDelta previewReplaceTranscriptDelta(const std::string& id, std::int64_t seq, const std::string& text,
                                                const asrTimingHint& hint);
  TranscriptDelta replaceTranscriptDelta(const std::string& id, std::int64_t seq, const std::string& text,
                                         const asrTimingHint& hint);
  void rememberFinalTranscript(std::int64_t first, std::int64_t last, const std::string& text);
  std::pair<double, double> resolveSegmentTiming(const std::string& segment_id, const asrTimingHint& hint, bool final);
  void clearActive();
  TranscriptDelta record(const std::string& id, std::int64_t seq, const std::string& text, bool final,
                         const asrTimingHint& hint);

  std::string meetingID_;
  std::string source_;
  EmitFunc emit_;
  std::shared_ptr<logger::Logger> logger_;
  std::function<double()> audioSeconds_;
  std::string pending_;
  bool skippingLine_ = false;  // the line under way outgrew the cap; dropped up to its line feed
  std::int64_t sequence_ = 0;
  std::atomic<std::int64_t> rawLineCount_{0};
  std::string emittedText_;
  std::string activeID_;
  std::int64_t activeSeq_ = 0;
  std::string activeText_;
  bool hasActive_ = false;
  std::map<std::string, std::int64_t> segmentSeq_;
  std::map<std::int64_t, std::string> finalTextSeq_;
  std::map<std::string, segmentTiming> segmentTimes_;
  double finalEndSecs_ = 0;
};

}  // namespace brindell::service::meeting
