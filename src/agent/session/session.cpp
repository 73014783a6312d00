/*
 * Implements the session object shared by the services, along with key checks, the deferred-sync
 * mark on a context and small helpers for roles and summaries. Readers of a Session take a shared
 * lock and get copies, while Append, MergeState and SetTimes take the lock exclusively.
 */
#include "agent/session/session.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <tuple>

namespace brindell::agent::session {

namespace {
constexpr std::string_view kDeferredSyncKey = "brindell.agent.session.deferred-sync";
}  // namespace

base::Context WithDeferredSync(const base::Context& ctx) {
  return base::WithValue(ctx, std::string(kDeferredSyncKey), true);
}

bool DeferredSync(const base::Context& ctx) {
  // A context without the mark yields a null pointer here, which counts as false.
  const bool* on = ctx.ValueAs<bool>(kDeferredSyncKey);
  return on != nullptr && *on;
}

const base::Error& ErrInvalidKey() {
  static const base::Error e("session key requires app name, user id and session id", std::string(kInvalidKeyCode));
  return e;
}

base::Status Key::Validate() const {
  if (app_name.empty() || user_id.empty() || session_id.empty()) return tl::unexpected(ErrInvalidKey());
  return base::Ok();
}

bool Key::operator<(const Key& o) const {
  // The field order makes one user's sessions neighbours in a sorted map, which range scans by app
  // and user rely on.
  return std::tie(app_name, user_id, session_id) < std::tie(o.app_name, o.user_id, o.session_id);
}

Session::Session(Key key, StateMap state, std::vector<event::Event> events)
    : key_(std::move(key)), events_(std::move(events)), state_(std::move(state)) {}

std::vector<event::Event> Session::Events() const {
  std::shared_lock lock(mu_);
  return events_;
}

std::size_t Session::EventCount() const {
  std::shared_lock lock(mu_);
  return events_.size();
}

StateMap Session::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

base::Json Session::StateValue(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = state_.find(key);
  return it == state_.end() ? base::Json() : it->second;
}

void Session::Append(event::Event ev) {
  std::unique_lock lock(mu_);
  // The delta and the event go in under one exclusive lock, so no single read falls between them.
  // A delta value of "3" becomes the number 3.
  for (const auto& [k, bytes] : ev.state_delta) {
    auto v = base::ParseJSON(bytes);
    state_[k] = v ? std::move(*v) : base::Json(bytes);
  }
  // An event with an older timestamp never moves the change time back. The comparison must come
  // before ev is moved from.
  if (ev.timestamp > updated_) updated_ = ev.timestamp;
  events_.push_back(std::move(ev));
}

std::chrono::system_clock::time_point Session::CreatedAt() const {
  std::shared_lock lock(mu_);
  return created_;
}

std::chrono::system_clock::time_point Session::UpdatedAt() const {
  std::shared_lock lock(mu_);
  return updated_;
}

void Session::SetTimes(std::chrono::system_clock::time_point created, std::chrono::system_clock::time_point updated) {
  std::unique_lock lock(mu_);
  created_ = created;
  updated_ = updated;
}

void Session::MergeState(const StateMap& delta) {
  std::unique_lock lock(mu_);
  for (const auto& [k, v] : delta) state_[k] = v;
}

base::Status TrackService::AppendTrackEvents(const base::Context& ctx, const Key& key, std::vector<TrackEvent> evs) {
  for (auto& ev : evs) {
    if (auto st = AppendTrackEvent(ctx, key, std::move(ev)); !st) return st;
  }
  return base::Ok();
}

std::string EventRole(const event::Event& ev) {
  // Only the first choice is looked at: its full message wins, then its streamed delta, then the
  // author.
  if (ev.response && !ev.response->choices.empty()) {
    const auto& c = ev.response->choices[0];
    if (!c.message.role.empty()) return c.message.role;
    if (!c.delta.role.empty()) return c.delta.role;
  }
  return ev.author == model::kRoleUser ? std::string(model::kRoleUser) : "";
}

std::string SummaryText(const base::Context& ctx, SummaryService& svc, const Session& s, const std::string& filter_key) {
  auto got = svc.GetSessionSummary(ctx, s, filter_key);
  // A failed lookup gives the same empty text as a missing summary, so callers cannot tell them
  // apart.
  return got && *got ? (*got)->text : "";
}

}  // namespace brindell::agent::session
