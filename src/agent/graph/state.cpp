/*
 * Merges node updates into a graph's state under a schema of typed fields, and converts between
 * stored messages and their JSON form. Apply looks up each updated member, checks its type, runs
 * the field's reducer and checks the result again before anything is committed. CheckRequired is a
 * separate pass for the final state, so a field may stay unset while nodes are still running. Both
 * treat null as "no value".
 */
#include "agent/graph/state.h"

#include "agent/event/codec.h"
#include "base/text/text.h"

#include <nlohmann/json.hpp>

namespace brindell::agent::graph {

namespace {

std::string_view TypeName(FieldType t) {
  switch (t) {
    case FieldType::kAny:
      return "any value";
    case FieldType::kString:
      return "text";
    case FieldType::kBool:
      return "bool";
    case FieldType::kNumber:
      return "number";
    case FieldType::kList:
      return "list";
    case FieldType::kStringList:
      return "list of text";
    case FieldType::kObject:
      return "object";
  }
  return "value";
}

std::string_view KindOf(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::string:
      return "text";
    case base::Json::value_t::boolean:
      return "bool";
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
    case base::Json::value_t::number_float:
      return "number";
    case base::Json::value_t::array:
      return "list";
    case base::Json::value_t::object:
      return "object";
    // Covers null as well as the library's binary and discarded kinds, which have no name of their
    // own here.
    default:
      return "null";
  }
}

bool Fits(FieldType t, const base::Json& v) {
  // Null fits even a list or number field, so an update can clear a field; CheckRequired then
  // reports it if it is required.
  if (v.is_null()) return true;
  switch (t) {
    case FieldType::kAny:
      return true;
    case FieldType::kString:
      return v.is_string();
    case FieldType::kBool:
      return v.is_boolean();
    case FieldType::kNumber:
      return v.is_number();
    case FieldType::kList:
      return v.is_array();
    case FieldType::kStringList:
      if (!v.is_array()) return false;
      // An empty list passes, but a null item does not: the allowance for null covers the field as
      // a whole, not its items.
      for (const auto& item : v) {
        if (!item.is_string()) return false;
      }
      return true;
    case FieldType::kObject:
      return v.is_object();
  }
  return false;
}

}  // namespace

base::Json ReplaceReducer(const base::Json&, const base::Json& update) { return update; }

StateSchema& StateSchema::AddField(Field field) {
  std::string name = field.name;
  // Replaces an earlier declaration whole, so its reducer and required flag are lost too, not
  // merged.
  fields_[name] = std::move(field);
  return *this;
}

const Field* StateSchema::Find(std::string_view name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : &it->second;
}

void StateSchema::AddFrameworkFields() {
  for (auto [name, type] : {std::pair{kStateMessages, FieldType::kList}, std::pair{kStateUserInput, FieldType::kString},
                            std::pair{kStateLastResponse, FieldType::kString}}) {
    // A field the graph declared itself keeps its own type and reducer.
    if (!Find(name)) AddField({.name = std::string(name), .type = type});
  }
}

base::Status StateSchema::Apply(State& state, const State& update) const {
  if (update.is_null()) return base::Ok();
  if (!update.is_object()) return base::Err("state update is {}, not an object", KindOf(update));
  // Work goes on in a copy, so if the second of two members fails, the first one's merge is
  // dropped with it. A state that is not an object counts as empty.
  State next = state.is_object() ? state : State::object();
  for (auto it = update.begin(); it != update.end(); ++it) {
    const Field* field = Find(it.key());
    if (!field) {
      next[it.key()] = it.value();
      continue;
    }
    if (!Fits(field->type, it.value())) {
      return base::Err("state field {}: want {}, got {}", base::Quote(it.key()), TypeName(field->type),
                       KindOf(it.value()));
    }
    auto current = next.find(it.key());
    // One arm is a temporary, so the expression yields a copy, which the reference keeps alive.
    // The reducer therefore sees null for an unset field.
    const base::Json& old = current == next.end() ? base::Json() : *current;
    base::Json merged = field->reducer ? field->reducer(old, it.value()) : it.value();
    // A reducer may return any JSON value, so the update's own check does not cover the merged
    // one.
    if (!Fits(field->type, merged)) {
      return base::Err("state field {}: its reducer gave {}, not {}", base::Quote(it.key()), KindOf(merged),
                       TypeName(field->type));
    }
    next[it.key()] = std::move(merged);
  }
  state = std::move(next);
  return base::Ok();
}

base::Status StateSchema::CheckRequired(const State& state) const {
  // The map is sorted by name, so with "b" and "a" both missing the error names "a".
  for (const auto& [name, field] : fields_) {
    if (!field.required) continue;
    auto it = state.is_object() ? state.find(name) : state.end();
    if (!state.is_object() || it == state.end() || it->is_null()) {
      return base::Err("required state field {} is not set", base::Quote(name));
    }
  }
  return base::Ok();
}

std::vector<model::Message> StateMessages(const State& state) {
  std::vector<model::Message> out;
  if (!state.is_object()) return out;
  auto it = state.find(kStateMessages);
  if (it == state.end() || !it->is_array()) return out;
  // The order of the list is kept, and entries are passed to the decoder without a check of their
  // kind.
  for (const auto& m : *it) out.push_back(event::DecodeMessage(m));
  return out;
}

base::Json MessagesValue(const std::vector<model::Message>& messages) {
  base::Json list = base::Json::array();
  for (const auto& m : messages) list.push_back(event::EncodeMessage(m));
  return list;
}

std::string StateString(const State& state, std::string_view field) {
  return base::GetString(state, field).value_or("");
}

}  // namespace brindell::agent::graph
