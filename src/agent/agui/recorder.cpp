/*
 * Queues events in memory and writes them to the session's track in batches. Record adds to
 * pending_ or merges into its last event; Flush swaps the queue out and stores it, whether called
 * by the flusher thread, the owner or Stop. flush_mu_ is taken before mu_ and spans the store
 * call, while mu_ covers just the queue, so Record need not wait for a write.
 */
#include "agent/agui/recorder.h"

#include <nlohmann/json.hpp>

namespace brindell::agent::agui {

bool MergeDelta(Event& into, const Event& next) {
  if (into.type != next.type) return false;
  const char* id_key = nullptr;
  if (next.type == kTextMessageContent || next.type == kReasoningMessageContent) {
    id_key = "messageId";
  } else if (next.type == kToolCallArgs) {
    id_key = "toolCallId";
  } else if (next.type != kThinkingTextMessageContent) {
    return false;
  }
  // Thinking text is matched by type alone: id_key stays null, so adjacent deltas merge.
  if (id_key && into.Text(id_key) != next.Text(id_key)) return false;
  into.Set("delta", into.Text("delta") + next.Text("delta"));
  return true;
}

std::vector<Event> ReadTrack(const base::Context& ctx, session::Service* service, const session::Key& key) {
  std::vector<Event> out;
  auto* tracks = dynamic_cast<session::TrackService*>(service);
  if (!tracks) return out;
  auto got = tracks->GetTrackEvents(ctx, key, std::string(kTrackName));
  // A failed read also gives an empty list, which the caller cannot tell from an empty track.
  if (!got) return out;
  for (const auto& te : *got) {
    if (auto ev = EventFromJSON(te.payload)) out.push_back(std::move(*ev));
  }
  return out;
}

TrackRecorder::TrackRecorder(session::Service* service, session::Key key, bool merge,
                             std::chrono::milliseconds interval, base::Context ctx)
    : tracks_(dynamic_cast<session::TrackService*>(service)),
      service_(service),
      key_(std::move(key)),
      merge_(merge),
      ctx_(std::move(ctx)) {
  if (!tracks_) return;
  flusher_ = std::jthread([this, interval](std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(wait_mu_);
        // The predicate is never true, so a spurious wake-up does not flush early: the wait ends
        // at the interval or on a stop request.
        wake_.wait_for(lock, stop, interval, [] { return false; });
      }
      if (stop.stop_requested()) break;
      Flush();
    }
  });
}

TrackRecorder::TrackRecorder(session::Service* service, session::Key key, bool merge, base::Context ctx)
    : tracks_(dynamic_cast<session::TrackService*>(service)),
      service_(service),
      key_(std::move(key)),
      merge_(merge),
      ctx_(std::move(ctx)) {}

TrackRecorder::~TrackRecorder() { Stop(); }

void TrackRecorder::Record(Event ev) {
  if (!tracks_) return;
  std::lock_guard lock(mu_);
  // Only the newest waiting event is tried, which keeps the order. After a flush pending_ is
  // empty, so one stream may span several stored events.
  if (merge_ && !pending_.empty() && MergeDelta(pending_.back(), ev)) return;
  pending_.push_back(std::move(ev));
}

void TrackRecorder::Stop() {
  // The last flush does not wait for the flusher to wake and end: told to
  // stop, it never flushes again, and a flush of its own that is under way
  // commits before this one (they share flush_mu_).
  if (flusher_.joinable()) flusher_.request_stop();
  Flush();
  if (flusher_.joinable()) flusher_.join();
}

void TrackRecorder::Flush() {
  if (!tracks_) return;
  // Taken before the swap: otherwise a later batch could be stored ahead of an earlier one.
  std::lock_guard flushing(flush_mu_);
  std::vector<Event> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(pending_);
  }
  if (batch.empty()) return;
  std::vector<session::TrackEvent> rows;
  rows.reserve(batch.size());
  for (auto& ev : batch) {
    auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(ev.timestamp));
    rows.push_back(session::TrackEvent{.track = std::string(kTrackName),
                                       .payload = EventToJSON(ev),
                                       .timestamp = ev.timestamp ? when : std::chrono::system_clock::now()});
  }
  // A track the store refuses (the session is gone) only loses history.
  (void)tracks_->AppendTrackEvents(ctx_, key_, std::move(rows));
}

std::vector<Event> TrackRecorder::Read(const base::Context& ctx) {
  // Without this lock, a batch swapped out of pending_ but not yet stored would be in neither half
  // of the result.
  std::lock_guard flushing(flush_mu_);
  std::vector<Event> out = ReadTrack(ctx, service_, key_);
  std::lock_guard lock(mu_);
  out.insert(out.end(), pending_.begin(), pending_.end());
  return out;
}

}  // namespace brindell::agent::agui
