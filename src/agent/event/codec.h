// The stored form of an event: one JSON object holding the whole record, as
// the persistent session stores keep it. Reading it back gives an equal event.
#pragma once

#include "agent/event/event.h"
#include "base/error/error.h"
#include "base/text/json.h"

namespace brindell::agent::event {

base::Json EventToJSON(const Event& ev);
// Fails when doc is no object; members of a wrong type are skipped.
base::Result<Event> EventFromJSON(const base::Json& doc);

// One message in the same stored form (graph states keep their message lists
// so); members of a wrong type are skipped.
base::Json EncodeMessage(const model::Message& m);
model::Message DecodeMessage(const base::Json& doc);

}  // namespace brindell::agent::event
