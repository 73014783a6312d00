/*
 * Answers a query by asking all engines at once and merging what they return into one ranked page.
 * Search normalizes the query, looks in the cache, and on a miss runs one task per engine, each
 * posting its results or its error under a mutex. Once all tasks are joined the rest runs on the
 * caller's thread: results are merged by canonical URL, filtered, scored and sorted. One engine's
 * error does not stop the others; it is listed in the reply. The finished reply is stored under
 * the key that was looked up at the start.
 */
#include "quarrix/search/aggregator.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/text/text.h"
#include "net/client/client.h"
#include "quarrix/search/score.h"
#include "quarrix/search/text.h"

namespace brindell::quarrix::search {

namespace {

// What one engine task hands back.
struct engineResponse {
  // Kept beside the results because a result may come without an engine name of its own.
  std::string engine;
  std::vector<Result> results;
  // When set, the merge takes only the error and does not look at results.
  std::optional<EngineError> err;
};

// Keeps the list sorted and free of repeats: adding "b" to {"a", "c"} gives {"a", "b", "c"}, and
// adding it again changes nothing.
void AddEngineName(std::vector<std::string>& names, const std::string& name) {
  names.push_back(name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace

// A null client is replaced by a default one, so Search can use client_ unchecked; a null cache
// stays null and turns caching off.
Aggregator::Aggregator(std::shared_ptr<net::Client> client, std::shared_ptr<Cache> cache,
                       std::vector<std::shared_ptr<const Engine>> engines, FilterOptions filters)
    : client_(client ? std::move(client) : std::make_shared<net::Client>()),
      cache_(std::move(cache)),
      engines_(std::move(engines)),
      filters_(std::move(filters)) {}

std::shared_ptr<Aggregator> NewAggregatorWithClient(std::shared_ptr<net::Client> client, std::shared_ptr<Cache> cache,
                                                    std::vector<std::shared_ptr<const Engine>> engines,
                                                    FilterOptions filters) {
  return std::make_shared<Aggregator>(std::move(client), std::move(cache), std::move(engines), std::move(filters));
}

std::vector<std::string> Aggregator::EngineNames() const {
  std::vector<std::string> names;
  names.reserve(engines_.size());
  for (const auto& e : engines_) names.push_back(e->Name());
  // Sorted so that the same engines given in another order lead to the same cache key.
  std::sort(names.begin(), names.end());
  return names;
}

// The local date is part of the key, so an answer stored before midnight is not found after it.
// The query must be normalized first, or equal searches would get different keys.
std::string CacheKey(const Query& normalized, std::chrono::system_clock::time_point now,
                     const std::vector<std::string>& engine_names) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // localtime_r fills the caller's struct, where localtime would share one between threads.
  localtime_r(&t, &local);
  std::string date = fmt::format("{:04d}-{:02d}-{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return fmt::format("{}|{}|{}|{}", normalized.Text, date, base::Join(engine_names, ","), normalized.Page);
}

Response Aggregator::Search(const base::Context& ctx, const Query& q) {
  const Query query = NormalizeQuery(q);
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> names = EngineNames();
  const std::string key = CacheKey(query, std::chrono::system_clock::now(), names);

  if (cache_) {
    if (auto hit = cache_->Get(key)) {
      // The stored duration is that of the search that filled the cache; the caller gets the time
      // of this lookup.
      hit->Duration = Since(start);
      return *hit;
    }
  }

  // One task per engine; each posts its answer in the order it finishes.
  std::vector<engineResponse> posted;
  posted.reserve(engines_.size());
  std::mutex posted_mu;  // guards posted
  // Captures the locals by reference, which holds only because every thread is joined before they
  // go out of scope.
  auto run_engine = [&](const Engine& engine) {
    engineResponse resp;
    resp.engine = engine.Name();
    // The fetch timeout is the engine's whole budget: reading the page
    // counts against it, so a slow parse cannot hold the search past it.
    const std::chrono::milliseconds budget = client_->options().timeout;
    auto [engine_ctx, cancel] = budget > std::chrono::milliseconds::zero() ? base::WithTimeout(ctx, budget)
                                                                           : base::WithCancel(ctx);
    EngineOutcome out = engine.Search(engine_ctx, *client_, query);
    cancel();
    if (out) {
      resp.results = std::move(*out);
    } else {
      resp.err = std::move(out.error());
    }
    // Taken after the engine has answered, so a slow fetch does not keep the others from posting.
    std::lock_guard lock(posted_mu);
    posted.push_back(std::move(resp));
  };
  {
    std::vector<std::thread> tasks;
    // Reserved up front so that growing the vector cannot throw while started threads are still
    // unjoined, which would end the program.
    tasks.reserve(engines_.size());
    for (const auto& engine : engines_) {
      try {
        tasks.emplace_back(run_engine, std::cref(*engine));
      } catch (const std::system_error&) {
        // No thread to be had: this engine runs on the caller's task instead.
        run_engine(*engine);
      }
    }
    // After the joins no task writes to posted any more, so the code below reads it without the
    // lock.
    for (auto& t : tasks) t.join();
  }

  std::vector<EngineError> errors;
  std::map<std::string, Result> merged;
  std::vector<std::string> order;  // keys in the order they were first stored
  for (auto& resp : posted) {
    if (resp.err) {
      errors.push_back(std::move(*resp.err));
      continue;
    }
    for (auto& r : resp.results) {
      std::string canonical = CanonicalURL(r.URL);
      if (canonical.empty()) continue;
      // Set before the filters run, so they judge the canonical URL, which is also the one in the
      // reply.
      r.URL = canonical;
      if (!PassesFilters(r, filters_)) continue;
      auto it = merged.find(canonical);
      // The first copy stored keeps its title and other fields; a later one adds its engine's name
      // and fills the description only if that is still empty.
      if (it == merged.end()) {
        if (r.Engine.empty()) r.Engine.push_back(resp.engine);
        std::sort(r.Engine.begin(), r.Engine.end());
        r.Engine.erase(std::unique(r.Engine.begin(), r.Engine.end()), r.Engine.end());
        order.push_back(canonical);
        merged.emplace(canonical, std::move(r));
      } else {
        AddEngineName(it->second.Engine, resp.engine);
        if (it->second.Description.empty()) it->second.Description = r.Description;
      }
    }
  }

  struct Scored {
    int score;
    std::string title_key;
    Result result;
  };
  std::vector<Scored> scored;
  scored.reserve(order.size());
  for (const auto& k : order) {
    Result& r = merged[k];
    // Braces evaluate from left to right, so the score and the title key are read before r is
    // moved away.
    scored.push_back({ScoreResult(r, query.Text), base::ToLower(r.Title), std::move(r)});
  }
  // Higher scores come first, then titles regardless of case: (5, "b"), (7, "z"), (5, "A") become
  // z, A, b. Full ties stay in the order they were stored.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.title_key < b.title_key;
  });
  // Engines finish in varying order; sorting by name gives the error list a steady one.
  std::stable_sort(errors.begin(), errors.end(),
                   [](const EngineError& a, const EngineError& b) { return a.Engine < b.Engine; });

  Response resp;
  resp.Query = query.Text;
  resp.Page = query.Page;
  for (auto& s : scored) resp.Results.push_back(std::move(s.result));
  // Guessed from the merged count: 10 results say there is a next page, 9 say there is none.
  resp.HasNextPage = resp.Results.size() >= 10;
  resp.Engines = names;
  // Copied before the next line moves the list away; both fields hold the same errors.
  resp.EngineErrorsInfo = errors;
  resp.Errors = std::move(errors);
  resp.Cached = false;
  resp.Duration = Since(start);
  if (cache_) cache_->Set(key, resp);
  return resp;
}

}  // namespace brindell::quarrix::search
