// Reading the account server's cloud-model list.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"
#include "service/account/records.h"

#include <optional>
#include <string>
#include <string_view>

namespace brindell::service::account {

// An id as text: whole numbers without a fraction ("7" for 7.0), texts trimmed.
std::string DeruModelIDString(const base::Json* v);
// The context window from "context_window", else from the JSON text "extra"; 0 when neither holds one.
std::int64_t DeruModelContextWindow(const base::Json* extra, const base::Json* context_window);
// One entry of the list; nullopt when it yields no model. The auto list
// prefers the id as the model's id, the cloud list the name.
std::optional<DeruModelItem> ParseDeruModelRaw(const base::Json& entry, bool prefer_id);
// The 200 answer of the model-list route.
base::Result<DeruModelList> ParseDeruModelList(std::string_view body);

}  // namespace brindell::service::account
