/*
 * Swaps the upstream's response id on answer events for a generated one, remembering the pair in
 * upstream_ and own_ between calls, so events must come in stream order.
 */
#include "agent/agui/own_answer_ids.h"

#include "agent/event/step.h"
#include "agent/model/model.h"
#include "base/crypto.h"

namespace brindell::agent::agui {

std::optional<event::Event> OwnAnswerIDs::Rename(const event::Event& ev) {
  const std::string object = ev.Object();
  const bool node = event::IsNodeEvent(ev);
  const bool piece = ev.IsPartial() || object == model::kObjectChatCompletionChunk;
  if (ev.IsError() || node || (!piece && object != model::kObjectChatCompletion)) {
    if (node || object == event::kObjectToolResponse || object == event::kObjectRunnerCompletion) own_.clear();
    return std::nullopt;
  }
  // Pieces x, x and the whole x share one id; the next x finds own_ empty and gets another.
  if (own_.empty() || ev.response->id != upstream_) {
    own_ = "msg_" + base::HexEncode(base::RandomBytes(16));
    upstream_ = ev.response->id;
  }
  event::Event ours = ev;
  ours.response->id = own_;
  if (!piece) own_.clear();  // the whole response ends the answer
  return ours;
}

}  // namespace brindell::agent::agui
