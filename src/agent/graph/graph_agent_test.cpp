/*
 * Runs graph agents end to end through a runner, with scripted models in place of real ones, and
 * checks the events that come back and the requests the models were sent. A test queues the
 * models' replies first, compiles a graph, wraps it with NewGraphAgent and passes the runner to
 * RunAll, whose event list is then reduced by RunError, Steps and Answers. Runs on one runner
 * continue one conversation, so later expectations depend on the earlier turns of the same test.
 * StoreEmitter and StoredEmitter work as a pair: the first leaves the running node's emitter on
 * the graph's invocation, the second finds it from a tool or node below.
 */
#include "agent/graph/graph_agent.h"

#include "agent/agent/llm_agent.h"
#include "agent/graph/test_util.h"
#include "base/text/text.h"
#include "testing/agent/scripted_model.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>

#include <future>

namespace brindell::agent::graph {
namespace {

using namespace std::chrono_literals;
using testkit::Call;
using testkit::ScriptedModel;

// The key StoreEmitter writes and StoredEmitter reads. The value under it has to be exactly a
// std::shared_ptr<EventEmitter>, since std::any_cast throws on any other type.
constexpr std::string_view kEmitterEntry = "eventEmitter";

// Stores the running node's emitter in the invocation before every node, as
// the desktop routing graph does.
base::Result<std::optional<State>> StoreEmitter(const base::Context& ctx, const NodeInfo&, State& state) {
  // Each node overwrites the entry, so it names the node that is running now. It goes on the
  // graph's invocation, not on that of the sub-agent an agent node starts, which is why a tool has
  // to climb to find it.
  if (auto inv = agent::InvocationFromContext(ctx)) inv->SetState(std::string(kEmitterEntry), EventEmitterFor(ctx, state));
  return std::nullopt;
}

// The emitter stored on the invocation of ctx or, failing that, its parent's.
std::shared_ptr<EventEmitter> StoredEmitter(const base::Context& ctx) {
  auto inv = agent::InvocationFromContext(ctx);
  // The nearest invocation wins: inside a nested graph this finds the inner graph's emitter before
  // the outer one's. Without an invocation in ctx the loop does not run and the result is nullptr.
  for (const agent::Invocation* at = inv.get(); at != nullptr; at = at->Parent()) {
    if (auto v = at->GetState(std::string(kEmitterEntry))) return std::any_cast<std::shared_ptr<EventEmitter>>(*v);
  }
  return nullptr;
}

// Maps spellings of a task to a node id, ignoring case and surrounding space: " Image " becomes
// "image" and then "image_gen". Empty means unknown, and the router relies on that to decide
// whether to ask the model.
std::string NormalizeTask(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  if (t == "chat") return "chat";
  if (t == "image" || t == "image_gen") return "image_gen";
  if (t == "translate" || t == "translation") return "translate";
  return "";
}

// A graph shaped like the desktop chat's: a router that takes the run's
// "task_type" or asks a model, three agent nodes, and a last step.
struct IntentGraph {
  // The router's lambda captures this to reach the classifier, so an IntentGraph has to stay where
  // it was built for as long as its runner is used. A test scripts replies through these pointers,
  // which the graph's agents share.
  std::shared_ptr<ScriptedModel> classifier = std::make_shared<ScriptedModel>("classifier");
  std::map<std::string, std::shared_ptr<ScriptedModel>> models;
  std::shared_ptr<runner::Runner> runner;

  IntentGraph() {
    StateSchema schema;
    // Required means that a run ending without it fails. The router meets this on every path it
    // completes, because its last fallback is "chat".
    schema.AddField({.name = "agentIntent", .type = FieldType::kString, .required = true})
        .AddField({.name = "model", .type = FieldType::kString})
        .AddField({.name = "webSearch", .type = FieldType::kBool})
        .AddField({.name = "tools", .type = FieldType::kStringList});
    StateGraph g(schema);
    // The returned intent is a key of the path map below, so the map needs an entry for each
    // non-empty result of NormalizeTask.
    auto route = [](const base::Context&, const State& s) -> base::Result<std::string> {
      return StateString(s, "agentIntent");
    };
    g.AddNode("intent_router",
              [this](const base::Context& ctx, const State& s) -> base::Result<State> {
                auto inv = agent::InvocationFromContext(ctx);
                const auto& rs = inv->run_options.runtime_state;
                // The checks come before the read because at() throws on a missing key and
                // get<std::string>() on a value that is not a string. Both cases yield "", the
                // same as an unknown task.
                auto task = rs.count("task_type") && rs.at("task_type").is_string()
                                ? NormalizeTask(rs.at("task_type").get<std::string>())
                                : "";
                // Reached for a missing, non-string or unrecognised task type, such as "video".
                // The model is then shown the whole conversation as one user message, a "role:
                // content" line for each message.
                if (task.empty()) {
                  std::string transcript;
                  for (const auto& m : StateMessages(s)) transcript += m.role + ": " + m.content + "\n";
                  model::Request req;
                  req.messages.push_back(model::Message::User(transcript));
                  auto stream = classifier->GenerateContent(ctx, req);
                  if (!stream) return tl::unexpected(stream.error());
                  std::string answer;
                  while (auto r = stream->Recv(ctx)) {
                    // Partial chunks are skipped and the last complete response is kept. The check
                    // for empty choices guards the access to choices[0].
                    if (!r->is_partial && !r->choices.empty()) answer = r->choices[0].message.content;
                  }
                  // Two replies traced: {"intent": "translation"} parses and normalises to
                  // "translate"; "no idea" is not JSON, leaves task empty and so ends as "chat".
                  // Valid JSON without an intent, or with an unknown one, goes to "chat" too.
                  auto parsed = base::ParseJSON(answer);
                  task = parsed ? NormalizeTask(base::GetString(*parsed, "intent").value_or("")) : "";
                  if (task.empty()) task = "chat";
                }
                // The state arrives const, so the node changes a copy and returns all of it as its
                // update.
                State out = s;
                out["agentIntent"] = task;
                return out;
              })
        .AddConditionalEdges("intent_router", route,
                             {{"chat", "chat"}, {"image_gen", "image_gen"}, {"translate", "translate"}})
        .AddNode("format_response",
                 [](const base::Context&, const State& s) -> base::Result<State> { return s; })
        .AddEdge("format_response", "__end__")
        .SetEntryPoint("intent_router")
        .AddBeforeNodeCallback(StoreEmitter);
    std::vector<std::shared_ptr<agent::Agent>> subs;
    // One name serves as node id, sub-agent name and key of models. AddAgentNode without options
    // runs the agent named like the node, and NewGraphAgent refuses the graph if no sub-agent has
    // that name.
    for (const char* name : {"chat", "image_gen", "translate"}) {
      g.AddAgentNode(name).AddEdge(name, "format_response");
      models[name] = std::make_shared<ScriptedModel>(name);
      subs.push_back(agent::NewLLMAgent({.name = name, .instruction = std::string("You are ") + name + ".",
                                         .model = models[name]}));
    }
    auto compiled = g.Compile();
    // EXPECT rather than ASSERT, because the fatal macros return from the enclosing function and
    // cannot be used in a constructor.
    EXPECT_TRUE(compiled) << compiled.error().message();
    auto root = NewGraphAgent({.name = "Brindell", .graph = *compiled, .sub_agents = subs});
    EXPECT_TRUE(root) << root.error().message();
    runner = runner::NewRunner("desktop", *root);
  }
};

TEST(GraphAgentTest, TheIntentGraphRoutesByTaskTypeOrByTheModelsAnswerToTheEnd) {
  IntentGraph ig;
  ig.models["image_gen"]->ThenText("A cat in the rain.");
  // The padded, capitalised value takes the path through NormalizeTask to "image_gen", so the
  // classifier is never asked and needs no scripted reply.
  auto evs = RunAll(*ig.runner, "draw a cat", {agent::WithRuntimeState({{"task_type", Json(" Image ")}})});
  ASSERT_EQ(RunError(evs), "");
  EXPECT_TRUE(ig.classifier->Requests().empty()) << "a task type needs no model";
  EXPECT_EQ(Steps(evs), (std::vector<std::string>{"+intent_router", "-intent_router", "+image_gen", "-image_gen",
                                                  "+format_response", "-format_response"}));
  EXPECT_EQ(Answers(evs), (std::vector<std::string>{"A cat in the rain."}));
  EXPECT_EQ(evs.back().Object(), event::kObjectRunnerCompletion);
  // The sub-agent is shown the user's message once, and its events are its own.
  auto sub_req = ig.models["image_gen"]->Requests().at(0);
  ASSERT_EQ(sub_req.messages.size(), 2u);
  EXPECT_EQ(sub_req.messages[0].content, "You are image_gen.");
  EXPECT_EQ(sub_req.messages[1].content, "draw a cat");
  for (const auto& ev : evs) {
    if (ev.author == "image_gen") {
      // The first event is the router's start, so its invocation id is the graph agent's. The
      // sub-agent has to run under an id of its own that points back to that one.
      EXPECT_NE(ev.invocation_id, evs.front().invocation_id);
      EXPECT_EQ(ev.parent_invocation_id, evs.front().invocation_id);
    }
  }

  // No task type: the model's answer routes, and it was shown the conversation so far.
  for (auto [answer, routed] : std::vector<std::pair<std::string, std::string>>{
           {R"({"intent": "translation"})", "translate"}, {"no idea", "chat"}}) {
    // "video" is no known task, so both rounds consult the classifier. Steps 0 and 1 are the
    // router's start and end, which makes step 2 the start of the chosen node.
    ig.classifier->ThenText(answer);
    ig.models[routed]->ThenText("done by " + routed);
    evs = RunAll(*ig.runner, "and now?", {agent::WithRuntimeState({{"task_type", Json("video")}})});
    ASSERT_EQ(RunError(evs), "") << answer;
    EXPECT_EQ(Steps(evs).at(2), "+" + routed) << answer;
    EXPECT_EQ(Answers(evs), (std::vector<std::string>{"done by " + routed})) << answer;
  }
  // Two requests, one for each round of the loop: the first run had a task type and made none. The
  // transcript of request 0 holds the finished first turn and then the new question.
  ASSERT_EQ(ig.classifier->Requests().size(), 2u);
  EXPECT_EQ(ig.classifier->Requests()[0].messages[0].content,
            "user: draw a cat\nassistant: A cat in the rain.\nuser: and now?\n");

  // A failing sub-agent fails the run, and the last step does not run.
  ig.models["chat"]->ThenError("model exploded");
  evs = RunAll(*ig.runner, "hello", {agent::WithRuntimeState({{"task_type", Json("chat")}})});
  EXPECT_EQ(RunError(evs), "model exploded");
  // The failed node has a start but no end event, and format_response does not appear at all.
  EXPECT_EQ(Steps(evs), (std::vector<std::string>{"+intent_router", "-intent_router", "+chat"}));
}

TEST(GraphAgentTest, ASubAgentEmitsThroughItsParentsEmitterWithinItsBound) {
  // Stays empty if the emit never finished in time, which keeps "it blocked" apart from "it
  // returned an error".
  std::optional<base::Status> emitted;
  std::shared_ptr<EventEmitter> kept;
  auto research = Tool("research", [&](const base::Context& ctx, const Json&) -> base::Result<Json> {
    auto inv = agent::InvocationFromContext(ctx);
    EXPECT_FALSE(inv->GetState(std::string(kEmitterEntry))) << "the sub-agent's own invocation has none";
    kept = StoredEmitter(ctx);
    if (!kept) return base::Err("no emitter");
    event::Event ev = event::New(inv->id, "", model::Response{.object = "gorsel.search"});
    inv->Stamp(ev);
    ev.state_delta["event"] = R"({"type":"start"})";
    // Research progress is sent best effort, with a bound on the wait; an
    // emit that queues at once is done long before this one.
    auto done = std::async(std::launch::async, [&, ev] { return kept->Emit(ev); });
    // On a timeout emitted stays unset. The future of std::async waits in its destructor, so the
    // handler does not return before Emit does, and the references the lambda captured stay valid
    // throughout.
    if (done.wait_for(5s) == std::future_status::ready) emitted = done.get();
    return Json("found");
  });
  auto model = std::make_shared<ScriptedModel>();
  // Replies are used in order: the first request is answered with the tool call, the second, made
  // after the tool's result, with the text.
  model->ThenToolCalls({Call("c1", "research", "{}")}).ThenText("Here is what I found.");
  auto chat = agent::NewLLMAgent({.name = "chat", .model = model, .tools = {research}});

  StateGraph g;
  g.AddAgentNode("chat").AddEdge("chat", "__end__").SetEntryPoint("chat").AddBeforeNodeCallback(StoreEmitter);
  auto root = NewGraphAgent({.name = "Brindell", .graph = *g.Compile(), .sub_agents = {chat}});
  ASSERT_TRUE(root);
  auto runner = runner::NewRunner("desktop", *root);
  auto evs = RunAll(*runner, "look it up");
  ASSERT_EQ(RunError(evs), "");
  ASSERT_TRUE(emitted) << "the emit waited while its node ran";
  EXPECT_TRUE(*emitted) << emitted->error().message();

  // It arrives between the call and its result, with the sub-agent's identity.
  std::vector<std::string> order;
  for (const auto& ev : evs) {
    // Leaves out partial chunks and events without a response. The expected order names neither
    // stream deltas nor the graph's node start and end events.
    if (!ev.IsPartial() && ev.response) order.push_back(ev.Object());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"chat.completion", "gorsel.search", "tool.response", "chat.completion",
                                             "runner.completion"}));
  auto progress = std::find_if(evs.begin(), evs.end(), [](const auto& e) { return e.Object() == "gorsel.search"; });
  EXPECT_EQ(progress->parent_invocation_id, evs.front().invocation_id);
  EXPECT_EQ(progress->state_delta.at("event"), R"({"type":"start"})");

  // The emitter of a finished run refuses at once instead of waiting.
  auto late = kept->Emit(event::New("x", ""));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "event emitter: the graph run has ended");
  EXPECT_TRUE(kept->context().Done());
}

TEST(GraphAgentTest, ASurfacePatchForTheNodeAddressSwapsInstructionAndTools) {
  auto model = std::make_shared<ScriptedModel>();
  auto chat = agent::NewLLMAgent(
      {.name = "chat", .instruction = "Chat.", .model = model, .tools = {Tool("web_search"), Tool("fetch")}});
  StateGraph g;
  g.AddAgentNode("chat").AddEdge("chat", "__end__").SetEntryPoint("chat");
  auto root = NewGraphAgent({.name = "Brindell", .graph = *g.Compile(), .sub_agents = {chat}});
  ASSERT_TRUE(root);
  auto runner = runner::NewRunner("desktop", *root);

  // A patch is addressed by the graph agent's name and the node id, "Brindell/chat" here. A field
  // left unset keeps what the agent was built with, as the "instruction only" and empty cases
  // show.
  agent::SurfacePatch image{.instruction = "Call generate_image.",
                            .tools = std::vector<std::shared_ptr<tool::Tool>>{Tool("generate_image")}};
  struct Case {
    std::string name;
    std::vector<agent::RunOption> options;
    std::string instruction;
    std::vector<std::string> tools;
  };
  std::vector<Case> cases = {
      {"the node under the graph agent", {agent::WithSurfacePatch("Brindell/chat", image)}, "Call generate_image.",
       {"generate_image"}},
      {"instruction only", {agent::WithSurfacePatch("Brindell/chat", {.instruction = "Short."})}, "Short.",
       {"fetch", "web_search"}},
      {"an empty patch", {agent::WithSurfacePatch("Brindell/chat", {})}, "Chat.", {"fetch", "web_search"}},
      {"another graph's node", {agent::WithSurfacePatch("Other/chat", image)}, "Chat.", {"fetch", "web_search"}},
  };
  // The cases share one runner, so the order tests something as well: the empty patch runs after
  // two effective ones and still has to see "Chat.", which shows that a patch lasts for its own
  // run only.
  for (const auto& c : cases) {
    model->ThenText("ok");
    ASSERT_EQ(RunError(RunAll(*runner, "hi", c.options)), "") << c.name;
    // The newest request belongs to this case. The conversation grows from case to case, but the
    // system message stays first, so at(0) is still the instruction.
    const model::Request req = model->Requests().back();
    EXPECT_EQ(req.messages.at(0).content, c.instruction) << c.name;
    EXPECT_EQ(ToolNames(req), c.tools) << c.name;
  }
}

TEST(GraphAgentTest, AgentNodesTakeTheLastResponseAndMayWorkInIsolation) {
  auto writer_model = std::make_shared<ScriptedModel>("writer");
  // The critic is built with this model but never calls it, because its callback picks
  // chosen_model. It exists so that its empty request list can prove the switch.
  auto critic_model = std::make_shared<ScriptedModel>("critic");
  auto chosen_model = std::make_shared<ScriptedModel>("chosen");
  auto titler_model = std::make_shared<ScriptedModel>("titler");
  auto writer = agent::NewLLMAgent({.name = "writer", .instruction = "Write.", .model = writer_model});
  auto critic = agent::NewLLMAgent({.name = "critic", .instruction = "Criticise.", .model = critic_model});
  auto titler = agent::NewLLMAgent(
      {.name = "titler", .instruction = "Title it.", .model = titler_model, .timeline_filter = "request"});
  std::string last_seen;
  StateGraph g;
  g.AddAgentNode("writer")
      .AddAgentNode("critic",
                    {.before_node = {[&](const base::Context& ctx, const NodeInfo& node, State& s)
                                         -> base::Result<std::optional<State>> {
                       // The step's callback picks the model the sub-agent then uses.
                       EXPECT_EQ(node.agent_name, "critic");
                       // Set on the graph's invocation before the node starts; the critic's run
                       // then takes its model from there.
                       agent::InvocationFromContext(ctx)->run_options.model = chosen_model;
                       // Changed in place, so it stays in the state after the callback returns
                       // nothing, and the finish node can read it two lines of the graph further
                       // on.
                       s["seen"] = true;
                       return std::nullopt;
                     }},
                     .input_from_last_response = true,
                     .isolated_messages = true})
      .AddAgentNode("titler")
      .AddNode("finish",
               [&](const base::Context&, const State& s) -> base::Result<State> {
                 // Joins last answer, message count and flag into one string to compare. value()
                 // returns false when no callback has set "seen".
                 last_seen = StateString(s, kStateLastResponse) + "|" + std::to_string(StateMessages(s).size()) +
                             "|" + (s.value("seen", false) ? "seen" : "");
                 // An empty update leaves the state as it was.
                 return State::object();
               })
      .AddEdge("writer", "titler")
      .AddEdge("titler", "critic")
      .AddEdge("critic", "finish")
      .AddEdge("finish", "__end__")
      .SetEntryPoint("writer");
  auto root = NewGraphAgent({.name = "Brindell", .graph = *g.Compile(), .sub_agents = {writer, critic, titler}});
  ASSERT_TRUE(root);
  auto runner = runner::NewRunner("desktop", *root);

  // Each model has its own queue, so the order of these lines does not matter. The run order is
  // writer, titler, critic.
  writer_model->ThenText("Draft one.");
  chosen_model->ThenText("Too short.");
  titler_model->ThenText("Poem");
  ASSERT_EQ(RunError(RunAll(*runner, "a poem")), "");
  writer_model->ThenText("Draft two.");
  chosen_model->ThenText("Better.");
  titler_model->ThenText("Longer Poem");
  ASSERT_EQ(RunError(RunAll(*runner, "a longer poem")), "");

  // The writer sees the conversation, this turn's message once; the critic
  // only the answer before it, and through the model its callback chose.
  auto w = writer_model->Requests().at(1).messages;
  std::vector<std::string> writer_saw;
  for (const auto& m : w) writer_saw.push_back(m.role + ":" + m.content);
  // All three answers of the first turn are there, "Too short." included: isolation limits what
  // the critic sees, not what its answer adds to the conversation.
  EXPECT_EQ(writer_saw, (std::vector<std::string>{"system:Write.", "user:a poem", "assistant:Draft one.",
                                                  "assistant:Poem", "assistant:Too short.", "user:a longer poem"}));
  EXPECT_TRUE(critic_model->Requests().empty());
  auto c = chosen_model->Requests().at(1).messages;
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].content, "Criticise.");
  EXPECT_EQ(c[1].role, "user");
  // The titler runs directly before the critic, so its "Longer Poem" is the last response, not the
  // writer's "Draft two.". It reaches the critic as a user message.
  EXPECT_EQ(c[1].content, "Longer Poem");
  // A step that keeps to its request sees this turn's message and the steps before it.
  std::vector<std::string> titler_saw;
  auto t = titler_model->Requests().at(1).messages;
  for (const auto& m : t) titler_saw.push_back(m.role + ":" + m.content);
  EXPECT_EQ(titler_saw, (std::vector<std::string>{"system:Title it.", "user:a longer poem", "assistant:Draft two."}));
  // The state carries the last answer, and the conversation grows by each
  // (the four messages of the first turn, this one's, and three answers).
  EXPECT_EQ(last_seen, "Better.|8|seen");
}

TEST(GraphAgentTest, AGraphAgentRunsAsAStepOfAnotherWithItsOwnEmitter) {
  // The image agent's shape: its own small graph, run as one step of the outer one.
  auto model = std::make_shared<ScriptedModel>();
  model->ThenText("A red fox, watercolour.");
  StateGraph inner;
  // The inner run starts with an empty "last_response", so input_from_last_response falls back to
  // the user's message. That is why the model is sent "draw a fox" in the end.
  inner.AddAgentNode("image_gen", {.input_from_last_response = true, .isolated_messages = true})
      .AddNode("imgtool",
               [](const base::Context& ctx, const State& s) -> base::Result<State> {
                 auto inv = agent::InvocationFromContext(ctx);
                 // A function node runs in its graph agent's own invocation. This "image_gen" is
                 // therefore the inner graph agent, which shares its name with the outer node, the
                 // inner node and the model's agent.
                 EXPECT_EQ(inv->agent_name, "image_gen");
                 EXPECT_EQ(StoredEmitter(ctx)->node_id(), "imgtool") << "the inner graph's own emitter";
                 event::Event ev = event::New(inv->id, "", model::Response{.object = "artifact"});
                 inv->Stamp(ev);
                 // Set after Stamp, so this value is the one emitted whatever Stamp fills in.
                 ev.filter_key = "images";  // the node's own, which the layers above keep
                 ev.state_delta["status"] = "\"start\"";
                 if (auto st = StoredEmitter(ctx)->Emit(ev); !st) return tl::unexpected(st.error());
                 return s;
               })
      .AddEdge("image_gen", "imgtool")
      .AddEdge("imgtool", "__end__")
      .SetEntryPoint("image_gen")
      .AddBeforeNodeCallback(StoreEmitter);
  auto image = NewGraphAgent(
      {.name = "image_gen", .graph = *inner.Compile(),
       .sub_agents = {agent::NewLLMAgent({.name = "image_gen", .instruction = "Rewrite.", .model = model})}});
  ASSERT_TRUE(image);
  StateGraph outer;
  outer.AddAgentNode("image_gen").AddEdge("image_gen", "__end__").SetEntryPoint("image_gen").AddBeforeNodeCallback(
      StoreEmitter);
  auto root = NewGraphAgent({.name = "Brindell", .graph = *outer.Compile(), .sub_agents = {*image}});
  ASSERT_TRUE(root);
  auto runner = runner::NewRunner("desktop", *root);

  // The address follows the nesting: the outer graph agent, its node image_gen, then the inner
  // graph's node image_gen, where the model's agent runs.
  auto evs = RunAll(*runner, "draw a fox",
                    {agent::WithSurfacePatch("Brindell/image_gen/image_gen", {.instruction = "Rewrite for images."})});
  ASSERT_EQ(RunError(evs), "");
  // The first and last entries are the outer node's and enclose the inner graph's two steps, so
  // the second "+image_gen" is the inner node.
  EXPECT_EQ(Steps(evs), (std::vector<std::string>{"+image_gen", "+image_gen", "-image_gen", "+imgtool", "-imgtool",
                                                  "-image_gen"}));
  EXPECT_EQ(Answers(evs), (std::vector<std::string>{"A red fox, watercolour."}));
  // Exactly one, so passing through two graphs and the runner neither loses nor repeats the event.
  EXPECT_EQ(std::count_if(evs.begin(), evs.end(), [](const auto& e) { return e.Object() == "artifact"; }), 1);

  // Every event keeps the identity its own invocation gave it on the way up
  // through the inner graph, the outer graph and the runner.
  auto first = [&](std::string_view object) {
    // A miss gives an empty Event instead of dereferencing end(), so a missing object shows up as
    // failed comparisons below.
    auto it = std::find_if(evs.begin(), evs.end(), [&](const auto& e) { return !e.IsPartial() && e.Object() == object; });
    return it == evs.end() ? event::Event{} : *it;
  };
  const event::Event answer = first(model::kObjectChatCompletion);
  const event::Event artifact = first("artifact");
  const event::Event done = first(event::kObjectRunnerCompletion);
  std::vector<std::string> starts;  // invocation ids of the node starts: outer graph, inner graph
  for (const auto& e : evs) {
    if (e.Object() == event::kObjectNodeStart) starts.push_back(e.invocation_id);
  }
  // The three starts are the outer image_gen, the inner image_gen and imgtool. So starts[0] is the
  // outer graph's invocation and starts[1] the inner one's.
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(done.branch, "Brindell");
  EXPECT_EQ(answer.branch, "Brindell/image_gen/image_gen");
  EXPECT_EQ(answer.parent_invocation_id, starts[1]) << "the inner graph started the model's agent";
  EXPECT_EQ(artifact.branch, "Brindell/image_gen");
  EXPECT_EQ(artifact.filter_key, "images");
  EXPECT_EQ(artifact.invocation_id, starts[1]);
  EXPECT_EQ(artifact.parent_invocation_id, starts[0]);
  auto req = model->Requests().at(0);
  ASSERT_EQ(req.messages.size(), 2u);
  EXPECT_EQ(req.messages[0].content, "Rewrite for images.");
  EXPECT_EQ(req.messages[1].content, "draw a fox");
}

TEST(GraphAgentTest, AReaderThatAbandonsTheStreamLeavesNothingRunning) {
  auto model = std::make_shared<ScriptedModel>();
  // The reply never finishes by itself, so the agent node is certain to be still at work when the
  // stream is dropped.
  model->ThenEndless();
  std::shared_ptr<EventEmitter> kept;
  StateGraph g;
  g.AddAgentNode("chat").AddEdge("chat", "__end__").SetEntryPoint("chat").AddBeforeNodeCallback(
      [&](const base::Context& ctx, const NodeInfo&, State& s) -> base::Result<std::optional<State>> {
        kept = EventEmitterFor(ctx, s);
        return std::nullopt;
      });
  auto root = NewGraphAgent(
      {.name = "Brindell", .graph = *g.Compile(), .sub_agents = {agent::NewLLMAgent({.name = "chat", .model = model})}});
  ASSERT_TRUE(root);
  auto runner = runner::NewRunner("desktop", *root);
  auto dropped = std::async(std::launch::async, [&] {
    // Locals are destroyed in reverse order, so the stream goes before cancel and ctx. Dropping
    // the stream has to stop the run by itself, without help from a cancelled context.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kTestDeadline);
    auto stream = runner->Run(ctx, "u1", "s1", model::Message::User("go"));
    ASSERT_TRUE(stream);
    // Receiving five events first makes sure that the run is under way before it is abandoned.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(stream->Recv(ctx));
  });  // the stream is dropped here, mid-answer
  ASSERT_EQ(dropped.wait_for(kTestDeadline), std::future_status::ready) << "dropping the stream hung";
  dropped.get();
  // Polled, since the model's count may reach zero a little after the drop has returned.
  EXPECT_TRUE(testkit::Eventually([&] { return model->Running() == 0; }));
  ASSERT_TRUE(kept);
  // The kept emitter outlives the abandoned run, and emitting through it has to fail just as after
  // a run that finished.
  EXPECT_FALSE(kept->Emit(event::New("x", "")));
}

}  // namespace
}  // namespace brindell::agent::graph
