/*
 * Builds events and tells failed ones apart; NewError goes through New, so failures get their id
 * and time the same way as other events.
 */
#include "agent/event/event.h"

#include "base/crypto.h"

namespace brindell::agent::event {

// Either sign is enough: an error record under another object kind counts, and so does kind
// "error" without a record.
bool Event::IsError() const { return response && (response->error || response->object == kObjectError); }

Event New(std::string invocation_id, std::string author, std::optional<model::Response> response) {
  Event e;
  e.id = base::NewUUID();
  e.timestamp = std::chrono::system_clock::now();
  e.invocation_id = std::move(invocation_id);
  e.author = std::move(author);
  e.response = std::move(response);
  return e;
}

Event NewError(std::string invocation_id, std::string author, std::string type, std::string message) {
  model::Response r;
  r.object = std::string(kObjectError);
  r.error = model::ResponseError{.message = std::move(message), .type = std::move(type)};
  r.timestamp = std::chrono::system_clock::now();
  r.done = true;
  return New(std::move(invocation_id), std::move(author), std::move(r));
}

}  // namespace brindell::agent::event
