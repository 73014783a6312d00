// The desktop assistant's agent workflow, built once at start-up: the
// intent-routing graph, the graph agent "Brindell" over it with the chat,
// image and translation sub-agents, the runner over the persistent session
// and memory stores, and the AG-UI server whose one handler answers the
// panel's run, cancel and history requests. Every run is filed under the
// local user's id, whatever the request says.
#pragma once

#include "agent/agent/invocation.h"
#include "agent/agui/input.h"
#include "agent/agui/server.h"
#include "agent/graph/graph.h"
#include "agent/graph/graph_agent.h"
#include "agent/models/models.h"
#include "agent/runner/runner.h"
#include "api/agui/agents/chat/agent.h"
#include "api/agui/tools/builtin/stores.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "net/http/http.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace brindell::manager {
class InferenceManager;
}  // namespace brindell::manager

namespace brindell::api::agui::agents {

// The application name of the graph agent, its runner and the AG-UI server.
inline constexpr std::string_view kAppName = "Brindell";
// What one run's body may weigh: room for a pasted image at its 20 MiB
// limit in base64 beside the message, as the API's chat routes allow. A
// larger run is refused before anything of it is stored.
inline constexpr std::size_t kRunBodyLimit = 32u << 20;

class Workflow {
 public:
  // models: where run models are looked up; inference: refreshes that list
  // on a miss and runs the image tool (either may be null). stores: the
  // threads and memories the runner works over (needed by setupRunner).
  // chat: the chat agent's search provider and page-reader guard (its model
  // list is models).
  Workflow(std::shared_ptr<const agent::models::AgentModelList> models,
           std::shared_ptr<manager::InferenceManager> inference,
           std::shared_ptr<tools::builtin::PersistentStores> stores = nullptr, chat::Options chat = {});

  // The options of one run: its runtime state, then the image-tool patch
  // for both chat addresses when shouldInjectImageGenerationTool holds.
  // Fails when the state is no object or names no known model (after one
  // refresh of the model list).
  base::Result<std::vector<agent::agent::RunOption>> resolveRunOptions(const base::Context& ctx,
                                                                       const agent::agui::RunAgentInput& input) const;

  // Builds graph, runner and AG-UI server (needs the persistent stores)
  // and returns the server's handler. loopback_only is the API's Host
  // check: while it holds, requests naming no loopback host are refused.
  base::Result<net::Handler> SetupAsAGUI(std::function<bool()> loopback_only = nullptr);

  // setupGraph, then setupRunner.
  base::Status setup();
  // Compiles the routing graph.
  base::Status setupGraph();
  // Creates the sub-agents, the graph agent and the runner over the stores.
  base::Status setupRunner();

 private:
  std::shared_ptr<const agent::models::AgentModelList> models_;
  std::shared_ptr<manager::InferenceManager> inference_;
  std::shared_ptr<tools::builtin::PersistentStores> stores_;
  chat::Options chat_options_;

  std::shared_ptr<const agent::graph::CompiledGraph> workflowGraph_;
  std::shared_ptr<agent::graph::GraphAgent> graphAgent_;
  std::shared_ptr<agent::runner::Runner> runner_;
  std::shared_ptr<agent::agui::Server> server_;
};

}  // namespace brindell::api::agui::agents
