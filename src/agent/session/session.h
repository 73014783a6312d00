// Sessions: one conversation of one user in one application, holding its
// stored events and its state. A Service keeps them; the in-memory service
// is the default a runner uses when it is given none.
#pragma once

#include "agent/event/event.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"

#include <chrono>
#include <map>
#include <optional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace brindell::agent::session {

inline constexpr std::string_view kInvalidKeyCode = "session_invalid_key";
// "session key requires app name, user id and session id".
const base::Error& ErrInvalidKey();

struct Key {
  std::string app_name;
  std::string user_id;
  std::string session_id;

  // ErrInvalidKey unless all three are set.
  base::Status Validate() const;
  bool operator<(const Key& o) const;
};

using StateMap = std::map<std::string, base::Json>;

// One session. Its events are read and appended from many threads (tools
// read them while the runner appends), so they sit behind a read/write lock.
class Session {
 public:
  explicit Session(Key key, StateMap state = {}, std::vector<event::Event> events = {});

  const Key& key() const { return key_; }
  const std::string& ID() const { return key_.session_id; }
  const std::string& AppName() const { return key_.app_name; }
  const std::string& UserID() const { return key_.user_id; }

  std::vector<event::Event> Events() const;
  std::size_t EventCount() const;
  StateMap State() const;
  // The state value under key, or null.
  base::Json StateValue(const std::string& key) const;

  // Appends ev and applies its state delta (values that are no JSON are kept as text).
  void Append(event::Event ev);
  // Sets these state values.
  void MergeState(const StateMap& delta);

  // When the session was created and last changed, as its service keeps
  // them; the zero time where it keeps none. An appended event's later
  // timestamp moves the change time on.
  std::chrono::system_clock::time_point CreatedAt() const;
  std::chrono::system_clock::time_point UpdatedAt() const;
  void SetTimes(std::chrono::system_clock::time_point created, std::chrono::system_clock::time_point updated);

 private:
  const Key key_;
  mutable std::shared_mutex mu_;  // guards events_, state_ and the times
  std::vector<event::Event> events_;
  StateMap state_;
  std::chrono::system_clock::time_point created_{};
  std::chrono::system_clock::time_point updated_{};
};

// Marks the writes made under the returned context (the session, its
// state, its events) as ones the caller makes durable itself, with a synced
// commit on the same store before it tells anyone of them: a store may then
// commit them without waiting for the disk, as long as they survive the end
// of the process at any point.
base::Context WithDeferredSync(const base::Context& ctx);
// True iff ctx carries WithDeferredSync's mark.
bool DeferredSync(const base::Context& ctx);

class Service {
 public:
  virtual ~Service() = default;
  // A new session under key with this state; creating over an existing key
  // starts it afresh.
  virtual base::Result<std::shared_ptr<Session>> CreateSession(const base::Context& ctx, const Key& key,
                                                               StateMap state) = 0;
  // The session, or nullptr without error when there is none.
  virtual base::Result<std::shared_ptr<Session>> GetSession(const base::Context& ctx, const Key& key) = 0;
  // The sessions of one user of one application, in session-id order.
  virtual base::Result<std::vector<std::shared_ptr<Session>>> ListSessions(const base::Context& ctx,
                                                                           const std::string& app_name,
                                                                           const std::string& user_id) = 0;
  virtual base::Status DeleteSession(const base::Context& ctx, const Key& key) = 0;
  // Stores ev in the session (and applies its state delta).
  virtual base::Status AppendEvent(const base::Context& ctx, Session& s, event::Event ev) = 0;
  virtual base::Status Close() = 0;
};

// Sessions' state and the state shared by every session of an application
// or of one of its users.
class StateService {
 public:
  virtual ~StateService() = default;
  // Sets these values in the stored session's state.
  virtual base::Status UpdateSessionState(const base::Context& ctx, const Key& key, const StateMap& delta) = 0;
  virtual base::Status UpdateAppState(const base::Context& ctx, const std::string& app_name,
                                      const StateMap& delta) = 0;
  virtual base::Result<StateMap> ListAppStates(const base::Context& ctx, const std::string& app_name) = 0;
  virtual base::Status DeleteAppState(const base::Context& ctx, const std::string& app_name,
                                      const std::string& key) = 0;
  virtual base::Status UpdateUserState(const base::Context& ctx, const std::string& app_name,
                                       const std::string& user_id, const StateMap& delta) = 0;
  virtual base::Result<StateMap> ListUserStates(const base::Context& ctx, const std::string& app_name,
                                                const std::string& user_id) = 0;
  virtual base::Status DeleteUserState(const base::Context& ctx, const std::string& app_name,
                                       const std::string& user_id, const std::string& key) = 0;
};

// Side streams of a session that are not part of its conversation, such as
// the web panel's protocol events (track "agui").
struct TrackEvent {
  std::string track;
  base::Json payload;
  std::chrono::system_clock::time_point timestamp;
};

class TrackService {
 public:
  virtual ~TrackService() = default;
  virtual base::Status AppendTrackEvent(const base::Context& ctx, const Key& key, TrackEvent ev) = 0;
  // Appends several events in their order, stopping at the first that fails.
  // A store may write them together (one commit for the lot); by default
  // each goes through AppendTrackEvent.
  virtual base::Status AppendTrackEvents(const base::Context& ctx, const Key& key, std::vector<TrackEvent> evs);
  // The track's events in the order they were appended; with limit above 0 only the latest limit.
  virtual base::Result<std::vector<TrackEvent>> GetTrackEvents(const base::Context& ctx, const Key& key,
                                                               const std::string& track, std::size_t limit = 0) = 0;
};

struct EventWindowRequest {
  std::string anchor_event_id;
  int before = 0;  // events before the anchor
  int after = 0;   // events after it
  // When not empty, only events whose message role is one of these count
  // (the anchor is always given).
  std::vector<std::string> roles;
};

class EventWindowService {
 public:
  virtual ~EventWindowService() = default;
  // The anchor with its neighbours in stored order; an error when the session or the anchor is missing.
  virtual base::Result<std::vector<event::Event>> GetEventWindow(const base::Context& ctx, const Key& key,
                                                                 const EventWindowRequest& req) = 0;
};

// The message role an event speaks with: its first choice's, else "user" for
// the user's message, else "".
std::string EventRole(const event::Event& ev);

// A summary of a session's history up to and including one event.
struct Summary {
  std::string text;
  std::string last_event_id;  // the newest event the summary covers
  std::chrono::system_clock::time_point updated_at;
};

// Makes summaries of a session's older history; the session services call it.
class Summarizer {
 public:
  virtual ~Summarizer() = default;
  // True iff events (those after the last summary) are large enough to summarise.
  virtual bool ShouldSummarize(const base::Context& ctx, const std::vector<event::Event>& events) = 0;
  // How many of events, from the front, a summary covers now (the rest is
  // recent and stays as it is); 0 when there is nothing to summarise yet.
  virtual std::size_t SummarizableCount(const std::vector<event::Event>& events) = 0;
  // The summary of previous (the last summary, or "") followed by events;
  // none when no model is at hand.
  virtual base::Result<std::optional<std::string>> Summarize(const base::Context& ctx, const std::string& previous,
                                                             const std::vector<event::Event>& events) = 0;
};

class SummaryService {
 public:
  virtual ~SummaryService() = default;
  // The session's summary under filter_key, or none. A filter key's summary
  // covers the events of that key and the keys below it ("key/..."); "" is
  // the whole session's.
  virtual base::Result<std::optional<Summary>> GetSessionSummary(const base::Context& ctx, const Session& s,
                                                                 const std::string& filter_key) = 0;
  // Summarises the session's events under filter_key when the summarizer's
  // trigger holds, or always with force.
  virtual base::Status CreateSessionSummary(const base::Context& ctx, const Session& s, const std::string& filter_key,
                                            bool force) = 0;
  // As CreateSessionSummary, later on a background worker; ctx's values
  // (the invocation) travel with the job, its cancellation does not.
  virtual base::Status EnqueueSummaryJob(const base::Context& ctx, const Session& s, const std::string& filter_key,
                                         bool force) = 0;
};

// The summary text of s under filter_key, or "" when there is none.
std::string SummaryText(const base::Context& ctx, SummaryService& svc, const Session& s, const std::string& filter_key);

std::shared_ptr<Service> NewInMemoryService();

}  // namespace brindell::agent::session
