// One turn's research collaborators, built afresh for every turn: the
// classifier, the planning step that turns a searching turn into a search
// plan, and the widgets.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/model/model.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "gorsel/records/types.h"
#include "gorsel/research/researcher.h"

namespace brindell::gorsel {

// A run's answer with research's first error: the writer answers from
// whatever was gathered, so both may be present.
struct SearchAgentRun {
  SearchAgentResponse Response;
  std::optional<base::Error> Error;
};

class SearchAgent {
 public:
  std::shared_ptr<agent::model::Model> Model;          // the answering model
  std::shared_ptr<agent::model::Model> ResearchModel;  // planner and research; Model when null
  base::Json ExtraFields;
  std::shared_ptr<gorsel::SearchProvider> SearchProvider;
  std::shared_ptr<gorsel::ScrapeProvider> ScrapeProvider;
  std::shared_ptr<gorsel::EmbeddingProvider> EmbeddingProvider;
  std::shared_ptr<gorsel::TextEmbeddingProvider> TextEmbeddingProvider;
  gorsel::WidgetProviders WidgetProviders;
  SearchEventHook OnSearchEvent;
  int Concurrency = 0;
  int SoftMaxInformationCalls = 0;

  // One turn: classification and planning, widgets, then research for a
  // searching turn with its results cut to the mode's share for the writer;
  // each stage reported. Fails only when research fails.
  SearchAgentRun Run(const base::Context& ctx, const SearchAgentRequest& request) const;

  // The turn's classification: the heuristic, refined by the answering
  // model when it answers in time. Never fails.
  Classification classify(const base::Context& ctx, const SearchAgentRequest& request) const;

  // The classification with a search plan applied: the model's plan when it
  // answers in time with a usable one, the template plan otherwise. Never fails.
  Classification planSearch(const base::Context& ctx, const SearchAgentRequest& request,
                            Classification classification) const;

  // The widgets the classification asks for, in the order weather, stock,
  // calculation, each reported as a "widget" event; a failed widget carries
  // its error text. Never fails.
  std::vector<WidgetResult> runWidgets(const base::Context& ctx, const std::string& query,
                                       const Classification& classification) const;
};

// The planner's user message.
std::string searchPlannerUserPrompt(const SearchAgentRequest& request, const Classification& classification);
// The planner's reply folded into a normalised plan; fails on a reply that
// does not decode, has values of the wrong type, or holds no goal, topic or
// query ("gorsel: empty search plan").
base::Result<SearchPlan> parseSearchPlanJSON(std::string_view reply, const SearchAgentRequest& request,
                                             const Classification& classification);
// The classification carrying (a copy of) plan, its answer goal and, when it
// had none, a standalone follow-up taken from the plan.
Classification applySearchPlanToClassification(Classification classification, const SearchPlan& plan);

// How long the planner may take: 3 s ("speed"), 10 s ("quality"), else 6 s.
std::chrono::milliseconds PlannerTimeout(std::string_view mode);

}  // namespace brindell::gorsel
