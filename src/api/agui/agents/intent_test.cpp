/*
 * Tests the intent router in two layers. The name, answer and prompt helpers are called directly
 * with fixed inputs. The graph is then run whole, through a real runner with scripted models, and
 * judged by the order of node starts, the requests the models received and the error of the last
 * event.
 */
#include "api/agui/agents/intent.h"

#include "agent/agent/llm_agent.h"
#include "agent/event/step.h"
#include "agent/graph/graph_agent.h"
#include "agent/runner/runner.h"
#include "testing/agent/scripted_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <any>
#include <map>
#include <string>
#include <vector>

namespace brindell::api::agui::agents {
namespace {

using base::Json;
using testkit::ScriptedModel;

TEST(IntentTest, TaskNamesAndModelAnswersMapToTheThreeIntents) {
  const std::vector<std::pair<std::string, std::string>> tasks = {
      {"chat", "chat"},
      {"  Image ", "image_gen"},
      {"IMAGE_GEN", "image_gen"},
      {"image generation", "image_gen"},
      {"image_generation", "image_gen"},
      {"Translation", "translate"},
      {"translate", "translate"},
      {"video", ""},
      {"", ""},
  };
  for (const auto& [in, want] : tasks) EXPECT_EQ(normalizeTaskType(in), want) << in;

  const std::vector<std::pair<std::string, std::string>> answers = {
      {R"({"intent": "image"})", "image_gen"},
      {R"({"intent": " Translation "})", "translate"},
      // Not JSON as a whole: the substrings decide.
      {"```json\n{\"intent\": \"translate\"}\n```", "translate"},
      // JSON naming no known task, and none of the substrings.
      {R"({"intent": "drawing"})", "chat"},
      // Both named: the image test comes first.
      {"translation or image generation?", "image_gen"},
      {"I cannot tell.", "chat"},
  };
  for (const auto& [in, want] : answers) EXPECT_EQ(parseIntentClassification(in), want) << in;
}

TEST(IntentTest, ThePromptListsTheTextOfEachMessageBeforeTheRequest) {
  // Spelled out here instead of being built from the source, so that any change to the wording
  // shows up as a failure.
  const std::string request =
      "----------\n以上是用户对话内容,请判断用户最后一句是想要进行普通对话(chat)、图片生成(image_gen)还是翻译任务(translate):"
      "\n\n请以JSON格式返回结果，例如：{\"intent\": \"chat\"}、{\"intent\": \"image_gen\"} 或 {\"intent\": \"translate\"}";
  // Without messages only the newline that opens the separator is left in front of the request.
  EXPECT_EQ(buildIntentClassificationPrompt({}), "\n" + request);

  // Has empty content, so its text must come from the parts; the image's URL must not reach the
  // prompt.
  agent::model::Message with_image{.role = "user"};
  with_image.content_parts = {agent::model::ContentPart::Text("draw this"),
                              agent::model::ContentPart::OfImage({.url = "https://x.example/a.png"})};
  // A turn with only a tool call and reasoning still gets its line, "assistant: ", with nothing
  // after the role.
  agent::model::Message call = agent::model::Message::Assistant("");
  call.tool_calls = {{.type = "function", .function = {.name = "t", .arguments = "{}"}, .id = "c1"}};
  call.reasoning_content = "hmm";
  EXPECT_EQ(buildIntentClassificationPrompt({agent::model::Message::User("hi"), call, with_image}),
            "user: hi\nassistant: \nuser: draw this\n\n" + request);
}

// The routing graph with scripted sub-agents, each of which notes the
// emitter it finds left on its parent's invocation.
struct RoutingGraph {
  std::shared_ptr<ScriptedModel> classifier = std::make_shared<ScriptedModel>("classifier");
  std::map<std::string, std::shared_ptr<ScriptedModel>> models;
  std::map<std::string, bool> saw_emitter;
  std::shared_ptr<agent::runner::Runner> runner;

  RoutingGraph() {
    // The lookup and the notes below capture this, so a RoutingGraph must stay where it was built
    // and outlive its runs.
    auto compiled = buildIntentGraph([this](std::string_view name) -> base::Result<agent::models::GroupedModelWithInfo> {
      // Just one name is known, so any other reaches the lookup's error path.
      if (name != "tiny") return base::Err("model not found");
      agent::models::GroupedModelWithInfo entry;
      entry.Name = "tiny";
      entry.Model = classifier;
      return entry;
    });
    // Checked with EXPECT_ because the ASSERT_ macros return from the function and cannot be used
    // in a constructor.
    EXPECT_TRUE(compiled) << compiled.error().message();
    std::vector<std::shared_ptr<agent::agent::Agent>> subs;
    // These must equal the three intents, since the graph's agent nodes are found by these names.
    for (const char* name : {"chat", "image_gen", "translate"}) {
      models[name] = std::make_shared<ScriptedModel>(name);
      auto note = [this, n = std::string(name)](const base::Context&, agent::agent::Invocation& inv) -> base::Status {
        // The sub-agent runs under an invocation of its own, while the emitter was left on the
        // graph's, hence the step to the parent.
        auto entry = inv.parent ? inv.parent->GetState(std::string(kEventEmitterEntry)) : std::nullopt;
        // The cast must name exactly the stored type, a shared_ptr to EventEmitter; std::any
        // throws on any other.
        saw_emitter[n] = entry && std::any_cast<std::shared_ptr<agent::graph::EventEmitter>>(*entry) != nullptr;
        return base::Ok();
      };
      subs.push_back(agent::agent::NewLLMAgent({.name = name, .model = models[name], .before_agent = {note}}));
    }
    auto root = agent::graph::NewGraphAgent({.name = "Brindell", .graph = *compiled, .sub_agents = subs});
    EXPECT_TRUE(root) << root.error().message();
    runner = agent::runner::NewRunner("Brindell", *root);
  }

  // Each call uses the same user and session, so the conversation grows from run to run within one
  // RoutingGraph, and later checks rely on it. The deadline keeps a stuck run from hanging the
  // test.
  std::vector<agent::event::Event> Run(const std::string& text, agent::session::StateMap runtime) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
    auto stream = runner->Run(ctx, "u1", "s1", agent::model::Message::User(text),
                              {agent::agent::WithRuntimeState(std::move(runtime))});
    EXPECT_TRUE(stream) << stream.error().message();
    return stream ? stream->Collect(ctx) : std::vector<agent::event::Event>{};
  }
};

// Lists node ids in the order the nodes started; events without a node id and events of other
// kinds are skipped.
std::vector<std::string> NodeStarts(const std::vector<agent::event::Event>& evs) {
  std::vector<std::string> out;
  for (const auto& ev : evs) {
    if (auto id = agent::event::NodeIDOf(ev); id && ev.Object() == agent::event::kObjectNodeStart) out.push_back(*id);
  }
  return out;
}

// Looks at the last event alone: "" means that the run did not end in an error, or that it gave no
// events.
std::string RunError(const std::vector<agent::event::Event>& evs) {
  if (evs.empty() || !evs.back().IsError()) return "";
  return evs.back().response->error->message;
}

TEST(IntentTest, TheGraphRoutesByTaskTypeOrByTheClassifierAndEndsThroughFormatResponse) {
  RoutingGraph g;
  // Replies are queued before the run that consumes them, on the model of the node expected to
  // answer.
  g.models["image_gen"]->ThenText("a cat");
  auto evs = g.Run("draw a cat", {{"task_type", " Image "}, {"model", "tiny"}});
  ASSERT_EQ(RunError(evs), "");
  EXPECT_EQ(NodeStarts(evs), (std::vector<std::string>{"intent_router", "image_gen", "format_response"}));
  EXPECT_TRUE(g.classifier->Requests().empty()) << "a task type needs no model";
  EXPECT_TRUE(g.saw_emitter["image_gen"]);

  g.models["translate"]->ThenText("hallo");
  // Names no model at all, which is enough here because a known task type returns before the model
  // name is needed.
  evs = g.Run("hello in German", {{"task_type", "translation"}});
  ASSERT_EQ(RunError(evs), "");
  EXPECT_EQ(NodeStarts(evs).at(1), "translate");
  EXPECT_TRUE(g.classifier->Requests().empty());

  // An unknown task: the model classifies, once, with a short settled request.
  g.classifier->ThenText("```json\n{\"intent\": \"translate\"}\n```");
  g.models["translate"]->ThenText("bonjour");
  // "video" is no known task, so the classifier is asked; " tiny " must be trimmed or the lookup
  // would refuse it.
  evs = g.Run("hello in French", {{"task_type", "video"}, {"model", " tiny "}});
  ASSERT_EQ(RunError(evs), "");
  // Index 0 is the router itself, so index 1 is the node it chose.
  EXPECT_EQ(NodeStarts(evs).at(1), "translate");
  ASSERT_EQ(g.classifier->Requests().size(), 1u);
  const auto req = g.classifier->Requests()[0];
  ASSERT_EQ(req.messages.size(), 1u);
  EXPECT_EQ(req.messages[0].role, "user");
  // The transcript starts with the first run's question and answer, which shows that the whole
  // session is sent and not just the new message.
  EXPECT_TRUE(req.messages[0].content.starts_with("user: draw a cat\nassistant: a cat\n")) << req.messages[0].content;
  EXPECT_TRUE(req.messages[0].content.find("user: hello in French\n\n----------\n") != std::string::npos);
  EXPECT_EQ(req.generation_config.max_tokens, 100);
  EXPECT_EQ(req.generation_config.temperature, 0.0);
  EXPECT_FALSE(req.generation_config.stream);
  EXPECT_TRUE(req.tools.empty());

  g.classifier->ThenText(R"({"intent": "drawing"})");
  g.models["chat"]->ThenText("hi");
  // With no task type and an answer naming an unknown intent, the run must fall back to chat and
  // not fail.
  evs = g.Run("hi", {{"model", "tiny"}});
  ASSERT_EQ(RunError(evs), "");
  EXPECT_EQ(NodeStarts(evs), (std::vector<std::string>{"intent_router", "chat", "format_response"}));
  EXPECT_TRUE(g.saw_emitter["chat"]);
}

TEST(IntentTest, AClassificationThatCannotBeHadFailsTheTurn) {
  RoutingGraph g;
  // The cases follow the order of the steps in classifyUserIntent: no name, no such model, a
  // failed call, and an answer without content.
  EXPECT_EQ(RunError(g.Run("hi", {{"task_type", ""}})), "model name not found");
  EXPECT_EQ(RunError(g.Run("hi", {{"model", "missing"}})), "model not found");
  g.classifier->ThenError("engine down");
  EXPECT_EQ(RunError(g.Run("hi", {{"model", "tiny"}})), "failed to generate content: engine down");
  // This record carries neither an error nor choices, so it gets past the error check and stops at
  // the one for choices.
  g.classifier->Then({agent::model::Response{.object = "chat.completion"}});
  EXPECT_EQ(RunError(g.Run("hi", {{"model", "tiny"}})), "empty response from model");
  // A failed router must end the run before any agent node starts.
  for (const auto& [name, model] : g.models) EXPECT_TRUE(model->Requests().empty()) << name;
}

}  // namespace
}  // namespace brindell::api::agui::agents
