// The tools of the research loop as the research model sees them: which are
// declared for a request, with their descriptions and input schemas, and
// the argument records their calls are read into.
#pragma once

#include <string>
#include <vector>

namespace brindell::gorsel {

// The arguments of the four search tools.
struct queryActionArgs {
  std::vector<std::string> Queries;
};

// The arguments of "scrape_url".
struct scrapeURLArgs {
  std::vector<std::string> URLs;
};

}  // namespace brindell::gorsel
