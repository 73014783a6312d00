/*
 * Turns a bus event into its panel form and then into JSON whose keys keep their insertion order.
 */
#include "event/panel.h"

namespace brindell::event {

void to_json(nlohmann::ordered_json& j, const BrindellPanelEvent& e) {
  j = nlohmann::ordered_json::object();
  j["id"] = e.ID;
  j["type"] = e.Type;
  j["timestamp"] = e.Timestamp;
  j["data"] = nlohmann::ordered_json(e.Data);
}

BrindellPanelEvent NewBrindellPanelEvent(const Event& e) {
  BrindellPanelEvent p;
  p.ID = e.ID;
  p.Type = e.Type;
  p.Timestamp = e.Timestamp.FormatRFC3339Nano();
  p.Data = EventData::object();
  // Data that is not an object, null included, adds nothing, so the panel still receives an empty
  // object.
  if (e.Data.is_object()) {
    for (const auto& [key, value] : e.Data.items()) p.Data[key] = value;
  }
  return p;
}

nlohmann::ordered_json PanelEventPayload(const Event& e) { return NewBrindellPanelEvent(e); }

}  // namespace brindell::event
