/*
 * Builds the routing graph and supplies the functions its nodes run. The router node writes an
 * intent into the state, the conditional edge reads that same field to pick an agent node, and the
 * agent nodes all lead on to the formatting node. A recognised task type settles the intent
 * without a model; otherwise a model name is resolved, looked up and asked. Failures on that path
 * end the node with an error, whereas an answer that names no intent counts as chat.
 */
#include "api/agui/agents/intent.h"

#include "agent/agent/invocation.h"
#include "api/agui/agents/run_options.h"
#include "base/text/json.h"
#include "base/text/record_json.h"
#include "base/text/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <utility>

namespace brindell::api::agui::agents {

namespace {

using agent::graph::State;

// The runtime-state entry of the context's invocation, or nullptr.
const base::Json* RuntimeEntry(const base::Context& ctx, std::string_view key) {
  auto inv = agent::agent::InvocationFromContext(ctx);
  if (!inv) return nullptr;
  const auto& state = inv->run_options.runtime_state;
  auto it = state.find(std::string(key));
  // The result points into the invocation's own map and is no copy, so the callers here read it at
  // once and do not keep it.
  return it == state.end() ? nullptr : &it->second;
}

// The text a message holds, without its images, tool calls or reasoning.
std::string MessageText(const agent::model::Message& m) {
  // Plain content wins outright; the parts are read only when it is empty, and their texts are
  // joined with no separator. A message that holds only tool calls yields "".
  if (!m.content.empty()) return m.content;
  std::string text;
  for (const auto& part : m.content_parts) {
    if (part.type == agent::model::kPartText && part.text) text += *part.text;
  }
  return text;
}

// Keeps the running node's emitter on the run's invocation; the node always runs.
base::Result<std::optional<State>> StoreEventEmitter(const base::Context& ctx, const agent::graph::NodeInfo&,
                                                     State& state) {
  auto emitter = agent::graph::EventEmitterFor(ctx, state);
  // One fixed key serves the whole run, so each node's emitter replaces the previous one. With no
  // invocation in the context nothing is stored.
  if (auto inv = agent::agent::InvocationFromContext(ctx)) inv->SetState(std::string(kEventEmitterEntry), emitter);
  return std::nullopt;
}

}  // namespace

std::string normalizeTaskType(std::string_view text) {
  // The whole name must match after trimming and lowering: " Image " gives "image_gen", but "an
  // image" gives "". Callers take "" as "not decided" and go on to their next source.
  const std::string t = base::ToLower(base::TrimSpace(text));
  if (t == "chat") return std::string(kIntentChat);
  if (t == "image" || t == "image_gen" || t == "image generation" || t == "image_generation") {
    return std::string(kIntentImageGen);
  }
  if (t == "translate" || t == "translation") return std::string(kIntentTranslate);
  return "";
}

std::string parseIntentClassification(std::string_view text) {
  // Returns from here only for a known intent. Otherwise the raw text is searched as well, so
  // {"intent": "drawing", "note": "translate"} still ends as "translate".
  if (auto doc = base::ParseJSON(text); doc && doc->is_object()) {
    IntentClassification c;
    if (base::ReadJSONStrict(*doc, c)) {
      if (std::string intent = normalizeTaskType(c.Classification); !intent.empty()) return intent;
    }
  }
  const std::string lower = base::ToLower(text);
  if (base::Contains(lower, "image_gen") || base::Contains(lower, "image generation")) {
    return std::string(kIntentImageGen);
  }
  // Both words are tested because neither contains the other.
  if (base::Contains(lower, "translate") || base::Contains(lower, "translation")) {
    return std::string(kIntentTranslate);
  }
  return std::string(kIntentChat);
}

std::string buildIntentClassificationPrompt(const std::vector<agent::model::Message>& messages) {
  std::string prompt;
  for (const auto& m : messages) prompt += fmt::format("{}: {}\n", m.role, MessageText(m));
  prompt += "\n----------\n";
  prompt += "以上是用户对话内容,请判断用户最后一句是想要进行普通对话(chat)、图片生成(image_gen)还是翻译任务(translate):";
  prompt += "\n\n";
  // The key asked for must stay the one IntentClassification reads, "intent", and the values must
  // be names normalizeTaskType knows; otherwise good answers drop to the substring search.
  prompt += R"(请以JSON格式返回结果，例如：{"intent": "chat"}、{"intent": "image_gen"} 或 {"intent": "translate"})";
  return prompt;
}

std::string taskTypeFromRuntimeState(const base::Context& ctx) {
  const base::Json* task = RuntimeEntry(ctx, kStateTaskType);
  if (task == nullptr || !task->is_string()) return "";
  return normalizeTaskType(task->get<std::string>());
}

base::Result<std::string> modelNameFromRuntimeState(const base::Context& ctx, const State& state) {
  if (const base::Json* model = RuntimeEntry(ctx, kStateModel); model != nullptr && model->is_string()) {
    if (std::string name = base::TrimmedCopy(model->get<std::string>()); !name.empty()) return name;
  }
  if (std::string name = base::TrimmedCopy(agent::graph::StateString(state, kStateModel)); !name.empty()) return name;
  return base::Err("model name not found");
}

base::Result<State> classifyUserIntent(const IntentModelLookup& lookup, const base::Context& ctx, const State& state) {
  // Works on a copy, so the other fields travel on unchanged; a state that is no object could not
  // take a named field and is replaced by an empty one.
  State out = state.is_object() ? state : State::object();
  // Comes before the model is resolved, so a run with a known task type succeeds even when it
  // names no model.
  if (std::string task = taskTypeFromRuntimeState(ctx); !task.empty()) {
    out[std::string(kStateAgentIntent)] = task;
    return out;
  }
  auto name = modelNameFromRuntimeState(ctx, state);
  if (!name) return tl::unexpected(name.error());
  // Calling an empty std::function would throw, so it is turned into an ordinary error first.
  if (!lookup) return base::Err("model not found");
  auto entry = lookup(*name);
  if (!entry) return tl::unexpected(entry.error());
  if (!entry->Model) return base::Err("model {} has no client", base::Quote(*name));

  agent::model::Request req;
  req.messages.push_back(agent::model::Message::User(buildIntentClassificationPrompt(agent::graph::StateMessages(state))));
  req.generation_config.max_tokens = 100;
  req.generation_config.temperature = 0.0;
  req.generation_config.stream = false;
  auto stream = entry->Model->GenerateContent(ctx, req);
  if (!stream) return base::WrapErr(stream.error(), "failed to generate content: {}");

  // Only the first whole record counts: with streaming off it is the first
  // record of all, and a client that streams anyway sends its pieces before it.
  auto first = stream->Recv(ctx);
  while (first && first->is_partial && !first->error) first = stream->Recv(ctx);
  // A stream can end because the context did; checking this first reports the cancellation instead
  // of "empty response from model".
  if (!first && ctx.Done()) return tl::unexpected(ctx.Err().error());
  // A failure the server reports arrives as a record; it is the call's failure.
  if (first && first->error) return base::Err("failed to generate content: {}", first->error->message);
  // Covers both a stream that ended without a whole record and a record without choices, and so
  // guards the choices[0] below.
  if (!first || first->choices.empty()) return base::Err("empty response from model");

  std::string intent = normalizeTaskType(parseIntentClassification(first->choices[0].message.content));
  if (intent.empty()) intent = std::string(kIntentChat);
  out[std::string(kStateAgentIntent)] = intent;
  return out;
}

// The text returned is looked up in the paths given to AddConditionalEdges, so the router node
// must have set the field before.
base::Result<std::string> routeAgent(const base::Context&, const State& state) {
  return agent::graph::StateString(state, kStateAgentIntent);
}

base::Result<State> formatResponse(const base::Context&, const State& state) { return state; }

base::Result<std::shared_ptr<const agent::graph::CompiledGraph>> buildIntentGraph(IntentModelLookup lookup) {
  using agent::graph::FieldType;
  agent::graph::StateSchema schema;
  schema.AddField({.name = std::string(kStateAgentIntent), .type = FieldType::kString, .required = true})
      .AddField({.name = std::string(kStateModel), .type = FieldType::kString})
      .AddField({.name = std::string(kStateWebSearch), .type = FieldType::kBool})
      .AddField({.name = std::string(kStateTools), .type = FieldType::kStringList});

  agent::graph::StateGraph g(std::move(schema));
  // The lookup moves into the node's closure and lives there with the graph.
  g.AddNode(std::string(kNodeIntentRouter),
            [lookup = std::move(lookup)](const base::Context& ctx, const State& state) {
              return classifyUserIntent(lookup, ctx, state);
            });
  std::map<std::string, std::string> paths;
  // Each intent serves as node id, route key and route target at once. A new intent therefore
  // needs an entry here, a name in normalizeTaskType, a mention in the prompt and a sub-agent of
  // the same name.
  for (std::string_view intent : {kIntentChat, kIntentImageGen, kIntentTranslate}) {
    const std::string id(intent);
    g.AddAgentNode(id).AddEdge(id, std::string(kNodeFormatResponse));
    paths[id] = id;
  }
  g.AddConditionalEdges(std::string(kNodeIntentRouter), routeAgent, std::move(paths))
      .AddNode(std::string(kNodeFormatResponse), formatResponse)
      .AddEdge(std::string(kNodeFormatResponse), std::string(agent::graph::kEnd))
      .SetEntryPoint(std::string(kNodeIntentRouter))
      .AddBeforeNodeCallback(StoreEventEmitter);
  return g.Compile();
}

}  // namespace brindell::api::agui::agents
