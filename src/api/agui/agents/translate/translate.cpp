/*
 * Builds the translation agent and prepares each of its runs. Create stores a model lookup in the
 * agent's before-run hook; the hook calls BeforeAgentRun, which reads the model name from the run
 * state, checks its manifest, looks the model up and puts model and instruction into the
 * invocation.
 */
#include "api/agui/agents/translate/translate.h"

#include "agent/agent/llm_agent.h"
#include "base/text/text.h"

#include <nlohmann/json.hpp>

namespace brindell::api::agui::agents::translate {

base::Status BeforeAgentRun(const ModelLookup& models, const base::Context&, agent::agent::Invocation* inv) {
  if (inv == nullptr) return base::Err("invocation is nil");
  const auto& state = inv->run_options.runtime_state;
  if (state.empty()) return base::Err("runtime state is nil");
  auto it = state.find(std::string(kRunStateModel));
  // The order matters: get_ref throws on a value that is not a string, so the type is tested
  // first.
  if (it == state.end() || !it->second.is_string() || it->second.get_ref<const std::string&>().empty()) {
    return base::Err("translate model name not found");
  }
  const std::string name = it->second.get<std::string>();
  // Asked before the lookup, so a chat model is refused even when the list has it.
  if (!isDedicatedTranslationModel(name)) {
    return base::Err("translate task requires a dedicated MT model, current model {} is not supported",
                     base::Quote(name));
  }
  auto found = models(name);
  if (!found) return tl::unexpected(found.error());
  // The invocation is written to only after every check has passed, so a refused run leaves it
  // unchanged.
  inv->run_options.model = found->Model;
  inv->run_options.global_instruction = renderSystemPrompt(configFromRuntimeState(state));
  return base::Ok();
}

base::Result<std::shared_ptr<agent::agent::Agent>> Create(ModelLookup models) {
  agent::model::GenerationConfig generation;
  generation.temperature = 0.1;
  generation.stream = true;
  return std::shared_ptr<agent::agent::Agent>(agent::agent::NewLLMAgent({
      .name = std::string(kAgentName),
      .description = std::string(kAgentDescription),
      .global_instruction = std::string(kStaticInstruction),
      .generation_config = generation,
      .timeline_filter = std::string(agent::agent::kTimelineFilterRequest),
      .before_agent = {[models = std::move(models)](const base::Context& ctx, agent::agent::Invocation& inv) {
        return BeforeAgentRun(models, ctx, &inv);
      }},
  }));
}

base::Result<std::shared_ptr<agent::agent::Agent>> Create(std::shared_ptr<const agent::models::AgentModelList> models) {
  if (!models) return base::Err("agent model list is nil");
  // The lambda shares ownership of the list, which keeps it alive as long as the agent.
  return Create([models = std::move(models)](std::string_view name) { return models->GetModelByName(name); });
}

}  // namespace brindell::api::agui::agents::translate
