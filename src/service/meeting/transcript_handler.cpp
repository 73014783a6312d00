// The transcript handler of the meeting service: how one recogniser update
// becomes a stored row, a character count and an event.
#include "base/text/text.h"
#include "logger/logger.h"
#include "service/meeting/service.h"
#include "service/meeting/store/helpers.h"
#include "service/meeting/store/transcript_text.h"

namespace brindell::service::meeting {
namespace {

// Measured on the normalised compare text, not the raw text. An update below this length passes
// the guard without a read of the stored rows.
constexpr std::size_t kGuardMinCodePoints = 200;

// Counts code points instead of bytes, so a two-character Chinese word counts as 2, not 6. The
// logged lengths and the increment to the meeting's character count share this unit.
std::int64_t transcriptLen(std::string_view text) { return static_cast<std::int64_t>(base::RuneCount(text)); }

// Trims and lower-cases, so " Replace " matches. The handler normalises the operation the same way
// before it chooses the write; the two must agree, or the guard would judge an update by a
// different operation than the one carried out.
bool isReplaceOperation(std::string_view operation) {
  return base::ToLower(base::TrimSpace(operation)) == "replace";
}

}  // namespace

// Compares a long final update with the text already stored for the same meeting and source, to
// catch a recogniser that resends the whole transcript instead of the new part. The flag is false
// when nothing should be stored; otherwise the returned delta, possibly with shortened text, goes
// on to the write. The source must already be normalised, because it is compared with normalised
// row sources.
std::pair<TranscriptDelta, bool> MeetingService::guardCumulativeTranscript(const base::Context& ctx,
                                                                           const std::string& source,
                                                                           TranscriptDelta delta) {
  if (!delta.IsFinal) return {std::move(delta), true};
  if (base::RuneCount(normalizeTranscriptCompareText(delta.Text)) < kGuardMinCodePoints) {
    return {std::move(delta), true};
  }
  auto rows = store_.listTranscripts(ctx, delta.MeetingID);
  if (!rows) {
    // A failed read lets the update through unchecked: a possible duplicate is accepted rather
    // than a final text lost.
    logger_->Warn("meeting transcript cumulative guard skipped",
                  {{"meeting_id", delta.MeetingID}, {"source", source}, {"error", rows.error().message()}});
    return {std::move(delta), true};
  }
  const std::string segment = base::TrimmedCopy(delta.SegmentID);
  const bool replace = isReplaceOperation(delta.Operation);
  std::string history;
  for (const auto& row : *rows) {
    // Rows of other sources stay out of the history, so the same words heard on another source do
    // not count as a repeat.
    if (normalizeSource(row.Source) != source) continue;
    // The write replaces these rows, so they are no history of the update.
    if (!segment.empty() && segment == base::TrimSpace(row.SegmentID)) return {std::move(delta), true};
    // Both ends are inclusive: with a range of 4 to 6, a stored row with sequence 6 ends the check
    // and the update passes whole.
    if (replace && row.Sequence >= delta.ReplaceFromSequence && row.Sequence <= delta.ReplaceToSequence) {
      return {std::move(delta), true};
    }
    // Texts are joined in the order the store lists them, with no separator between them.
    history += row.Text;
  }
  CumulativeTranscriptClass c = classifyCumulativeTranscript(delta.Text, history);
  if (c.action == "none") return {std::move(delta), true};
  logger_->Warn("meeting transcript cumulative final blocked before persistence",
                {{"meeting_id", delta.MeetingID},
                 {"source", source},
                 {"segment_id", delta.SegmentID},
                 {"text_len", transcriptLen(delta.Text)},
                 {"history_len", transcriptLen(history)},
                 {"length_ratio_percent", c.length_ratio_percent},
                 {"prefix_similarity_percent", c.prefix_similarity_percent},
                 {"content_coverage_percent", c.content_coverage_percent},
                 {"action", c.action},
                 {"tail_len", transcriptLen(c.tail)}});
  // A dropped snapshot adds nothing. Any other action besides "none" keeps just the tail, which
  // then becomes the text that is stored, counted and sent out.
  if (c.action == "drop_snapshot") return {std::move(delta), false};
  delta.Text = c.tail;
  return {std::move(delta), true};
}

void MeetingService::handleTranscriptDelta(const TranscriptDelta& in) {
  if (base::IsBlank(in.MeetingID) || base::IsBlank(in.Text)) {
    logger_->Info("meeting transcript delta ignored",
                  {{"meeting_id", in.MeetingID}, {"source", in.Source}, {"text_len", transcriptLen(in.Text)}});
    return;
  }
  // The text itself stays out of the info records: lengths only.
  logger_->Info("meeting transcript delta received",
                {{"meeting_id", in.MeetingID},
                 {"source", in.Source},
                 {"segment_id", in.SegmentID},
                 {"sequence", in.Sequence},
                 {"is_final", in.IsFinal},
                 {"transient", in.Transient},
                 {"operation", in.Operation},
                 {"replace_from_sequence", in.ReplaceFromSequence},
                 {"replace_to_sequence", in.ReplaceToSequence},
                 {"text_len", transcriptLen(in.Text)}});
  logger_->Debug("meeting transcript delta text", {{"meeting_id", in.MeetingID}, {"text", in.Text}});

  const std::string source = normalizeSource(in.Source);
  // A transient update is a preview: it is sent out with its normalised source but never reaches
  // the guard, the store or the character count. It has to leave here, before any of those steps.
  if (in.Transient) {
    TranscriptDelta preview = in;
    preview.Source = source;
    emit("meeting.transcript.delta", {{"delta", ToJSON(preview)}});
    return;
  }

  const base::Context background;
  auto [delta, keep] = guardCumulativeTranscript(background, source, in);
  // A dropped update ends silently for listeners: no row, no count change and no event, just the
  // guard's warning in the log.
  if (!keep) return;

  TranscriptSegment segment;
  segment.ID = transcriptSegmentStorageID(delta.MeetingID, source, delta.SegmentID);
  segment.MeetingID = delta.MeetingID;
  segment.Source = source;
  segment.SegmentID = base::TrimmedCopy(delta.SegmentID);
  segment.Text = delta.Text;
  segment.IsFinal = delta.IsFinal;
  segment.Sequence = delta.Sequence;
  segment.TimestampMS = delta.TimestampMS;
  segment.StartTimeSeconds = delta.StartTimeSeconds;
  segment.DurationSeconds = delta.DurationSeconds;
  segment.CreatedAt = nowString();

  // An empty operation means append, and so does any value other than "replace", since the branch
  // below tests for that one word.
  std::string operation = base::ToLower(base::TrimSpace(delta.Operation));
  if (operation.empty()) operation = "append";
  base::Status written = base::Ok();
  if (operation == "replace") {
    const std::int64_t first = delta.ReplaceFromSequence;
    // An end below the start is raised to it, so 7 to 0 becomes the single position 7. The new row
    // takes the first sequence of the range, and the delta is changed along with it so that the
    // event reports the range really written.
    const std::int64_t last = std::max(delta.ReplaceToSequence, first);
    segment.Sequence = delta.Sequence = first;
    delta.ReplaceToSequence = last;
    written = store_.replaceTranscriptRange(background, first, last, segment);
  } else {
    written = store_.appendTranscript(background, segment);
  }
  if (!written) {
    logger_->Warn("meeting transcript append failed",
                  {{"meeting_id", delta.MeetingID},
                   {"source", in.Source},
                   {"sequence", delta.Sequence},
                   {"operation", operation},
                   {"error", written.error().message()}});
    emit("meeting.error", {{"meeting_id", delta.MeetingID}, {"error", written.error().message()}});
    // Returning here keeps the count and the delta event from describing a row that was not
    // stored.
    return;
  }
  // A failed count is caught up by the next recount.
  if (operation == "replace") {
    (void)store_.recalculateTranscriptChars(background, delta.MeetingID);
  } else {
    (void)store_.updateTranscriptChars(background, delta.MeetingID, transcriptLen(delta.Text));
  }
  emit("meeting.transcript.delta", {{"delta", ToJSON(delta)}, {"segment", ToJSON(segment)}});
}

}  // namespace brindell::service::meeting
