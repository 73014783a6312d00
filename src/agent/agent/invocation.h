// One agent run as the agent, its callbacks and its tools see it: who runs,
// in which session, for which user message and request, with which run
// options and caps, plus a small named state that lives as long as the run.
// The invocation travels to tools inside the Context (InvocationFromContext).
#pragma once

#include "agent/artifact/artifact.h"
#include "agent/event/event.h"
#include "agent/memory/memory.h"
#include "agent/model/model.h"
#include "agent/session/session.h"
#include "agent/tool/tool.h"
#include "base/sync/context.h"

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brindell::agent::agent {

// Replaces what one agent (a node address: "chat", "Brindell/chat") shows
// the model in a run.
struct SurfacePatch {
  std::optional<std::string> instruction;
  std::optional<std::vector<std::shared_ptr<tool::Tool>>> tools;
  bool Empty() const { return !instruction && !tools; }
};

// Decides whether a tool is offered in this run.
using ToolFilter = std::function<bool(const base::Context& ctx, const tool::Tool& t)>;

struct RunOptions {
  session::StateMap runtime_state;
  base::Json extra_fields;  // merged into every model request body (an object, or null)
  std::shared_ptr<model::Model> model;
  std::string model_name;
  std::string agent_name;  // run this agent of the tree instead of the root
  std::string app_name;    // keys the session instead of the runner's name
  std::optional<bool> stream;
  std::string request_id;  // generated when blank
  // Added to every model request of the run ahead of the history; never stored.
  std::vector<model::Message> injected_context_messages;
  // Added after the history, right before the current user message.
  std::vector<model::Message> late_context_messages;
  std::string instruction;
  std::string global_instruction;  // when not empty, replaces the agent's own
  ToolFilter tool_filter;
  ToolFilter execution_filter;
  base::Json knowledge_filter;
  std::map<std::string, SurfacePatch> surface_patches;  // by node address
  // The user message asks again what the session's newest user message
  // asked (a regenerated answer): it is not stored a second time, and the
  // requests of the run show the history up to that stored copy, without
  // the answers it had.
  bool reasked = false;
};

using RunOption = std::function<void(RunOptions&)>;

// Runtime state and extra fields merge over earlier options; messages append;
// the rest replace.
RunOption WithRuntimeState(session::StateMap state);
RunOption WithExtraFields(base::Json fields);
RunOption WithModel(std::shared_ptr<model::Model> m);
RunOption WithModelName(std::string name);
RunOption WithAgentName(std::string name);
RunOption WithAppName(std::string name);
RunOption WithStream(bool on);
RunOption WithRequestID(std::string id);
RunOption WithInjectedContextMessages(std::vector<model::Message> messages);
RunOption WithLateContextMessages(std::vector<model::Message> messages);
RunOption WithInstruction(std::string text);
RunOption WithGlobalInstruction(std::string text);
RunOption WithToolFilter(ToolFilter f);
RunOption WithExecutionFilter(ToolFilter f);
RunOption WithKnowledgeFilter(base::Json filter);
// An empty patch, or one for an empty address, is ignored.
RunOption WithSurfacePatch(std::string address, SurfacePatch patch);
RunOption WithReasked();

// True iff ev is a stored user message with the role and content of m.
bool IsStoredUserMessage(const event::Event& ev, const model::Message& m);

RunOptions ApplyRunOptions(const std::vector<RunOption>& options);

class Invocation {
 public:
  std::string id;
  std::string agent_name;
  std::string app_name;
  std::string branch;
  std::string filter_key;
  std::string request_id;
  std::map<std::string, std::string> parent_metadata;
  std::shared_ptr<session::Session> session;
  model::Message user_message;
  RunOptions run_options;  // the model, global instruction and extra fields may be changed by callbacks
  // Caps of this run; unset means none, 0 allows nothing.
  std::optional<int> max_llm_calls;
  std::optional<int> max_tool_iterations;
  std::shared_ptr<session::Service> session_service;
  std::shared_ptr<artifact::Service> artifact_service;
  std::shared_ptr<memory::Service> memory_service;
  std::shared_ptr<Invocation> parent;
  // The agent's requests show no session history: only its user message and
  // its own turns (a graph's sub-agent that works on its input alone).
  bool isolated_messages = false;

  // The invocation that started this one, or nullptr; never fails.
  const Invocation* Parent() const { return parent.get(); }

  // The run's own named values ("eventEmitter", tool caches).
  void SetState(const std::string& key, std::any value);
  // The value under key, or none.
  std::optional<std::any> GetState(const std::string& key) const;
  void DeleteState(const std::string& key);

  // Gives ev this invocation's request id, and its invocation id, parent
  // invocation id, branch, filter key and parent metadata where ev has none
  // yet, so an event keeps the identity the innermost invocation gave it.
  void Stamp(event::Event& ev) const;

 private:
  mutable std::mutex state_mu_;  // guards state_
  std::map<std::string, std::any> state_;
};

// The invocation of agent_name running as a step of parent: the parent's
// session, services, request, user message and run options, a fresh id and
// state, and the branch parent's branch + "/" + step (the node address a
// surface patch names, "Brindell/chat"). Caps are the agent's own.
std::shared_ptr<Invocation> NewSubInvocation(const std::shared_ptr<Invocation>& parent, std::string agent_name,
                                             std::string_view step);

base::Context WithInvocation(const base::Context& ctx, std::shared_ptr<Invocation> inv);
// The invocation of the run ctx belongs to, or nullptr.
std::shared_ptr<Invocation> InvocationFromContext(const base::Context& ctx);

}  // namespace brindell::agent::agent
