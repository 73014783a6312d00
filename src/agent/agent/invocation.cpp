/*
 * Builds the options of a run and the invocation that carries them. Each With function returns a
 * closure that writes into a RunOptions, and ApplyRunOptions runs the closures in list order over
 * a default one, so order decides which value stands. NewSubInvocation derives a child from a
 * running invocation, Stamp marks events with where they came from, and WithInvocation with
 * InvocationFromContext pass the invocation through a Context. The named state is the one part
 * guarded by a mutex; the public fields are not.
 */
#include "agent/agent/invocation.h"

#include "base/crypto.h"

#include <nlohmann/json.hpp>

namespace brindell::agent::agent {

namespace {
constexpr std::string_view kInvocationKey = "brindell.agent.invocation";

// Merges the top level only: {"a":{"x":1}} followed by {"a":{"y":2}} leaves {"a":{"y":2}}. A from
// that is no object changes nothing, while an into that is none, such as the initial null, is
// first replaced by an empty object.
void MergeObject(base::Json& into, const base::Json& from) {
  if (!from.is_object()) return;
  if (!into.is_object()) into = base::Json::object();
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}
}  // namespace

RunOption WithRuntimeState(session::StateMap state) {
  return [state = std::move(state)](RunOptions& o) {
    for (const auto& [k, v] : state) o.runtime_state[k] = v;
  };
}
RunOption WithExtraFields(base::Json fields) {
  return [fields = std::move(fields)](RunOptions& o) { MergeObject(o.extra_fields, fields); };
}
RunOption WithModel(std::shared_ptr<model::Model> m) {
  // The captured value is const inside the closure, so it is copied out and the same option can be
  // applied more than once.
  return [m = std::move(m)](RunOptions& o) { o.model = m; };
}
RunOption WithModelName(std::string name) {
  return [name = std::move(name)](RunOptions& o) { o.model_name = name; };
}
RunOption WithAgentName(std::string name) {
  return [name = std::move(name)](RunOptions& o) { o.agent_name = name; };
}
RunOption WithAppName(std::string name) {
  return [name = std::move(name)](RunOptions& o) { o.app_name = name; };
}
RunOption WithReasked() {
  return [](RunOptions& o) { o.reasked = true; };
}
// Requires exactly one choice, and checks the response before reading it. Content parts are
// compared by their number, not by what they hold.
bool IsStoredUserMessage(const event::Event& ev, const model::Message& m) {
  if (ev.author != model::kRoleUser || !ev.response || ev.response->choices.size() != 1) return false;
  const model::Message& stored = ev.response->choices[0].message;
  return stored.role == m.role && stored.content == m.content && stored.content_parts.size() == m.content_parts.size();
}
RunOption WithStream(bool on) {
  // An explicit false differs from leaving stream unset.
  return [on](RunOptions& o) { o.stream = on; };
}
RunOption WithRequestID(std::string id) {
  return [id = std::move(id)](RunOptions& o) { o.request_id = id; };
}
RunOption WithInjectedContextMessages(std::vector<model::Message> messages) {
  return [messages = std::move(messages)](RunOptions& o) {
    o.injected_context_messages.insert(o.injected_context_messages.end(), messages.begin(), messages.end());
  };
}
RunOption WithLateContextMessages(std::vector<model::Message> messages) {
  return [messages = std::move(messages)](RunOptions& o) {
    o.late_context_messages.insert(o.late_context_messages.end(), messages.begin(), messages.end());
  };
}
RunOption WithInstruction(std::string text) {
  return [text = std::move(text)](RunOptions& o) { o.instruction = text; };
}
RunOption WithGlobalInstruction(std::string text) {
  return [text = std::move(text)](RunOptions& o) { o.global_instruction = text; };
}
RunOption WithToolFilter(ToolFilter f) {
  return [f = std::move(f)](RunOptions& o) { o.tool_filter = f; };
}
RunOption WithExecutionFilter(ToolFilter f) {
  return [f = std::move(f)](RunOptions& o) { o.execution_filter = f; };
}
RunOption WithKnowledgeFilter(base::Json filter) {
  return [filter = std::move(filter)](RunOptions& o) { o.knowledge_filter = filter; };
}
RunOption WithSurfacePatch(std::string address, SurfacePatch patch) {
  return [address = std::move(address), patch = std::move(patch)](RunOptions& o) {
    // A second patch for the same address replaces the first whole: an instruction patch followed
    // by a tools patch leaves only the tools.
    if (!patch.Empty() && !address.empty()) o.surface_patches[address] = patch;
  };
}

RunOptions ApplyRunOptions(const std::vector<RunOption>& options) {
  RunOptions o;
  for (const auto& opt : options) {
    // Calling an empty std::function would throw, so an empty option is skipped.
    if (opt) opt(o);
  }
  return o;
}

void Invocation::SetState(const std::string& key, std::any value) {
  std::lock_guard lock(state_mu_);
  state_[key] = std::move(value);
}

std::optional<std::any> Invocation::GetState(const std::string& key) const {
  std::lock_guard lock(state_mu_);
  auto it = state_.find(key);
  if (it == state_.end()) return std::nullopt;
  // Returns a copy made under the lock, so later changes to the map can't invalidate what the
  // caller holds.
  return it->second;
}

void Invocation::DeleteState(const std::string& key) {
  std::lock_guard lock(state_mu_);
  state_.erase(key);
}

void Invocation::Stamp(event::Event& ev) const {
  // Overwritten every time, unlike the fields below, which are filled only while empty.
  ev.request_id = request_id;
  // An event passes the sinks of every invocation above the one that made
  // it (a sub-agent's through its graph's and the runner's): the first, its
  // own, says where it belongs.
  if (ev.invocation_id.empty()) ev.invocation_id = id;
  if (ev.parent_invocation_id.empty() && parent) ev.parent_invocation_id = parent->id;
  if (ev.branch.empty()) ev.branch = branch;
  if (ev.filter_key.empty()) ev.filter_key = filter_key;
  if (ev.parent_metadata.empty()) ev.parent_metadata = parent_metadata;
}

std::shared_ptr<Invocation> NewSubInvocation(const std::shared_ptr<Invocation>& parent, std::string agent_name,
                                             std::string_view step) {
  auto inv = std::make_shared<Invocation>();
  inv->id = base::NewUUID();
  inv->agent_name = std::move(agent_name);
  // The child owns its parent, so keeping a shared_ptr to the child in the parent's state would
  // form a cycle.
  inv->parent = parent;
  if (!parent) {
    inv->branch = std::string(step);
    return inv;
  }
  inv->app_name = parent->app_name;
  // "Brindell" and step "chat" give "Brindell/chat"; an empty parent branch gives "chat" with no
  // leading slash.
  inv->branch = parent->branch.empty() ? std::string(step) : parent->branch + "/" + std::string(step);
  inv->filter_key = parent->filter_key;
  inv->request_id = parent->request_id;
  inv->parent_metadata = parent->parent_metadata;
  inv->session = parent->session;
  inv->user_message = parent->user_message;
  // Copied by value, so replacing an option on the child leaves the parent's as it was; the
  // session and services are shared pointers to the same objects.
  inv->run_options = parent->run_options;
  inv->session_service = parent->session_service;
  inv->artifact_service = parent->artifact_service;
  inv->memory_service = parent->memory_service;
  return inv;
}

base::Context WithInvocation(const base::Context& ctx, std::shared_ptr<Invocation> inv) {
  return base::WithValue(ctx, std::string(kInvocationKey), std::move(inv));
}

std::shared_ptr<Invocation> InvocationFromContext(const base::Context& ctx) {
  // The lookup needs the same key and the exact type WithInvocation stored, a
  // shared_ptr<Invocation>.
  const auto* inv = ctx.ValueAs<std::shared_ptr<Invocation>>(kInvocationKey);
  return inv ? *inv : nullptr;
}

}  // namespace brindell::agent::agent
