/*
 * Runs the translation agent through a real runner with a scripted model in place of a real one.
 * RunTurn creates the agent, sends one user message with a given run state and collects the
 * events; RunError then reads the outcome from the last event. The scripted model records its
 * requests, which shows both what a good run sends and that a refused run sends nothing. The last
 * test checks the manifest rule without an agent.
 */
#include "api/agui/agents/translate/translate.h"

#include "agent/runner/runner.h"
#include "testing/agent/scripted_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace brindell::api::agui::agents::translate {
namespace {

using base::Json;
using testkit::ScriptedModel;

// Built-in manifests: one dedicated translation model, one chat model that
// is not marked for translation.
constexpr std::string_view kMTModel = "HY-MT1.5:1.8B";
constexpr std::string_view kChatModel = "DeepSeek-LLM:7B";

// The lookup also knows the chat model, so its refusal in the tests can come only from the
// manifest check.
struct Models {
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>("mt");
  ModelLookup lookup() const {
    // The lambda holds its own reference to the scripted model, so the lookup stays valid even
    // after this struct is gone.
    return [m = model](std::string_view name) -> base::Result<agent::models::GroupedModelWithInfo> {
      if (name != kMTModel && name != kChatModel) return base::Err("model not found");
      agent::models::GroupedModelWithInfo entry;
      entry.Name = std::string(name);
      entry.Model = m;
      return entry;
    };
  }
};

std::vector<agent::event::Event> RunTurn(const Models& models, const std::string& text,
                                         const agent::session::StateMap& state) {
  auto agent = Create(models.lookup());
  EXPECT_TRUE(agent);
  // The expectation above does not stop the function, so this return keeps an error from being
  // dereferenced below.
  if (!agent) return {};
  auto runner = agent::runner::NewRunner("desktop", *agent);
  // Bounds the whole turn, so that a stream that never ends fails the test after 30 seconds
  // instead of hanging it.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
  auto stream = runner->Run(ctx, "u1", "s1", agent::model::Message::User(text),
                            {agent::agent::WithRuntimeState(state)});
  EXPECT_TRUE(stream);
  return stream ? stream->Collect(ctx) : std::vector<agent::event::Event>{};
}

// Gives "" both for a run that ended well and for one without events, so callers need a further
// check, such as the recorded requests, to prove that a run took place.
std::string RunError(const std::vector<agent::event::Event>& evs) {
  if (evs.empty() || !evs.back().IsError()) return "";
  return evs.back().response->error->message;
}

TEST(TranslateAgentTest, ATurnRunsOnTheMTModelWithTheRenderedInstruction) {
  Models models;
  models.model->ThenText("Hello, world.");
  auto evs = RunTurn(models, "你好，世界。",
                     {{"model", std::string(kMTModel)},
                      {"pass_through", {{"target_language", "英语"}, {"glossary_enabled", true}}}});
  ASSERT_EQ(RunError(evs), "");
  auto requests = models.model->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  // Exactly a system and a user message: the rendered instruction takes the place of the agent's
  // static one and is not added to it.
  ASSERT_EQ(req.messages.size(), 2u);
  EXPECT_EQ(req.messages[0].role, "system");
  EXPECT_EQ(req.messages[0].content,
            "将以下段落翻译成英语，不要额外解释。\n只输出最终译文。\n按语义自然分段，避免整段堆叠。\n"
            "保持关键术语和专有名词前后一致。\n优先快速返回可直接使用的译文。");
  EXPECT_EQ(req.messages[1].content, "你好，世界。");
  EXPECT_EQ(req.generation_config.temperature, 0.1);
  EXPECT_TRUE(req.generation_config.stream);
}

TEST(TranslateAgentTest, OnlyADedicatedModelIsAccepted) {
  struct Case {
    std::string label;
    agent::session::StateMap state;
    std::string error;
  };
  // The cases follow the order of the checks in BeforeAgentRun. The name with a tab shows that the
  // message quotes it with escapes. "Hunyuan-MT:7B" passes the manifest check but is unknown to
  // the test's lookup, so the lookup's own error must come through unchanged.
  std::vector<Case> cases = {
      {"no run state", {}, "runtime state is nil"},
      {"no model", {{"task_type", "translate"}}, "translate model name not found"},
      {"model of another type", {{"model", 7}}, "translate model name not found"},
      {"empty model", {{"model", ""}}, "translate model name not found"},
      {"chat model",
       {{"model", std::string(kChatModel)}},
       R"(translate task requires a dedicated MT model, current model "DeepSeek-LLM:7B" is not supported)"},
      {"imported model without a built-in manifest",
       {{"model", "my-mt\tmodel.gguf"}},
       R"(translate task requires a dedicated MT model, current model "my-mt\tmodel.gguf" is not supported)"},
      {"dedicated but not in the model list", {{"model", "Hunyuan-MT:7B"}}, "model not found"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a request recorded in one case cannot show up in the next.
    Models models;
    EXPECT_EQ(RunError(RunTurn(models, "hello", c.state)), c.error) << c.label;
    EXPECT_TRUE(models.model->Requests().empty()) << c.label << ": the model is never called";
  }
  Models models;
  // Called directly, since a turn made through the runner has an invocation and would not reach
  // this check.
  auto st = BeforeAgentRun(models.lookup(), base::Context(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invocation is nil");
}

TEST(DedicatedTranslationModelTest, TheBuiltInManifestDecides) {
  // " hunyuan-mt:7b " is found in spite of its spaces and lower case, because both sides of the
  // lookup are folded.
  for (const char* name : {"HY-MT1.5:1.8B", " hunyuan-mt:7b ", "Gemma3:1B"}) {
    EXPECT_TRUE(isDedicatedTranslationModel(name)) << name;
  }
  for (const char* name : {"DeepSeek-LLM:7B", "bge-m3", "my-imported.gguf", ""}) {
    EXPECT_FALSE(isDedicatedTranslationModel(name)) << name;
  }
  auto m = manifestByModelName("HUNYUAN-MT:7B");
  ASSERT_TRUE(m);
  // Only the key is folded; the manifest keeps its name as it was written.
  EXPECT_EQ(m->name, "Hunyuan-MT:7B");

  struct Case {
    std::string label;
    std::vector<std::string> scenarios, tags, capabilities;
    bool dedicated;
  };
  // Tags and scenarios match after trimming and in any case, so " TRANSLATION " counts.
  // Capabilities must match to the letter, so "Translation" and " translation" do not.
  std::vector<Case> cases = {
      {"capitalised tag", {"chat"}, {"Translation"}, {}, true},
      {"padded scenario", {" TRANSLATION "}, {}, {}, true},
      {"exact capability", {}, {}, {"translation"}, true},
      {"capitalised capability only", {"chat"}, {}, {"Translation"}, false},
      {"padded capability only", {}, {}, {" translation"}, false},
      {"none", {"chat"}, {"qwen"}, {"agent-work"}, false},
  };
  for (const auto& c : cases) {
    // A manifest built in place is enough, as marksTranslation looks at nothing but its argument.
    manifest::ModelManifest mf;
    mf.scenarios = c.scenarios;
    mf.tags = c.tags;
    mf.capabilities = c.capabilities;
    EXPECT_EQ(marksTranslation(mf), c.dedicated) << c.label;
  }
}

}  // namespace
}  // namespace brindell::api::agui::agents::translate
