// The answer entry: AnsweringModel stands in for an ordinary chat model of
// the agent framework, and every turn it is asked for runs classification,
// planning, widgets and research before the written answer streams back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/model/model.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "base/text/time.h"
#include "gorsel/records/types.h"
#include "gorsel/research/researcher.h"

namespace brindell::gorsel {

// Told when search could not run or failed; the turn still goes on.
using SearchErrorHook = std::function<void(const base::Error&)>;

// The turn as the answer entry takes it.
struct AnswerRequest {
  std::shared_ptr<agent::model::Model> Model;          // the answering model and writer
  std::shared_ptr<agent::model::Model> ResearchModel;  // planner and research; Model when null
  gorsel::ModelInfo ModelInfo;
  std::vector<agent::model::Message> Messages;
  agent::model::GenerationConfig GenerationSettings;  // the caller's
  base::Json ExtraFields;                             // an object, or null
  gorsel::Mode Mode;
  std::string SystemInstructions;  // the user's instructions for the writer
  std::shared_ptr<gorsel::SearchProvider> SearchProvider;  // the meta-search's defaults when null
  std::shared_ptr<gorsel::ScrapeProvider> ScrapeProvider;
  std::vector<SearchSource> Sources;
  std::vector<std::string> FileIDs;
  std::shared_ptr<gorsel::EmbeddingProvider> EmbeddingProvider;
  std::shared_ptr<gorsel::TextEmbeddingProvider> TextEmbeddingProvider;
  gorsel::WidgetProviders WidgetProviders;
  int MaxIterations = 0;
  int Concurrency = 0;
  int SoftMaxInformationCalls = 0;
  SearchErrorHook OnSearchError;
  SearchEventHook OnSearchEvent;
  base::Time Now;  // zero: the current time
};

// A researched, plain or fallback answer to the turn. Fails only without a
// model, when the writer call fails, or when a plain generation fails.
base::Result<agent::model::ResponseStream> Answer(const base::Context& ctx, const AnswerRequest& request);

// One streamed answer to the messages with no other settings; when the
// model fails, a stream of one "chat.completion" record carrying the error
// as an "api_error". Never fails itself.
agent::model::ResponseStream fallbackGenerate(const base::Context& ctx, agent::model::Model& model,
                                              const std::vector<agent::model::Message>& messages);

// The text of the last user message that has any; empty for none.
std::string latestUserText(const std::vector<agent::model::Message>& messages);

// The research library as a chat model; configured once by its owner and
// shared by turns, each of which builds its own collaborators.
class AnsweringModel : public agent::model::Model {
 public:
  std::shared_ptr<agent::model::Model> Base;           // answering model, classifier and writer
  std::shared_ptr<agent::model::Model> ResearchModel;  // planner and research loop; Base when null
  gorsel::ModelInfo ModelInfo;
  base::Json ExtraFields;  // merged under each request's own
  gorsel::Mode Mode;
  std::shared_ptr<gorsel::SearchProvider> SearchProvider;
  std::shared_ptr<gorsel::ScrapeProvider> ScrapeProvider;
  std::vector<SearchSource> Sources;
  std::vector<std::string> FileIDs;
  std::shared_ptr<gorsel::EmbeddingProvider> EmbeddingProvider;
  std::shared_ptr<gorsel::TextEmbeddingProvider> TextEmbeddingProvider;
  gorsel::WidgetProviders WidgetProviders;
  int MaxIterations = 0;
  int Concurrency = 0;
  int SoftMaxInformationCalls = 0;
  std::string SystemInstructions;
  SearchErrorHook OnSearchError;
  SearchEventHook OnSearchEvent;

  // The base model's name (or "gorsel") and context window (or 0).
  agent::model::Info Info() const override;
  base::Result<agent::model::ResponseStream> GenerateContent(const base::Context& ctx,
                                                             const agent::model::Request& req) override;
};

}  // namespace brindell::gorsel
