/*
 * Settles the limits of a research run, sends its progress events and turns action results into
 * JSON. Concurrency and the soft call budget come from the request when positive, else from the
 * Researcher, else from a default; the step count skips the Researcher and falls back to the mode.
 * The methods are const and only read the Researcher's fields, and the hook runs on the calling
 * task, so a slow hook holds up that task.
 */
#include "gorsel/research/researcher.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace brindell::gorsel {

namespace {

constexpr int kMaxConcurrency = 12;
constexpr int kDefaultExtractLimit = 4;

// The first positive of the request's and the researcher's concurrency, at most 12.
int ConfiguredConcurrency(const ResearchRequest& request, int own) {
  // The choice comes before the cap: a request of 20 beats an own value of 5 and becomes 12. Zero
  // or below counts as unset, and a return of 0 tells the caller to use its own default.
  int n = request.Concurrency > 0 ? request.Concurrency : own;
  return n > 0 ? std::min(n, kMaxConcurrency) : 0;
}

}  // namespace

// Written by hand: the results go through their own JSON form, whose field
// list lives beside the records.
void to_json(base::OrderedJson& j, const researchActionResult& v) {
  j = base::OrderedJson::object();
  j["type"] = v.Type;
  if (!v.Reasoning.empty()) j["reasoning"] = v.Reasoning;
  if (!v.Results.empty()) j["results"] = v.Results;
  if (v.Done) j["done"] = true;
  if (!v.Error.empty()) j["error"] = v.Error;
}

base::Json mergeExtraFields(const base::Json& base, const base::Json& over) {
  base::Json merged = base::Json::object();
  // Going through base first lets over win. The copy is shallow: {"a":{"x":1}} under {"a":{"y":2}}
  // gives {"a":{"y":2}}.
  for (const base::Json* fields : {&base, &over}) {
    if (!fields->is_object()) continue;
    for (const auto& [key, value] : fields->items()) merged[key] = value;
  }
  return merged.empty() ? base::Json() : merged;
}

int ModeResultLimit(std::string_view mode) {
  if (mode == kModeSpeed) return 8;
  if (mode == kModeQuality) return 24;
  // An unknown or empty mode lands here too, as if balanced.
  return 16;
}

void Researcher::emit(const base::Context& ctx, const SearchEvent& event) const {
  if (OnSearchEvent) OnSearchEvent(ctx, event);
}

void Researcher::emitStep(const base::Context& ctx, const ResearchRequest& request, int step, std::string message,
                          base::Json metadata) const {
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

int ModeMaxIterations(std::string_view mode) {
  if (mode == kModeSpeed) return 2;
  if (mode == kModeQuality) return 25;
  return 6;
}

int MaxResearchIterations(const ResearchRequest& request) {
  return request.MaxIterations >= 1 ? request.MaxIterations : ModeMaxIterations(request.Mode);
}

int Researcher::effectiveConcurrency(const ResearchRequest& request) const {
  if (int n = ConfiguredConcurrency(request, Concurrency); n > 0) return n;
  if (request.Mode == kModeSpeed) return 2;
  if (request.Mode == kModeQuality) return 4;
  return 3;
}

int Researcher::effectiveSoftMaxInformationCalls(const ResearchRequest& request) const {
  if (request.SoftMaxInformationCalls > 0) return request.SoftMaxInformationCalls;
  // A negative own value is turned into 0.
  return SoftMaxInformationCalls > 0 ? SoftMaxInformationCalls : 0;
}

int Researcher::extractLimit(const ResearchRequest& request) const {
  // The mode plays no part here: with nothing configured, "speed" extracts 4 chunks at a time
  // although effectiveConcurrency gives 2.
  if (int n = ConfiguredConcurrency(request, Concurrency); n > 0) return n;
  return kDefaultExtractLimit;
}

}  // namespace brindell::gorsel
