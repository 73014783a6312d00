/*
 * Answers a conversation with the help of search. Answer takes the latest user text as the query
 * and lets SearchAgent::Run classify it, plan, run widgets and do the research; the results then
 * go into messages for the model, whose reply is streamed back. When there is nothing to search
 * for or no provider can be made, the model is called with the original messages instead.
 * AnsweringModel offers the whole path behind the ordinary model interface. Progress reaches the
 * caller through the search event handler along the way.
 */
#include "gorsel/answer.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "gorsel/quarrix_provider.h"
#include "gorsel/records/text.h"
#include "gorsel/search_agent.h"
#include "gorsel/writer.h"

namespace brindell::gorsel {

namespace am = agent::model;

namespace {

constexpr double kWriterTemperature = 0.4;

// Returns a reference either to the argument or to a static object, so no temporary is left
// dangling. The argument must outlive the result; callers here pass fields of a request or of the
// model object.
const Mode& ModeOrBalanced(const Mode& mode) {
  static const Mode balanced(kModeBalanced);
  return mode.empty() ? balanced : mode;
}

// Lets a request's setting override a default: 2 and 8 give 2, 0 and 8 give 8. When neither is
// positive the result is 0, even for negative input.
int FirstPositive(int a, int b) { return a > 0 ? a : b > 0 ? b : 0; }

// The model's own answer to these messages, streamed, with the caller's settings.
base::Result<am::ResponseStream> Generate(const base::Context& ctx, am::Model& model,
                                          std::vector<am::Message> messages, am::GenerationConfig settings,
                                          const base::Json& extra_fields) {
  am::Request req;
  req.messages = std::move(messages);
  req.generation_config = std::move(settings);
  // Set after the settings are moved in, so it overrides whatever stream flag the caller had.
  req.generation_config.stream = true;
  req.extra_fields = extra_fields;
  return model.GenerateContent(ctx, req);
}

}  // namespace

SearchAgentRun SearchAgent::Run(const base::Context& ctx, const SearchAgentRequest& request) const {
  const Mode& mode = ModeOrBalanced(request.Mode);
  // Stamps the resolved mode and the query on the event, so the calls below fill in just what is
  // specific to them. Without a handler it does nothing.
  auto report = [&](SearchEvent e) {
    if (!OnSearchEvent) return;
    e.Mode = mode;
    e.Query = request.Query;
    OnSearchEvent(ctx, e);
  };

  Classification classification = classify(ctx, request);
  // Planning is skipped when no search is wanted. planSearch takes the classification over and its
  // return value replaces it, so later steps must read this variable, not an earlier copy.
  if (classification.ShouldSearch) classification = planSearch(ctx, request, std::move(classification));
  report({.Type = std::string(kEventClassification), .Classification = classification});
  if (const SearchPlan* plan = PlanOf(classification.SearchPlan)) {
    std::vector<std::string> queries = searchPlanQueries(plan);
    // Counted before the list is moved into the event, since its size cannot be relied on
    // afterwards.
    const int total = static_cast<int>(queries.size());
    report({.Type = std::string(kEventQueryPlan), .Queries = std::move(queries), .QueryTotal = total, .SearchPlan = *plan});
  }
  // Widgets run whether or not a search is wanted, so a question can be answered from widgets
  // alone.
  std::vector<WidgetResult> widgets = runWidgets(ctx, request.Query, classification);

  if (!classification.ShouldSearch) {
    // The event receives a copy of the widgets, because the originals are moved into the response
    // just below.
    if (!widgets.empty()) {
      report({.Type = std::string(kEventSourceBlock), .SourceBlock = gorsel::SourceBlock{.Widgets = widgets}});
    }
    return {.Response = {.Classification = std::move(classification), .Widgets = std::move(widgets)}};
  }

  const Researcher researcher{.ResearchModel = ResearchModel ? ResearchModel : Model,
                              .ExtraFields = ExtraFields,
                              .SearchProvider = SearchProvider,
                              .ScrapeProvider = ScrapeProvider,
                              .EmbeddingProvider = EmbeddingProvider,
                              .TextEmbeddingProvider = TextEmbeddingProvider,
                              .OnSearchEvent = OnSearchEvent,
                              .Concurrency = FirstPositive(request.Concurrency, Concurrency),
                              .SoftMaxInformationCalls =
                                  FirstPositive(request.SoftMaxInformationCalls, SoftMaxInformationCalls)};
  // classification is copied here, not moved, because the response at the end still needs it.
  const ResearchRequest research{.Query = request.Query,
                                 .Messages = request.Messages,
                                 .ExtraFields = request.ExtraFields,
                                 .Classification = classification,
                                 .SearchPlan = classification.SearchPlan,
                                 .Mode = mode,
                                 .Sources = classification.Sources,
                                 .FileIDs = request.FileIDs,
                                 .MaxIterations = request.MaxIterations,
                                 .Concurrency = request.Concurrency,
                                 .SoftMaxInformationCalls = request.SoftMaxInformationCalls,
                                 .Now = request.Now};
  ResearchResults found = researcher.Research(ctx, research);
  // Counts what was found before the list is cut to the mode's limit. With 30 results and a limit
  // of 20, the event reports 30 but carries 20.
  const int count = static_cast<int>(found.Results.size());
  std::vector<SearchResult> shown = std::move(found.Results);
  // Taking the smaller size matters because resize would otherwise pad a short list with blank
  // results.
  shown.resize(std::min(shown.size(), static_cast<std::size_t>(ModeResultLimit(mode))));
  report({.Type = std::string(kEventSourceBlock),
          .ResultCount = count,
          .Results = shown,
          .SourceBlock = gorsel::SourceBlock{.Results = shown, .Widgets = widgets}});
  // Copied out first, because the return statement moves classification, and the plan inside it,
  // into the response.
  std::optional<SearchPlan> plan = classification.SearchPlan;
  // An error travels beside the results instead of replacing them, so the caller can still use
  // what was found.
  return {.Response = {.Classification = std::move(classification),
                       .SearchPlan = std::move(plan),
                       .Results = std::move(shown),
                       .Widgets = std::move(widgets)},
          .Error = std::move(found.Error)};
}

// Walks backwards and passes over user messages without text, so an earlier question is used if
// the last user message has none. Returns an empty string when no user text exists.
std::string latestUserText(const std::vector<am::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != am::kRoleUser) continue;
    if (std::string text = messageText(*it); !text.empty()) return text;
  }
  return "";
}

// Hands back a stream in either case: if the model cannot start, the failure is wrapped as a
// single finished response with an API error. Just the messages go into the request, not the
// caller's settings.
am::ResponseStream fallbackGenerate(const base::Context& ctx, am::Model& model,
                                    const std::vector<am::Message>& messages) {
  am::Request req;
  req.messages = messages;
  req.generation_config.stream = true;
  auto stream = model.GenerateContent(ctx, req);
  if (stream) return std::move(*stream);
  am::Response failure;
  failure.object = std::string(am::kObjectChatCompletion);
  failure.timestamp = std::chrono::system_clock::now();
  failure.created = std::chrono::duration_cast<std::chrono::seconds>(failure.timestamp.time_since_epoch()).count();
  failure.done = true;
  failure.error = am::ResponseError{.message = stream.error().message(), .type = std::string(am::kErrorTypeAPI)};
  return am::ResponseStream::Of({std::move(failure)});
}

base::Result<am::ResponseStream> Answer(const base::Context& ctx, const AnswerRequest& request) {
  // Must come first, as the pointer is dereferenced on the next line.
  if (!request.Model) return base::Err("gorsel: model is nil");
  am::Model& model = *request.Model;

  std::shared_ptr<gorsel::SearchProvider> search = request.SearchProvider;
  if (!search) {
    auto made = NewQuarrixProvider(nullptr);
    if (!made) {
      // Failing to make the default provider is not fatal: the error is reported and the model
      // answers without search.
      if (request.OnSearchError) request.OnSearchError(made.error());
      return fallbackGenerate(ctx, model, request.Messages);
    }
    search = std::move(*made);
  }

  const std::string query = latestUserText(request.Messages);
  if (query.empty()) {
    return Generate(ctx, model, request.Messages, request.GenerationSettings, request.ExtraFields);
  }
  // The time is read once and given to both the search and the writer messages, so the two agree
  // on the date.
  const base::Time now = request.Now.IsZero() ? base::Time::Now() : request.Now;
  const Mode& mode = ModeOrBalanced(request.Mode);

  const SearchAgent agent{.Model = request.Model,
                          .ResearchModel = request.ResearchModel ? request.ResearchModel : request.Model,
                          .ExtraFields = request.ExtraFields,
                          .SearchProvider = search,
                          .ScrapeProvider = request.ScrapeProvider,
                          .EmbeddingProvider = request.EmbeddingProvider,
                          .TextEmbeddingProvider = request.TextEmbeddingProvider,
                          .WidgetProviders = request.WidgetProviders,
                          .OnSearchEvent = request.OnSearchEvent,
                          .Concurrency = request.Concurrency,
                          .SoftMaxInformationCalls = request.SoftMaxInformationCalls};
  SearchAgentRun run = agent.Run(ctx, {.Query = query,
                                       .Messages = request.Messages,
                                       .ExtraFields = request.ExtraFields,
                                       .Mode = mode,
                                       .Sources = request.Sources,
                                       .FileIDs = request.FileIDs,
                                       .MaxIterations = request.MaxIterations,
                                       .Concurrency = request.Concurrency,
                                       .SoftMaxInformationCalls = request.SoftMaxInformationCalls,
                                       .Now = now});
  auto report = [&](SearchEvent e) {
    if (!request.OnSearchEvent) return;
    e.Mode = mode;
    e.Query = query;
    request.OnSearchEvent(ctx, e);
  };
  // A research error does not end the call either. It is reported to both handlers, and the answer
  // is written from whatever was found.
  if (run.Error) {
    if (request.OnSearchError) request.OnSearchError(*run.Error);
    report({.Type = std::string(kEventError), .Error = run.Error->message()});
  }

  const SearchAgentResponse& answer = run.Response;
  // The plain model call is taken just when no search was wanted and no widget gave anything. A
  // search that found nothing still goes through the writer messages.
  if (!answer.Classification.ShouldSearch && answer.Results.empty() && answer.Widgets.empty()) {
    return Generate(ctx, model, request.Messages, request.GenerationSettings, request.ExtraFields);
  }
  am::GenerationConfig settings = request.GenerationSettings;
  // The default applies when the caller's settings leave the temperature unset.
  if (!settings.temperature) settings.temperature = kWriterTemperature;
  // The count is taken before the results are fitted to the context window, so it can exceed what
  // the model gets to see.
  report({.Type = std::string(kEventWriterStart), .ResultCount = static_cast<int>(answer.Results.size())});
  std::vector<am::Message> messages = buildWriterMessages(request.Messages,
                                                          fitResultsToContext(answer.Results, model.Info().context_window),
                                                          answer.Widgets,
                                                          request.SystemInstructions, mode, now, PlanOf(answer.SearchPlan));
  auto stream = Generate(ctx, model, std::move(messages), std::move(settings), request.ExtraFields);
  // A failed start is reported as an event and also returned, so handler and caller both learn of
  // it.
  if (!stream) {
    report({.Type = std::string(kEventError), .Error = stream.error().message()});
    return tl::unexpected(stream.error());
  }
  // The reply is read after this function has returned, when report and the locals it refers to
  // are gone, so the handler, mode and query are passed along with the stream.
  return wrapWriterEvents(ctx, std::move(*stream), request.OnSearchEvent, mode, query);
}

// Works without a base model, giving the name "gorsel"; a base with an empty name keeps that name
// but still supplies its context window.
am::Info AnsweringModel::Info() const {
  am::Info info{.name = "gorsel"};
  if (!Base) return info;
  const am::Info base = Base->Info();
  if (!base.name.empty()) info.name = base.name;
  info.context_window = base.context_window;
  return info;
}

// Messages, generation settings and extra fields come from the request; the rest comes from this
// object. Research falls back to the base model when no separate one is set.
base::Result<am::ResponseStream> AnsweringModel::GenerateContent(const base::Context& ctx, const am::Request& req) {
  if (!Base) return base::Err("gorsel: base model is nil");
  return Answer(ctx, {.Model = Base,
                      .ResearchModel = ResearchModel ? ResearchModel : Base,
                      .ModelInfo = ModelInfo,
                      .Messages = req.messages,
                      .GenerationSettings = req.generation_config,
                      .ExtraFields = mergeExtraFields(ExtraFields, req.extra_fields),
                      .Mode = ModeOrBalanced(Mode),
                      .SystemInstructions = SystemInstructions,
                      .SearchProvider = SearchProvider,
                      .ScrapeProvider = ScrapeProvider,
                      .Sources = Sources,
                      .FileIDs = FileIDs,
                      .EmbeddingProvider = EmbeddingProvider,
                      .TextEmbeddingProvider = TextEmbeddingProvider,
                      .WidgetProviders = WidgetProviders,
                      .MaxIterations = MaxIterations,
                      .Concurrency = Concurrency,
                      .SoftMaxInformationCalls = SoftMaxInformationCalls,
                      .OnSearchError = OnSearchError,
                      .OnSearchEvent = OnSearchEvent});
}

}  // namespace brindell::gorsel
