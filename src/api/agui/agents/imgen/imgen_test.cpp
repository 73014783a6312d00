/*
 * Checks the image agent both as a whole and step by step, with a scripted model in place of a
 * real one. RunTurn sends one message through a runner with a fresh in-memory session service and
 * collects the events, optionally with the agent nested in an outer graph. RunBefore calls
 * beforeAgentRun directly on a hand-made invocation, so that the state it leaves can be compared.
 * Models supplies the lookup and keeps hold of the scripted model, whose recorded requests show
 * what the agent really asked.
 */
#include "api/agui/agents/imgen/imgen.h"

#include "agent/event/step.h"
#include "agent/graph/graph_agent.h"
#include "agent/runner/runner.h"
#include "agent/session/session.h"
#include "base/text/text.h"
#include "testing/agent/scripted_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace brindell::api::agui::agents::imgen {
namespace {

using agent::agent::Invocation;
using agent::graph::State;
using base::Json;
using testkit::ScriptedModel;

constexpr std::string_view kChatModel = "Qwen3-8B-Q4_K_M";

// One agent model, answered by a scripted optimiser.
struct Models {
  // Shared with each entry the lookup returns, so a test can queue answers beforehand and read the
  // recorded requests afterwards.
  std::shared_ptr<ScriptedModel> optimiser = std::make_shared<ScriptedModel>("optimiser");
  ModelLookup lookup() const {
    // Captures the model pointer and not the Models object, so the lookup stays valid on its own.
    return [m = optimiser](std::string_view name) -> base::Result<agent::models::GroupedModelWithInfo> {
      // The empty name fails here as well, which is what a "model" that is no text turns into.
      if (name != kChatModel) return base::Err("model not found");
      agent::models::GroupedModelWithInfo entry;
      entry.Name = std::string(kChatModel);
      entry.Model = m;
      return entry;
    };
  }
};

// A null argument leaves the "pass_through" entry out altogether; any other value, even one that
// is no object, is stored as given.
agent::session::StateMap RunState(Json pass_through) {
  agent::session::StateMap state = {{"model", std::string(kChatModel)}, {"task_type", "image_gen"}};
  if (!pass_through.is_null()) state["pass_through"] = std::move(pass_through);
  return state;
}

// What a turn leaves behind. The session is null if the stream did not start or the session was
// not found.
struct Turn {
  std::vector<agent::event::Event> events;
  std::shared_ptr<agent::session::Session> session;
};

// The image agent as the desktop workflow runs it: an agent node of an outer
// graph that leaves its own emitter on its invocation before every node.
std::shared_ptr<agent::agent::Agent> InWorkflow(std::shared_ptr<agent::agent::Agent> image_agent) {
  agent::graph::StateGraph g;
  g.AddAgentNode("image_gen")
      .AddEdge("image_gen", "__end__")
      .SetEntryPoint("image_gen")
      .AddBeforeNodeCallback(
          [](const base::Context& ctx, const agent::graph::NodeInfo&, State& state) -> base::Result<std::optional<State>> {
            // Mirrors the callback inside the image agent, one level up: this one works on the
            // workflow's invocation.
            if (auto inv = agent::agent::InvocationFromContext(ctx)) {
              inv->SetState("eventEmitter", agent::graph::EventEmitterFor(ctx, state));
            }
            return std::nullopt;
          });
  auto compiled = g.Compile();
  // The text after << is evaluated only when the check fails, so error() is not called on a
  // success.
  EXPECT_TRUE(compiled) << compiled.error().message();
  auto root = agent::graph::NewGraphAgent({.name = "Brindell", .graph = *compiled, .sub_agents = {image_agent}});
  EXPECT_TRUE(root) << root.error().message();
  return *root;
}

// Each call makes its own agent, session service and runner, so nothing carries over between
// turns; a test about history needs a runner it keeps.
Turn RunTurn(const Models& models, const std::string& text, agent::session::StateMap run_state, bool nested = false) {
  auto agent = Create(models.lookup());
  EXPECT_TRUE(agent) << agent.error().message();
  auto sessions = agent::session::NewInMemoryService();
  auto runner =
      agent::runner::NewRunner("desktop", nested ? InWorkflow(*agent) : *agent, {.session_service = sessions});
  // Limits the turn to thirty seconds, so a run that hangs ends as a failure.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
  auto stream = runner->Run(ctx, "u1", "s1", agent::model::Message::User(text),
                            {agent::agent::WithRuntimeState(std::move(run_state))});
  EXPECT_TRUE(stream) << stream.error().message();
  Turn turn;
  // The ASSERT macros need a function that returns void; here an EXPECT is followed by an early
  // return of an empty turn.
  if (!stream) return turn;
  // Drains the stream before the session is fetched, so the session is read after the turn's
  // events have arrived.
  turn.events = stream->Collect(ctx);
  auto session = sessions->GetSession(ctx, {.app_name = "desktop", .user_id = "u1", .session_id = "s1"});
  if (session) turn.session = *session;
  return turn;
}

std::vector<agent::event::Event> ArtifactEvents(const std::vector<agent::event::Event>& evs) {
  std::vector<agent::event::Event> out;
  for (const auto& ev : evs) {
    if (ev.Object() == "artifact") out.push_back(ev);
  }
  return out;
}

// Looks at the last event alone, since a failed run ends with its error. No events, or a last
// event without an error, give the empty text.
std::string RunError(const std::vector<agent::event::Event>& evs) {
  if (evs.empty() || !evs.back().IsError()) return "";
  return evs.back().response->error->message;
}

TEST(ImageAgentTest, ATurnStreamsTheInstructionThenAnnouncesOneImage) {
  Models models;
  models.optimiser->ThenText("一只橘猫坐在雨中的窗台上，水彩质感");
  auto turn = RunTurn(models, "画一只在雨中的橘猫",
                      RunState({{"imgen_model", "z-image-turbo"}, {"ratio", "16:9"}, {"style", "水彩"}}),
                      /*nested=*/true);
  ASSERT_EQ(RunError(turn.events), "");

  // The steps in order, the instruction streamed in pieces, then one announcement.
  std::vector<std::string> order;
  int pieces = 0;
  for (const auto& ev : turn.events) {
    // Events that carry a node id are taken first, and just their starts are recorded; other node
    // events fall through this branch uncounted.
    if (auto id = agent::event::NodeIDOf(ev)) {
      if (ev.Object() == agent::event::kObjectNodeStart) order.push_back(*id);
    } else if (ev.IsPartial()) {
      // Streamed pieces are counted, not listed, because their number depends on how the scripted
      // model cuts its answer. The complete answer enters the order once.
      ++pieces;
    } else if (ev.Object() == agent::model::kObjectChatCompletion) {
      order.push_back("answer: " + ev.response->choices.at(0).message.content);
    } else if (ev.Object() == "artifact") {
      order.push_back("artifact");
    }
  }
  // The first "image_gen" is the outer workflow's node, the second the image agent's own node of
  // the same name.
  EXPECT_EQ(order, (std::vector<std::string>{"image_gen", "image_gen", "answer: 一只橘猫坐在雨中的窗台上，水彩质感",
                                             "imgtool", "artifact", "finish"}));
  EXPECT_GT(pieces, 0);
  auto artifacts = ArtifactEvents(turn.events);
  ASSERT_EQ(artifacts.size(), 1u);
  // The announcement carries name and type with no address and no size: the 1024 by 576 that
  // "16:9" yields stays in the graph state.
  EXPECT_EQ(artifacts[0].state_delta.at("artifact"),
            R"({"url":"","name":"AI Image","width":0,"height":0,"created_at":0,"type":"png","duration":0})");
  EXPECT_EQ(artifacts[0].state_delta.at("artifact_type"), "image");
  EXPECT_EQ(artifacts[0].state_delta.at("artifact_stream"), "false");
  EXPECT_EQ(artifacts[0].state_delta.at("status"), "start");
  // It belongs to the image agent's own invocation, under the workflow's.
  const std::string& root_invocation = turn.events.front().invocation_id;
  // A different id with the root as parent places the event exactly one level below the workflow.
  EXPECT_NE(artifacts[0].invocation_id, root_invocation);
  EXPECT_EQ(artifacts[0].parent_invocation_id, root_invocation);

  // The optimiser saw the instruction in the user's language and the chosen
  // style, and the user's message alone.
  auto requests = models.optimiser->Requests();
  // One request shows that the graph calls the model for the instruction and for nothing else.
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  ASSERT_EQ(req.messages.size(), 2u);
  std::string system = req.messages[0].content;
  EXPECT_TRUE(base::HasPrefix(system, "\n【角色与目标】")) << system;
  EXPECT_TRUE(base::Contains(system, "使用“水彩”风格")) << system;
  EXPECT_TRUE(base::Contains(system, "使用中文输出指令")) << system;
  // No brace may remain, so this also catches a placeholder added to the instruction that nothing
  // fills.
  EXPECT_FALSE(base::Contains(system, "{")) << "every placeholder is filled";
  EXPECT_EQ(req.messages[1].content, "画一只在雨中的橘猫");
  EXPECT_EQ(req.generation_config.temperature, 0.7);
  EXPECT_TRUE(req.generation_config.stream);
  // Create leaves the token limit unset, and the request must not gain one on the way.
  EXPECT_FALSE(req.generation_config.max_tokens.has_value());
}

TEST(ImageAgentTest, EarlierTurnsAreNotShownToTheOptimiser) {
  Models models;
  models.optimiser->ThenText("first").ThenText("second");
  auto agent = Create(models.lookup());
  ASSERT_TRUE(agent);
  // One runner serves both turns under the same user and session ids, so the second turn does have
  // a history that could leak into its request.
  auto runner = agent::runner::NewRunner("desktop", *agent);
  for (const char* text : {"draw a red fox", "now a blue whale"}) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
    // No pass-through entry here, so the second request must show the default style.
    auto stream = runner->Run(ctx, "u1", "s1", agent::model::Message::User(text),
                              {agent::agent::WithRuntimeState(RunState(nullptr))});
    ASSERT_TRUE(stream);
    ASSERT_EQ(RunError(stream->Collect(ctx)), "");
  }
  auto second = models.optimiser->Requests().at(1);
  // The system text and the current message. A leaked "draw a red fox" or its answer "first" would
  // make it three or more.
  ASSERT_EQ(second.messages.size(), 2u);
  EXPECT_EQ(second.messages[1].content, "now a blue whale");
  EXPECT_TRUE(base::Contains(second.messages[0].content, "使用english输出指令"));
  EXPECT_TRUE(base::Contains(second.messages[0].content, "使用“用户输入风格或者自动匹配”风格"));
}

TEST(ImageAgentTest, AnUnknownModelFailsTheTurnBeforeAnyAnnouncement) {
  Models models;
  auto state = RunState(Json::object());
  // Overwrites the valid name from RunState, so the lookup is the one thing that can fail.
  state["model"] = "no-such-model";
  auto turn = RunTurn(models, "draw a cat", state);
  EXPECT_EQ(RunError(turn.events), "model not found");
  EXPECT_TRUE(ArtifactEvents(turn.events).empty());
  // The failure comes from the callback in front of the node, so the model is never asked.
  EXPECT_TRUE(models.optimiser->Requests().empty());
}

// Runs beforeAgentRun on a run of this state and user message, returning the
// graph state it leaves and the session.
struct Before {
  // An error, or an optional state; an empty optional means the node is to run as usual.
  base::Result<std::optional<State>> result;
  State state;
  agent::session::StateMap session;
};

Before RunBefore(const Models& models, agent::session::StateMap run_state, const std::string& user_input) {
  auto inv = std::make_shared<Invocation>();
  // Needed for the language and style checks: without a session, beforeAgentRun skips those
  // writes.
  inv->session = std::make_shared<agent::session::Session>(agent::session::Key{"desktop", "u1", "s1"});
  inv->run_options.runtime_state = std::move(run_state);
  // Written by hand, as no graph runs here: "user_input" is what the language is judged by.
  State state = {{"user_input", user_input}, {"last_response", ""}};
  Before out{.result = beforeAgentRun(models.lookup(), agent::agent::WithInvocation(base::Context(), inv), {}, state)};
  // Copied after the call, because beforeAgentRun changes the state through its reference.
  out.state = state;
  out.session = inv->session->State();
  // Compares pointers, so it must be the very model the lookup handed out.
  EXPECT_EQ(inv->run_options.model, models.optimiser) << "the run's model is selected";
  return out;
}

TEST(ImageAgentTest, SizeStyleAndLanguageFromThePanelsSettings) {
  struct Case {
    std::string label;
    Json pass_through;  // null: no pass-through entry
    std::string user_input;
    Json width, height, imgen_model;  // null: not written
    std::string language, style;
  };
  // The cases cover each fallback. A ratio of 16 as a number counts as none and gives the full
  // square; "12345" has no script and gives "english"; "猫，狗！" stays Chinese despite its
  // punctuation; a pass-through that is null or plain text writes no size.
  std::vector<Case> cases = {
      {"wide", {{"ratio", "16:9"}, {"imgen_model", "z"}}, "画一只猫", 1024, 576, "z", "中文", "用户输入风格或者自动匹配"},
      {"tall", {{"ratio", "9:16"}}, "a cat", 576, 1024, "imgen_model", "english", "用户输入风格或者自动匹配"},
      {"ratio outside the table", {{"ratio", "21:9"}}, "cat 猫", 1024, 1024, "imgen_model", "中文",
       "用户输入风格或者自动匹配"},
      {"no ratio", {{"style", "油画"}}, "12345", 1024, 1024, "imgen_model", "english", "油画"},
      {"ratio of another type", {{"ratio", 16}, {"style", ""}}, "猫，狗！", 1024, 1024, "imgen_model", "中文",
       "用户输入风格或者自动匹配"},
      {"no pass-through", nullptr, "  ", nullptr, nullptr, nullptr, "english", "用户输入风格或者自动匹配"},
      {"pass-through of another type", "ratio=16:9", "cat", nullptr, nullptr, nullptr, "english",
       "用户输入风格或者自动匹配"},
  };
  for (const auto& c : cases) {
    Models models;
    auto got = RunBefore(models, RunState(c.pass_through), c.user_input);
    ASSERT_TRUE(got.result) << c.label << ": " << got.result.error().message();
    EXPECT_FALSE(got.result->has_value()) << c.label << ": the node still runs";
    // A key that was never written reads as JSON null, which lets one comparison serve for both
    // "not written" and an expected value.
    auto field = [&](const char* key) { return got.state.contains(key) ? got.state[key] : Json(); };
    EXPECT_EQ(field("output_width"), c.width) << c.label;
    EXPECT_EQ(field("output_height"), c.height) << c.label;
    EXPECT_EQ(field("imgen_model"), c.imgen_model) << c.label;
    EXPECT_EQ(got.session["language"], c.language) << c.label;
    EXPECT_EQ(got.session["output_style"], c.style) << c.label;
  }
}

TEST(ImageAgentTest, StepsFailWithoutInvocationStateOrModel) {
  Models models;
  State state = {{"user_input", "cat"}};
  // A bare context has no invocation; this is checked before the run state and the model.
  auto none = beforeAgentRun(models.lookup(), base::Context(), {}, state);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invocation is nil");

  auto inv = std::make_shared<Invocation>();
  auto ctx = agent::agent::WithInvocation(base::Context(), inv);
  // The invocation exists now, but its run state is still empty. Calling the other step shows that
  // both share the same checks.
  auto no_state = callImageGenTool(models.lookup(), ctx, state);
  ASSERT_FALSE(no_state);
  EXPECT_EQ(no_state.error().message(), "state is nil");

  // The state is no longer empty, so the run gets as far as the lookup: 42 is no text, is looked
  // up as the empty name and is not found.
  inv->run_options.runtime_state = {{"model", 42}};
  auto bad_model = beforeAgentRun(models.lookup(), ctx, {}, state);
  ASSERT_FALSE(bad_model);
  EXPECT_EQ(bad_model.error().message(), "model not found");

  // Without an emitter the announcement fails quietly and the state goes on.
  inv->run_options.runtime_state = RunState(nullptr);
  auto quiet = callImageGenTool(models.lookup(), ctx, state);
  ASSERT_TRUE(quiet) << quiet.error().message();
  // The whole state is compared, so a key added or changed by the step would show.
  EXPECT_EQ(*quiet, state);
}

}  // namespace
}  // namespace brindell::api::agui::agents::imgen
