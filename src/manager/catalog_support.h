// JSON forms of the manager's catalogue answers that the front-end services
// hand to the web panel as they are.
#pragma once

#include "base/text/json.h"
#include "manager/lookup.h"

namespace brindell::manager {

// {"name", "installed"}.
void to_json(base::OrderedJson& j, const EngineInfo& v);

}  // namespace brindell::manager
