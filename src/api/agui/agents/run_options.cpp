/*
 * Turns the state object of a run's input into the options the run starts with. It lays out
 * defaults for the runtime entries, overlays the input's values that have the right type, and
 * resolves the model against the registry. Only a state that is no object or a model that is
 * missing, blank or unknown refuses the run; other malformed values leave their defaults. The
 * finished runtime state then decides whether the chat node also receives the image tool.
 */
#include "api/agui/agents/run_options.h"

#include "agent/tool/tool.h"
#include "base/text/text.h"
#include "manager/agui_sync.h"
#include "manager/image/image_tool.h"
#include "manager/manager.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace brindell::api::agui::agents {

const std::string_view kImageToolInstruction =
    "When the user asks to create, generate, draw, render, visualize, or make any image, call the generate_image "
    "tool. This includes selfies, portraits, avatars, group photos, couple photos, family photos, product shots, "
    "posters, covers, wallpapers, stickers, illustrations, comics, concept art, logos, UI mockups, scene images, "
    "thumbnails, and any imagined photo or visual scene. Do not output fake tool JSON such as "
    "{\"action\":\"dalle.text2im\"}. Do not describe a tool call in text. Let the generate_image tool result be the "
    "final response.";

namespace {

using agent::session::StateMap;

// Gives null for a missing key and for a value that is no object, so callers need one check. The
// pointer refers into the object and lasts no longer than it does.
const base::Json* Member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const base::Json* Entry(const StateMap& state, std::string_view key) {
  auto it = state.find(std::string(key));
  return it == state.end() ? nullptr : &it->second;
}

// Only a JSON boolean counts: the text "true" and the number 1 are both false. The type test comes
// first because get<bool> throws on other types.
bool IsTrue(const base::Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

}  // namespace

base::Result<std::vector<agent::agent::RunOption>> Workflow::resolveRunOptions(
    const base::Context& ctx, const agent::agui::RunAgentInput& input) const {
  // Every entry exists from the start, so readers find a value even when the input leaves it out.
  // The null model never gets out: each path that fails to replace it returns an error.
  StateMap runtime = {
      {std::string(kStateModel), nullptr},
      {std::string(kStateWebSearch), false},
      {std::string(kStateTools), base::Json::array()},
      {std::string(kStateTaskType), ""},
      {std::string(kStatePassThrough), base::Json::object()},
  };
  const base::Json& state = input.state;
  if (!state.is_object()) return base::Err("state is not a map");

  if (const base::Json* task = Member(state, kStateTaskType); task != nullptr && task->is_string()) {
    runtime[std::string(kStateTaskType)] = base::TrimmedCopy(task->get<std::string>());
  }

  const base::Json* model = Member(state, kStateModel);
  if (model == nullptr || !model->is_string()) return base::Err("state.model must be a string");
  const std::string name = base::TrimmedCopy(model->get<std::string>());
  if (name.empty()) return base::Err("state.model is empty");
  auto lookup = [&]() -> base::Result<agent::models::GroupedModelWithInfo> {
    if (!models_) return base::Err("model not found");
    return models_->GetModelByName(name);
  };
  auto found = lookup();
  // A miss triggers one refresh and one more try. The error of the lookup itself is dropped in
  // favour of the message below.
  if (!found && inference_) {
    inference_->AgentModels().RefreshAGUILocalModelsOnMiss(ctx);
    found = lookup();
  }
  if (!found) return base::Err("model {} not found (local registry only)", base::Quote(name));
  // Stores the name the entry carries, not the text that was sent, so later readers see the
  // registry's spelling.
  runtime[std::string(kStateModel)] = found->Name;

  if (const base::Json* web = Member(state, kStateWebSearch); web != nullptr && web->is_boolean()) {
    runtime[std::string(kStateWebSearch)] = *web;
  }
  // A malformed list leaves the default: the panel's tools never refuse a run.
  if (auto tools = getToolsReflect(state)) runtime[std::string(kStateTools)] = *tools;
  if (const base::Json* pass = Member(state, kStatePassThrough); pass != nullptr && pass->is_object()) {
    runtime[std::string(kStatePassThrough)] = *pass;
  }

  std::optional<std::string> image_model;
  // Must happen before runtime is moved into the options below. The get cannot throw, since the
  // check has just confirmed a non-blank text under that key.
  if (shouldInjectImageGenerationTool(runtime)) {
    image_model = runtime[std::string(kStatePassThrough)][std::string(kPassImageGenerationModel)].get<std::string>();
  }
  std::vector<agent::agent::RunOption> options{agent::agent::WithRuntimeState(std::move(runtime))};
  if (image_model) {
    agent::agent::SurfacePatch patch;
    patch.instruction = std::string(kImageToolInstruction);
    // Handed over untrimmed: the tool trims the name itself.
    patch.tools = std::vector<std::shared_ptr<agent::tool::Tool>>{
        manager::NewGenerateImageToolForModel(inference_, *image_model)};
    // The same patch goes to both addresses of the chat node: copied here, moved on the next line,
    // so the order matters. Both copies share one tool object.
    options.push_back(agent::agent::WithSurfacePatch(std::string(kChatNodeAddress), patch));
    options.push_back(agent::agent::WithSurfacePatch(std::string(kGraphChatNodeAddress), std::move(patch)));
  }
  return options;
}

base::Result<std::vector<std::string>> getToolsReflect(const base::Json& state) {
  const base::Json* tools = Member(state, kStateTools);
  if (tools == nullptr || !tools->is_array()) return base::Err("tools is not a slice");
  std::vector<std::string> out;
  out.reserve(tools->size());
  for (std::size_t i = 0; i < tools->size(); ++i) {
    const base::Json& item = (*tools)[i];
    // One bad item rejects the whole list: ["a", 3] fails at index 1, and resolveRunOptions then
    // keeps the empty default.
    if (!item.is_string()) return base::Err("tool at index {} is not a string", i);
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool shouldInjectImageGenerationTool(const StateMap& runtime_state) {
  const base::Json* task = Entry(runtime_state, kStateTaskType);
  // The default "" does not qualify, because this is decided before the router has classified
  // anything.
  if (task == nullptr || !task->is_string() || base::TrimSpace(task->get<std::string>()) != "chat") return false;
  if (IsTrue(Entry(runtime_state, kStateWebSearch))) return false;
  const base::Json* pass = Entry(runtime_state, kStatePassThrough);
  if (pass == nullptr || !pass->is_object()) return false;
  // Web search has two switches, the runtime entry above and this one, and either alone rules the
  // tool out.
  if (IsTrue(Member(*pass, kPassWebSearchEnabled))) return false;
  if (!IsTrue(Member(*pass, kPassImageGenerationEnabled))) return false;
  const base::Json* image_model = Member(*pass, kPassImageGenerationModel);
  return image_model != nullptr && image_model->is_string() && !base::IsBlank(image_model->get<std::string>());
}

}  // namespace brindell::api::agui::agents
