/*
 * Turns each search event into audit log lines and then, when the run has an emitter, into a graph
 * event sent through it. Logging comes first, so a failed lookup, encoding or emit cannot cost the
 * audit line. The emitter is looked for on the context's invocation and then one level up, and the
 * event takes the identity of whichever held it, while the log lines name the context's own
 * invocation when it has an id. Forwarding failures end as warnings, and no state is kept between
 * calls.
 */
#include "api/agui/agents/chat/search_events.h"

#include <cxxabi.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <typeinfo>

#include "base/text/text.h"
#include "gorsel/records/text.h"
#include "logger/logger.h"
#include "logger/setup/setup.h"

namespace brindell::api::agui::agents::chat {

using agent::agent::Invocation;
using agent::graph::EventEmitter;
using base::Quote;
using logger::kSearchAuditMarker;

namespace {

// The demangler returns a malloc'ed buffer, so the name is copied out before std::free, which also
// accepts the null of a failed call. On failure the raw type name is returned instead.
std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

// The emitter stored on inv; null when there is none. whose names inv in the
// error about an entry of the wrong type.
base::Result<std::shared_ptr<EventEmitter>> StoredEmitter(const Invocation& inv, std::string_view whose) {
  auto entry = inv.GetState(std::string(kEventEmitterStateKey));
  // A missing entry and an entry with no value both count as no emitter, not as an error.
  if (!entry || !entry->has_value()) return nullptr;
  // The pointer form of any_cast gives null on a mismatch instead of throwing. The stored type
  // must be exactly this shared_ptr; a raw pointer, or a shared_ptr to a derived class, ends in
  // the error below. A stored null pointer passes and reads as no emitter.
  if (const auto* emitter = std::any_cast<std::shared_ptr<EventEmitter>>(&*entry)) return *emitter;
  return base::Err("{} state {} holds {}, not a graph event emitter", whose, Quote(kEventEmitterStateKey),
                   TypeName(entry->type()));
}

std::string JoinQueriesForLog(const std::vector<std::string>& queries) { return base::Join(queries, " | "); }

}  // namespace

std::shared_ptr<Invocation> parentInvocation(const Invocation* inv) { return inv ? inv->parent : nullptr; }

std::string gorselSearchInvocationID(const base::Context& ctx) {
  auto inv = agent::agent::InvocationFromContext(ctx);
  if (!inv) return "";
  if (!inv->id.empty()) return inv->id;
  // Looks one level up only: an empty id under a parent "graph-inv" gives "graph-inv", and if that
  // parent's id is empty too, the result is empty.
  auto parent = parentInvocation(inv.get());
  return parent ? parent->id : "";
}

base::Result<GorselSearchEmitTarget> gorselSearchGraphEventEmitter(const base::Context& ctx) {
  auto inv = agent::agent::InvocationFromContext(ctx);
  if (!inv) return GorselSearchEmitTarget{};
  auto own = StoredEmitter(*inv, "invocation");
  // An entry of the wrong type on the invocation itself ends the search; the parent's emitter is
  // not used to cover for it.
  if (!own) return tl::unexpected(own.error());
  // own is the lookup's result and *own the pointer in it, so a null here means "none stored" and
  // the search moves on to the parent.
  if (*own) return GorselSearchEmitTarget{std::move(*own), inv};
  auto parent = parentInvocation(inv.get());
  if (!parent) return GorselSearchEmitTarget{};
  auto inherited = StoredEmitter(*parent, "parent invocation");
  if (!inherited) return tl::unexpected(inherited.error());
  // Paired with parent rather than inv, so the event is stamped as the run that owns the emitter.
  if (*inherited) return GorselSearchEmitTarget{std::move(*inherited), parent};
  return GorselSearchEmitTarget{};
}

agent::event::Event gorselSearchGraphEvent(const Invocation& inv, std::string event_json) {
  agent::model::Response response;
  response.object = std::string(kGorselSearchObject);
  // The author is left empty; Stamp below fills in the rest of the invocation's identity, such as
  // its request id and branch.
  auto ev = agent::event::New(inv.id, "", std::move(response));
  // The payload travels as JSON text, not as a parsed object, so a reader has to parse it.
  ev.state_delta[std::string(kGorselSearchEventKey)] = std::move(event_json);
  inv.Stamp(ev);
  return ev;
}

void emitGorselSearchEventBestEffort(const std::shared_ptr<EventEmitter>& emitter, agent::event::Event event) {
  if (!emitter) return;
  // The emitter waits in place, bounded, rather than on a thread per event:
  // a stalled reader costs the research 500 ms per event and no threads.
  auto sent = emitter->EmitWithin(std::move(event), kGorselSearchEmitWait);
  if (sent) return;
  // Asked before the error code is looked at, so a run that has already ended is reported with its
  // own reason and not as a slow reader. The context's error is read only once Done holds.
  if (emitter->context().Done()) {
    logger::Warnf("{} event emit skipped: {}", kSearchAuditMarker, emitter->context().Err().error().message());
  } else if (base::Is(sent.error(), base::kDeadlineExceededCode)) {
    logger::Warnf("{} event emit timed out; dropping progress event", kSearchAuditMarker);
  } else {
    logger::Warnf("{} event emit failed: {}", kSearchAuditMarker, sent.error().message());
  }
}

void emitGorselSearchEvent(const base::Context& ctx, const gorsel::SearchEvent& event) {
  logGorselSearchEvent(ctx, event);
  auto target = gorselSearchGraphEventEmitter(ctx);
  // Only an entry of the wrong type gets here; having no emitter is a success with null pointers
  // and returns quietly further down.
  if (!target) {
    logger::Warnf("{} event skipped: {}", kSearchAuditMarker, target.error().message());
    return;
  }
  if (!target->emitter || !target->invocation) return;
  std::string json;
  // An exception from the conversion or the encoding must not reach the research that reported its
  // progress, so it costs this one event and a warning.
  try {
    // The ordered form keeps the fields in the order they are written, type first, instead of
    // sorting them by name.
    base::OrderedJson j = event;
    json = base::EncodeJSON(j);
  } catch (const std::exception& e) {
    logger::Warnf("{} event marshal failed: {}", kSearchAuditMarker, e.what());
    return;
  }
  emitGorselSearchEventBestEffort(target->emitter, gorselSearchGraphEvent(*target->invocation, std::move(json)));
}

// The audit lines.

std::string searchSourcesForLog(const std::vector<gorsel::SearchSource>& sources) { return base::Join(sources, ","); }

// A call without arguments gives nothing after "args=", unlike the metadata and plan renderers,
// which give "{}".
std::string toolCallArgsForLog(const std::optional<gorsel::ToolCallEvent>& call) {
  if (!call || call->Args.is_null() || call->Args.empty()) return "";
  return base::EncodeJSON(call->Args);
}

std::string searchEventMetadataForLog(const base::Json& metadata) {
  // Without this test a null value would be encoded as "null" instead of "{}".
  if (metadata.is_null() || metadata.empty()) return "{}";
  return base::EncodeJSON(metadata);
}

std::string gorselSearchPlanForLog(const std::optional<gorsel::SearchPlan>& plan) {
  if (!plan) return "{}";
  base::OrderedJson j = *plan;
  return base::EncodeJSON(j);
}

void logGorselSearchResults(const std::string& invocation_id, std::string_view label,
                            const std::vector<gorsel::SearchResult>& results) {
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    // The content is given by its size in bytes, never its text. Query, title and URL are quoted
    // because they are free text; source and stage are written bare, so an empty stage shows as
    // "stage=".
    logger::Infof("{} {} invocation={} index={} query={} title={} url={} source={} stage={} content_len={}",
                  kSearchAuditMarker, label, invocation_id, i + 1, Quote(r.Query), Quote(r.Title), Quote(r.URL),
                  r.Source, r.Stage, r.Content.size());
  }
}

// Picks the line's layout by event type, one branch each, and writes nothing for a type without a
// branch. Optional payloads may be missing, so a branch that uses one has a fallback. The summary
// line goes first and its result lines follow.
void logGorselSearchEvent(const base::Context& ctx, const gorsel::SearchEvent& e) {
  const std::string inv = gorselSearchInvocationID(ctx);
  const auto m = kSearchAuditMarker;
  const std::string& type = e.Type;
  if (type == gorsel::kEventClassification) {
    // Without a classification the shorter line below is written, leaving out the decision fields.
    if (const auto& c = e.Classification) {
      logger::Infof(
          "{} event=classification invocation={} mode={} query={} should_search={} skip_search={} intent={} "
          "sources={} widgets=weather:{},stock:{},calc:{}",
          m, inv, e.Mode, Quote(e.Query), c->ShouldSearch, c->SkipSearch, c->Intent, searchSourcesForLog(c->Sources),
          c->NeedWeather, c->NeedStock, c->NeedCalc);
    } else {
      logger::Infof("{} event=classification invocation={} mode={} query={}", m, inv, e.Mode, Quote(e.Query));
    }
  } else if (type == gorsel::kEventQueryPlan) {
    logger::Infof("{} event=query_plan invocation={} mode={} query={} query_total={} queries={} plan={}", m, inv,
                  e.Mode, Quote(e.Query), e.QueryTotal, JoinQueriesForLog(e.Queries),
                  gorselSearchPlanForLog(e.SearchPlan));
  } else if (type == gorsel::kEventStart) {
    logger::Infof("{} event=start invocation={} mode={} query={} query_total={} queries={}", m, inv, e.Mode,
                  Quote(e.Query), e.QueryTotal, JoinQueriesForLog(e.Queries));
  } else if (type == gorsel::kEventQuery) {
    logger::Infof("{} event=query invocation={} mode={} index={}/{} query={}", m, inv, e.Mode, e.QueryIndex,
                  e.QueryTotal, Quote(e.Query));
  } else if (type == gorsel::kEventResults) {
    // new_results counts the results this event carries, while total_results is the figure the
    // sender put in ResultCount: 4 carried with a count of 12 logs 4 and 12.
    logger::Infof("{} event=results invocation={} mode={} index={}/{} query={} new_results={} total_results={}", m,
                  inv, e.Mode, e.QueryIndex, e.QueryTotal, Quote(e.Query), e.Results.size(), e.ResultCount);
    logGorselSearchResults(inv, "result", e.Results);
  } else if (type == gorsel::kEventResearchStart) {
    logger::Infof("{} event=research_start invocation={} mode={} query={} step_total={}", m, inv, e.Mode,
                  Quote(e.Query), e.StepTotal);
  } else if (type == gorsel::kEventResearchStep) {
    logger::Infof("{} event=research_step invocation={} mode={} action={} step={}/{} query={} message={} metadata={}",
                  m, inv, e.Mode, e.Action, e.Step, e.StepTotal, Quote(e.Query), Quote(e.Message),
                  searchEventMetadataForLog(e.Metadata));
  } else if (type == gorsel::kEventToolCall) {
    logger::Infof("{} event=tool_call invocation={} mode={} action={} step={} query={} args={}", m, inv, e.Mode,
                  e.Action, e.Step, Quote(e.Query), toolCallArgsForLog(e.ToolCall));
  } else if (type == gorsel::kEventToolResult) {
    const auto& tr = e.ToolResult;
    // A non-empty error text is what marks a failure. Results that came with it are counted from
    // the tool's own ResultCount but not listed, and the step is also the tool's.
    if (tr && !tr->Error.empty()) {
      logger::Warnf("{} event=tool_result_failed invocation={} mode={} action={} query={} step={} results={} error={}",
                    m, inv, e.Mode, gorsel::FirstNonBlank({tr->Name, e.Action}),
                    Quote(gorsel::FirstNonBlank({tr->Query, e.Query})), tr->Step, tr->ResultCount, tr->Error);
    } else {
      // Here the event's action comes before the tool's name, the reverse of the failure line, and
      // step, query and count are the event's. An event with no action and a tool named
      // "web_search" logs action=web_search.
      logger::Infof("{} event=tool_result invocation={} mode={} action={} step={} query={} results={}", m, inv, e.Mode,
                    gorsel::FirstNonBlank({e.Action, tr ? std::string_view(tr->Name) : std::string_view()}), e.Step,
                    Quote(e.Query), e.ResultCount);
      // Lists the tool's results, or the event's own when there is no tool result.
      logGorselSearchResults(inv, "tool_result", tr ? tr->Results : e.Results);
    }
  } else if (type == gorsel::kEventSourceBlock) {
    const auto& block = e.SourceBlock;
    // A missing block is logged as 0 results and 0 widgets.
    logger::Infof("{} event=source_block invocation={} mode={} query={} results={} widgets={}", m, inv, e.Mode,
                  Quote(e.Query), block ? block->Results.size() : 0, block ? block->Widgets.size() : 0);
    if (block) logGorselSearchResults(inv, "source", block->Results);
  } else if (type == gorsel::kEventWidget) {
    if (const auto& w = e.Widget) {
      // The query is the widget's own, not the event's, and this form has no mode field; the
      // fallback below has both mode and the event's query.
      logger::Infof("{} event=widget invocation={} kind={} query={} title={} error={}", m, inv, w->Kind,
                    Quote(w->Query), Quote(w->Title), Quote(w->Error));
    } else {
      logger::Infof("{} event=widget invocation={} mode={} query={}", m, inv, e.Mode, Quote(e.Query));
    }
  } else if (type == gorsel::kEventWriterStart) {
    logger::Infof("{} event=writer_start invocation={} mode={} query={} results={}", m, inv, e.Mode, Quote(e.Query),
                  e.ResultCount);
  } else if (type == gorsel::kEventWriterDelta) {
    // Logged at debug level, unlike the other types. chars is the byte size of the UTF-8 text, so
    // "北京" counts as 6.
    logger::Debugf("{} event=writer_delta invocation={} mode={} query={} chars={}", m, inv, e.Mode, Quote(e.Query),
                   e.Message.size());
  } else if (type == gorsel::kEventWriterEnd) {
    logger::Infof("{} event=writer_end invocation={} mode={} query={}", m, inv, e.Mode, Quote(e.Query));
  } else if (type == gorsel::kEventEnd) {
    logger::Infof("{} event=end invocation={} mode={} query={} results={} metadata={}", m, inv, e.Mode, Quote(e.Query),
                  e.ResultCount, searchEventMetadataForLog(e.Metadata));
  } else if (type == gorsel::kEventError) {
    // The error text is written unquoted, so it stands last, where its spaces cannot run into
    // another field.
    logger::Warnf("{} event=error invocation={} mode={} action={} query={} error={}", m, inv, e.Mode, e.Action,
                  Quote(e.Query), e.Error);
  }
}

}  // namespace brindell::api::agui::agents::chat
