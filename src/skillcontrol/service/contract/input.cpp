#include "skillcontrol/service/contract/input.h"

#include "base/text/text.h"

namespace brindell::skillcontrol {

base::Result<base::OrderedJson> DecodeInputObject(const std::optional<base::OrderedJson>& input) {
  if (!input) return base::Err(base::Error(std::string(kEndOfJSONInput)));
  if (input->is_null()) return base::OrderedJson::object();
  if (!input->is_object()) return base::Err("want object, got {}", input->type_name());
  return *input;
}

std::string ValueText(const base::OrderedJson& v) {
  switch (v.type()) {
    case base::OrderedJson::value_t::null:
      return "";
    case base::OrderedJson::value_t::string:
      return v.get<std::string>();
    case base::OrderedJson::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case base::OrderedJson::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case base::OrderedJson::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case base::OrderedJson::value_t::number_float:
      return base::FormatFloat(v.get<double>());
    default:
      return base::EncodeJSON(v);
  }
}

}  // namespace brindell::skillcontrol
