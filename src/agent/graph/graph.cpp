/*
 * Builds graphs of nodes and runs them. The builder collects nodes, edges and faults, and Compile
 * checks them and copies them into a graph that runs only read. A run walks from the entry node to
 * kEnd: each node yields an update, the schema merges it into the state, and the edge picks the
 * next node. Events from the walk and from emitters on other threads meet in one Output, whose
 * mutex and counters order them. At the end of a run the forwarder is stopped before the caller's
 * context and sink go out of use.
 */
#include "agent/graph/graph.h"

#include "agent/event/step.h"
#include "base/sync/channel.h"
#include "base/text/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace brindell::agent::graph {

namespace {
constexpr std::string_view kEmitterKey = "brindell.agent.graph.emitter";
}  // namespace

// After Compile a node has either cond with a non-empty path map or a next that is a node or kEnd.
// Next relies on this and tests only cond.
struct CompiledGraph::Node {
  NodeInfo info;
  NodeFunc fn;  // function nodes
  std::vector<BeforeNodeCallback> before_node;
  bool input_from_last_response = false;
  bool isolated_messages = false;
  // The way out: a plain edge to next, or a condition and its path map.
  std::string next;
  ConditionFunc cond;
  std::map<std::string, std::string> path_map;
};

struct CompiledGraph::Impl {
  StateSchema schema;
  std::map<std::string, Node> nodes;
  std::string entry;
  std::vector<BeforeNodeCallback> before_node;
};

// One run's stream. The events of the run's own thread (node starts and
// ends, the sub-agents' events) go to the run's sink directly; emitters,
// which may be called from any thread, hand theirs to a forwarder, started
// by the first of them, that delivers them. One event is in the sink at a
// time, and an event of the run's thread waits for the emitters' events
// handed over before it, so a node that emits and then ends is seen in that
// order. The emitters' context holds no values (it would keep the invocation
// alive through the emitter stored in the invocation's state); it ends with
// the run.
struct EventEmitter::Output {
  base::Channel<event::Event> queue{0};
  base::Context ctx;
  base::CancelFunc cancel;
  agent::EventSink* out = nullptr;      // the run's; used only while it runs
  // Points at the caller's context. The forwarder uses it too, which is sound because End joins
  // the forwarder before CompiledGraph::Run returns.
  const base::Context* run_ctx = nullptr;

  std::mutex mu;  // guards everything below
  std::condition_variable idle;
  bool busy = false;    // an event is in the sink
  // Raised once by Hand and lowered once by Done, whether the event was delivered, refused or
  // never sent. A missed Done would leave the run's thread waiting for good.
  int handed = 0;       // emitters' events being handed over or delivered
  bool refused = false;  // the sink refused an event: the run's reader is gone
  bool ended = false;   // the run is over: no forwarder starts any more
  std::jthread forwarder;

  // Puts ev into the sink once it is free (and, for an event of the run's
  // thread, once the emitters' events before it are in); false when the
  // sink refuses it or refused one before.
  bool Deliver(event::Event ev, bool handed_over) {
    std::unique_lock lock(mu);
    // With two emitter events counted in, a node's end event waits until both are done. The
    // forwarder must not wait for handed to be 0, since its own event is in that count and it
    // would wait for itself.
    idle.wait(lock, [&] { return !busy && (handed_over || handed == 0); });
    if (refused) {
      if (handed_over) Done(lock);
      return false;
    }
    // The lock is let go while the sink works, so emitters can still count themselves in. The busy
    // flag keeps a second event out meanwhile.
    busy = true;
    lock.unlock();
    // A run without a sink takes and drops its events, and that counts as success.
    const bool ok = out == nullptr || out->Emit(*run_ctx, std::move(ev));
    lock.lock();
    busy = false;
    if (!ok) {
      // Stays set for the rest of the run, so later deliveries fail without calling the sink
      // again.
      refused = true;
      queue.Abandon();
    }
    if (handed_over) {
      Done(lock);
    } else {
      // Wakes all waiters, because the forwarder and the run's thread wait on the same condition
      // variable for different things.
      idle.notify_all();
    }
    return ok;
  }

  // Counts an emitter's event in before it is handed over; false once the run is over.
  bool Hand() {
    std::lock_guard lock(mu);
    if (ended) return false;
    ++handed;
    // A forwarder that has returned after a refusal is still joinable, so it is not started a
    // second time.
    if (!forwarder.joinable()) {
      forwarder = std::jthread([this] {
        while (auto ev = queue.Recv()) {
          if (!Deliver(std::move(*ev), true)) return;
        }
      });
    }
    return true;
  }

  // An emitter's event is delivered, or was never taken.
  void Done(std::unique_lock<std::mutex>&) {
    --handed;
    idle.notify_all();
  }
  void Done() {
    std::unique_lock lock(mu);
    Done(lock);
  }

  // Ends the run's stream: what the forwarder took is delivered, nothing more is.
  void End() {
    std::jthread f;
    {
      std::lock_guard lock(mu);
      ended = true;
      f = std::move(forwarder);
    }
    queue.Close();
    if (f.joinable()) f.join();
  }
};

base::Status EventEmitter::Emit(event::Event ev) const {
  if (!output_->Hand()) return base::Err("event emitter: the graph run has ended");
  // Success means that the event was handed over. The sink gets it later, on the forwarder's
  // thread, and may still refuse it.
  if (output_->queue.Send(output_->ctx, std::move(ev))) return base::Ok();
  // Takes back the count made by Hand, since no forwarder will do so for an event that was not
  // sent.
  output_->Done();
  if (output_->queue.Closed() || output_->ctx.Done()) return base::Err("event emitter: the graph run has ended");
  return base::Err("event emitter: the run's reader is gone");
}

base::Status EventEmitter::EmitWithin(event::Event ev, std::chrono::milliseconds wait) const {
  if (!output_->Hand()) return base::Err("event emitter: the graph run has ended");
  // The deadline hangs on the emitters' context, so the wait ends at the time limit or at the end
  // of the run, whichever is first.
  auto [ctx, cancel] = base::WithTimeout(output_->ctx, wait);
  bool sent = output_->queue.Send(ctx, std::move(ev));
  // Must be read before cancel(), which would make ctx done in every case.
  bool waited_out = !sent && ctx.Done();
  cancel();
  if (sent) return base::Ok();
  output_->Done();
  // Comes before the test for a timeout: when the run ends, the derived context is done as well,
  // and waited_out alone would report a timeout.
  if (output_->queue.Closed() || output_->ctx.Done()) return base::Err("event emitter: the graph run has ended");
  if (waited_out) {
    return tl::unexpected(base::Error(fmt::format("event emitter: the run took no event within {}",
                                                  base::FormatDuration(wait)),
                                      std::string(base::kDeadlineExceededCode)));
  }
  return base::Err("event emitter: the run's reader is gone");
}

const base::Context& EventEmitter::context() const { return output_->ctx; }

// Looks only in the context, where Execution::Run puts a fresh emitter for each node; the state is
// not used. Null when ctx carries none.
std::shared_ptr<EventEmitter> EventEmitterFor(const base::Context& ctx, const State&) {
  const auto* e = ctx.ValueAs<std::shared_ptr<EventEmitter>>(kEmitterKey);
  return e ? *e : nullptr;
}

namespace {

using Node = CompiledGraph::Node;

// The sink an agent node's sub-agent writes to: stamps its events with the
// sub-agent's invocation, keeps its last answer and puts them into the run.
class NodeSink : public agent::EventSink {
 public:
  NodeSink(const agent::Invocation& inv, EventEmitter::Output& output) : inv_(inv), output_(output) {}

  bool Emit(const base::Context& ctx, event::Event ev) override {
    inv_.Stamp(ev);
    // Keeps the last assistant message without tool calls from a whole, error-free answer. If an
    // agent first asks for a tool and then replies "3", the answer is "3"; chunks and tool results
    // are passed on but not kept.
    if (ev.response && !ev.IsPartial() && !ev.IsError() && ev.response->object == model::kObjectChatCompletion) {
      for (const auto& c : ev.response->choices) {
        if (c.message.role == model::kRoleAssistant && c.message.tool_calls.empty()) answer_ = c.message;
      }
    }
    if (ctx.Done()) return false;
    // Passed as an event of the run's thread, so it waits for emitter events handed over earlier.
    return output_.Deliver(std::move(ev), false);
  }

  const std::optional<model::Message>& answer() const { return answer_; }

 private:
  const agent::Invocation& inv_;
  EventEmitter::Output& output_;
  std::optional<model::Message> answer_;
};

// Holds the graph, context and environment by reference, so it must not outlive the call that made
// it. The output is shared, because an emitter kept by a node can live longer than the run.
class Execution {
 public:
  Execution(const CompiledGraph::Impl& g, const base::Context& ctx, const RunEnv& env,
            std::shared_ptr<EventEmitter::Output> output)
      : g_(g), ctx_(ctx), env_(env), output_(std::move(output)) {}

  base::Result<State> Run(State state) {
    std::string at = g_.entry;
    for (int steps = 0; at != kEnd; ++steps) {
      if (ctx_.Done()) return tl::unexpected(ctx_.Err().error());
      // Lets exactly kMaxSteps nodes run. With a limit of 3, nodes run at steps 0, 1 and 2, and
      // step 3 fails unless kEnd was reached. This is what stops a cycle that never leaves.
      if (steps == kMaxSteps) {
        return base::Err("graph run stopped after {} steps without reaching {}", kMaxSteps, base::Quote(kEnd));
      }
      // The lookup cannot miss, as Compile has checked the entry and every edge target.
      const Node& node = g_.nodes.at(at);
      auto emitter = std::make_shared<EventEmitter>(output_, node.info.id);
      base::Context node_ctx = base::WithValue(ctx_, std::string(kEmitterKey), emitter);
      if (!Send(event::kObjectNodeStart, node.info.id)) return Stopped();
      auto update = RunNode(node_ctx, node, state);
      if (!update) return tl::unexpected(update.error());
      // The update is merged before the end event and before Next, so a condition sees what its
      // own node wrote. A node that fails leaves a start event without an end event.
      if (auto st = g_.schema.Apply(state, *update); !st) return tl::unexpected(st.error());
      if (!Send(event::kObjectNodeEnd, node.info.id)) return Stopped();
      auto next = Next(node_ctx, node, state);
      if (!next) return tl::unexpected(next.error());
      at = std::move(*next);
    }
    // Required fields are checked only here, so nodes may fill them in at any point on the way.
    if (auto st = g_.schema.CheckRequired(state); !st) return tl::unexpected(st.error());
    return state;
  }

 private:
  bool Send(std::string_view object, const std::string& node_id) {
    std::string inv_id = env_.invocation ? env_.invocation->id : "";
    if (ctx_.Done()) return false;
    return output_->Deliver(event::NewNodeEvent(std::move(inv_id), env_.author, object, node_id), false);
  }

  // Send says only that it failed. A finished context supplies its own error; otherwise the sink
  // refused, which is reported as canceled.
  tl::unexpected<base::Error> Stopped() const {
    if (ctx_.Done()) return tl::unexpected(ctx_.Err().error());
    return tl::unexpected(base::ErrCanceled());
  }

  base::Result<State> RunNode(const base::Context& node_ctx, const Node& node, State& state) {
    // The graph's callbacks run before the node's own. The first one that returns a state ends the
    // search: its state becomes the node's update, and later callbacks and the node itself are
    // skipped.
    for (const auto* list : {&g_.before_node, &node.before_node}) {
      for (const auto& cb : *list) {
        auto got = cb(node_ctx, node.info, state);
        if (!got) return tl::unexpected(got.error());
        if (*got) return std::move(**got);
      }
    }
    if (node.info.type == NodeType::kFunction) return node.fn(node_ctx, state);
    return RunAgent(node_ctx, node, state);
  }

  base::Result<State> RunAgent(const base::Context& node_ctx, const Node& node, const State& state) {
    std::shared_ptr<agent::Agent> sub = env_.find_agent ? env_.find_agent(node.info.agent_name) : nullptr;
    if (!sub) return base::Err("agent node {}: no sub-agent {}", base::Quote(node.info.id), base::Quote(node.info.agent_name));
    auto inv = agent::NewSubInvocation(env_.invocation, sub->Name(), node.info.id);
    inv->isolated_messages = node.isolated_messages;
    if (node.input_from_last_response) {
      std::string last = StateString(state, kStateLastResponse);
      // An empty last response leaves the user message as NewSubInvocation set it.
      if (!last.empty()) inv->user_message = model::Message::User(std::move(last));
    }
    NodeSink sink(*inv, *output_);
    if (auto st = sub->Run(agent::WithInvocation(node_ctx, inv), *inv, sink); !st) return tl::unexpected(st.error());
    State update = State::object();
    std::string text = sink.answer() ? sink.answer()->content : "";
    // Set even when the agent gave no answer, so the update then carries "" rather than lacking
    // the key.
    update[std::string(kStateLastResponse)] = text;
    if (sink.answer()) {
      // The update carries the old messages plus the answer, not the answer alone: a list of 4
      // becomes one of 5. Without an answer the key is left out.
      auto messages = StateMessages(state);
      messages.push_back(*sink.answer());
      update[std::string(kStateMessages)] = MessagesValue(messages);
    }
    return update;
  }

  // A condition returns a key, not a node. With paths {"yes": "a", "no": "b"}, "yes" leads to a,
  // and "maybe" is an error because there is no default path.
  base::Result<std::string> Next(const base::Context& node_ctx, const Node& node, const State& state) const {
    if (!node.cond) return node.next;
    auto key = node.cond(node_ctx, state);
    if (!key) return tl::unexpected(key.error());
    auto it = node.path_map.find(*key);
    if (it == node.path_map.end()) {
      return base::Err("conditional edge from {}: no path for {}", base::Quote(node.info.id), base::Quote(*key));
    }
    return it->second;
  }

  const CompiledGraph::Impl& g_;
  const base::Context& ctx_;
  const RunEnv& env_;
  const std::shared_ptr<EventEmitter::Output> output_;
};

}  // namespace

base::Result<State> CompiledGraph::Run(const base::Context& ctx, State initial, const RunEnv& env) const {
  State state = State::object();
  // The initial state goes through the schema like any node's update, starting from an empty
  // object.
  if (auto st = impl_->schema.Apply(state, initial); !st) return tl::unexpected(st.error());

  auto output = std::make_shared<EventEmitter::Output>();
  std::tie(output->ctx, output->cancel) = base::WithCancel(base::Context());
  // The emitters' context is no child of ctx, so cancellation has to be passed on by hand. The
  // callback copies only the cancel function and does not hold the output.
  std::uint64_t on_done = ctx.OnDone([cancel = output->cancel] { cancel(); });

  output->out = env.out;
  output->run_ctx = &ctx;

  Execution run(*impl_, ctx, env, output);
  auto result = run.Run(std::move(state));

  // End comes first, while ctx and the sink can still be used for events already taken. Only then
  // are the callback removed and the emitters' context canceled.
  output->End();
  if (on_done != 0) ctx.RemoveCallback(on_done);
  output->cancel();
  bool sink_refused;
  {
    std::lock_guard lock(output->mu);
    sink_refused = output->refused;
  }
  // An emitter's event can be refused after the last node has finished, so a run that looked
  // successful is still turned into an error. An error from the walk itself is kept.
  if (result && sink_refused) return tl::unexpected(ctx.Done() ? ctx.Err().error() : base::ErrCanceled());
  return result;
}

const StateSchema& CompiledGraph::Schema() const { return impl_->schema; }

// Lists names in the order of node ids; an agent used by two nodes appears twice.
std::vector<std::string> CompiledGraph::AgentNames() const {
  std::vector<std::string> out;
  for (const auto& [id, node] : impl_->nodes) {
    if (node.info.type == NodeType::kAgent) out.push_back(node.info.agent_name);
  }
  return out;
}

StateGraph::StateGraph(StateSchema schema) : schema_(std::move(schema)) {}

namespace {
std::string CheckNodeID(const std::string& id, const std::map<std::string, std::shared_ptr<Node>>& nodes) {
  if (id.empty()) return "node id is empty";
  if (id == kEnd) return fmt::format("node id {} is reserved", base::Quote(id));
  if (nodes.count(id) != 0) return fmt::format("duplicate node {}", base::Quote(id));
  return "";
}
}  // namespace

// Faults are collected and not returned, so calls can be chained; Compile reports the first. A
// node with a bad id is not added, while one without a function is added and still fails Compile.
StateGraph& StateGraph::AddNode(std::string id, NodeFunc fn, NodeOptions options) {
  if (auto fault = CheckNodeID(id, nodes_); !fault.empty()) {
    faults_.push_back(std::move(fault));
    return *this;
  }
  if (!fn) faults_.push_back(fmt::format("node {} has no function", base::Quote(id)));
  auto node = std::make_shared<Node>();
  node->info = {.id = id, .name = options.name.empty() ? id : options.name, .type = NodeType::kFunction};
  node->fn = std::move(fn);
  node->before_node = std::move(options.before_node);
  order_.push_back(id);
  nodes_[id] = std::move(node);
  return *this;
}

StateGraph& StateGraph::AddAgentNode(std::string id, AgentNodeOptions options) {
  if (auto fault = CheckNodeID(id, nodes_); !fault.empty()) {
    faults_.push_back(std::move(fault));
    return *this;
  }
  auto node = std::make_shared<Node>();
  node->info = {.id = id,
                .name = options.name.empty() ? id : options.name,
                .type = NodeType::kAgent,
                .agent_name = options.agent_name.empty() ? id : options.agent_name};
  node->before_node = std::move(options.before_node);
  node->input_from_last_response = options.input_from_last_response;
  node->isolated_messages = options.isolated_messages;
  order_.push_back(id);
  nodes_[id] = std::move(node);
  return *this;
}

// Accepts any names, so edges may be added before their nodes; Compile checks both ends.
StateGraph& StateGraph::AddEdge(std::string from, std::string to) {
  edges_.emplace_back(std::move(from), Edge{.to = std::move(to)});
  return *this;
}

StateGraph& StateGraph::AddConditionalEdges(std::string from, ConditionFunc cond,
                                            std::map<std::string, std::string> path_map) {
  // The flag marks the edge as conditional even when cond is empty, which lets Compile report the
  // missing condition instead of treating it as a plain edge.
  edges_.emplace_back(std::move(from), Edge{.cond = std::move(cond), .path_map = std::move(path_map), .conditional = true});
  return *this;
}

StateGraph& StateGraph::SetEntryPoint(std::string id) {
  entry_ = std::move(id);
  return *this;
}

StateGraph& StateGraph::AddBeforeNodeCallback(BeforeNodeCallback cb) {
  if (cb) before_node_.push_back(std::move(cb));
  return *this;
}

base::Result<std::shared_ptr<const CompiledGraph>> StateGraph::Compile() const {
  if (!faults_.empty()) return base::Err("{}", faults_.front());
  auto impl = std::make_shared<CompiledGraph::Impl>();
  impl->schema = schema_;
  // Works on the copy, so the builder's schema stays as given and Compile can be called again.
  impl->schema.AddFrameworkFields();
  impl->before_node = before_node_;
  // kEnd is allowed as a target only. As a source it fails below, because it is never in nodes_.
  auto known = [&](const std::string& id) { return id == kEnd || nodes_.count(id) != 0; };

  if (entry_.empty()) return base::Err("graph has no entry point");
  if (nodes_.count(entry_) == 0) return base::Err("entry point {} is not a node", base::Quote(entry_));
  impl->entry = entry_;
  // Copies each node, so setting next and cond below does not touch the builder's nodes.
  for (const auto& id : order_) impl->nodes.emplace(id, *nodes_.at(id));

  std::set<std::string> routed;
  for (const auto& [from, edge] : edges_) {
    if (nodes_.count(from) == 0) return base::Err("edge from unknown node {}", base::Quote(from));
    // Plain and conditional edges count together: a node has one way out, and branching belongs in
    // a path map.
    if (!routed.insert(from).second) return base::Err("node {} has more than one outgoing edge", base::Quote(from));
    Node& node = impl->nodes.at(from);
    if (!edge.conditional) {
      if (!known(edge.to)) {
        return base::Err("edge from {} to unknown node {}", base::Quote(from), base::Quote(edge.to));
      }
      node.next = edge.to;
      continue;
    }
    if (!edge.cond) return base::Err("conditional edge from {} has no condition", base::Quote(from));
    if (edge.path_map.empty()) return base::Err("conditional edge from {} has no path map", base::Quote(from));
    for (const auto& [key, to] : edge.path_map) {
      if (!known(to)) {
        return base::Err("conditional edge from {}: path {} leads to unknown node {}", base::Quote(from),
                         base::Quote(key), base::Quote(to));
      }
    }
    node.cond = edge.cond;
    node.path_map = edge.path_map;
  }
  // A last node needs an explicit edge to kEnd. Going by order_ makes the error name the first
  // such node that was added.
  for (const auto& id : order_) {
    if (routed.count(id) == 0) return base::Err("node {} has no outgoing edge", base::Quote(id));
  }
  return std::make_shared<const CompiledGraph>(std::move(impl));
}

}  // namespace brindell::agent::graph
