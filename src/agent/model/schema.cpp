#include "agent/model/schema.h"

#include <nlohmann/json.hpp>

namespace brindell::agent::model {

base::Json SchemaToJSON(const Schema& s) {
  base::Json j = base::Json::object();
  if (!s.type.empty()) j["type"] = s.type;
  if (!s.description.empty()) j["description"] = s.description;
  if (!s.properties.empty() || s.type == "object") {
    j["properties"] = base::Json::object();
    for (const auto& [name, p] : s.properties) j["properties"][name] = SchemaToJSON(p);
  }
  if (s.items) j["items"] = SchemaToJSON(*s.items);
  if (!s.required.empty()) j["required"] = s.required;
  if (s.additional_properties) j["additionalProperties"] = *s.additional_properties;
  return j;
}

}  // namespace brindell::agent::model
