/*
 * Builds the assistant's workflow step by step: the routing graph is compiled, wrapped with three
 * sub-agents into a graph agent, put under a runner over the persistent stores, and served by an
 * AG-UI server whose handler goes to the caller. Each step reads the member that the step before
 * it set, so the graph must exist before the runner, and the runner before the server. A failing
 * step returns its error at once, and the later ones do not run. The server's run-option callback
 * holds a bare pointer to the workflow, so whoever keeps the handler must keep the workflow too.
 */
#include "api/agui/agents/workflow.h"

#include "agent/artifact/artifact.h"
#include "agent/user/user.h"
#include "api/agui/agents/imgen/imgen.h"
#include "api/agui/agents/intent.h"
#include "api/agui/agents/translate/translate.h"
#include "api/agui/agents/translator.h"
#include "logger/logger.h"

#include <unistd.h>

#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brindell::api::agui::agents {

namespace {

// The local user's id for every run. The account's name comes from the
// password database once (a lookup reads the database's files); the host
// name is read for each run, so a renamed host gets the id GetCurrent would
// give it.
class LocalUserID {
 public:
  // The lock covers the whole lookup, so runs that start together share one cached id. A failed
  // account lookup stores nothing, and the next run tries again.
  base::Result<std::string> Get() {
    std::lock_guard lock(mu_);
    if (!username_) {
      auto me = agent::user::GetCurrent();
      if (!me) return tl::unexpected(me.error());
      username_ = me->Username;
    }
    // The zeroed buffer is one byte longer than the length passed on, so a name that fills it
    // still ends in a zero.
    char host[HOST_NAME_MAX + 1] = {};
    std::string_view name = ::gethostname(host, sizeof host - 1) == 0 ? std::string_view(host) : std::string_view();
    if (name.empty()) name = agent::user::kUnknownHostname;
    // The first call finds id_ empty and makes it. Later calls make it again only when the host
    // name differs from the one the id was made for.
    if (id_.empty() || name != hostname_) {
      hostname_ = std::string(name);
      id_ = agent::user::GenerateUniqueID(*username_, hostname_);
    }
    return id_;
  }

 private:
  std::mutex mu_;  // guards everything below
  std::optional<std::string> username_;
  std::string hostname_;
  std::string id_;  // of username_ on hostname_
};

}  // namespace

Workflow::Workflow(std::shared_ptr<const agent::models::AgentModelList> models,
                   std::shared_ptr<manager::InferenceManager> inference,
                   std::shared_ptr<tools::builtin::PersistentStores> stores, chat::Options chat)
    : models_(std::move(models)),
      inference_(std::move(inference)),
      stores_(std::move(stores)),
      chat_options_(std::move(chat)) {
  // The parameter models was moved from above, so the member is read here. A list already set in
  // chat is replaced.
  chat_options_.models = models_;
}

base::Status Workflow::setupGraph() {
  // The lambda keeps its own share of the model list, so lookups do not depend on the workflow. A
  // null list fails the lookup, not the compilation.
  auto compiled = buildIntentGraph([models = models_](std::string_view name)
                                       -> base::Result<agent::models::GroupedModelWithInfo> {
    if (!models) return base::Err("model not found");
    return models->GetModelByName(name);
  });
  if (!compiled) return tl::unexpected(compiled.error());
  workflowGraph_ = *compiled;
  return base::Ok();
}

base::Status Workflow::setupRunner() {
  if (!workflowGraph_) return base::Err("Workflow graph is nil");

  // The chat agent cannot fail to be made; the other two can.
  std::shared_ptr<agent::agent::Agent> chat_agent = chat::Create(chat_options_);
  // runner_ and graphAgent_ are set only at the end, so a failure from here on leaves both as they
  // were.
  auto image_agent = imgen::Create(models_);
  if (!image_agent) {
    logger::Errorf("Failed to create zimage agent: {}", image_agent.error().message());
    return tl::unexpected(image_agent.error());
  }
  auto translate_agent = translate::Create(models_);
  if (!translate_agent) {
    logger::Errorf("Failed to create translate agent: {}", translate_agent.error().message());
    return tl::unexpected(translate_agent.error());
  }

  auto graph = agent::graph::NewGraphAgent({.name = std::string(kAppName),
                                            .graph = workflowGraph_,
                                            .sub_agents = {chat_agent, *image_agent, *translate_agent},
                                            .initial_state = base::Json::object()});
  if (!graph) return tl::unexpected(graph.error());

  if (!stores_) return base::Err("agui persistent stores are not given");
  auto memory = stores_->Memory();
  if (!memory) return tl::unexpected(memory.error());
  auto sessions = stores_->Sessions();
  if (!sessions) return tl::unexpected(sessions.error());

  // Artifacts of this workflow do not outlive the process.
  runner_ = agent::runner::NewRunner(std::string(kAppName), *graph,
                                     {.session_service = *sessions,
                                      .artifact_service = agent::artifact::NewInMemoryService(),
                                      .memory_service = *memory});
  graphAgent_ = *graph;
  return base::Ok();
}

base::Status Workflow::setup() {
  if (auto st = setupGraph(); !st) return st;
  return setupRunner();
}

base::Result<net::Handler> Workflow::SetupAsAGUI(std::function<bool()> loopback_only) {
  if (auto st = setup(); !st) return tl::unexpected(st.error());
  // setupRunner has already refused null stores, so stores_ can be dereferenced here.
  auto sessions = stores_->Sessions();
  if (!sessions) return tl::unexpected(sessions.error());

  // LocalUserID holds a mutex and cannot be copied. The shared pointer lets the resolver be copied
  // while the copies use one cache.
  agent::agui::ServerOptions options{
      .app_name = std::string(kAppName),
      .session_service = *sessions,
      .run_path = "agui",
      .cancel_enabled = true,
      .snapshot_enabled = true,
      .snapshot_path = "history",
      .snapshot_follow = true,
      .aggregate_deltas = true,
      .flush_interval = std::chrono::seconds(1),
      .max_run_body = kRunBodyLimit,
      .cancel_on_request_end = true,
      .translator = {.reasoning_content = true},
      .translator_factory = newReasoning2ThinkingTranslator,
      // Whatever the request carries: the local user owns every run.
      .user_id_resolver = [me = std::make_shared<LocalUserID>()](
                              const base::Context&, const agent::agui::RunAgentInput&) { return me->Get(); },
      .run_option_resolver = [this](const base::Context& ctx, const agent::agui::RunAgentInput& input) {
        return resolveRunOptions(ctx, input);
      },
      .loopback_only = std::move(loopback_only),
  };
  auto server = agent::agui::NewServer(runner_, std::move(options));
  if (!server) return tl::unexpected(server.error());
  server_ = *server;
  return server_->Handler();
}

}  // namespace brindell::api::agui::agents
