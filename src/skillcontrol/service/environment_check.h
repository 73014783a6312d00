// The pieces of the "env.check" report that need no collaborator: reading
// the scope and the requested repair issues, the work toolchain checks, the
// filtering of device maps and runtime variants, and the check order. The
// report itself is Service::checkEnvironment.
#pragma once

#include "base/text/json.h"
#include "environment/diagnosis.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::skillcontrol {

inline constexpr std::string_view kScopeError = "scope must be one of: all, system, runtime, work, models, api";

// The scope trimmed and lower-cased, "all" when empty, and whether it is one
// of all, system, runtime, work, models and api.
std::pair<std::string, bool> normalizeEnvScope(std::string_view scope);

// Every element split at commas, each piece trimmed and lower-cased; empty
// pieces and repeats dropped, first appearance kept.
std::vector<std::string> normalizeRequestedIssues(const std::vector<std::string>& issues);

// One check per toolchain status ({"kind", "version", "installed",
// "missing"}) whose kind is not blank, in the given order.
std::vector<environment::EnvironmentCheck> workRuntimeChecks(const std::vector<base::OrderedJson>& statuses);

// A copy without the entries whose lower-cased key holds "path", "url",
// "secret", "key" or "token"; null when the map is empty or nothing is left.
base::Json sanitizeMap(const base::Json& device);
// The checks with every device map passed through sanitizeMap.
std::vector<environment::EnvironmentCheck> sanitizeEnvironmentChecks(std::vector<environment::EnvironmentCheck> checks);
// The map elements of a list, each cut to the variant keys a caller may see;
// empty for anything that is not a list.
std::vector<base::OrderedJson> sanitizeRuntimeVariants(const base::OrderedJson& variants);
// Stable, by category then id, both as bytes.
void sortEnvironmentChecks(std::vector<environment::EnvironmentCheck>& checks);

}  // namespace brindell::skillcontrol
