// The meta-search itself: one search goes to every configured engine at
// once, the hits are merged by canonical URL, filtered, scored and sorted,
// failed engines are listed, and the answer is kept in the cache for the
// rest of the local day (within the cache's lifetime).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quarrix/search/search.h"

namespace brindell::quarrix::search {

class Aggregator : public Service, public EngineNameProvider {
 public:
  Aggregator(std::shared_ptr<net::Client> client, std::shared_ptr<Cache> cache,
             std::vector<std::shared_ptr<const Engine>> engines, FilterOptions filters);

  // Never fails as a whole: an engine's failure is an entry of Errors.
  Response Search(const base::Context& ctx, const Query& q) override;
  // The engines' names, ascending, duplicates kept.
  std::vector<std::string> EngineNames() const override;

 private:
  const std::shared_ptr<net::Client> client_;
  const std::shared_ptr<Cache> cache_;
  const std::vector<std::shared_ptr<const Engine>> engines_;
  const FilterOptions filters_;
};

// client (a fresh one when null), cache (may be null) and engines in
// configuration order; read-only afterwards.
std::shared_ptr<Aggregator> NewAggregatorWithClient(std::shared_ptr<net::Client> client, std::shared_ptr<Cache> cache,
                                                    std::vector<std::shared_ptr<const Engine>> engines,
                                                    FilterOptions filters);

// The cache key of a normalised query: text, local date of now
// (YYYY-MM-DD), engine names joined by ",", and page, joined by "|".
std::string CacheKey(const Query& normalized, std::chrono::system_clock::time_point now,
                     const std::vector<std::string>& engine_names);

}  // namespace brindell::quarrix::search
