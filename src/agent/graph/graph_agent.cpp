#include "agent/graph/graph_agent.h"

#include "agent/agent/llm_agent.h"
#include "base/text/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace brindell::agent::graph {

namespace {

// The conversation before this run: the session's messages without those of
// this invocation and of the ones that started it (their user message is
// this run's, added after).
std::vector<model::Message> Conversation(const agent::Invocation& inv) {
  std::vector<model::Message> out;
  if (inv.session && !inv.isolated_messages) {
    std::set<std::string> running;
    for (const agent::Invocation* at = &inv; at != nullptr; at = at->Parent()) running.insert(at->id);
    auto events = inv.session->Events();
    std::erase_if(events, [&](const event::Event& ev) { return running.count(ev.invocation_id) != 0; });
    out = agent::EventMessages(events);
  }
  if (!inv.user_message.role.empty()) out.push_back(inv.user_message);
  return out;
}

}  // namespace

base::Status GraphAgent::Run(const base::Context& ctx, agent::Invocation& inv, agent::EventSink& out) {
  // Sub-invocations point at this one as their parent. The runner hands the
  // same invocation in the context; otherwise it outlives the run anyway.
  std::shared_ptr<agent::Invocation> self = agent::InvocationFromContext(ctx);
  if (self.get() != &inv) self = std::shared_ptr<agent::Invocation>(std::shared_ptr<agent::Invocation>(), &inv);

  State state = config_.initial_state.is_object() ? config_.initial_state : State::object();
  state[std::string(kStateMessages)] = MessagesValue(Conversation(inv));
  state[std::string(kStateUserInput)] = inv.user_message.content;
  state[std::string(kStateLastResponse)] = "";

  RunEnv env{.author = config_.name,
             .invocation = self,
             .out = &out,
             .find_agent = [this](std::string_view name) -> std::shared_ptr<agent::Agent> {
               for (const auto& sub : config_.sub_agents) {
                 if (sub && sub->Name() == name) return sub;
               }
               return nullptr;
             }};
  auto done = config_.graph->Run(agent::WithInvocation(ctx, self), std::move(state), env);
  if (!done) return tl::unexpected(done.error());
  return base::Ok();
}

base::Result<std::shared_ptr<GraphAgent>> NewGraphAgent(GraphAgentConfig config) {
  if (!config.graph) return base::Err("graph agent {} has no graph", base::Quote(config.name));
  for (const auto& name : config.graph->AgentNames()) {
    bool found = std::any_of(config.sub_agents.begin(), config.sub_agents.end(),
                             [&](const auto& sub) { return sub && sub->Name() == name; });
    if (!found) {
      return base::Err("graph agent {}: an agent node runs {}, which is not a sub-agent", base::Quote(config.name),
                       base::Quote(name));
    }
  }
  return std::make_shared<GraphAgent>(std::move(config));
}

}  // namespace brindell::agent::graph
