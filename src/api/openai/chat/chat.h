// The repairs of a chat body on its way to an engine that the chat route
// and the forwarders share: JSON-schema types filled into tool parameters
// (engines reject schemas without them) and the running model's sampling
// defaults added to a streamed local request.
#pragma once

#include "base/text/json.h"
#include "runtime/contract/types.h"

#include <string>

namespace brindell::api::openai {

// Fills a missing "type" into schema and its nested schemas: "object" for
// properties, "array" for items, and, below the top level (infer_string),
// "string" for anything else. True iff something was set.
bool fillMissingJSONSchemaTypes(base::Json* schema, bool infer_string);
// Repairs the parameters of each {"type": "function", "function": {...}}
// element of list in place; true iff one changed.
bool patchToolOrMessageFunctionParameters(base::Json* list);
// The same over a whole body, in place: its tools' (and function messages')
// parameters; true iff something changed.
bool processFunctionParametersIn(base::Json& body);
// The same over body bytes; body itself when nothing changed or it is no object.
std::string processFunctionParameters(const std::string& body);
// body with each sampling option of the running model that the body does
// not name (a null counts as named) added; body itself when nothing is added.
std::string ensureRequestSamplingDefaults(const std::string& body, const runtime::ModelRuntimeInfo* rt);
// The same in place over a parsed body; true iff an option was added.
bool ensureRequestSamplingDefaultsIn(base::Json& body, const runtime::ModelRuntimeInfo* rt);

}  // namespace brindell::api::openai
