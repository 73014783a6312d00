// The graph agent: an Agent that runs a compiled graph for each invocation,
// its agent nodes running its sub-agents by name. The routing graph of the
// desktop chat ("Brindell") and the image agent's small graph are of this kind.
#pragma once

#include "agent/agent/agent.h"
#include "agent/graph/graph.h"

#include <memory>
#include <string>
#include <vector>

namespace brindell::agent::graph {

struct GraphAgentConfig {
  std::string name;
  std::string description;
  std::shared_ptr<const CompiledGraph> graph;
  std::vector<std::shared_ptr<agent::Agent>> sub_agents;
  // Every run starts from a copy of it (an object, or null for none).
  State initial_state;
};

class GraphAgent : public agent::Agent {
 public:
  explicit GraphAgent(GraphAgentConfig config) : config_(std::move(config)) {}

  std::string Name() const override { return config_.name; }
  std::string Description() const override { return config_.description; }
  std::vector<std::shared_ptr<agent::Agent>> SubAgents() const override { return config_.sub_agents; }
  // Runs the graph from the initial state with the framework fields filled:
  // "messages" (the session's conversation and the user's message),
  // "user_input" (its text) and "last_response" (empty).
  base::Status Run(const base::Context& ctx, agent::Invocation& inv, agent::EventSink& out) override;

 private:
  const GraphAgentConfig config_;
};

// Fails when there is no graph, or an agent node names an agent that is not
// among the sub-agents.
base::Result<std::shared_ptr<GraphAgent>> NewGraphAgent(GraphAgentConfig config);

}  // namespace brindell::agent::graph
