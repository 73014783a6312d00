// The engine registry: turns the engine names of a configuration into
// engines. Each name is trimmed and compared without letter case; "searx:"
// followed by a base URL selects another SearX instance.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "quarrix/search/search.h"

namespace brindell::quarrix::engine {

// Where the engines fetch from. An engine whose name is not listed uses its
// site's own root; the "searx" entry is the instance that "searx" and a
// bare "searx:" select.
struct Sites {
  std::map<std::string, std::string> roots;  // engine name -> site root
};

using EngineList = std::vector<std::shared_ptr<const search::Engine>>;

// The engine names, in the registry's order.
const std::vector<std::string>& AllNames();

// One new engine per name, in order; an empty list gives none. An unknown
// name fails the whole build with "unknown engine %q" (the name as passed).
base::Result<EngineList> Build(const std::vector<std::string>& names, const Sites& sites = {});

}  // namespace brindell::quarrix::engine
