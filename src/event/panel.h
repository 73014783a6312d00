// The web-panel form of a bus event. The runtime front-end service installs an
// emitter with SetPanelEventEmit that turns every event into one
// BrindellPanelEvent and emits it as the front-end event "brindell:event".
#pragma once

#include "event/event.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brindell::event {

// The front-end event name every bus event is forwarded under.
inline constexpr std::string_view kBrindellPanelEventName = "brindell:event";

struct BrindellPanelEvent {
  std::string ID;
  std::string Type;
  std::string Timestamp;  // RFC 3339, up to nine fraction digits, zone offset
  EventData Data = EventData::object();
};

// {"id", "type", "timestamp", "data"}, in that order (only the ordered JSON
// type keeps it; nlohmann::json would sort the keys, so it has no overload).
void to_json(nlohmann::ordered_json& j, const BrindellPanelEvent& e);

// The payload for e: its data entries copied into a new object and its
// timestamp written as RFC 3339 text with trailing fraction zeros dropped.
BrindellPanelEvent NewBrindellPanelEvent(const Event& e);

// The wire form of e that the panel emitter sends under kBrindellPanelEventName:
// NewBrindellPanelEvent(e) as ordered JSON. The one function for that form.
nlohmann::ordered_json PanelEventPayload(const Event& e);

}  // namespace brindell::event
