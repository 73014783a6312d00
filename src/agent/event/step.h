// The events a graph streams around each node it runs: one when the node
// starts and one when it has ended, which the AG-UI translation shows as
// STEP_STARTED and STEP_FINISHED. They only stream: like partial answers they
// are never stored in the session.
#pragma once

#include "agent/event/event.h"
#include "base/text/json.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace brindell::agent::event {

inline constexpr std::string_view kObjectNodeStart = "graph.node.start";
inline constexpr std::string_view kObjectNodeEnd = "graph.node.end";
// The state delta entry that names the node (JSON text, as every delta value).
inline constexpr std::string_view kNodeIDKey = "node_id";

// A node start or end event (object kObjectNodeStart or kObjectNodeEnd).
inline Event NewNodeEvent(std::string invocation_id, std::string author, std::string_view object,
                          const std::string& node_id) {
  model::Response r;
  r.object = std::string(object);
  r.timestamp = std::chrono::system_clock::now();
  r.is_partial = true;
  Event ev = New(std::move(invocation_id), std::move(author), std::move(r));
  ev.state_delta[std::string(kNodeIDKey)] = base::EncodeJSON(base::Json(node_id), {.escape_html = false});
  return ev;
}

// True iff ev is a node start or end event.
inline bool IsNodeEvent(const Event& ev) {
  const std::string object = ev.Object();
  return object == kObjectNodeStart || object == kObjectNodeEnd;
}

// The id of the node a start or end event is about, or none.
inline std::optional<std::string> NodeIDOf(const Event& ev) {
  if (!IsNodeEvent(ev)) return std::nullopt;
  auto it = ev.state_delta.find(std::string(kNodeIDKey));
  if (it == ev.state_delta.end()) return std::nullopt;
  auto parsed = base::ParseJSON(it->second);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  return parsed->get<std::string>();
}

}  // namespace brindell::agent::event
