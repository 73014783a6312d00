// The chat agent's web search: one timed provider per research run (a limit
// per query and a total budget for the run) over one resilient provider per
// research mode, shared by the whole process, which asks eight engines in
// turn, each through its own Quarrix client behind a circuit breaker, keeps
// only the answers that mention the query's anchors and stops as soon as it
// has enough. Every log line carries the search-audit marker.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "gorsel/records/types.h"
#include "quarrix/engine/registry.h"

namespace brindell::api::agui::agents::chat {

// The engines the resilient search asks, in order.
inline constexpr std::string_view kGorselSearchEngines[] = {"bing",    "so360", "sogou",     "shenma",
                                                            "toutiao", "cctv",  "chinanews", "zhwikipedia"};

// The time limits of one research mode ("speed", "quality", anything else
// "balanced").
struct gorselSearchBudget {
  std::chrono::milliseconds perQueryTimeout{0};
  std::chrono::milliseconds totalTimeout{0};
};
gorselSearchBudget gorselSearchBudgetForMode(std::string_view mode);

// How long one engine may take: 5 s for a per-query limit at or below zero,
// otherwise half of it, kept between 3 s and 12 s.
std::chrono::milliseconds gorselSearchBackendTimeout(std::chrono::milliseconds per_query);

// Empty (a fresh breaker, closed), "closed", "open" or "half-open".
using gorselSearchCircuitState = std::string;
inline constexpr std::string_view kCircuitClosed = "closed";
inline constexpr std::string_view kCircuitOpen = "open";
inline constexpr std::string_view kCircuitHalfOpen = "half-open";

struct gorselSearchCircuitConfig {
  int FailureThreshold = 2;  // 3 when at or below zero
  std::chrono::milliseconds OpenDuration{120000};
  std::chrono::milliseconds BackendTimeout{0};  // none at or below zero
  std::shared_ptr<const base::Clock> Now = base::SteadyClock();
};

// One engine's provider and its circuit breaker. The breaker's fields are
// read and written only under the backend's own mutex.
class gorselSearchBackend {
 public:
  gorselSearchBackend(std::string name, std::shared_ptr<gorsel::SearchProvider> provider)
      : name_(std::move(name)), provider_(std::move(provider)) {}

  const std::string& name() const { return name_; }
  const std::shared_ptr<gorsel::SearchProvider>& provider() const { return provider_; }

  // True iff the engine may be asked now: closed, half-open, or open for at
  // least open_duration (which half-opens it).
  bool allow(base::Clock::TimePoint now, std::chrono::milliseconds open_duration);
  // Closes the breaker and forgets the failures.
  void recordSuccess();
  // Counts a failure, opening the breaker at threshold; a half-open breaker
  // opens again at once.
  void recordFailure(base::Clock::TimePoint now, int threshold);

  gorselSearchCircuitState state() const;

 private:
  // Runs with mu_ held.
  void open(base::Clock::TimePoint now);

  const std::string name_;
  const std::shared_ptr<gorsel::SearchProvider> provider_;
  mutable std::mutex mu_;  // guards state_, failures_ and opened_at_
  gorselSearchCircuitState state_;
  int failures_ = 0;
  std::optional<base::Clock::TimePoint> opened_at_;
};

// Asks its backends in order until it holds limit relevant, de-duplicated
// results. Failures of one run open a backend's breaker for every run of
// the process that shares this provider.
class resilientGorselSearchProvider : public gorsel::SearchProvider {
 public:
  resilientGorselSearchProvider(std::vector<std::shared_ptr<gorselSearchBackend>> backends,
                                gorselSearchCircuitConfig config)
      : backends_(std::move(backends)), config_(std::move(config)) {}

  // At most options.Limit results (10 when not positive). Fails when every
  // backend asked failed or came back empty ("all Gorsel search backends
  // failed: ..."), or when every one was skipped by its breaker. A search
  // ended by the caller's own context counts against no backend.
  base::Result<std::vector<gorsel::SearchResult>> Search(const base::Context& ctx, const std::string& query,
                                                         const gorsel::SearchOptions& options) override;

  const std::vector<std::shared_ptr<gorselSearchBackend>>& backends() const { return backends_; }
  const gorselSearchCircuitConfig& config() const { return config_; }

 private:
  base::Result<std::vector<gorsel::SearchResult>> searchBackend(const base::Context& ctx, gorselSearchBackend& backend,
                                                                const std::string& query,
                                                                const gorsel::SearchOptions& options);

  const std::vector<std::shared_ptr<gorselSearchBackend>> backends_;
  const gorselSearchCircuitConfig config_;
};

// Gives every query of one run a time limit and the whole run a budget that
// starts with its first search and is never refilled.
class timedGorselSearchProvider : public gorsel::SearchProvider {
 public:
  timedGorselSearchProvider(std::shared_ptr<gorsel::SearchProvider> inner, std::chrono::milliseconds per_query_timeout,
                            std::chrono::milliseconds total_timeout,
                            std::shared_ptr<const base::Clock> clock = base::SteadyClock())
      : inner_(std::move(inner)),
        perQueryTimeout_(per_query_timeout),
        totalTimeout_(total_timeout),
        clock_(std::move(clock)) {}

  // The inner search under the next limit; the deadline-exceeded error
  // without searching once the budget is used up.
  base::Result<std::vector<gorsel::SearchResult>> Search(const base::Context& ctx, const std::string& query,
                                                         const gorsel::SearchOptions& options) override;

  // The limit of the next search: the per-query limit, or what is left of
  // the budget when that is less; zero once it is used up.
  std::chrono::nanoseconds nextTimeout();

  const std::shared_ptr<gorsel::SearchProvider>& inner() const { return inner_; }

 private:
  const std::shared_ptr<gorsel::SearchProvider> inner_;
  const std::chrono::milliseconds perQueryTimeout_;
  const std::chrono::milliseconds totalTimeout_;
  const std::shared_ptr<const base::Clock> clock_;
  std::mutex mu_;  // guards deadline_
  std::optional<base::Clock::TimePoint> deadline_;
};

// A resilient provider over the eight engines, each with its own Quarrix
// client whose fetch limit is the backend limit of per_query; engines that
// cannot be set up are skipped with a warning; null when none could. sites
// points engines elsewhere than their own sites (tests).
std::shared_ptr<resilientGorselSearchProvider> buildResilientQuarrixProvider(
    std::chrono::milliseconds per_query, const quarrix::engine::Sites& sites = {});

// The process-wide resilient provider for per_query over the engines at
// sites, built on first use; a failed build is not remembered, and of two
// built at once the first stored wins. Other sites (a changed setting) get
// providers of their own, with fresh breakers.
std::shared_ptr<resilientGorselSearchProvider> resilientQuarrixProvider(std::chrono::milliseconds per_query,
                                                                        const quarrix::engine::Sites& sites = {});

// A new timed provider for one run of mode over the mode's shared resilient
// provider for sites; null when that could not be built.
std::shared_ptr<gorsel::SearchProvider> boundedGorselSearchProvider(std::string_view mode,
                                                                    const quarrix::engine::Sites& sites = {});

}  // namespace brindell::api::agui::agents::chat
