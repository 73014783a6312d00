// Records one run's AG-UI events in its session's "agui" track: consecutive
// deltas of one text, reasoning or tool-call argument stream are merged into
// one event, and a flusher thread (or the recorder's owner) writes the
// waiting events every interval (and once more when the run ends), so a
// token stream costs one write a second rather than one per token.
#pragma once

#include "agent/agui/event.h"
#include "agent/session/session.h"
#include "base/sync/context.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace brindell::agent::agui {

inline constexpr std::string_view kTrackName = "agui";

// Appends next's delta to into when both continue the same stream; false
// (into unchanged) otherwise.
bool MergeDelta(Event& into, const Event& next);

// The events of the session's "agui" track, oldest first; none when the
// service keeps no tracks or the session has none.
std::vector<Event> ReadTrack(const base::Context& ctx, session::Service* service, const session::Key& key);

class TrackRecorder {
 public:
  // ctx is used for every write; give one that outlives the request.
  TrackRecorder(session::Service* service, session::Key key, bool merge, std::chrono::milliseconds interval,
                base::Context ctx);
  // A recorder with no flusher of its own: its owner calls Flush.
  TrackRecorder(session::Service* service, session::Key key, bool merge, base::Context ctx);
  ~TrackRecorder();
  TrackRecorder(const TrackRecorder&) = delete;
  TrackRecorder& operator=(const TrackRecorder&) = delete;

  void Record(Event ev);
  // Stops the flusher and writes what is still waiting. Idempotent.
  void Stop();
  // Writes the events waiting, in one batch; returns once they are stored.
  void Flush();
  // The stored track followed by the events still waiting, read while no
  // batch is being written, so that nothing is seen twice or missed.
  std::vector<Event> Read(const base::Context& ctx);

 private:
  session::TrackService* const tracks_;
  session::Service* const service_;
  const session::Key key_;
  const bool merge_;
  const base::Context ctx_;
  std::mutex flush_mu_;  // held while a batch is written or the track is read
  std::mutex mu_;        // guards pending_
  std::vector<Event> pending_;
  std::mutex wait_mu_;
  std::condition_variable_any wake_;
  std::jthread flusher_;
};

}  // namespace brindell::agent::agui
