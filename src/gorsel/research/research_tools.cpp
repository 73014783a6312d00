/*
 * Declares the research tools offered to the model for a request and carries out the calls it
 * makes. availableResearchTools picks tools by mode, sources, classification and files, and wraps
 * each in a researchTool whose body returns to the Researcher. executeResearchTool dispatches a
 * call by name. Argument text passes through ParseArgs into a small record, and search results
 * through SearchAction into the result-and-error pair that both ways of calling share.
 */
#include "gorsel/research/research_tools.h"

#include <nlohmann/json.hpp>

#include "agent/model/schema.h"
#include "agent/tool/tool.h"
#include "base/text/record_json.h"
#include "gorsel/research/prompt.h"
#include "gorsel/research/researcher.h"

namespace brindell::gorsel {

// The key must equal the property name in the tool's input schema, "queries" in queryTool, or what
// the model sends would not reach Queries. The same holds for "urls" and "plan" below.
template <class V>
void Fields(V& v, queryActionArgs& r) {
  v("queries", r.Queries);
}
template <class V>
void Fields(V& v, scrapeURLArgs& r) {
  v("urls", r.URLs);
}
template <class V>
void Fields(V& v, planActionArgs& r) {
  v("plan", r.Plan);
}

namespace {

namespace am = agent::model;

// The names are used both to declare a tool and to recognise its call in executeResearchTool, so
// the two cannot drift apart.
constexpr std::string_view kToolReasoningPreamble = "__reasoning_preamble";
constexpr std::string_view kToolScrapeURL = "scrape_url";
constexpr std::string_view kToolDone = "done";

// The argument text read into the record; text that does not parse, or
// holds a value of the wrong type, leaves the record empty.
template <class Args>
Args ParseArgs(std::string_view arguments) {
  Args args{};
  auto json = base::ParseJSON(arguments);
  if (!json || !json->is_object()) return args;
  // A failed read may already have filled part of args, so a fresh record is returned instead.
  if (auto st = base::ReadJSONStrict(*json, args); !st) return Args{};
  return args;
}

// An object schema with a single property, which is also required.
am::Schema ObjectWith(const std::string& key, am::Schema property) {
  am::Schema s{.type = "object"};
  s.properties[key] = std::move(property);
  s.required = {key};
  return s;
}

am::Schema ListOfText(std::string description) {
  return {.type = "array",
          .description = std::move(description),
          .items = std::make_shared<am::Schema>(am::Schema{.type = "string"})};
}

// A declared research tool; a call runs the same execution as the loop's.
class researchTool : public agent::tool::CallableTool {
 public:
  using Body = std::function<std::pair<researchActionResult, std::optional<base::Error>>(const base::Context&,
                                                                                         std::string_view)>;
  // The schema is converted to JSON once, here; Declaration then just copies it out.
  researchTool(std::string name, std::string description, const am::Schema& schema, Body body)
      : decl_{.name = std::move(name), .description = std::move(description), .input_schema = am::SchemaToJSON(schema)},
        body_(std::move(body)) {}

  am::ToolDeclaration Declaration() const override { return decl_; }
  base::Result<base::Json> Call(const base::Context& ctx, const base::Json& args) override {
    // Null arguments become empty text, which ParseArgs turns into an empty record; anything else
    // is written back to text, the form the body expects.
    auto [result, error] = body_(ctx, args.is_null() ? std::string() : args.dump());
    // An error replaces the result, so a caller of Call gets one or the other, whereas
    // executeResearchTool hands back both.
    if (error) return tl::unexpected(*error);
    return base::Json(base::OrderedJson(result));
  }

 private:
  am::ToolDeclaration decl_;
  Body body_;
};

// A search tool call's result: its results with the execution's error text.
std::pair<researchActionResult, std::optional<base::Error>> SearchAction(ResearchResults found) {
  researchActionResult out{.Type = "search_results", .Results = std::move(found.Results)};
  // The message is copied into the result before the next line moves the error away; the order
  // matters.
  if (found.Error) out.Error = found.Error->message();
  return {std::move(out), std::move(found.Error)};
}

}  // namespace

std::shared_ptr<const am::Tool> Researcher::queryTool(const std::string& name, const SearchSource& source,
                                                      const std::string& description,
                                                      const ResearchRequest& request) const {
  am::Schema schema =
      ObjectWith("queries", ListOfText("Search queries, maximum 3. Use targeted SEO-friendly keywords, not full "
                                       "natural-language sentences."));
  // The tool holds copies of the Researcher and the request, so it can be called after both
  // originals are gone. The request it was made for stays fixed in it.
  return std::make_shared<researchTool>(
      name, description, schema, [self = *this, source, request](const base::Context& ctx, std::string_view args) {
        return SearchAction(self.executeQueries(ctx, source, ParseArgs<queryActionArgs>(args).Queries, request));
      });
}

std::map<std::string, std::shared_ptr<const am::Tool>> Researcher::availableResearchTools(
    const ResearchRequest& request) const {
  std::map<std::string, std::shared_ptr<const am::Tool>> tools;
  // The lambda stores the name as a string of its own, because the string_view parameter may not
  // outlive this call. A call then takes the same dispatch as one made by the loop.
  auto add = [&](std::string_view name, std::string description, const am::Schema& schema) {
    tools[std::string(name)] = std::make_shared<researchTool>(
        std::string(name), std::move(description), schema,
        [self = *this, name = std::string(name), request](const base::Context& ctx, std::string_view args) {
          return self.executeResearchTool(ctx, name, args, request);
        });
  };
  // Tools are stored under the name of the source's tool, so two sources sharing a name would
  // leave only the later one. The four used here have different names.
  auto add_search = [&](std::string_view source, std::string description) {
    const std::string name = sourceToolName(source);
    tools[name] = queryTool(name, std::string(source), std::move(description), request);
  };
  const Classification& c = request.Classification;
  // Any mode other than "speed" gets the planning tool, unknown modes included.
  if (request.Mode != kModeSpeed) {
    add(kToolReasoningPreamble,
        "Use this FIRST and before every non-done tool call to state a concise natural-language research plan.",
        ObjectWith("plan", {.type = "string", .description = "Concise natural-language plan."}));
  }
  if (HasSource(request.Sources, kSourceWeb) && !c.SkipSearch) {
    add_search(kSourceWeb, "Perform web searches for concise targeted queries.");
  }
  // Academic and discussion search need the classification's consent as well as the source. With
  // sources "web" and "academic" but AcademicSearch false, only web_search is declared of the two.
  if (HasSource(request.Sources, kSourceAcademic) && c.AcademicSearch && !c.SkipSearch) {
    add_search(kSourceAcademic, "Search scholarly, paper, benchmark, official report, and research-oriented sources.");
  }
  if (HasSource(request.Sources, kSourceDiscussions) && c.DiscussionSearch && !c.SkipSearch) {
    add_search(kSourceDiscussions, "Search community discussions, issues, forums, and social feedback.");
  }
  // Uploads depend on files being attached and a provider being set; neither Sources nor
  // SkipSearch is consulted.
  if (!request.FileIDs.empty() && EmbeddingProvider) {
    add_search(kSourceUploads, "Search the user's uploaded files and personal documents.");
  }
  add(kToolScrapeURL,
      "Scrape and extract content from specific URLs. Use only when the user explicitly asks about exact URLs. "
      "NEVER call this tool yourself just to get extra information.",
      ObjectWith("urls", ListOfText("URLs to scrape, maximum 3.")));
  // The schema accepts any object, since executeResearchTool ignores the arguments of "done".
  add(kToolDone, "Call only when research is complete and enough information has been gathered.",
      {.type = "object", .additional_properties = base::Json(true)});
  return tools;
}

std::pair<researchActionResult, std::optional<base::Error>> Researcher::executeResearchTool(
    const base::Context& ctx, const std::string& name, std::string_view arguments,
    const ResearchRequest& request) const {
  if (name == kToolDone) return {doneAction(ctx), std::nullopt};
  // Scraping and planning never return an error beside their result, so a caller learns of a
  // failure there only from the result itself.
  if (name == kToolScrapeURL) return {scrapeURLs(ctx, request, ParseArgs<scrapeURLArgs>(arguments).URLs), std::nullopt};
  if (name == kToolReasoningPreamble) {
    return {reasoningPreambleAction(ctx, ParseArgs<planActionArgs>(arguments)), std::nullopt};
  }
  // The tool name is mapped back to its source by trying each one.
  for (std::string_view source : {kSourceWeb, kSourceDiscussions, kSourceUploads, kSourceAcademic}) {
    if (name == sourceToolName(source)) {
      return SearchAction(
          executeQueries(ctx, std::string(source), ParseArgs<queryActionArgs>(arguments).Queries, request));
    }
  }
  // The message is put in the result, which can be shown to the model, and in the error, by which
  // the caller sees that the call failed.
  base::Error error(fmt::format("gorsel: unknown research action {}", name));
  return {{.Type = "error", .Error = error.message()}, error};
}

}  // namespace brindell::gorsel
