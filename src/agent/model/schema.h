// The JSON-schema record that tool declarations and structured output are
// built from: the members a model is shown of an argument or result shape.
#pragma once

#include "base/text/json.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindell::agent::model {

struct Schema {
  std::string type;  // "object", "string", "integer", "number", "boolean", "array"
  std::string description;
  std::map<std::string, Schema> properties;
  std::shared_ptr<const Schema> items;  // the element shape of an array
  std::vector<std::string> required;
  // false, true or a schema object; unset leaves the member out.
  std::optional<base::Json> additional_properties;
};

// The schema as JSON; empty members are left out, "properties" is kept for
// an object so a model always sees one.
base::Json SchemaToJSON(const Schema& s);

}  // namespace brindell::agent::model
