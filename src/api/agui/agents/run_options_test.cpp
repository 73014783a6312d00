/*
 * Turns panel states, given as JSON, into run options and checks what comes out: the runtime
 * state, the tool patches for chat turns, or the exact error text. The fixture wires one model
 * list, one fake runtime and one inference manager together, and the tests hand the list and the
 * manager to a Workflow. A state travels through Resolve, which asks the workflow for options and
 * folds them into one RunOptions value. Because the list is shared, a model that the manager picks
 * up from the runtime becomes visible to the workflow's next lookup.
 */
#include "api/agui/agents/run_options.h"

#include "agent/tool/tool.h"
#include "manager/contract/options.h"
#include "manager/manager.h"
#include "manifest/codec.h"
#include "manifest/loader.h"
#include "testing/common/temp_dir.h"
#include "testing/runtime/fake_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace brindell::api::agui::agents {
namespace {

using base::Json;
using ::testing::HasSubstr;

// An installed chat model of the fake llama.cpp runtime, served on every
// system the catalogue may be asked for.
runtime::ModelInfo ChatModel(const std::string& name) {
  Json xpu = {{"vendor", "all"}, {"type", "cpu"}, {"inference_engines", {"llama.cpp"}}};
  Json archs = Json::array();
  for (const char* os : {"linux", "windows"}) {
    archs.push_back({{"arch", "amd64"}, {"os", os}, {"xpus", {xpu}}, {"inference_engines", {"llama.cpp"}}});
  }
  auto manifest = manifest::ModelManifestFromJSON(
      {{"name", name}, {"version", "1"}, {"type", "text-generation"}, {"architectures", archs}});
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns void.
  // The code therefore runs on after a failure, and the check before the dereference below is
  // needed.
  EXPECT_TRUE(manifest);
  runtime::ModelInfo m = testkit::FakeModel(name, "llama.cpp");
  if (manifest) m.Manifest = std::make_shared<const manifest::ModelManifest>(*manifest);
  return m;
}

// A model list with one local model, and an inference manager over a fake
// llama.cpp runtime that keeps that list in step.
class RunOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on this
    // entry being there.
    ASSERT_TRUE(models_->AddOrReplaceBrindellModel(
        {.Name = "Qwen3-8B-Q4_K_M", .Provider = "brindell", .BaseURL = "http://127.0.0.1:9/v1"}));
    // The runtime reports the same name as the list entry above, so list and runtime agree before
    // a test changes either.
    runtime_->SetModels({ChatModel("Qwen3-8B-Q4_K_M")});
    manager::ManagerOptions options;
    // The lambda holds its own reference to the fake runtime, the very object the tests later
    // change through runtime_. Any kind but the fake's own gets an error, and
    // registerDefaultRuntimes must succeed all the same.
    options.create_runtime = [rt = runtime_](const runtime::Name& kind,
                                             const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
      if (kind == rt->GetInfo().Type) return std::shared_ptr<runtime::Runtime>(rt);
      return base::Err("runtime builder not registered for {}", kind);
    };
    // The external manifest root lies in the test's own temporary directory, so manifests
    // installed on the host play no part.
    options.manifest_loader = manifest::NewManifestLoader({(dir_.path() / "manifest").string()});
    // Vendor and system figures are fixed here, so that results do not depend on the hardware the
    // tests run on.
    options.detect_vendor = [] { return std::string("cpu"); };
    options.system_specs = score::SystemSpecs{.RAMGB = 16, .Backend = "cpu", .CPUCores = 8};
    // This must be the list the workflows are built with. With a separate list, a refresh by the
    // manager would never reach the workflow's lookup.
    options.agent_models = models_;
    mgr_ = manager::NewInferenceManager(nullptr, nullptr, std::move(options));
    ASSERT_TRUE(mgr_->registerDefaultRuntimes());
  }

  // Takes the two steps from a state to run options: the workflow yields a list of options or an
  // error, and ApplyRunOptions folds the list into one value. An error is passed on unchanged,
  // which lets the tests compare its full message.
  base::Result<agent::agent::RunOptions> Resolve(const Workflow& w, Json state) {
    agent::agui::RunAgentInput in;
    in.state = std::move(state);
    auto options = w.resolveRunOptions(base::Context(), in);
    if (!options) return tl::unexpected(options.error());
    return agent::agent::ApplyRunOptions(*options);
  }

  // Declared first and so destroyed last: the directory outlives the fixture's own hold on the
  // manager whose loader points into it.
  testkit::TempDir dir_;
  std::shared_ptr<agent::models::AgentModelList> models_ = std::make_shared<agent::models::AgentModelList>();
  std::shared_ptr<testkit::FakeRuntime> runtime_ = std::make_shared<testkit::FakeRuntime>("llama.cpp");
  std::shared_ptr<manager::InferenceManager> mgr_;
};

// Builds a state that gets the image tool as it stands; a test passes just the entries it wants to
// differ. Extras replace entries by key: {"image_generation_model": 5} changes the model and
// leaves image_generation_enabled true.
Json ImageChat(Json pass_through_extra = Json::object(), Json state_extra = Json::object()) {
  Json pass = {{"image_generation_enabled", true}, {"image_generation_model", "  sd-x "}};
  // A caller's {} arrives here as JSON null, not as an empty object, and update throws on null.
  if (pass_through_extra.is_object()) pass.update(pass_through_extra);
  Json state = {{"model", "Qwen3-8B-Q4_K_M"}, {"task_type", "chat"}, {"webSearch", false}, {"pass_through", pass}};
  if (state_extra.is_object()) state.update(state_extra);
  return state;
}

// Checks the refusals by exact text, from a state that is no object, through a missing, mistyped
// or blank model, to an unknown name. The last case shows that the name is trimmed first and then
// quoted with escapes: the trailing newline is gone, while the inner quote and backslash are
// escaped.
TEST_F(RunOptionsTest, RefusedStates) {
  Workflow w(models_, mgr_);
  struct Case {
    Json state;
    std::string error;
  } cases[] = {
      {nullptr, "state is not a map"},
      {Json::array({1}), "state is not a map"},
      {Json("model"), "state is not a map"},
      {Json::object(), "state.model must be a string"},
      {{{"model", 7}}, "state.model must be a string"},
      {{{"model", " \t "}}, "state.model is empty"},
      {{{"model", "ghost"}}, R"(model "ghost" not found (local registry only))"},
      {{{"model", " gh\"o\\st\n"}}, R"(model "gh\"o\\st" not found (local registry only))"},
  };
  for (const auto& c : cases) {
    auto r = Resolve(w, c.state);
    ASSERT_FALSE(r) << c.state.dump();
    EXPECT_EQ(r.error().message(), c.error) << c.state.dump();
  }
}

// The model is the one entry that can fail a run here. One wrong element spoils a whole optional
// entry: tools of "a" and 1 become an empty list, not a list with just "a".
TEST_F(RunOptionsTest, RuntimeStateHoldsTheValidatedValues) {
  Workflow w(models_, mgr_);
  struct Case {
    Json state;
    Json want;  // the runtime state's entries
  } cases[] = {
      // The entry's own name, found by trimmed name or by alias; defaults for what is missing.
      {{{"model", "  qwen3-8b  "}},
       {{"model", "Qwen3-8B-Q4_K_M"}, {"webSearch", false}, {"tools", Json::array()}, {"task_type", ""},
        {"pass_through", Json::object()}}},
      {{{"model", "Qwen3-8B-Q4_K_M"},
        {"webSearch", true},
        {"tools", {"a", "b"}},
        {"task_type", "  translate\n"},
        {"pass_through", {{"ratio", "16:9"}}}},
       {{"model", "Qwen3-8B-Q4_K_M"}, {"webSearch", true}, {"tools", {"a", "b"}}, {"task_type", "translate"},
        {"pass_through", {{"ratio", "16:9"}}}}},
      // Malformed optional entries are no errors: the defaults stand.
      {{{"model", "Qwen3-8B-Q4_K_M"},
        {"webSearch", "yes"},
        {"tools", {"a", 1}},
        {"task_type", 3},
        {"pass_through", Json::array()}},
       {{"model", "Qwen3-8B-Q4_K_M"}, {"webSearch", false}, {"tools", Json::array()}, {"task_type", ""},
        {"pass_through", Json::object()}}},
      {{{"model", "Qwen3-8B-Q4_K_M"}, {"tools", "a"}, {"pass_through", nullptr}, {"extra", 1}},
       {{"model", "Qwen3-8B-Q4_K_M"}, {"webSearch", false}, {"tools", Json::array()}, {"task_type", ""},
        {"pass_through", Json::object()}}},
  };
  for (const auto& c : cases) {
    auto r = Resolve(w, c.state);
    ASSERT_TRUE(r) << c.state.dump() << ": " << r.error().message();
    // Turning the whole map into JSON compares its full set of keys. That is how the last case
    // proves that the unknown entry "extra" is not carried over.
    Json got(r->runtime_state);
    EXPECT_EQ(got, c.want) << c.state.dump();
    EXPECT_TRUE(r->surface_patches.empty()) << c.state.dump();
  }
}

TEST_F(RunOptionsTest, AModelMissingFromTheListIsLookedUpAgainAfterOneRefresh) {
  Workflow w(models_, mgr_);
  // The runtime now has "late" while the list does not, so the lookup can succeed only through a
  // refresh.
  runtime_->SetModels({ChatModel("Qwen3-8B-Q4_K_M"), ChatModel("late")});
  // Taken after SetModels and before Resolve, so that the difference counts the calls made by this
  // lookup.
  const int lists = runtime_->ListCalls();
  auto r = Resolve(w, {{"model", " late "}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->runtime_state["model"], "late");
  EXPECT_GT(runtime_->ListCalls(), lists);

  // A hit asks nothing; without a manager a miss is final.
  const int after = runtime_->ListCalls();
  ASSERT_TRUE(Resolve(w, {{"model", "late"}}));
  EXPECT_EQ(runtime_->ListCalls(), after);
  // The runtime does have "later", yet a workflow without a manager cannot ask it, so the lookup
  // ends in the not-found error.
  runtime_->SetModels({ChatModel("later")});
  auto alone = Resolve(Workflow(models_, nullptr), {{"model", "later"}});
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().message(), R"(model "later" not found (local registry only))");
}

// Each case changes one entry of a state that qualifies. Flags count only as real booleans:
// webSearch "true" as text does not block the tool, and image_generation_enabled "true" as text
// does not grant it. The task type is trimmed but compared with its case, so " chat " passes and
// "Chat" does not.
TEST_F(RunOptionsTest, ChatTurnsThatMayDrawGetTheImageTool) {
  Workflow w(models_, mgr_);
  struct Case {
    std::string label;
    Json state;
    bool patched;
  } cases[] = {
      {"image chat", ImageChat(), true},
      {"task type with spaces", ImageChat({}, {{"task_type", " chat "}}), true},
      {"web search", ImageChat({}, {{"webSearch", true}}), false},
      {"web search as text", ImageChat({}, {{"webSearch", "true"}}), true},
      {"pass-through web search", ImageChat({{"web_search_enabled", true}}), false},
      {"left to the classifier", ImageChat({}, {{"task_type", ""}}), false},
      {"letter case", ImageChat({}, {{"task_type", "Chat"}}), false},
      {"image agent", ImageChat({}, {{"task_type", "image_gen"}}), false},
      {"image generation off", ImageChat({{"image_generation_enabled", false}}), false},
      {"image generation as text", ImageChat({{"image_generation_enabled", "true"}}), false},
      {"blank image model", ImageChat({{"image_generation_model", " \t"}}), false},
      {"image model no text", ImageChat({{"image_generation_model", 5}}), false},
  };
  for (const auto& c : cases) {
    auto r = Resolve(w, c.state);
    ASSERT_TRUE(r) << c.label << ": " << r.error().message();
    if (!c.patched) {
      EXPECT_TRUE(r->surface_patches.empty()) << c.label;
      continue;
    }
    // Fatal, because at() below throws when an address is missing. With a size of two and both
    // addresses found, there can be no third patch.
    ASSERT_EQ(r->surface_patches.size(), 2u) << c.label;
    for (const char* address : {"chat", "Brindell/chat"}) {
      const auto& patch = r->surface_patches.at(address);
      EXPECT_EQ(patch.instruction, std::string(kImageToolInstruction)) << address;
      ASSERT_TRUE(patch.tools && patch.tools->size() == 1) << address;
      EXPECT_EQ((*patch.tools)[0]->Declaration().name, "generate_image");
    }
  }

  // The tool goes to the manager for the model it was given, trimmed.
  auto r = Resolve(w, ImageChat());
  ASSERT_TRUE(r);
  // The cast gives null when the tool is not callable, hence the check before Call.
  auto tool = std::dynamic_pointer_cast<agent::tool::CallableTool>((*r->surface_patches.at("chat").tools)[0]);
  ASSERT_TRUE(tool);
  // The call itself succeeds, and the failure is reported inside the answer as success false with
  // an error text. The name in that text is "sd-x", although the state holds it with spaces around
  // it.
  auto answer = tool->Call(base::Context(), {{"prompt", "a cat"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["success"], false);
  EXPECT_THAT((*answer)["error"].get<std::string>(), HasSubstr("Model sd-x not found"));
  EXPECT_THAT(kImageToolInstruction, HasSubstr(R"(Do not output fake tool JSON such as {"action":"dalle.text2im"}.)"));
}

}  // namespace
}  // namespace brindell::api::agui::agents
