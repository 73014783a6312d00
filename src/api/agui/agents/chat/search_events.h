// The research progress of a chat turn: every Gorsel search event is written
// to the search audit log (one line per event, one more per result it
// carries, all with the "[GORSEL_SEARCH]" marker) and forwarded into the
// agent run as a graph event of object "gorsel.search" through the emitter
// the routing graph left on the invocation. Forwarding never holds research
// up for more than 500 ms, however slow the event's reader is.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent/invocation.h"
#include "agent/event/event.h"
#include "agent/graph/graph.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "gorsel/records/types.h"

namespace brindell::api::agui::agents::chat {

// The object of a forwarded search event and the state entry holding it.
inline constexpr std::string_view kGorselSearchObject = "gorsel.search";
inline constexpr std::string_view kGorselSearchEventKey = "event";
// The invocation state entry the routing graph stores its emitter under.
inline constexpr std::string_view kEventEmitterStateKey = "eventEmitter";
// The longest one emit may hold the research up.
inline constexpr std::chrono::milliseconds kGorselSearchEmitWait{500};

// The answering model's progress hook: logs event, then forwards it when
// the run has an emitter. Never fails towards the caller.
void emitGorselSearchEvent(const base::Context& ctx, const gorsel::SearchEvent& event);

// The audit lines of one event; events of other types get none.
void logGorselSearchEvent(const base::Context& ctx, const gorsel::SearchEvent& event);

// Emits event, waiting at most kGorselSearchEmitWait; every failure is a
// warning only. Nothing without an emitter.
void emitGorselSearchEventBestEffort(const std::shared_ptr<agent::graph::EventEmitter>& emitter,
                                     agent::event::Event event);

// The emitter stored under "eventEmitter" on the invocation of ctx, or
// else on its parent, with the invocation it came from. Neither has one
// (or ctx has no invocation): both null, no error. An entry of another
// type is an error naming the type found.
struct GorselSearchEmitTarget {
  std::shared_ptr<agent::graph::EventEmitter> emitter;
  std::shared_ptr<agent::agent::Invocation> invocation;
};
base::Result<GorselSearchEmitTarget> gorselSearchGraphEventEmitter(const base::Context& ctx);

// The invocation that started inv, or null; never fails.
std::shared_ptr<agent::agent::Invocation> parentInvocation(const agent::agent::Invocation* inv);

// The invocation id of ctx, else its parent's, else empty.
std::string gorselSearchInvocationID(const base::Context& ctx);

// The graph event that carries event for inv: object "gorsel.search", the
// event's JSON under "event", stamped with inv's identity.
agent::event::Event gorselSearchGraphEvent(const agent::agent::Invocation& inv, std::string event_json);

// One info line per result, 1-based, labelled.
void logGorselSearchResults(const std::string& invocation_id, std::string_view label,
                            const std::vector<gorsel::SearchResult>& results);

// Field renderers of the audit lines.
std::string searchSourcesForLog(const std::vector<gorsel::SearchSource>& sources);  // joined by ","
std::string toolCallArgsForLog(const std::optional<gorsel::ToolCallEvent>& call);  // "" without args
std::string searchEventMetadataForLog(const base::Json& metadata);                // "{}" when empty
std::string gorselSearchPlanForLog(const std::optional<gorsel::SearchPlan>& plan);  // "{}" without a plan

}  // namespace brindell::api::agui::agents::chat
