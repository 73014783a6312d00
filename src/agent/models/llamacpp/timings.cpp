// Token usage and llama-server timings of answers, and the stash of timings
// by response id that the usage reports take from.
#include "agent/models/llamacpp/internal.h"

#include <list>
#include <mutex>
#include <unordered_map>

namespace brindell::agent::models::llamacpp {

using base::Json;

namespace {

// One body for both JSON types, so the two to_json overloads cannot drift apart. With OrderedJson
// the assignments also fix the order of the keys. Zeros are written out, except for cache_n, which
// is left out when it is 0.
template <typename J>
void TimingsToJSON(J& j, const ServerTimings& t) {
  j = J::object();
  if (t.CacheN != 0) j["cache_n"] = t.CacheN;
  j["prompt_n"] = t.PromptN;
  j["prompt_ms"] = t.PromptMS;
  j["prompt_per_token_ms"] = t.PromptPerTokenMS;
  j["prompt_per_second"] = t.PromptPerSecond;
  j["predicted_n"] = t.PredictedN;
  j["predicted_ms"] = t.PredictedMS;
  j["predicted_per_token_ms"] = t.PredictedPerTokenMS;
  j["predicted_per_second"] = t.PredictedPerSecond;
}

// Decodes a timings member the way a typed decoder would: missing keys are
// zero, a key of the wrong type fails the whole record.
std::optional<ServerTimings> DecodeTimings(const Json& v) {
  // A null member counts as a record of zeros, not as missing, so such an answer still has timings
  // to stash.
  if (v.is_null()) return ServerTimings{};
  if (!v.is_object()) return std::nullopt;
  ServerTimings t;
  // The lambdas cannot return from the outer function, so they clear this flag. The remaining keys
  // are still read, but the record is dropped at the end.
  bool ok = true;
  auto integer = [&](const char* key, std::int64_t& out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return;
    // A number with a fraction part is refused even if it is whole: "prompt_n": 2.0 fails the
    // record, while "prompt_ms": 2 passes, because real() takes every kind of number.
    if (!it->is_number_integer() && !it->is_number_unsigned()) {
      ok = false;
      return;
    }
    out = it->get<std::int64_t>();
  };
  auto real = [&](const char* key, double& out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return;
    if (!it->is_number()) {
      ok = false;
      return;
    }
    out = it->get<double>();
  };
  integer("cache_n", t.CacheN);
  integer("prompt_n", t.PromptN);
  real("prompt_ms", t.PromptMS);
  real("prompt_per_token_ms", t.PromptPerTokenMS);
  real("prompt_per_second", t.PromptPerSecond);
  integer("predicted_n", t.PredictedN);
  real("predicted_ms", t.PredictedMS);
  real("predicted_per_token_ms", t.PredictedPerTokenMS);
  real("predicted_per_second", t.PredictedPerSecond);
  if (!ok) return std::nullopt;
  return t;
}

// Bounded by entries and by age; the oldest entries go first.
class TimingsStash {
 public:
  // An entry already stored under the id is removed first and the new one goes to the back. This
  // keeps each id in the list once and the list in order of storing, which Expire() and the limit
  // below rely on.
  void Put(const std::string& id, const ServerTimings& t) {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    Expire(now);
    if (auto it = index_.find(id); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    order_.push_back(Entry{id, t, now});
    // List iterators stay valid while other entries come and go, so the index can hold them.
    index_[id] = std::prev(order_.end());
    while (order_.size() > kTimingsStashLimit) {
      // The id is read from the front entry, so the index is cleaned before the entry is popped.
      index_.erase(order_.front().id);
      order_.pop_front();
    }
  }
  // Hands an entry out once. Expiring first means that an entry past its age is not returned even
  // if nothing was stored since.
  std::optional<ServerTimings> Take(const std::string& id) {
    std::lock_guard lock(mu_);
    Expire(Clock::now());
    auto it = index_.find(id);
    if (it == index_.end()) return std::nullopt;
    // Copied before the erase, which destroys the entry.
    ServerTimings t = it->second->timings;
    order_.erase(it->second);
    index_.erase(it);
    return t;
  }

 private:
  struct Entry {
    std::string id;
    ServerTimings timings;
    Clock::time_point stored;
  };
  // The caller must hold mu_; locking it again here would deadlock. The front is the oldest entry,
  // so the scan stops at the first one young enough.
  void Expire(Clock::time_point now) {
    while (!order_.empty() && now - order_.front().stored > kTimingsStashMaxAge) {
      index_.erase(order_.front().id);
      order_.pop_front();
    }
  }
  std::mutex mu_;  // guards order_ and index_
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// Created on first use and never destroyed, so code running while the program shuts down can still
// use it.
TimingsStash& Stash() {
  static TimingsStash* stash = new TimingsStash();
  return *stash;
}

// Decides whether a usage is worth reporting: a token count, a time to first token, or timings
// that show work. Timings made only of zeros do not count.
bool SaysSomething(const am::Usage& u, const std::optional<ServerTimings>& t) {
  if (u.prompt_tokens + u.completion_tokens + u.total_tokens > 0) return true;
  if (u.timing_info) return true;
  return t && (t->CacheN > 0 || t->PromptN > 0 || t->PredictedN > 0);
}

}  // namespace

void to_json(base::OrderedJson& j, const ServerTimings& t) { TimingsToJSON(j, t); }
void to_json(base::Json& j, const ServerTimings& t) { TimingsToJSON(j, t); }

void StashTimingsForResponse(const std::string& id, const std::optional<ServerTimings>& t) {
  if (id.empty() || !t) return;
  Stash().Put(id, *t);
}

std::optional<ServerTimings> PopTimingsForResponse(const std::string& id) {
  if (id.empty()) return std::nullopt;
  return Stash().Take(id);
}

// Timings of an answer without usage are not stored, as no usage report would come to take them.
void StashIfTimingsForResponse(const std::string& id, const std::optional<ServerTimings>& t,
                               const std::optional<am::Usage>& usage) {
  if (!usage || id.empty()) return;
  StashTimingsForResponse(id, t);
}

std::optional<am::Usage> parseUsageGJSON(const Json* member) {
  if (member == nullptr) return std::nullopt;
  am::Usage u;
  u.prompt_tokens = MemberInt(*member, "prompt_tokens");
  u.completion_tokens = MemberInt(*member, "completion_tokens");
  u.total_tokens = MemberInt(*member, "total_tokens");
  // Counts that are all zero are treated as no usage, and the cache details are then not looked
  // at.
  if (u.prompt_tokens + u.completion_tokens + u.total_tokens == 0) return std::nullopt;
  if (const Json* d = Member(*member, "prompt_tokens_details")) {
    u.prompt_tokens_details.cached_tokens = MemberInt(*d, "cached_tokens");
    u.prompt_tokens_details.cache_creation_tokens = MemberInt(*d, "cache_creation_tokens");
    u.prompt_tokens_details.cache_read_tokens = MemberInt(*d, "cache_read_tokens");
  }
  return u;
}

// A missing member and a malformed one both give nullopt; callers cannot tell them apart.
std::optional<ServerTimings> extractTimings(const Json& doc) {
  const Json* t = Member(doc, "timings");
  if (t == nullptr) return std::nullopt;
  return DecodeTimings(*t);
}

std::optional<ServerTimings> extractTimingsFromRawJSON(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  auto doc = base::ParseJSON(raw);
  if (!doc) return std::nullopt;
  return extractTimings(*doc);
}

// Any timing info already in u is replaced. Time to first token is set only when both times are
// known and the difference is above zero. A positive CacheN overrides the cache details: cached 1,
// creation 2, read 3 with CacheN 8 becomes 8, 0, 0.
am::Usage mergeTimingInfo(am::Usage u, std::optional<Clock::time_point> first_token,
                          std::optional<Clock::time_point> start, const std::optional<ServerTimings>& t) {
  u.timing_info.reset();
  if (start && first_token && *first_token - *start > Clock::duration::zero()) {
    u.timing_info = am::TimingInfo{.time_to_first_token = *first_token - *start};
  }
  if (t && t->CacheN > 0) {
    u.prompt_tokens_details.cached_tokens = t->CacheN;
    u.prompt_tokens_details.cache_creation_tokens = 0;
    u.prompt_tokens_details.cache_read_tokens = 0;
  }
  return u;
}

// Timings alone can produce a usage: without u, a PromptN of 12 gives one with zero counts. If
// neither side says anything, the result is nullopt.
std::optional<am::Usage> completeUsage(std::optional<am::Usage> u, std::optional<Clock::time_point> first_token,
                                       std::optional<Clock::time_point> start, const std::optional<ServerTimings>& t) {
  am::Usage merged = mergeTimingInfo(u.value_or(am::Usage{}), first_token, start, t);
  if (!SaysSomething(merged, t)) return std::nullopt;
  return merged;
}

}  // namespace brindell::agent::models::llamacpp
