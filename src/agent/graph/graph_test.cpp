/*
 * Checks that a StateGraph refuses faulty wiring when compiled, merges node updates through its
 * schema while running, and stops with an exact error when a step fails or a cycle never ends.
 * Graphs are built by chaining nodes, edges and an entry point, and Compile must succeed before
 * anything can run. One test calls Run on the compiled graph directly, while the failure and cycle
 * tests wrap it in a graph agent and a runner and read the error from the last event. Counters are
 * captured by reference, so a run has to finish inside the scope that declares them.
 */
#include "agent/graph/graph.h"

#include "agent/agent/llm_agent.h"
#include "agent/graph/graph_agent.h"
#include "agent/graph/test_util.h"
#include "testing/agent/scripted_model.h"

#include <gtest/gtest.h>

namespace brindell::agent::graph {
namespace {

using testkit::ScriptedModel;

// A node function that ignores the state it is given and hands back the same update on every call.
// The update is captured by value, so the function may outlive the argument.
NodeFunc Returns(State update) {
  return [update](const base::Context&, const State&) -> base::Result<State> { return update; };
}

TEST(GraphCompileTest, FaultsInTheGraphAreCompileErrors) {
  struct Case {
    std::string name;
    // The builders capture noop and route by reference and are called only in the loop below,
    // while both are still in scope.
    std::function<void(StateGraph&)> build;
    std::string error;
  };
  auto noop = Returns(State::object());
  auto route = [](const base::Context&, const State&) -> base::Result<std::string> { return "a"; };
  // The messages are compared whole, so rewording an error in Compile means changing it here too.
  // The "__end__" case also leaves its node without an outgoing edge, so it pins down that the
  // reserved id is what gets reported.
  std::vector<Case> cases = {
      {"no entry point", [&](StateGraph& g) { g.AddNode("a", noop).AddEdge("a", "__end__"); },
       "graph has no entry point"},
      {"entry point is not a node",
       [&](StateGraph& g) { g.AddNode("a", noop).AddEdge("a", "__end__").SetEntryPoint("b"); },
       R"(entry point "b" is not a node)"},
      {"edge to nowhere", [&](StateGraph& g) { g.AddNode("a", noop).AddEdge("a", "b").SetEntryPoint("a"); },
       R"(edge from "a" to unknown node "b")"},
      {"edge from an unknown node",
       [&](StateGraph& g) { g.AddNode("a", noop).AddEdge("a", "__end__").AddEdge("x", "a").SetEntryPoint("a"); },
       R"(edge from unknown node "x")"},
      {"path to an unknown node",
       [&](StateGraph& g) {
         // Path "a" leads to a valid target, which leaves "b" as the only path the error can name.
         g.AddNode("a", noop).AddConditionalEdges("a", route, {{"a", "__end__"}, {"b", "ghost"}}).SetEntryPoint("a");
       },
       R"(conditional edge from "a": path "b" leads to unknown node "ghost")"},
      {"conditional edge without paths",
       [&](StateGraph& g) { g.AddNode("a", noop).AddConditionalEdges("a", route, {}).SetEntryPoint("a"); },
       R"(conditional edge from "a" has no path map)"},
      {"node declared twice",
       [&](StateGraph& g) { g.AddNode("a", noop).AddAgentNode("a").AddEdge("a", "__end__").SetEntryPoint("a"); },
       R"(duplicate node "a")"},
      {"node called like the end",
       [&](StateGraph& g) { g.AddNode("__end__", noop).SetEntryPoint("__end__"); }, R"(node id "__end__" is reserved)"},
      {"node without a way out",
       [&](StateGraph& g) { g.AddNode("a", noop).AddNode("b", noop).AddEdge("a", "b").SetEntryPoint("a"); },
       R"(node "b" has no outgoing edge)"},
      {"node with two ways out",
       [&](StateGraph& g) {
         // A plain edge and a conditional edge count together: one of each from the same node is
         // already one too many.
         g.AddNode("a", noop).AddEdge("a", "__end__").AddConditionalEdges("a", route, {{"a", "a"}}).SetEntryPoint("a");
       },
       R"(node "a" has more than one outgoing edge)"},
  };
  for (const auto& c : cases) {
    StateGraph g;
    c.build(g);
    auto compiled = g.Compile();
    // Must be an assertion that stops the test, since the next line reads error(), which only a
    // failed result holds.
    ASSERT_FALSE(compiled) << c.name;
    EXPECT_EQ(compiled.error().message(), c.error) << c.name;
  }

  // A sound graph compiles; a graph agent over it needs every agent node's sub-agent.
  StateGraph g;
  g.AddAgentNode("chat").AddEdge("chat", "__end__").SetEntryPoint("chat");
  auto compiled = g.Compile();
  ASSERT_TRUE(compiled) << compiled.error().message();
  // Compile accepted "chat" without knowing any agents; the name is first matched against
  // sub-agents here, when the graph agent is built.
  auto missing = NewGraphAgent({.name = "Brindell", .graph = *compiled});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(graph agent "Brindell": an agent node runs "chat", which is not a sub-agent)");
  // The model gets no script because the agent is only constructed, never run.
  auto model = std::make_shared<ScriptedModel>();
  EXPECT_TRUE(NewGraphAgent({.name = "Brindell", .graph = *compiled,
                             .sub_agents = {agent::NewLLMAgent({.name = "chat", .model = model})}}));
}

// Starting from count 0, the "count" node runs three times, giving 1, 2 and 3. The route answers
// "again" for 1 and 2 and "done" for 3, which leads to "skipped" and then the end.
TEST(GraphRunTest, NodesUpdateTheStateThroughTheSchemaAlongTheEdges) {
  StateSchema schema;
  // "count" has no reducer, so each update replaces the number, while "trail" appends and so
  // records the order of the steps.
  schema.AddField({.name = "count", .type = FieldType::kNumber, .required = true})
      .AddField({.name = "trail", .type = FieldType::kStringList, .reducer = [](const Json& current, const Json& update) {
                   // On the first update the field is unset and current is null, so the reducer
                   // has to start a list itself.
                   Json out = current.is_array() ? current : Json::array();
                   for (const auto& v : update) out.push_back(v);
                   return out;
                 }});
  std::vector<std::string> seen_by_callback;
  StateGraph g(schema);
  g.AddNode("count",
            [](const base::Context&, const State& s) -> base::Result<State> {
              int n = s.value("count", 0) + 1;
              // The inner braces make a one-element list, as the field type demands; a bare string
              // would be refused before the reducer saw it.
              return State{{"count", n}, {"trail", {"count" + std::to_string(n)}}};
            })
      .AddNode("skipped", Returns(State{{"trail", {"skipped ran"}}}),
               {.before_node = {[](const base::Context&, const NodeInfo&, State&) -> base::Result<std::optional<State>> {
                 // A state returned from the callback takes the place of the node's own result, so
                 // "stood in" reaches the trail and "skipped ran" must not.
                 return State{{"trail", {"stood in"}}};
               }}})
      .AddConditionalEdges("count",
                           [](const base::Context&, const State& s) -> base::Result<std::string> {
                             // The route sees the state after the node's update was merged: it
                             // reads 1 after the first pass, not 0.
                             return s.value("count", 0) < 3 ? "again" : "done";
                           },
                           {{"again", "count"}, {"done", "skipped"}})
      .AddEdge("skipped", "__end__")
      .SetEntryPoint("count")
      .AddBeforeNodeCallback([&](const base::Context& ctx, const NodeInfo& node, State& s)
                                 -> base::Result<std::optional<State>> {
        EXPECT_TRUE(EventEmitterFor(ctx, s));
        // Records the count before the node runs, hence "count@0" for the pass that produces 1.
        seen_by_callback.push_back(node.id + "@" + std::to_string(s.value("count", 0)));
        // An empty optional lets the node go ahead; returning a state here would stand in for
        // every node.
        return std::nullopt;
      });
  auto compiled = g.Compile();
  ASSERT_TRUE(compiled) << compiled.error().message();

  auto [ctx, cancel] = base::WithTimeout(base::Context(), kTestDeadline);
  // "note" is not declared in the schema and no node touches it, so it shows that undeclared
  // members survive the whole run.
  auto final = (*compiled)->Run(ctx, State{{"count", 0}, {"note", "kept"}}, {});
  ASSERT_TRUE(final) << final.error().message();
  EXPECT_EQ((*final)["count"], 3);
  EXPECT_EQ((*final)["trail"], Json({"count1", "count2", "count3", "stood in"}));
  EXPECT_EQ((*final)["note"], "kept");
  EXPECT_EQ(seen_by_callback, (std::vector<std::string>{"count@0", "count@1", "count@2", "skipped@3"}));
  // Runs share nothing: a second run starts from its own state.
  auto again = (*compiled)->Run(ctx, State{{"count", 2}}, {});
  ASSERT_TRUE(again);
  // With count starting at 2, one pass reaches 3. Entries such as "count1" here would mean the
  // first run's trail had leaked in.
  EXPECT_EQ((*again)["trail"], Json({"count3", "stood in"}));
}

// Each case breaks one step at or after "first" and expects the error text unchanged as the run's
// last event.
TEST(GraphRunTest, AFailingStepFailsTheRunAndNothingAfterItRuns) {
  struct Case {
    std::string name;
    NodeFunc first;
    ConditionFunc route;  // after "first"; a plain edge to "after" when unset
    BeforeNodeCallback before;
    std::string error;
  };
  // Satisfies the required field and names a valid path, so cases using it can fail only through
  // their route or callback.
  auto ok = Returns(State{{"intent", "chat"}});
  std::vector<Case> cases = {
      {"node error",
       [](const base::Context&, const State&) -> base::Result<State> { return base::Err("empty response from model"); },
       nullptr, nullptr, "empty response from model"},
      {"update of the wrong type", Returns(State{{"intent", 7}}), nullptr, nullptr,
       R"(state field "intent": want text, got number)"},
      {"update that is no object", Returns(Json::array()), nullptr, nullptr, "state update is list, not an object"},
      {"route without a path", ok,
       [](const base::Context&, const State&) -> base::Result<std::string> { return "video"; }, nullptr,
       R"(conditional edge from "first": no path for "video")"},
      {"route error", ok,
       [](const base::Context&, const State&) -> base::Result<std::string> { return base::Err("cannot route"); },
       nullptr, "cannot route"},
      {"callback error", ok, nullptr,
       [](const base::Context&, const NodeInfo&, State&) -> base::Result<std::optional<State>> {
         return base::Err("invocation is nil");
       },
       "invocation is nil"},
      {"required field unset at the end", Returns(State::object()), nullptr, nullptr,
       R"(required state field "intent" is not set)"},
  };
  for (const auto& c : cases) {
    int after_runs = 0;
    StateSchema schema;
    schema.AddField({.name = "intent", .type = FieldType::kString, .required = true});
    StateGraph g(schema);
    // An unset callback must become an empty list, because calling an empty std::function throws.
    // Both arms spell out a vector so that they share one type.
    g.AddNode("first", c.first, {.before_node = c.before ? std::vector{c.before} : std::vector<BeforeNodeCallback>{}})
        .AddNode("after",
                 [&](const base::Context&, const State&) -> base::Result<State> {
                   ++after_runs;
                   return State::object();
                 })
        .AddEdge("after", "__end__")
        .SetEntryPoint("first");
    if (c.route) {
      // "chat" is the only path, so a route that answers "video" compiles but has nowhere to go at
      // run time.
      g.AddConditionalEdges("first", c.route, {{"chat", "after"}});
    } else {
      g.AddEdge("first", "after");
    }
    auto compiled = g.Compile();
    ASSERT_TRUE(compiled) << c.name;
    auto root = NewGraphAgent({.name = "Brindell", .graph = *compiled});
    ASSERT_TRUE(root) << c.name;
    auto runner = runner::NewRunner("desktop", *root);
    auto evs = RunAll(*runner, "hi");
    EXPECT_EQ(RunError(evs), c.error) << c.name;
    // A missing required field is noticed only once the graph has reached its end, so in that case
    // "after" has already run once. In the others the run stops before it.
    bool required_case = c.error.find("required") != std::string::npos;
    EXPECT_EQ(after_runs, required_case ? 1 : 0) << c.name;
  }
}

// The "done" path gives the graph a way to its end, so it compiles; the route never takes it, and
// only the step cap stops the run.
TEST(GraphRunTest, ARoutingCycleEndsAtTheStepCap) {
  int runs = 0;
  auto count = [&](const base::Context&, const State&) -> base::Result<State> {
    ++runs;
    return State::object();
  };
  auto again = [](const base::Context&, const State&) -> base::Result<std::string> { return "again"; };
  StateGraph g;
  g.AddNode("ask", count)
      .AddNode("check", count)
      .AddEdge("ask", "check")
      .AddConditionalEdges("check", again, {{"again", "ask"}, {"done", "__end__"}})
      .SetEntryPoint("ask");
  auto compiled = g.Compile();
  ASSERT_TRUE(compiled) << compiled.error().message();
  auto root = NewGraphAgent({.name = "Brindell", .graph = *compiled});
  ASSERT_TRUE(root);
  auto runner = runner::NewRunner("desktop", *root);
  auto evs = RunAll(*runner, "hi");
  EXPECT_EQ(RunError(evs), fmt::format("graph run stopped after {} steps without reaching \"__end__\"", kMaxSteps));
  // Both nodes share the counter, so the cap counts single node runs, not rounds of the cycle: one
  // round uses two steps.
  EXPECT_EQ(runs, kMaxSteps);
}

}  // namespace
}  // namespace brindell::agent::graph
