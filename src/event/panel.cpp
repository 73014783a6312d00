#include "event/panel.h"

namespace brindell::event {

namespace {

template <typename BasicJson>
void PanelToJSON(BasicJson& j, const BrindellPanelEvent& e) {
  j = BasicJson::object();
  j["id"] = e.ID;
  j["type"] = e.Type;
  j["timestamp"] = e.Timestamp;
  j["data"] = BasicJson(e.Data);
}

}  // namespace

void to_json(nlohmann::json& j, const BrindellPanelEvent& e) { PanelToJSON(j, e); }
void to_json(nlohmann::ordered_json& j, const BrindellPanelEvent& e) { PanelToJSON(j, e); }

BrindellPanelEvent NewBrindellPanelEvent(const Event& e) {
  BrindellPanelEvent p;
  p.ID = e.ID;
  p.Type = e.Type;
  p.Timestamp = e.Timestamp.FormatRFC3339Nano();
  p.Data = EventData::object();
  if (e.Data.is_object()) {
    for (const auto& [key, value] : e.Data.items()) p.Data[key] = value;
  }
  return p;
}

}  // namespace brindell::event
