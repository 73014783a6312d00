/*
 * Builds a graph agent that has a language model write a picture instruction and then announces an
 * image artifact. Create makes the writing agent, lets an ImgenFlow compile the three-step graph,
 * and joins the two. In a run, beforeAgentRun picks the model and fills the session's language and
 * style before the writer reads them; callImageGenTool then picks the model again and sends the
 * announcement. Steps share data through the invocation's run state, the session and the graph
 * state, and an error returned by a step takes the place of its result.
 */
#include "api/agui/agents/imgen/imgen.h"

#include "agent/agent/llm_agent.h"
#include "agent/artifact/announce/emitter.h"
#include "agent/graph/graph_agent.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace brindell::api::agui::agents::imgen {

namespace {

using agent::agent::Invocation;
using agent::graph::State;

// The pointer leads into the map itself, so it holds only while the map and that entry exist. Null
// means the key is missing.
const base::Json* Entry(const agent::session::StateMap& state, std::string_view key) {
  auto it = state.find(std::string(key));
  return it == state.end() ? nullptr : &it->second;
}

// A value that is no object answers like an object without the key, so callers may pass a
// pass-through entry whose type they haven't checked.
const base::Json* Member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Missing, null and non-text values all become the empty text: a "model" of 42 reads the same as
// no "model".
std::string TextOf(const base::Json* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : ""; }

// The run's invocation and its run state, or the step's error.
base::Result<std::shared_ptr<Invocation>> RunInvocation(const base::Context& ctx) {
  auto inv = agent::agent::InvocationFromContext(ctx);
  if (!inv) return base::Err("invocation is nil");
  // An empty map counts as no state at all, so callers past this point have at least one entry,
  // though not necessarily the one they look for.
  if (inv->run_options.runtime_state.empty()) return base::Err("state is nil");
  return inv;
}

// Looks up the run state's "model" and makes it the model of the run; a
// "model" that is no text is looked up as the empty name, which no entry has.
base::Status SelectRunModel(const ModelLookup& models, Invocation& inv) {
  std::string name = TextOf(Entry(inv.run_options.runtime_state, kRunStateModel));
  auto found = models(name);
  if (!found) return tl::unexpected(found.error());
  // Reached after a successful lookup only; on an error the run keeps the model it had.
  inv.run_options.model = found->Model;
  return base::Ok();
}

// Without a session the value is dropped silently and the step goes on.
void SetSessionState(Invocation& inv, std::string_view key, std::string_view value) {
  if (inv.session) inv.session->MergeState({{std::string(key), std::string(value)}});
}

// Leaves the running node's emitter where the artifact announcement looks for it.
base::Result<std::optional<State>> StoreEventEmitter(const base::Context& ctx, const agent::graph::NodeInfo&,
                                                     State& state) {
  // A missing invocation is no error here; the steps that need one report it through
  // RunInvocation.
  if (auto inv = agent::agent::InvocationFromContext(ctx)) {
    inv->SetState(std::string(agent::artifact::announce::kEventEmitterStateKey),
                  agent::graph::EventEmitterFor(ctx, state));
  }
  // No replacement state: the node about to start still runs.
  return std::nullopt;
}

}  // namespace

base::Result<std::optional<State>> beforeAgentRun(const ModelLookup& models, const base::Context& ctx,
                                                  const agent::graph::NodeInfo&, State& state) {
  auto inv = RunInvocation(ctx);
  if (!inv) return tl::unexpected(inv.error());
  // The model comes before the first write to graph or session state, so a failed lookup leaves
  // both as they were.
  if (auto st = SelectRunModel(models, **inv); !st) return tl::unexpected(st.error());

  const base::Json* pass = Entry((*inv)->run_options.runtime_state, kRunStatePassThrough);
  // A pass-through of another type, such as the text "ratio=16:9", counts as none: no size or
  // picture model is written, while language and style are still set below.
  const bool has_pass = pass != nullptr && pass->is_object();
  if (has_pass) {
    const base::Json* imgen_model = Member(*pass, kPassImgenModel);
    // When the panel names no picture model, or names it with something other than text, the key's
    // own text "imgen_model" is stored as the value.
    state[std::string(kStateImgenModel)] =
        imgen_model != nullptr && imgen_model->is_string() ? imgen_model->get<std::string>() : std::string(kPassImgenModel);
    int width = kMaxImageSide, height = kMaxImageSide;
    // A ratio that is no text counts as none: the largest square.
    if (const base::Json* ratio = Member(*pass, kPassRatio); ratio != nullptr && ratio->is_string()) {
      // Of the 1024 square, "16:9" keeps the full width and gives 1024 by 576, "9:16" gives 576 by
      // 1024, and a ratio outside the table, such as "21:9", stays 1024 by 1024.
      std::tie(width, height) = CalcSizeByRatio(kMaxImageSide, kMaxImageSide, ratio->get<std::string>());
    }
    state[std::string(kStateOutputWidth)] = width;
    state[std::string(kStateOutputHeight)] = height;
  }

  // One Han character is enough for Chinese, since mixed text counts as Chinese too: "cat 猫" gives
  // "中文". Undetermined text such as "12345" or blanks falls to "english".
  LanguageClass language = DetectStringLanguage(agent::graph::StateString(state, agent::graph::kStateUserInput));
  SetSessionState(**inv, kSessionLanguage,
                  language == kLanguageChinese || language == kLanguageMixed ? kLanguageChineseName
                                                                             : kLanguageEnglishName);
  // has_pass must be tested before pass is dereferenced, as pass may be null. An empty style from
  // the panel is treated like a missing one and gets the default.
  std::string style = has_pass ? TextOf(Member(*pass, kPassStyle)) : "";
  SetSessionState(**inv, kSessionOutputStyle, style.empty() ? kDefaultOutputStyle : std::string_view(style));
  return std::nullopt;
}

// Runs after the writer has answered. A missing invocation, an empty run state or an unknown model
// ends the step before anything is announced.
base::Result<State> callImageGenTool(const ModelLookup& models, const base::Context& ctx, const State& state) {
  auto inv = RunInvocation(ctx);
  if (!inv) return tl::unexpected(inv.error());
  if (auto st = SelectRunModel(models, **inv); !st) return tl::unexpected(st.error());
  const base::Json* pass = Entry((*inv)->run_options.runtime_state, kRunStatePassThrough);
  // Here pass is checked for null but not for its type; Member covers the rest, so a pass-through
  // that is no object yields an empty name.
  std::string imgen_model = pass != nullptr ? TextOf(Member(*pass, kPassImgenModel)) : "";
  std::string last_response = agent::graph::StateString(state, agent::graph::kStateLastResponse);

  // The panel learns that a picture is coming; a turn whose announcement
  // fails still ends normally, only without it.
  (void)agent::artifact::announce::EventEmitter().EmitArtifactStart(ctx, kArtifactName, kArtifactExtension, false);

  fmt::print(stderr, "{}\n{}\n", last_response, imgen_model);
  return state;
}

// Gives the graph a named last step between "imgtool" and the end, without touching the state.
base::Result<State> formatResponse(const base::Context&, const State& state) { return state; }

base::Status ImgenFlow::setupGraph() {
  agent::graph::StateSchema schema;
  // The schema declares "model" alone; the size and picture model keys that beforeAgentRun writes
  // are not declared in it.
  schema.AddField({.name = std::string(kStateModel), .type = agent::graph::FieldType::kString});
  agent::graph::StateGraph g(std::move(schema));

  // The callbacks capture this copy rather than the ImgenFlow, because the flow is a local of
  // Create and is gone by the time the graph runs.
  ModelLookup models = models_;
  // agent_name has to match the name of the writer that Create passes in sub_agents; both use
  // kAgentName.
  g.AddAgentNode(std::string(kNodeImageGen),
                 {.name = std::string(kNodeImageGen),
                  .agent_name = std::string(kAgentName),
                  .before_node = {[models](const base::Context& ctx, const agent::graph::NodeInfo& node, State& state) {
                    return beforeAgentRun(models, ctx, node, state);
                  }},
                  .input_from_last_response = true,
                  .isolated_messages = true})
      .AddNode(std::string(kNodeImgTool),
               [models](const base::Context& ctx, const State& state) { return callImageGenTool(models, ctx, state); })
      .AddNode(std::string(kNodeFinish), formatResponse)
      .AddEdge(std::string(kNodeImageGen), std::string(kNodeImgTool))
      .AddEdge(std::string(kNodeImgTool), std::string(kNodeFinish))
      .AddEdge(std::string(kNodeFinish), std::string(agent::graph::kEnd))
      .SetEntryPoint(std::string(kNodeImageGen))
      .AddBeforeNodeCallback(StoreEventEmitter);
  auto compiled = g.Compile();
  if (!compiled) return tl::unexpected(compiled.error());
  // graph() returns null until this assignment, so setupGraph must have succeeded before the graph
  // is handed to an agent.
  workflowGraph = std::move(*compiled);
  return base::Ok();
}

base::Result<std::shared_ptr<agent::agent::Agent>> Create(ModelLookup models) {
  // Temperature and streaming are set; max_tokens is left unset, so requests carry no token limit
  // of their own.
  agent::model::GenerationConfig generation;
  generation.temperature = 0.7;
  generation.stream = true;
  // The instruction's placeholders are filled from session state, which is why beforeAgentRun sits
  // in front of this agent's node.
  auto writer = agent::agent::NewLLMAgent({
      .name = std::string(kAgentName),
      .global_instruction = std::string(kImageInstruction),
      .generation_config = generation,
      .timeline_filter = std::string(agent::agent::kTimelineFilterRequest),
  });

  // Needed just for building: the compiled graph is held by shared pointer and outlives the flow.
  ImgenFlow flow(std::move(models));
  if (auto st = flow.setupGraph(); !st) return tl::unexpected(st.error());
  auto agent = agent::graph::NewGraphAgent({.name = std::string(kAgentName),
                                            .graph = flow.graph(),
                                            .sub_agents = {writer},
                                            .initial_state = State::object()});
  if (!agent) return tl::unexpected(agent.error());
  return std::shared_ptr<agent::agent::Agent>(std::move(*agent));
}

base::Result<std::shared_ptr<agent::agent::Agent>> Create(std::shared_ptr<const agent::models::AgentModelList> models) {
  // Refused now because the lambda below dereferences the list later, in the middle of a run.
  if (!models) return base::Err("agent model list is nil");
  // The lambda takes over this share of the list and so keeps it alive as long as the graph. A
  // lambda converts to ModelLookup and not to a shared pointer, so this calls the overload above,
  // not itself.
  return Create([models = std::move(models)](std::string_view name) { return models->GetModelByName(name); });
}

}  // namespace brindell::api::agui::agents::imgen
