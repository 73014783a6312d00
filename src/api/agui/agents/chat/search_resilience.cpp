/*
 * Runs a web search in three layers: a timer gives each query of a run its slice of a fixed
 * budget, a shared provider walks its engines in order and merges what they bring, and a breaker
 * per engine decides whether that engine is asked. boundedGorselSearchProvider joins them, pairing
 * a new timer with a cached provider, so breaker state outlives a run while the deadline does not.
 * For one engine the order is allow, the search, then recordFailure or recordSuccess, and an
 * answer that is only off topic records neither. No mutex here is held while an engine is being
 * asked.
 */
#include "api/agui/agents/chat/search_resilience.h"

#include <algorithm>
#include <map>

#include "api/agui/agents/chat/search_results.h"
#include "base/text/text.h"
#include "gorsel/quarrix_provider.h"
#include "logger/logger.h"
#include "logger/setup/setup.h"
#include "quarrix/quarrix.h"

namespace brindell::api::agui::agents::chat {

using namespace std::chrono_literals;
using base::Quote;
using logger::kSearchAuditMarker;

namespace {

std::string DurationText(std::chrono::nanoseconds d) { return base::FormatDuration(d); }

}  // namespace

gorselSearchBudget gorselSearchBudgetForMode(std::string_view mode) {
  gorsel::Mode m = gorsel::NormalizeMode(mode);
  // The pairs are the per-query limit, then the total. Speed has room for three full 6 s queries
  // and a last one of 2 s; the fallback of 15 s and 180 s fits twelve.
  if (m == gorsel::kModeSpeed) return {6s, 20s};
  if (m == gorsel::kModeQuality) return {45s, 1800s};
  return {15s, 180s};
}

std::chrono::milliseconds gorselSearchBackendTimeout(std::chrono::milliseconds per_query) {
  // Tested first, since halving and clamping would turn a zero limit into 3 s.
  if (per_query <= 0ms) return 5s;
  // The explicit type is needed because the arguments mix milliseconds and seconds. 15 s gives 7.5
  // s, 45 s gives 22.5 s cut to 12 s, and 4 s gives 2 s raised to 3 s.
  return std::clamp<std::chrono::milliseconds>(per_query / 2, 3s, 12s);
}

// The breaker.

bool gorselSearchBackend::allow(base::Clock::TimePoint now, std::chrono::milliseconds open_duration) {
  std::lock_guard lock(mu_);
  // Lets through the empty state of a fresh breaker as well as closed and half-open. Several
  // searches can therefore pass a half-open breaker until one of them records its outcome.
  if (state_ != kCircuitOpen) return true;
  // Strictly less, so an engine opened at 0 s for 120 s may be asked again at exactly 120 s.
  if (opened_at_ && now - *opened_at_ < open_duration) return false;
  // No timer half-opens a breaker; it happens here, when the next search asks.
  state_ = std::string(kCircuitHalfOpen);
  return true;
}

void gorselSearchBackend::recordSuccess() {
  std::lock_guard lock(mu_);
  // The empty state differs from "closed", so the first success of a fresh breaker is logged too.
  // Further successes in a row stay silent.
  if (!(state_ == kCircuitClosed && failures_ == 0)) {
    logger::Infof("{} circuit_closed backend={}", kSearchAuditMarker, name_);
  }
  state_ = std::string(kCircuitClosed);
  // Because a success clears the count, failure, success, failure stays below a threshold of 2.
  failures_ = 0;
  opened_at_.reset();
}

void gorselSearchBackend::recordFailure(base::Clock::TimePoint now, int threshold) {
  std::lock_guard lock(mu_);
  // One failure is enough here and the count is left as it was, so the log line of the re-opening
  // shows the failures of the earlier opening.
  if (state_ == kCircuitHalfOpen) {
    open(now);
    return;
  }
  ++failures_;
  // A search let in before the breaker opened may still fail afterwards. It lands here with the
  // count already at the threshold and restarts the open time.
  if (failures_ >= (threshold <= 0 ? 3 : threshold)) open(now);
}

// Takes no lock itself: std::mutex is not recursive, and recordFailure already holds it.
void gorselSearchBackend::open(base::Clock::TimePoint now) {
  if (state_ != kCircuitOpen) {
    logger::Warnf("{} circuit_opened backend={} failures={}", kSearchAuditMarker, name_, failures_);
  }
  state_ = std::string(kCircuitOpen);
  opened_at_ = now;
}

gorselSearchCircuitState gorselSearchBackend::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

// The resilient search.

base::Result<std::vector<gorsel::SearchResult>> resilientGorselSearchProvider::searchBackend(
    const base::Context& ctx, gorselSearchBackend& backend, const std::string& query,
    const gorsel::SearchOptions& options) {
  if (config_.BackendTimeout <= 0ms) return backend.provider()->Search(ctx, query, options);
  // The engine's limit lives in a context derived from the caller's. That lets Search tell the two
  // apart: when only this limit ran out, the caller's ctx is not done.
  auto [limited, cancel] = base::WithTimeout(ctx, config_.BackendTimeout);
  auto results = backend.provider()->Search(limited, query, options);
  cancel();
  return results;
}

base::Result<std::vector<gorsel::SearchResult>> resilientGorselSearchProvider::Search(
    const base::Context& ctx, const std::string& query, const gorsel::SearchOptions& options) {
  // Without this check an empty list would fall through the loop and come back as a successful
  // empty answer.
  if (backends_.empty()) return base::Err("gorsel search provider has no backends");
  // This limit steers only the merging below; the engines get options as they came, a Limit of 0
  // included.
  const std::size_t limit = options.Limit > 0 ? static_cast<std::size_t>(options.Limit) : 10;
  const base::Clock& clock = *config_.Now;
  std::vector<gorsel::SearchResult> collected;
  std::vector<std::string> failures;
  int skipped = 0;
  for (const auto& backend : backends_) {
    // Such an entry counts neither as failed nor as skipped.
    if (!backend || !backend->provider()) continue;
    const std::string& name = backend->name();
    if (!backend->allow(clock.Now(), config_.OpenDuration)) {
      logger::Debugf("{} backend_skip reason=circuit_open backend={} query={}", kSearchAuditMarker, name,
                     Quote(query));
      ++skipped;
      continue;
    }
    logger::Infof("{} backend_search_start backend={} query={} limit={} timeout={}", kSearchAuditMarker, name,
                  Quote(query), limit, DurationText(config_.BackendTimeout));
    const auto start = clock.Now();
    auto results = searchBackend(ctx, *backend, query, options);
    const auto took = clock.Now() - start;
    // Only the engine's own failures count against it: a search the caller
    // gave up on (its time limit, a cancel) says nothing about the engine,
    // and the engines after it would only fail the same way at once.
    const bool caller_ended = ctx.Done();
    // An empty answer weighs as much as an error, so an error followed by an empty answer opens a
    // breaker with threshold 2.
    if (!results || results->empty()) {
      if (!caller_ended) backend->recordFailure(clock.Now(), config_.FailureThreshold);
      if (!results) {
        failures.push_back(name + ": " + results.error().message());
        logger::Warnf("{} backend_search_failed backend={} query={} duration={} error={}", kSearchAuditMarker, name,
                      Quote(query), DurationText(took), results.error().message());
      } else {
        failures.push_back(name + ": empty results");
        logger::Warnf("{} backend_search_empty backend={} query={} duration={}", kSearchAuditMarker, name,
                      Quote(query), DurationText(took));
      }
      // Leaves the loop instead of returning, so that hits collected from earlier engines still
      // reach the caller.
      if (caller_ended) break;
      continue;
    }
    auto kept = filterGorselSearchResultsByQueryAnchors(query, *results);
    // The engine did answer, so its breaker keeps its state and count, and nothing is added to
    // failures. If every engine ends here, the search returns an empty list rather than an error.
    if (kept.empty()) {
      logger::Warnf("{} backend_search_irrelevant backend={} query={} duration={} raw_results={}", kSearchAuditMarker,
                    name, Quote(query), DurationText(took), results->size());
      continue;
    }
    // Comes after the filter so that an off-topic answer cannot close a half-open breaker.
    backend->recordSuccess();
    logger::Infof("{} backend_search_end backend={} query={} duration={} results={} top_results={}",
                  kSearchAuditMarker, name, Quote(query), DurationText(took), kept.size(),
                  gorselSearchResultSummary(kept, 5));
    collected.insert(collected.end(), kept.begin(), kept.end());
    // Runs over the whole collection before the size is tested, so duplicates do not count towards
    // the limit. With limit 3, two hits held and three more with one duplicate make four, cut to
    // three.
    collected = dedupeGorselSearchResults(collected);
    if (collected.size() >= limit) {
      collected.resize(limit);
      return collected;
    }
  }
  // The order of these exits matters: partial results hide failures, and failures hide skips. One
  // engine failing and seven skipped gives an error naming just the one.
  if (!collected.empty()) return collected;
  if (!failures.empty()) return base::Err("all Gorsel search backends failed: {}", base::Join(failures, "; "));
  if (skipped > 0) return base::Err("all Gorsel search backends are circuit-open");
  return collected;
}

// The timed search.

std::chrono::nanoseconds timedGorselSearchProvider::nextTimeout() {
  std::lock_guard lock(mu_);
  const auto now = clock_->Now();
  // The budget starts with the first call, not with construction. The lock makes searches that
  // start together agree on one deadline.
  if (!deadline_) deadline_ = now + totalTimeout_;
  const auto remaining = *deadline_ - now;
  if (remaining <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  // With 6 s per query and 20 s in all, a call at 0 s gets 6 s, one at 16 s gets 4 s and one at 20
  // s gets zero. A per-query limit at or below zero hands out all that is left.
  if (perQueryTimeout_ > 0ms && remaining >= perQueryTimeout_) return perQueryTimeout_;
  return remaining;
}

base::Result<std::vector<gorsel::SearchResult>> timedGorselSearchProvider::Search(
    const base::Context& ctx, const std::string& query, const gorsel::SearchOptions& options) {
  if (!inner_) return base::Err("gorsel search provider is nil");
  // The budget is elapsed time, not a sum of searches: pauses between searches use it up, and two
  // searches at once do not use it twice.
  const auto limit = nextTimeout();
  if (limit <= std::chrono::nanoseconds::zero()) {
    logger::Warnf("{} provider_deadline_exhausted query={}", kSearchAuditMarker, Quote(query));
    return tl::unexpected(base::ErrDeadlineExceeded());
  }
  logger::Infof("{} provider_search_start query={} source={} limit={} timeout={}", kSearchAuditMarker, Quote(query),
                options.Source, options.Limit, DurationText(limit));
  const auto start = clock_->Now();
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  auto results = inner_->Search(limited, query, options);
  cancel();
  const auto took = clock_->Now() - start;
  if (!results) {
    logger::Warnf("{} provider_search_failed query={} source={} duration={} error={}", kSearchAuditMarker,
                  Quote(query), options.Source, DurationText(took), results.error().message());
    return results;
  }
  logger::Infof("{} provider_search_end query={} source={} duration={} results={} top_results={}", kSearchAuditMarker,
                Quote(query), options.Source, DurationText(took), results->size(), gorselSearchResultSummary(*results, 3));
  return results;
}

// Construction and the process-wide cache.

std::shared_ptr<resilientGorselSearchProvider> buildResilientQuarrixProvider(std::chrono::milliseconds per_query,
                                                                             const quarrix::engine::Sites& sites) {
  // Serves both as the client's own fetch limit and as the limit searchBackend sets around the
  // whole call.
  const auto backend_timeout = gorselSearchBackendTimeout(per_query);
  std::vector<std::shared_ptr<gorselSearchBackend>> backends;
  std::vector<std::string> names;
  for (std::string_view engine_name : kGorselSearchEngines) {
    std::string name(engine_name);
    names.push_back(name);
    // Built one name at a time, so an engine that cannot be set up costs only itself and each
    // breaker watches a single engine.
    auto engines = quarrix::engine::Build({name}, sites);
    if (!engines) {
      logger::Warnf("{} backend_init_failed stage=engine engine={} error={}", kSearchAuditMarker, name,
                    engines.error().message());
      continue;
    }
    quarrix::Options o;
    o.Engines = std::move(*engines);
    o.Timeout = backend_timeout;
    o.CacheTTL = 300s;
    o.UserAgentPolicy = "desktop";
    auto client = quarrix::New(std::move(o));
    if (!client) {
      logger::Warnf("{} backend_init_failed stage=client engine={} error={}", kSearchAuditMarker, name,
                    client.error().message());
      continue;
    }
    auto provider = gorsel::NewQuarrixProvider(std::make_shared<const quarrix::Client>(std::move(*client)));
    if (!provider) {
      logger::Warnf("{} backend_init_failed stage=provider engine={} error={}", kSearchAuditMarker, name,
                    provider.error().message());
      continue;
    }
    backends.push_back(std::make_shared<gorselSearchBackend>(name, std::move(*provider)));
  }
  if (backends.empty()) {
    logger::Warnf("{} provider_init_failed reason=no_usable_engines", kSearchAuditMarker);
    return nullptr;
  }
  logger::Infof("{} provider_init backends={} backend_timeout={}", kSearchAuditMarker, base::Join(names, ","),
                DurationText(backend_timeout));
  return std::make_shared<resilientGorselSearchProvider>(
      std::move(backends), gorselSearchCircuitConfig{.FailureThreshold = 2,
                                                     .OpenDuration = 120s,
                                                     .BackendTimeout = backend_timeout,
                                                     .Now = base::SteadyClock()});
}

std::shared_ptr<resilientGorselSearchProvider> resilientQuarrixProvider(std::chrono::milliseconds per_query,
                                                                        const quarrix::engine::Sites& sites) {
  struct Cache {
    std::mutex mu;  // guards providers
    std::map<std::string, std::shared_ptr<resilientGorselSearchProvider>> providers;
  };
  // It is never deleted, so no destructor at exit can take it from a search still running on
  // another thread.
  static Cache* cache = new Cache;  // lives until exit, like the breakers it keeps
  // The limit belongs in the key because the engine limit is fixed when the provider is built.
  // Without sites, 6 s gives just "6s".
  std::string key = DurationText(per_query);
  for (const auto& [name, root] : sites.roots) key += "\n" + name + "=" + root;
  {
    // The lock ends with this block, so building does not hold up callers who want another
    // provider.
    std::lock_guard lock(cache->mu);
    if (auto it = cache->providers.find(key); it != cache->providers.end()) return it->second;
  }
  auto built = buildResilientQuarrixProvider(per_query, sites);
  if (!built) return nullptr;
  std::lock_guard lock(cache->mu);
  // emplace leaves an entry that is already there untouched, so every caller with this key gets
  // the stored provider and a second build is dropped.
  return cache->providers.emplace(key, std::move(built)).first->second;
}

std::shared_ptr<gorsel::SearchProvider> boundedGorselSearchProvider(std::string_view mode,
                                                                    const quarrix::engine::Sites& sites) {
  const auto budget = gorselSearchBudgetForMode(mode);
  // The same per-query limit picks the shared provider and bounds the timer below. In speed mode
  // that is 6 s per query and 3 s per engine, so two hanging engines use up a whole query.
  auto resilient = resilientQuarrixProvider(budget.perQueryTimeout, sites);
  if (!resilient) return nullptr;
  return std::make_shared<timedGorselSearchProvider>(std::move(resilient), budget.perQueryTimeout,
                                                     budget.totalTimeout);
}

}  // namespace brindell::api::agui::agents::chat
