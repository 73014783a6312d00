// The state a graph run carries from node to node: a JSON object whose
// declared fields have a type, may be required, and merge a node's update
// through a reducer (the new value replaces the old one unless the field
// says otherwise). Every graph also has the framework's own fields: the
// conversation so far, the user's input and the last agent node's answer.
#pragma once

#include "agent/model/model.h"
#include "base/error/error.h"
#include "base/text/json.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace brindell::agent::graph {

// A graph state, and a node's update to it: a JSON object.
using State = base::Json;

// Framework fields: the messages of the conversation ("role", "content", ...
// in the stored message form), the text of the user's message, and the
// answer of the agent node that ran last.
inline constexpr std::string_view kStateMessages = "messages";
inline constexpr std::string_view kStateUserInput = "user_input";
inline constexpr std::string_view kStateLastResponse = "last_response";

enum class FieldType { kAny, kString, kBool, kNumber, kList, kStringList, kObject };

// The field's new value from its current one (null when unset) and the
// update's; the replacing reducer returns the update.
using Reducer = std::function<base::Json(const base::Json& current, const base::Json& update)>;
base::Json ReplaceReducer(const base::Json& current, const base::Json& update);

struct Field {
  std::string name;
  FieldType type = FieldType::kAny;
  // A run whose final state lacks the field (or holds null) fails.
  bool required = false;
  Reducer reducer;  // ReplaceReducer when unset
};

class StateSchema {
 public:
  // Declares a field; a later declaration of the same name replaces it.
  StateSchema& AddField(Field field);
  // The declared field called name, or nullptr.
  const Field* Find(std::string_view name) const;
  // Adds the framework fields that are not declared yet.
  void AddFrameworkFields();

  // Merges update's members into state: declared fields through their
  // reducer, others by replacing. Fails, leaving state as it was, when update
  // is no object or gives a declared field a value of another type (null
  // fits every type).
  base::Status Apply(State& state, const State& update) const;
  // Fails naming the first required field that state lacks.
  base::Status CheckRequired(const State& state) const;

 private:
  std::map<std::string, Field, std::less<>> fields_;
};

// The messages of a state's "messages" field; a state without a list has none.
std::vector<model::Message> StateMessages(const State& state);
// The JSON list a "messages" field holds.
base::Json MessagesValue(const std::vector<model::Message>& messages);
// The state's field as text, or "" when it is missing or no text.
std::string StateString(const State& state, std::string_view field);

}  // namespace brindell::agent::graph
