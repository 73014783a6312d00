/*
 * Turns each agent event of a run into the AG-UI events a web panel reads, by passing it inward
 * through three nested translators. The middle one answers research and artifact events itself;
 * the rest go on to the innermost wrapper, which may swap the answer's id before the framework's
 * translator sees it. The results travel back outward, gaining usage and finish-reason events,
 * then thinking names and rising timestamps. The id sequence and the last timestamp live as long
 * as the chain, so one chain serves one run and needs its events in order.
 */
#include "api/agui/agents/translator.h"

#include "agent/artifact/announce/emitter.h"
#include "agent/event/step.h"
#include "agent/models/llamacpp/model.h"
#include "api/agui/agents/chat/search_events.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace brindell::api::agui::agents {

namespace agui = agent::agui;
namespace announce = agent::artifact::announce;
using base::Json;

namespace {

// The research event ev carries: its decoded object when ev is a
// "gorsel.search" event whose "event" bytes are a JSON object with a
// non-empty text "type"; else null.
Json GorselSearchPayload(const agent::event::Event& ev) {
  if (ev.Object() != chat::kGorselSearchObject) return nullptr;
  auto it = ev.state_delta.find(std::string(chat::kGorselSearchEventKey));
  if (it == ev.state_delta.end() || it->second.empty()) return nullptr;
  auto decoded = base::ParseJSON(it->second);
  if (!decoded || !decoded->is_object()) return nullptr;
  auto type = decoded->find("type");
  // The caller reads "type" as text and appends it to the event name without a check of its own,
  // so {"type":""} or {"type":5} must end here as null.
  if (type == decoded->end() || !type->is_string() || type->get_ref<const std::string&>().empty()) return nullptr;
  return std::move(*decoded);
}

// The CUSTOM event of an artifact announcement, in the shape the panel's
// work page already shows: {"type": kind, "meta": the payload record, or
// null}. None for any other event.
std::optional<agui::Event> ArtifactStartFor(const agent::event::Event& ev) {
  if (ev.Object() != announce::kObjectArtifact) return std::nullopt;
  // A missing key reads as empty text, so an announcement without a kind is still sent, with
  // "type": "".
  auto delta = [&](std::string_view key) -> std::string {
    auto it = ev.state_delta.find(std::string(key));
    return it == ev.state_delta.end() ? "" : it->second;
  };
  if (delta(announce::kDeltaStatus) != announce::kStatusStart) return std::nullopt;
  // Stays null when the record does not parse or is no object; the announcement goes out all the
  // same.
  Json meta = nullptr;
  if (auto decoded = base::ParseJSON(delta(announce::kDeltaArtifact)); decoded && decoded->is_object()) {
    meta = std::move(*decoded);
  }
  return agui::NewCustom(std::string(kArtifactStartEventName),
                         {{"type", delta(announce::kDeltaArtifactType)}, {"meta", std::move(meta)}});
}

// The panel's event for a reasoning event, or none for any other type.
std::optional<agui::Event> ThinkingFor(const agui::Event& ev) {
  if (ev.type == agui::kReasoningStart) return agui::NewThinkingStart();
  if (ev.type == agui::kReasoningEnd) return agui::NewThinkingEnd();
  if (ev.type == agui::kReasoningMessageStart) return agui::NewThinkingTextMessageStart();
  if (ev.type == agui::kReasoningMessageEnd) return agui::NewThinkingTextMessageEnd();
  // The replacement is built from the delta alone; the reasoning event's message id and timestamp
  // are not carried over.
  if (ev.type == agui::kReasoningMessageContent) return agui::NewThinkingTextMessageContent(ev.Text("delta"));
  return std::nullopt;
}

// The finish_reason event of a whole answer the token limit ended, naming
// the text message the inner translator closed for it; none for any other.
std::optional<agui::Event> LengthCutFor(const agent::event::Event& ev, const std::vector<agui::Event>& inner) {
  // Pieces are skipped because the last chunk can already say "length", which would mark the same
  // answer twice.
  if (ev.IsError() || !ev.response || ev.response->is_partial) return std::nullopt;
  const agent::model::Response& r = *ev.response;
  if (r.object != agent::model::kObjectChatCompletion || r.choices.empty()) return std::nullopt;
  if (r.choices.front().finish_reason.value_or("") != "length") return std::nullopt;
  std::string message_id;
  // The id comes from the inner events, not from ev, whose response still has the upstream's id.
  // The last closed message wins.
  for (const auto& e : inner) {
    if (e.type == agui::kTextMessageEnd) message_id = e.Text("messageId");
  }
  return agui::NewCustom(std::string(kFinishReasonEventName), {{"messageId", message_id}, {"finishReason", "length"}});
}

// The durations go out as whole nanoseconds: 5 ms becomes 5000000.
std::int64_t Nanos(std::chrono::nanoseconds d) { return static_cast<std::int64_t>(d.count()); }

}  // namespace

Json llmUsageEventValue(const agent::model::Usage& usage, const std::string& response_id) {
  Json prompt_details = {{"cached_tokens", usage.prompt_tokens_details.cached_tokens}};
  if (usage.prompt_tokens_details.cache_creation_tokens != 0) {
    prompt_details["cache_creation_tokens"] = usage.prompt_tokens_details.cache_creation_tokens;
  }
  if (usage.prompt_tokens_details.cache_read_tokens != 0) {
    prompt_details["cache_read_tokens"] = usage.prompt_tokens_details.cache_read_tokens;
  }
  // Starts as an object so that it is sent as {} rather than null when there are no reasoning
  // tokens.
  Json completion_details = Json::object();
  if (usage.completion_tokens_details.reasoning_tokens != 0) {
    completion_details["reasoning_tokens"] = usage.completion_tokens_details.reasoning_tokens;
  }
  Json value = {{"prompt_tokens", usage.prompt_tokens},
                {"completion_tokens", usage.completion_tokens},
                {"total_tokens", usage.total_tokens},
                {"prompt_tokens_details", std::move(prompt_details)},
                {"completion_tokens_details", std::move(completion_details)}};
  if (usage.timing_info) {
    Json timing = Json::object();
    if (usage.timing_info->time_to_first_token.count() != 0) {
      timing["time_to_first_token"] = Nanos(usage.timing_info->time_to_first_token);
    }
    if (usage.timing_info->reasoning_duration.count() != 0) {
      timing["reasoning_duration"] = Nanos(usage.timing_info->reasoning_duration);
    }
    value["timing_info"] = std::move(timing);
  }
  // Popping removes the stored timings, so a second call with the same response id gets none.
  if (auto timings = agent::models::llamacpp::PopTimingsForResponse(response_id)) value["server_timings"] = *timings;
  return value;
}

base::Result<std::vector<agui::Event>> OwnMessageIDTranslator::Translate(const base::Context& ctx,
                                                                         const agent::event::Event& ev) {
  // Events that are no answer go through Rename too, since tool responses and the run's end tell
  // it that an answer is over.
  const std::optional<agent::event::Event> ours = ids_.Rename(ev);
  return inner_->Translate(ctx, ours ? *ours : ev);
}

base::Result<std::vector<agui::Event>> llamaCustomTranslator::Translate(const base::Context& ctx,
                                                                        const agent::event::Event& ev) {
  std::optional<agui::Event> usage_event;
  if (ev.response) {
    if (Json payload = GorselSearchPayload(ev); !payload.is_null()) {
      // The name must be read before the payload is moved into the event.
      std::string name = std::string(kGorselSearchEventPrefix) + payload["type"].get<std::string>();
      return std::vector<agui::Event>{agui::NewCustom(name, std::move(payload))};
    }
    if (auto announced = ArtifactStartFor(ev)) return std::vector<agui::Event>{std::move(*announced)};
    const auto& usage = ev.response->usage;
    // total_tokens alone decides, for pieces as well as whole answers: 5 prompt tokens with a
    // total of 0 give no usage event.
    if (usage && usage->total_tokens > 0) {
      usage_event = agui::NewCustom(std::string(kLLMUsageEventName), llmUsageEventValue(*usage, ev.response->id));
    }
  }
  auto inner = inner_->Translate(ctx, ev);
  if (!inner) return tl::unexpected(inner.error());
  // Must run before the loop below moves the inner events away, as it reads their message ids.
  std::optional<agui::Event> cut = LengthCutFor(ev, *inner);
  if (!usage_event && !cut) return inner;
  std::vector<agui::Event> out;
  out.reserve(inner->size() + 2);
  if (usage_event) out.push_back(std::move(*usage_event));
  for (auto& e : *inner) out.push_back(std::move(e));
  if (cut) out.push_back(std::move(*cut));
  return out;
}

base::Result<std::vector<agui::Event>> reasoning2ThinkingTranslator::Translate(const base::Context& ctx,
                                                                               const agent::event::Event& ev) {
  auto events = inner_->Translate(ctx, ev);
  if (!events) return events;
  for (auto& e : *events) {
    if (auto thinking = ThinkingFor(e)) e = std::move(*thinking);
  }
  // Comes after the replacement, so that the fresh events' own timestamps are the ones put in
  // order.
  ensureUniqueTimestamps(*events);
  return events;
}

void reasoning2ThinkingTranslator::ensureUniqueTimestamps(std::vector<agui::Event>& events) {
  if (events.empty()) return;
  // Held for the whole list, so another caller's timestamps cannot fall between those of one list.
  std::lock_guard lock(mu_);
  for (auto& e : events) {
    const std::int64_t t = e.timestamp != 0 ? e.timestamp : agui::NowMillis();
    // With last_ at 1003, an event at 950 gets 1004 and one at 1100 keeps 1100. An event far ahead
    // pulls the later ones up behind it.
    e.timestamp = last_ < t ? t : last_ + 1;
    last_ = e.timestamp;
  }
}

base::Result<std::unique_ptr<agui::Translator>> newReasoning2ThinkingTranslator(
    const base::Context&, const agui::RunAgentInput& input, const agui::TranslatorOptions& options) {
  // Built from the inside out, each wrapper owning the one before. The custom wrapper sits outside
  // the id wrapper so that finish_reason names the renamed message, and the thinking wrapper is
  // outermost so that CUSTOM events get rising timestamps too.
  auto base = std::make_unique<OwnMessageIDTranslator>(agui::NewTranslator(input.thread_id, input.run_id, options));
  auto custom = std::make_unique<llamaCustomTranslator>(std::move(base));
  return std::unique_ptr<agui::Translator>(std::make_unique<reasoning2ThinkingTranslator>(std::move(custom)));
}

}  // namespace brindell::api::agui::agents
