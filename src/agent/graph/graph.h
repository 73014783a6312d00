// The graph executor: a StateGraph is declared once (state schema, function
// nodes, agent nodes that run a sub-agent by name, plain and conditional
// edges, an entry point, callbacks before every node) and compiled into a
// read-only CompiledGraph that many runs execute at once, each on its own
// state. A run streams a start and an end event around every node, the
// events of the sub-agents it runs, and what nodes emit themselves through
// their EventEmitter.
#pragma once

#include "agent/agent/agent.h"
#include "agent/event/event.h"
#include "agent/graph/state.h"
#include "base/error/error.h"
#include "base/sync/context.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindell::agent::graph {

// The node id that ends a run.
inline constexpr std::string_view kEnd = "__end__";
// The most nodes one run executes; a run whose routing keeps cycling fails
// there instead of running until it is cancelled.
inline constexpr int kMaxSteps = 100;

enum class NodeType { kFunction, kAgent };

// What a callback learns of the node about to run.
struct NodeInfo {
  std::string id;
  std::string name;
  NodeType type = NodeType::kFunction;
  std::string agent_name;  // the sub-agent of an agent node
};

// A function node: the update it makes to the state (members it leaves out
// keep their values; the whole state is a valid update too).
using NodeFunc = std::function<base::Result<State>(const base::Context& ctx, const State& state)>;
// A conditional edge's choice: the key its path map turns into the next node.
using ConditionFunc = std::function<base::Result<std::string>(const base::Context& ctx, const State& state)>;
// Runs before a node, with the node's context (the run's invocation and the
// node's EventEmitter) and the state, which it may change in place. An error
// fails the run; a returned update stands in for the node, which then does
// not run; none lets the node run.
using BeforeNodeCallback =
    std::function<base::Result<std::optional<State>>(const base::Context& ctx, const NodeInfo& node, State& state)>;

struct NodeOptions {
  std::string name;  // the node's id when empty
  std::vector<BeforeNodeCallback> before_node;  // after the graph's own callbacks
};

struct AgentNodeOptions {
  std::string name;        // the node's id when empty
  std::string agent_name;  // the sub-agent to run; the node's id when empty
  std::vector<BeforeNodeCallback> before_node;  // after the graph's own callbacks
  // The sub-agent's input is the state's "last_response" when that is
  // non-empty text, else the user's message.
  bool input_from_last_response = false;
  // The sub-agent sees only its input, not the conversation before it.
  bool isolated_messages = false;
};

// Puts events into the event stream of one running graph node. Emitters
// outlive their run harmlessly: emitting after it fails.
class EventEmitter {
 public:
  struct Output;
  EventEmitter(std::shared_ptr<Output> output, std::string node_id)
      : output_(std::move(output)), node_id_(std::move(node_id)) {}

  // Queues ev into the run's stream as it is (callers stamp it); waits for
  // room until the emitter's context ends. Fails once the run has ended or
  // its reader is gone, or with the context's error.
  base::Status Emit(event::Event ev) const;
  // Emit, but gives up when the run has not taken ev within wait (a reader
  // that has stalled): then it fails with base::kDeadlineExceededCode and ev
  // is dropped. For progress that must never hold up the work it reports.
  base::Status EmitWithin(event::Event ev, std::chrono::milliseconds wait) const;
  // Ends when the run it belongs to ends.
  const base::Context& context() const;
  const std::string& node_id() const { return node_id_; }

 private:
  std::shared_ptr<Output> output_;
  const std::string node_id_;
};

// The emitter of the node that runs in ctx (the context a node, a callback
// or the sub-agent of an agent node was given), or nullptr outside a graph
// node. The node is found through ctx; state is the node's view of the run.
std::shared_ptr<EventEmitter> EventEmitterFor(const base::Context& ctx, const State& state);

// What one run needs besides its state.
struct RunEnv {
  std::string author;  // of the node start and end events (the graph agent)
  std::shared_ptr<agent::Invocation> invocation;  // the run's; may be null
  agent::EventSink* out = nullptr;  // where the run's events go; null drops them
  // The sub-agent an agent node names, or nullptr.
  std::function<std::shared_ptr<agent::Agent>(std::string_view name)> find_agent;
};

class CompiledGraph {
 public:
  struct Node;
  struct Impl;
  explicit CompiledGraph(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  // Runs from the entry point to "__end__" and returns the final state. A
  // failing node, callback or edge, an update that does not fit the schema,
  // a required field unset at the end and a route that has not reached
  // "__end__" after kMaxSteps nodes fail the run with that error.
  base::Result<State> Run(const base::Context& ctx, State initial, const RunEnv& env) const;

  const StateSchema& Schema() const;
  // The sub-agents the agent nodes run, one per node, in node-id order.
  std::vector<std::string> AgentNames() const;

 private:
  std::shared_ptr<const Impl> impl_;
};

class StateGraph {
 public:
  explicit StateGraph(StateSchema schema = {});

  StateGraph& AddNode(std::string id, NodeFunc fn, NodeOptions options = {});
  StateGraph& AddAgentNode(std::string id, AgentNodeOptions options = {});
  StateGraph& AddEdge(std::string from, std::string to);
  // After from, cond's key picks the next node through path_map.
  StateGraph& AddConditionalEdges(std::string from, ConditionFunc cond, std::map<std::string, std::string> path_map);
  StateGraph& SetEntryPoint(std::string id);
  // Runs before every node, in the order added.
  StateGraph& AddBeforeNodeCallback(BeforeNodeCallback cb);

  // Checks the graph: an entry point that is a node, edges between known
  // nodes (or to "__end__"), exactly one way out of every node, no node
  // declared twice or called "__end__". The first fault is the error.
  base::Result<std::shared_ptr<const CompiledGraph>> Compile() const;

 private:
  struct Edge {
    std::string to;
    ConditionFunc cond;
    std::map<std::string, std::string> path_map;
    bool conditional = false;
  };
  StateSchema schema_;
  std::vector<std::string> order_;  // node ids as added
  std::map<std::string, std::shared_ptr<CompiledGraph::Node>> nodes_;
  std::vector<std::pair<std::string, Edge>> edges_;  // by source node
  std::string entry_;
  std::vector<BeforeNodeCallback> before_node_;
  std::vector<std::string> faults_;  // found while declaring, reported by Compile
};

}  // namespace brindell::agent::graph
