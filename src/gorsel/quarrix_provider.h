// The bridge from Gorsel's search-provider contract to the Quarrix
// meta-search: every research source (web, academic, discussions, uploads)
// ends on the client's engines. Also the research-mode normaliser that the
// whole library keys its budgets on.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "gorsel/records/types.h"
#include "quarrix/quarrix.h"

namespace brindell::gorsel {

class QuarrixProvider : public SearchProvider {
 public:
  // client is shared (it carries its own cache); a null one makes every
  // search fail.
  explicit QuarrixProvider(std::shared_ptr<const quarrix::Client> client) : client_(std::move(client)) {}

  // At most options.Limit results (10 when not positive) of page
  // options.Page (1 when below 1); none for a blank query. Fails with the
  // first engine error's message when engines failed and nothing usable
  // came back. options.Source is not looked at.
  base::Result<std::vector<SearchResult>> Search(const base::Context& ctx, const std::string& query,
                                                 const SearchOptions& options) override;

 private:
  const std::shared_ptr<const quarrix::Client> client_;
};

// A provider over client, or, when it is null, over a new client with the
// meta-search's default engines, a 10 s fetch limit and a 300 s cache; fails
// when that client cannot be built.
base::Result<std::shared_ptr<QuarrixProvider>> NewQuarrixProvider(std::shared_ptr<const quarrix::Client> client);

// The first limit usable hits of a meta-search answer as search results
// (title, address and description trimmed; a hit without title and
// description skipped; a blank title replaced by the address and a blank
// description by the title), or the first engine error's message when none
// was usable and engines failed.
base::Result<std::vector<SearchResult>> ResultsFromResponse(const quarrix::Response& response, int limit);

// "speed" or "quality" (trimmed, any letter case), else "balanced".
Mode NormalizeMode(std::string_view mode);

}  // namespace brindell::gorsel
