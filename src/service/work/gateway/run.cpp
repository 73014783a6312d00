/*
 * Folds one run's events into a single reply, request id, error and summed token usage, and keeps
 * the set of cancelled request ids. Events must be added in the order the runner sent them,
 * because later ones extend, replace or wipe what earlier ones left. The accumulator has no lock
 * or reset, so each run needs its own; the cancel set is shared between threads and guarded by its
 * mutex.
 */
#include "service/work/gateway/run.h"

#include "base/text/text.h"

namespace brindell::service::work::gateway {

namespace am = agent::model;

bool responseHasPublicContent(const am::Response& r) {
  if (r.choices.empty()) return false;
  const auto& first = r.choices.front();
  if (first.message.tool_calls.empty() && first.delta.tool_calls.empty()) return false;
  for (const auto& c : r.choices) {
    if (!base::IsBlank(c.message.content) || !base::IsBlank(c.delta.content)) return true;
  }
  return false;
}

std::string deltaText(const am::Response& r) {
  std::string out;
  for (const auto& c : r.choices) out += c.delta.content;
  return out;
}

void replyAccumulator::add(const agent::event::Event& ev) {
  // The last id seen stays; an event without one does not blank it.
  if (!ev.request_id.empty()) requestID_ = ev.request_id;
  if (!ev.response) return;
  const auto& r = *ev.response;
  captureUsage(r);
  if (r.error) {
    err_ = base::Error(r.error->message);
    return;
  }
  if (r.object == am::kObjectChatCompletion) {
    // Text beside a tool call also wipes what was streamed before it, so the reply starts afresh
    // after the call.
    if (responseHasPublicContent(r)) {
      reply_.clear();
      deltaText_.clear();
    } else if (!r.choices.empty() && !r.choices.front().message.content.empty()) {
      // The whole message replaces the joined chunks: "Hel", "lo", then "Hello" gives "Hello".
      // From here on chunks are no longer appended.
      reply_ = r.choices.front().message.content;
      sawWhole_ = true;
    }
  } else if (r.object == am::kObjectChatCompletionChunk) {
    if (responseHasPublicContent(r)) {
      reply_.clear();
      deltaText_.clear();
    } else if (!sawWhole_) {
      deltaText_ += deltaText(r);
      reply_ = deltaText_;
    }
  }
}

void replyAccumulator::captureUsage(const am::Response& r) {
  if (!r.usage) return;
  // Usage on an unfinished chunk is skipped, or a running count would be added more than once.
  const bool counted = r.object == am::kObjectChatCompletion || (r.object == am::kObjectChatCompletionChunk && r.done);
  const auto& u = *r.usage;
  if (!counted || (u.prompt_tokens == 0 && u.completion_tokens == 0 && u.total_tokens == 0)) return;
  if (!usage_) {
    usage_ = gwproto::Usage{.PromptTokens = u.prompt_tokens,
                            .CompletionTokens = u.completion_tokens,
                            .TotalTokens = u.total_tokens,
                            .LastPromptTokens = u.prompt_tokens};
    return;
  }
  // Model calls of one run add up: prompts of 100 and then 150 give PromptTokens 250 and
  // LastPromptTokens 150.
  usage_->PromptTokens += u.prompt_tokens;
  usage_->CompletionTokens += u.completion_tokens;
  usage_->TotalTokens += u.total_tokens;
  if (u.prompt_tokens >= 1) usage_->LastPromptTokens = u.prompt_tokens;
}

void cancelTracker::add(std::string_view requestID) {
  std::lock_guard lock(mu_);
  addLocked(requestID);
}

// The caller holds mu_; addIf already does, and locking again here would deadlock.
void cancelTracker::addLocked(std::string_view requestID) {
  auto id = base::TrimSpace(requestID);
  if (!id.empty()) ids_.emplace(id);
}

bool cancelTracker::take(std::string_view requestID) {
  // Ids are stored trimmed, so lookups must trim too.
  auto id = base::TrimSpace(requestID);
  std::lock_guard lock(mu_);
  auto it = ids_.find(id);
  if (it == ids_.end()) return false;
  ids_.erase(it);
  return true;
}

bool cancelTracker::has(std::string_view requestID) const {
  std::lock_guard lock(mu_);
  return ids_.contains(base::TrimSpace(requestID));
}

}  // namespace brindell::service::work::gateway
