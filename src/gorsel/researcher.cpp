/*
 * Works out how many pages and chunks a Researcher handles at a time, reports research steps
 * through the hook and describes an action result's JSON fields. Both limits ask
 * ConfiguredConcurrency first and use their own defaults only when it returns 0.
 */
#include "gorsel/researcher.h"

#include <algorithm>

#include "base/record_json.h"

namespace brindell::gorsel {

namespace {

constexpr int kMaxConcurrency = 12;
constexpr int kDefaultExtractLimit = 4;

// The first positive of the request's and the researcher's concurrency, at most 12.
int ConfiguredConcurrency(const ResearchRequest& request, int own) {
  // A request value of 0 or below falls through to own; 20 is cut to 12.
  int n = request.Concurrency > 0 ? request.Concurrency : own;
  return n > 0 ? std::min(n, kMaxConcurrency) : 0;
}

}  // namespace

// Only "type" goes without kOmitEmpty, so the other fields are left out when empty.
template <class V>
void Fields(V& v, researchActionResult& r) {
  v("type", r.Type);
  v("reasoning", r.Reasoning, base::kOmitEmpty);
  v("results", r.Results, base::kOmitEmpty);
  v("done", r.Done, base::kOmitEmpty);
  v("error", r.Error, base::kOmitEmpty);
}

void to_json(base::OrderedJson& j, const researchActionResult& v) { j = base::RecordToJSON(v); }

int ModeResultLimit(std::string_view mode) {
  if (mode == kModeSpeed) return 8;
  if (mode == kModeQuality) return 24;
  return 16;
}

void Researcher::emitStep(const base::Context& ctx, const ResearchRequest& request, int step, std::string message,
                          base::Json metadata) const {
  // Returning early spares building the event when nobody listens.
  if (!OnSearchEvent) return;
  SearchEvent e;
  e.Type = std::string(kEventResearchStep);
  e.Mode = request.Mode;
  e.Query = request.Query;
  e.Step = step;
  e.Message = std::move(message);
  e.Metadata = std::move(metadata);
  OnSearchEvent(ctx, e);
}

int Researcher::pageReadLimit(const ResearchRequest& request) const {
  // A configured value overrides the mode: with Concurrency 6, "speed" reads 6 pages at a time,
  // not 2.
  if (int n = ConfiguredConcurrency(request, Concurrency); n > 0) return n;
  if (request.Mode == kModeSpeed) return 2;
  if (request.Mode == kModeQuality) return 4;
  return 3;
}

int Researcher::extractLimit(const ResearchRequest& request) const {
  if (int n = ConfiguredConcurrency(request, Concurrency); n > 0) return n;
  return kDefaultExtractLimit;
}

}  // namespace brindell::gorsel
