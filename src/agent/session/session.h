// Sessions: one conversation of one user in one application, holding its
// stored events and its state. A Service keeps them; the in-memory service
// is the default a runner uses when it is given none.
#pragma once

#include "agent/event/event.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

#include <map>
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
  explicit Session(Key key, StateMap state = {});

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

 private:
  const Key key_;
  mutable std::shared_mutex mu_;  // guards events_ and state_
  std::vector<event::Event> events_;
  StateMap state_;
};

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

std::shared_ptr<Service> NewInMemoryService();

}  // namespace brindell::agent::session
