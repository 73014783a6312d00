// Reasoning control: the canonical "reasoning_control" parameter map that
// tells requests how a model's reasoning can be steered. Manifests, imported
// models and cloud endpoints express it in several ways (a full map, the
// legacy "enable_think"/"enable_thinking" flags, nothing); these functions
// turn every form into one map, or derive a default from the model id.
// Pure functions: inputs are never changed.
#pragma once

#include "base/text/json.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::runtime {

// "type": "none", "default_enabled": false.
base::Json ReasoningControlNone();
// "type": "thinking", "default_enabled": true.
base::Json ReasoningControlThinking();
// "type": "effort", "efforts": low/medium/high, "default_enabled": true, "default_effort": "medium".
base::Json ReasoningControlEffort();
// "thinking" with default_enabled true when enabled, else "none" with false.
base::Json DefaultReasoningControlForEnabledThinking(bool enabled);

// A shallow copy of parameters whose "reasoning_control" holds the canonical
// map, from the map itself or else from "enable_think" or "enable_thinking";
// the copy unchanged when nothing can be derived. Null stays null.
base::Json NormalizeReasoningControlParameters(const base::Json& parameters);
// The canonical form of one "reasoning_control" value; nullopt when it is no
// map or its type is unknown.
std::optional<base::Json> NormalizeReasoningControl(const base::Json& control);
// The default map for a model id: "effort" for OpenAI reasoning ids and
// gpt-oss, "thinking" for known thinking families, else "none".
base::Json DefaultReasoningControlForModelID(std::string_view model_id);

// A boolean, or "1"/"true"/"yes"/"on" and "0"/"false"/"no"/"off" (trimmed,
// any case); nullopt for anything else, numbers included.
std::optional<bool> BoolFromAny(const base::Json& value);
// o1/o3/o4 alone, followed by "-", or after a "/" and followed by "-".
// s must already be trimmed and lower-cased.
bool IsOpenAIReasoningModelID(std::string_view s);
// Elements of a list as effort levels, empty and repeated ones dropped; any
// value that is not a list gives an empty list.
std::vector<std::string> NormalizeEfforts(const base::Json& value);
// "low", "medium" or "high" (trimmed, any case), else "".
std::string NormalizeEffort(const base::Json& value);

}  // namespace brindell::runtime
