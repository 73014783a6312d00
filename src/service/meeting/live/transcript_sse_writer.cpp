/*
 * Turns the server-sent event stream of a live speech engine into transcript deltas for one source
 * of one meeting. Write cuts bytes into lines; each data line is decoded, classed as interim or
 * final, and gives at most one delta to the callback. Both kinds replace the text at one sequence
 * number, so a segment's final text lands on its previews. Final texts join into a history,
 * against which later text is compared to keep repeats out. Finish must follow the last Write, as
 * a last line may lack its line feed.
 */
#include "service/meeting/live/transcript_sse_writer.h"

#include "base/text/text.h"
#include "logger/logger.h"
#include "service/meeting/store/transcript_text.h"

#include <charconv>
#include <cmath>

namespace brindell::service::meeting {
namespace {

using nlohmann::json;

bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

std::string lowerTrim(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

std::int64_t codePoints(std::string_view s) { return static_cast<std::int64_t>(base::RuneCount(s)); }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The event's value under key: the exact key first, else one that differs
// only in letter case. Null counts as absent.
const json* eventValue(const json& event, std::string_view key) {
  auto exact = event.find(std::string(key));
  // An exact key holding null ends the search, so another spelling is not tried. The pointer
  // returned reaches into event and lives as long as it does.
  if (exact != event.end()) return exact->is_null() ? nullptr : &*exact;
  for (auto it = event.begin(); it != event.end(); ++it) {
    if (base::ToLowerASCII(it.key()) == key) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

// One decoded event: its texts and flags, typed as the runtime must send them.
struct liveTranscriptEvent {
  std::string type, text, delta, mode, operation, partial_text;
  bool is_final = false;
};

// An absent or null field keeps its default, but one of the wrong type fails the whole event:
// {"text": 5} is refused, not read as "5".
base::Result<liveTranscriptEvent> decodeEvent(const json& event) {
  if (!event.is_object()) return base::Err("event is not a JSON object");
  liveTranscriptEvent out;
  auto text = [&](std::string_view key, std::string& into) -> base::Status {
    const json* v = eventValue(event, key);
    if (!v) return base::Ok();
    if (!v->is_string()) return base::Err("{} is not a string", key);
    into = v->get<std::string>();
    return base::Ok();
  };
  for (auto [key, into] : {std::pair<std::string_view, std::string*>{"type", &out.type},
                           {"text", &out.text},
                           {"delta", &out.delta},
                           {"mode", &out.mode},
                           {"operation", &out.operation}}) {
    if (auto st = text(key, *into); !st) return tl::unexpected(st.error());
  }
  if (const json* f = eventValue(event, "is_final")) {
    if (!f->is_boolean()) return base::Err("is_final is not a boolean");
    out.is_final = f->get<bool>();
  }
  if (const json* p = eventValue(event, "partial_text")) {
    if (!p->is_object()) return base::Err("partial_text is not an object");
    if (const json* t = eventValue(*p, "text")) {
      if (!t->is_string()) return base::Err("partial_text.text is not a string");
      out.partial_text = t->get<std::string>();
    }
  }
  return out;
}

// The first key of the list that gives a number, scaled.
std::optional<double> firstNumber(const json& event, std::initializer_list<std::string_view> keys, double scale) {
  // A key whose value is no number is passed over: start_time "n/a" moves on to begin_time. With
  // scale 1000, 1500 milliseconds become 1.5.
  for (auto key : keys) {
    if (const json* v = eventValue(event, key)) {
      if (auto n = numberValue(*v)) return *n / scale;
    }
  }
  return std::nullopt;
}

double roundMillis(double seconds) { return std::floor(seconds * 1000 + 0.5) / 1000; }

}  // namespace

// Takes a JSON number or text that begins with one: "1.5s" gives 1.5, "abc" nothing.
std::optional<double> numberValue(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string_view s = base::TrimSpace(value.get_ref<const std::string&>());
  // The leading decimal number: sign, digits, a fraction, an exponent.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t digits_from = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  bool any = i > digits_from;
  if (i < s.size() && s[i] == '.') {
    const std::size_t frac_from = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    any = any || i > frac_from;
  }
  if (!any) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const std::size_t exp_from = j;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    // The exponent counts when it has a digit; in "2em" i stays before the e and the result is 2.
    if (j > exp_from) i = j;
  }
  // from_chars refuses a leading plus, so it is cut off: "+1.5" has i = 4 and gives substr(1, 3).
  // s[0] exists because a digit was found.
  std::string number(s.substr(s[0] == '+' ? 1 : 0, s[0] == '+' ? i - 1 : i));
  double out = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out);
  if (ec != std::errc()) return std::nullopt;
  return out;
}

// A blank string, a boolean or an object is passed over, while a number ends the search, even 0.
// Numbers become text, so the id 7 and the id "7" name one segment, and 7.0 gives "7" too.
std::string firstStringValue(std::initializer_list<const json*> values) {
  for (const json* v : values) {
    if (!v) continue;
    if (v->is_string()) {
      std::string s = base::TrimmedCopy(v->get_ref<const std::string&>());
      if (!s.empty()) return s;
    } else if (v->is_number_integer()) {
      return v->is_number_unsigned() ? std::to_string(v->get<std::uint64_t>()) : std::to_string(v->get<std::int64_t>());
    } else if (v->is_number_float()) {
      return fmt::format("{:.0f}", std::nearbyint(v->get<double>()));
    }
  }
  return "";
}

// Keys in seconds win; those in milliseconds are read when none of the former gives a number.
// Names without a unit, such as begin_time, count as seconds. A negative value becomes 0 and still
// counts as given. {"start_ms": 1500, "duration": 2} gives a start of 1.5 and a duration of 2.
asrTimingHint asrTimingHintFromItem(const json& event) {
  asrTimingHint h;
  auto start = firstNumber(event, {"start_time_seconds", "start_seconds", "start_time", "begin_time"}, 1);
  if (!start) start = firstNumber(event, {"start_ms", "begin_time_ms"}, 1000);
  auto end = firstNumber(event, {"end_time_seconds", "end_seconds", "end_time"}, 1);
  if (!end) end = firstNumber(event, {"end_ms"}, 1000);
  auto duration = firstNumber(event, {"duration_seconds", "duration"}, 1);
  if (!duration) duration = firstNumber(event, {"duration_ms"}, 1000);
  if (start) h.Start = std::max(0.0, *start), h.HasStart = true;
  if (end) h.End = std::max(0.0, *end), h.HasEnd = true;
  if (duration) h.Duration = std::max(0.0, *duration), h.HasDuration = true;
  return h;
}

std::string trimLogText(std::string_view text, int n) {
  std::string t = base::TrimmedCopy(text);
  if (n <= 0) return "";
  if (base::RuneCount(t) <= static_cast<std::size_t>(n)) return t;
  return std::string(base::TruncateRunes(t, static_cast<std::size_t>(n))) + "...";
}

// One sign is enough, and is_final false does not overrule the others: the type
// "transcript.text.done" is final by its "done".
bool transcriptEventIsFinal(std::string_view type, std::string_view mode, bool is_final) {
  if (is_final) return true;
  return containsAny(lowerTrim(type), {"done", "segment", "final"}) || containsAny(lowerTrim(mode), {"offline", "final"});
}

// A cumulative event brings the text so far, not the newest piece, so the interim path overwrites
// its preview instead of adding to it.
bool isCumulativeFunASRTextEvent(std::string_view type, std::string_view mode) {
  return lowerTrim(type).find("partial") != std::string::npos || containsAny(lowerTrim(mode), {"online", "offline"});
}

bool isFullFinalTranscriptEvent(std::string_view type) { return lowerTrim(type).find("done") != std::string::npos; }

meetingTranscriptSSEWriter::meetingTranscriptSSEWriter(std::string meeting_id, std::string source, EmitFunc emit,
                                                       std::shared_ptr<logger::Logger> logger,
                                                       std::function<double()> audio_seconds)
    : meetingID_(std::move(meeting_id)),
      source_(std::move(source)),
      emit_(std::move(emit)),
      logger_(std::move(logger)),
      audioSeconds_(std::move(audio_seconds)) {}

// Each line feed closes one of three things: the rest of a line already dropped, a line wholly
// inside bytes, or one whose start waits in pending_. The result is the full size even when lines
// are dropped. No lock is taken, so calls on one writer must not overlap.
std::size_t meetingTranscriptSSEWriter::Write(std::string_view bytes) {
  if (logger_) {
    logger_->Info("meeting ASR SSE bytes received", {{"meeting_id", meetingID_}, {"source", source_}, {"bytes", bytes.size()}});
  }
  std::size_t start = 0;
  for (std::size_t nl = bytes.find('\n'); nl != std::string_view::npos; nl = bytes.find('\n', start)) {
    if (skippingLine_) {
      skippingLine_ = false;
    } else if (pending_.empty()) {
      if (nl - start > kMeetingTranscriptMaxLine) {
        dropLongLine();
      } else {
        handleLine(base::TrimSpace(bytes.substr(start, nl - start)));
      }
    } else if (pending_.size() + (nl - start) > kMeetingTranscriptMaxLine) {
      pending_.clear();
      dropLongLine();
    } else {
      pending_.append(bytes.substr(start, nl - start));
      // pending_ is emptied before handleLine runs the callback; the clear is needed because a
      // moved-from string has no promised content.
      const std::string line = std::move(pending_);
      pending_.clear();
      handleLine(base::TrimSpace(line));
    }
    start = nl + 1;
  }
  // What is left holds no line feed; a line that outgrows the cap is let go
  // at once rather than kept for the rest of the meeting.
  const std::string_view rest = bytes.substr(start);
  // Bytes after the last line feed wait for the next Write or for Finish. The sum is tested before
  // the append, so pending_ stays within the cap.
  if (!skippingLine_ && !rest.empty()) {
    if (pending_.size() + rest.size() > kMeetingTranscriptMaxLine) {
      pending_.clear();
      pending_.shrink_to_fit();
      dropLongLine();
      // Without this the remaining bytes of the line would be read as a line of their own in the
      // next call.
      skippingLine_ = true;
    } else {
      pending_.append(rest);
    }
  }
  return bytes.size();
}

void meetingTranscriptSSEWriter::dropLongLine() {
  if (logger_) {
    logger_->Warn("meeting ASR SSE line too long dropped",
                  {{"meeting_id", meetingID_}, {"source", source_}, {"max_bytes", kMeetingTranscriptMaxLine}});
  }
}

// Handles a last line that came without a line feed; with nothing pending, handleLine ignores the
// empty line. The tail of a dropped line is left out. Segments and history are not reset.
void meetingTranscriptSSEWriter::Finish() {
  std::string last = std::move(pending_);
  pending_.clear();
  if (skippingLine_) {
    skippingLine_ = false;
    return;
  }
  handleLine(base::TrimSpace(last));
}

void meetingTranscriptSSEWriter::handleLine(std::string_view line) {
  if (line.empty()) return;
  // Other SSE fields, such as event: or id:, are logged and not used; the type is read from the
  // JSON.
  if (!startsWith(line, "data:")) {
    if (logger_) {
      logger_->Info("meeting ASR SSE non-data line",
                    {{"meeting_id", meetingID_}, {"source", source_}, {"line_len", codePoints(line)}});
      logger_->Debug("meeting ASR SSE non-data line text",
                     {{"meeting_id", meetingID_}, {"source", source_}, {"line", trimLogText(line, 160)}});
    }
    return;
  }
  const std::string payload = base::TrimmedCopy(line.substr(5));
  if (payload.empty() || payload == "[DONE]") {
    if (logger_) logger_->Info("meeting ASR SSE control line", {{"meeting_id", meetingID_}, {"source", source_}, {"payload", payload}});
    return;
  }
  const std::int64_t count = ++rawLineCount_;
  if (logger_) {
    logger_->Info("meeting ASR SSE data line", {{"meeting_id", meetingID_},
                                                {"source", source_},
                                                {"line_count", count},
                                                {"payload_len", codePoints(payload)}});
    logger_->Debug("meeting ASR SSE data line payload",
                   {{"meeting_id", meetingID_}, {"source", source_}, {"payload", trimLogText(payload, 240)}});
  }
  auto parsed = base::ParseJSON(payload);  // the engine's stream: depth and size capped
  // item must stay alive through the method, since eventValue returns pointers into it.
  const json item = parsed ? std::move(*parsed) : json();
  auto event = parsed ? decodeEvent(item) : base::Result<liveTranscriptEvent>(base::Err("invalid JSON"));
  if (!event) {
    if (logger_) {
      logger_->Warn("meeting ASR SSE JSON parse failed", {{"meeting_id", meetingID_},
                                                          {"source", source_},
                                                          {"payload_len", codePoints(payload)},
                                                          {"error", event.error().message()}});
      logger_->Debug("meeting ASR SSE unparsed payload",
                     {{"meeting_id", meetingID_}, {"source", source_}, {"payload", trimLogText(payload, 240)}});
    }
    return;
  }
  std::string text = !event->text.empty() ? event->text : !event->delta.empty() ? event->delta : event->partial_text;
  if (text.empty()) {
    if (logger_) {
      logger_->Info("meeting ASR SSE data ignored without text or delta",
                    {{"meeting_id", meetingID_}, {"source", source_}, {"type", event->type}});
    }
    return;
  }
  text = dedupeTranscriptAgainstHistory(text, "");
  if (text.empty()) return;
  const std::string mode = lowerTrim(event->mode);
  const std::string type = lowerTrim(event->type);
  const bool final = transcriptEventIsFinal(type, mode, event->is_final);
  std::string operation = lowerTrim(event->operation);
  if (operation.empty()) operation = "append";
  const std::string segment_id = firstStringValue({eventValue(item, "segment_id"), eventValue(item, "id"),
                                                   eventValue(item, "sentence_id"), eventValue(item, "utterance_id")});
  const asrTimingHint hint = asrTimingHintFromItem(item);

  std::optional<TranscriptDelta> delta = final ? nextFinalTranscriptDelta(text, type, operation, mode, segment_id, hint)
                                               : nextInterimTranscriptDelta(text, type, mode, segment_id, hint);
  if (!delta) {
    if (logger_) {
      logger_->Info("meeting ASR transcript delta held as unstable tail", {{"meeting_id", meetingID_},
                                                                            {"source", source_},
                                                                            {"type", event->type},
                                                                            {"mode", event->mode},
                                                                            {"pending_tail_len", 0},
                                                                            {"is_final", final}});
    }
    return;
  }
  if (logger_) {
    logger_->Info("meeting ASR transcript delta parsed", {{"meeting_id", meetingID_},
                                                          {"source", source_},
                                                          {"segment_id", delta->SegmentID},
                                                          {"type", event->type},
                                                          {"mode", event->mode},
                                                          {"sequence", delta->Sequence},
                                                          {"is_final", final},
                                                          {"transient", delta->Transient},
                                                          {"operation", delta->Operation},
                                                          {"replace_from_sequence", delta->ReplaceFromSequence},
                                                          {"replace_to_sequence", delta->ReplaceToSequence},
                                                          {"text_len", codePoints(text)}});
    logger_->Debug("meeting ASR transcript delta text",
                   {{"meeting_id", meetingID_}, {"source", source_}, {"text", trimLogText(delta->Text, 120)}});
  }
  // The callback runs inside Write or Finish, after the state for this event has been updated.
  if (emit_) emit_(*delta);
}

// Picks the given id, else the active one, else a new one made of source and number, such as
// mic-3. A known id keeps its number, so its later text lands in the same slot; a new one takes
// sequence_ and moves it on. The segment becomes the active one.
std::pair<std::string, std::int64_t> meetingTranscriptSSEWriter::ensureLiveSegment(const std::string& segment_id) {
  std::string id = base::TrimmedCopy(segment_id);
  if (id.empty()) id = activeID_;
  if (id.empty()) id = source_ + "-" + std::to_string(sequence_);
  auto [it, added] = segmentSeq_.try_emplace(id, sequence_);
  if (added) ++sequence_;
  activeID_ = id;
  activeSeq_ = it->second;
  hasActive_ = true;
  return {id, it->second};
}

// The next event without an id then opens a new segment. The id stays in segmentSeq_, so a later
// correction still finds its slot.
void meetingTranscriptSSEWriter::clearActive() {
  hasActive_ = false;
  activeText_.clear();
  activeID_.clear();
}

std::optional<TranscriptDelta> meetingTranscriptSSEWriter::nextInterimTranscriptDelta(
    const std::string& raw, const std::string& type, const std::string& mode, const std::string& segment_id,
    const asrTimingHint& hint) {
  const std::string text = base::TrimmedCopy(raw);
  if (text.empty()) return std::nullopt;
  const std::string history = normalizeTranscriptCompareText(emittedText_);
  // Text already in the finals is taken for a repeat. The test comes before ensureLiveSegment, so
  // a repeat opens no segment and uses up no number.
  if (!history.empty() && history.find(normalizeTranscriptCompareText(text)) != std::string::npos) return std::nullopt;
  auto [id, seq] = ensureLiveSegment(segment_id);
  if (isCumulativeFunASRTextEvent(type, mode)) {
    // Without an id, cumulative text may reach back over earlier segments, so the final history is
    // cut from its front. With an id it is taken whole.
    activeText_ = base::IsBlank(segment_id) ? previewTextAfterFinalHistory(text) : text;
  } else if (activeText_.empty()) {
    activeText_ = text;
  } else {
    std::string rest = trimTranscriptPrefixOverlap(text, activeText_);
    // A changed rest means that the piece overlapped the preview, and just the new part is added.
    // Otherwise the piece is added whole, unless the preview already contains it.
    if (rest != text) {
      activeText_ += rest;
    } else if (normalizeTranscriptCompareText(activeText_).find(normalizeTranscriptCompareText(text)) ==
               std::string::npos) {
      activeText_ += text;
    }
  }
  if (base::IsBlank(activeText_)) return std::nullopt;
  return previewReplaceTranscriptDelta(id, seq, activeText_, hint);
}

// Decides whether a final text is new, a correction or a repeat. A replace for a known segment
// comes first, so that the history tests below do not take a correction for a repeat.
std::optional<TranscriptDelta> meetingTranscriptSSEWriter::nextFinalTranscriptDelta(
    const std::string& raw, const std::string& type, const std::string& operation, const std::string& mode,
    const std::string& segment_id, const asrTimingHint& hint) {
  (void)type;
  (void)mode;
  const std::string trimmed_id = base::TrimmedCopy(segment_id);
  // This must be worked out before ensureLiveSegment, which adds the id and would make it known.
  const bool known = !trimmed_id.empty() && segmentSeq_.count(trimmed_id) > 0;
  std::string text = raw;
  if (operation == "replace" && known) {
    auto [id, seq] = ensureLiveSegment(segment_id);
    return replaceTranscriptDelta(id, seq, text, hint);
  }
  if (base::IsBlank(text)) {
    clearActive();
    return std::nullopt;
  }
  if (normalizeTranscriptCompareText(text) == normalizeTranscriptCompareText(emittedText_)) {
    clearActive();
    return std::nullopt;
  }
  if (!known) {
    // A segment not seen before may bring the whole transcript again. drop_snapshot means that
    // nothing is sent; for the other actions the tail is what remains to be sent.
    CumulativeTranscriptClass c = classifyCumulativeTranscript(text, emittedText_);
    if (c.action != "none") {
      if (logger_) {
        logger_->Warn("meeting ASR cumulative final handled", {{"meeting_id", meetingID_},
                                                               {"source", source_},
                                                               {"segment_id", segment_id},
                                                               {"text_len", codePoints(text)},
                                                               {"history_len", codePoints(emittedText_)},
                                                               {"length_ratio_percent", c.length_ratio_percent},
                                                               {"prefix_similarity_percent", c.prefix_similarity_percent},
                                                               {"content_coverage_percent", c.content_coverage_percent},
                                                               {"action", c.action},
                                                               {"tail_len", codePoints(c.tail)}});
      }
      if (c.action == "drop_snapshot") {
        clearActive();
        return std::nullopt;
      }
      text = c.tail;
    }
  }
  if (operation == "replace") {
    auto [id, seq] = ensureLiveSegment(segment_id);
    return replaceTranscriptDelta(id, seq, text, hint);
  }
  auto [id, seq] = ensureLiveSegment(segment_id);
  // activeText_ must still be set here, as isCumulativeTranscriptText falls back on it. If nothing
  // remains, the number taken above stays used, so the sequence can have gaps.
  if (trimmed_id.empty() && isCumulativeTranscriptText(text)) {
    text = previewTextAfterFinalHistory(text);
    if (base::IsBlank(text)) {
      clearActive();
      return std::nullopt;
    }
  }
  clearActive();
  return replaceTranscriptDelta(id, seq, text, hint);
}

// Cuts the final history off the front of raw. The result can be empty, which the callers test
// for.
std::string meetingTranscriptSSEWriter::previewTextAfterFinalHistory(const std::string& raw) const {
  const std::string text = base::TrimmedCopy(raw);
  if (text.empty() || base::IsBlank(emittedText_)) return text;
  std::string rest = trimTranscriptPrefixOverlap(text, emittedText_);
  if (rest != text) return rest;
  const std::string history = normalizeTranscriptCompareText(emittedText_);
  if (startsWith(normalizeTranscriptCompareText(text), history)) {
    return trimTranscriptPrefixByNormalizedLength(text, history);
  }
  return text;
}

// Compares with the final history, or with the active preview while there is no history. If either
// text begins with the other, it counts as cumulative.
bool meetingTranscriptSSEWriter::isCumulativeTranscriptText(const std::string& text) const {
  const std::u32string n = transcriptRunes(normalizeTranscriptCompareText(text));
  if (n.empty()) return false;
  std::u32string h = transcriptRunes(normalizeTranscriptCompareText(emittedText_));
  if (h.empty()) h = transcriptRunes(normalizeTranscriptCompareText(activeText_));
  if (h.empty()) return false;
  if (n == h || n.starts_with(h) || h.starts_with(n)) return true;
  std::size_t p = 0;
  while (p < n.size() && p < h.size() && n[p] == h[p]) ++p;
  const std::size_t m = std::min(n.size(), h.size());
  // Otherwise the shared front must be 70 percent of the shorter text, which needs 12 characters:
  // 14 shared of 20 gives 70 and passes, 13 gives 65 and fails.
  return m >= 12 && p * 100 / m >= 70;
}

// Each delta replaces the single slot seq, and IsFinal and Transient are opposites. The call also
// stores the segment's timing, so it belongs to sending a delta and is no plain conversion.
TranscriptDelta meetingTranscriptSSEWriter::record(const std::string& id, std::int64_t seq, const std::string& text,
                                                   bool final, const asrTimingHint& hint) {
  TranscriptDelta d;
  d.MeetingID = meetingID_;
  d.Source = source_;
  d.SegmentID = id;
  d.Text = text;
  d.IsFinal = final;
  d.Transient = !final;
  d.Sequence = d.ReplaceFromSequence = d.ReplaceToSequence = seq;
  d.TimestampMS = 0;
  d.Operation = "replace";
  std::tie(d.StartTimeSeconds, d.DurationSeconds) = resolveSegmentTiming(id, hint, final);
  return d;
}

// A preview does not enter the final history, so the final of the same segment is not taken for a
// repeat of it.
TranscriptDelta meetingTranscriptSSEWriter::previewReplaceTranscriptDelta(const std::string& id, std::int64_t seq,
                                                                          const std::string& text,
                                                                          const asrTimingHint& hint) {
  return record(id, seq, text, false, hint);
}

TranscriptDelta meetingTranscriptSSEWriter::replaceTranscriptDelta(const std::string& id, std::int64_t seq,
                                                                   const std::string& text,
                                                                   const asrTimingHint& hint) {
  // Keeps the counter above each stored number, so a new segment can't land on a slot in use.
  if (sequence_ <= seq) sequence_ = seq + 1;
  rememberFinalTranscript(seq, seq, text);
  return record(id, seq, text, true, hint);
}

// first and last are both included: with 1, 2 and 3 stored, a text for 2 to 3 leaves 1 and the new
// text at 2.
void meetingTranscriptSSEWriter::rememberFinalTranscript(std::int64_t first, std::int64_t last,
                                                         const std::string& text) {
  finalTextSeq_.erase(finalTextSeq_.lower_bound(first), finalTextSeq_.upper_bound(std::max(first, last)));
  finalTextSeq_[first] = text;
  // The history is built anew in sequence order, since a correction can change a text in its
  // middle.
  emittedText_.clear();
  for (const auto& [seq, t] : finalTextSeq_) emittedText_ += t;
}

// Later sources overrule earlier ones: the end of the last final, the segment's stored timing,
// then the event's hint. The audio clock fills in what these leave open. Times are in seconds.
std::pair<double, double> meetingTranscriptSSEWriter::resolveSegmentTiming(const std::string& segment_id,
                                                                           const asrTimingHint& hint, bool final) {
  const std::string id = base::TrimmedCopy(segment_id);
  const double audio = audioSeconds_ ? audioSeconds_() : 0;
  double start = finalEndSecs_;
  double duration = 0;
  auto known = segmentTimes_.find(id);
  const bool had_timing = known != segmentTimes_.end();
  if (had_timing) {
    start = known->second.Start;
    duration = known->second.Duration;
  } else if (audio > 0 && audio < finalEndSecs_) {
    start = audio;
  }
  if (hint.HasStart) start = std::max(0.0, hint.Start);
  if (hint.HasDuration) duration = std::max(0.0, hint.Duration);
  if (hint.HasEnd) {
    const double end = std::max(0.0, hint.End);
    // An end of 10 with a duration of 4 gives a start of 6, unless this event or an earlier one
    // has set the start.
    if (!hint.HasStart && !had_timing && duration > 0) start = std::max(0.0, end - duration);
    // An end before the start is ignored, so the duration can't turn negative. Otherwise the end
    // overrules a given duration.
    if (end >= start) duration = end - start;
  }
  // With neither end nor duration given, the segment runs up to the audio clock: start 4 and clock
  // 6.5 give 2.5. max keeps the clock from shortening a stored duration.
  if (!hint.HasEnd && !hint.HasDuration && audio > start) duration = std::max(duration, audio - start);
  start = roundMillis(start);
  duration = roundMillis(duration);
  segmentTimes_[id] = {start, duration};
  // Previews can still change, so just a final moves the end; max holds it when an older segment
  // is corrected.
  if (final) finalEndSecs_ = std::max(finalEndSecs_, start + duration);
  return {start, duration};
}

}  // namespace brindell::service::meeting
