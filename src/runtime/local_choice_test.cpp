// The automatic model choice that keeps work on this machine.
#include "runtime/local_choice.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace brindell::runtime {
namespace {

// Builds the plain local model that the cases below start from, so a case differs from it by just
// what it sets. With running set, the install status stays installed and the run status is added
// beside it; the two are separate fields.
ModelInfo Installed(std::string name, bool running = false) {
  ModelInfo m;
  m.Name = std::move(name);
  m.Type = "text-generation";
  m.Status = std::string(kInstallStatusInstalled);
  m.InferenceEngines = {std::string(kNameLlamaCpp)};
  m.SourceType = "local";
  if (running) m.RuntimeInfo.RunStatus = std::string(kRunStatusRunning);
  return m;
}

// An imported OpenAI-compatible endpoint as the listing shows it: installed
// and always "running".
ModelInfo Endpoint(std::string name) {
  // Built as running on purpose: if the choice looked at the run status alone, this model would
  // beat a local one that still has to be started.
  ModelInfo m = Installed(std::move(name), true);
  m.InferenceEngines = {std::string(kNameOpenAICompatible)};
  m.SourceType = "cloud";
  return m;
}

// Each case puts a single remote marker on an otherwise local model, so a marker that is no longer
// honoured fails under its own name.
TEST(LocalModel, EveryRemoteMarkerMakesAModelRemote) {
  struct Case {
    std::string what;
    std::function<void(ModelInfo&)> mark;
  };
  // "Cloud" and " cloud " require the comparison to ignore case and surrounding spaces. The engine
  // list with "llama.cpp" first requires that one remote engine is enough, wherever it stands in
  // the list.
  const Case cases[] = {
      {"cloud source type", [](ModelInfo& m) { m.SourceType = "Cloud"; }},
      {"cloud vendor", [](ModelInfo& m) { m.Vendor = " cloud "; }},
      {"endpoint engine", [](ModelInfo& m) { m.InferenceEngines = {"llama.cpp", "openai-compatible"}; }},
      {"free cloud engine", [](ModelInfo& m) { m.InferenceEngines = {"brindell_free"}; }},
      {"served by the endpoint kind", [](ModelInfo& m) { m.RuntimeInfo.InferenceEngine = "openai-compatible"; }},
      {"imported as an endpoint", [](ModelInfo& m) { m.Parameters = {{"import_source", "openai-compatible"}}; }},
      {"cloud source parameter", [](ModelInfo& m) { m.Parameters = {{"source_type", "cloud"}}; }},
  };
  // The unmarked model has to pass first; otherwise a check that calls everything remote would
  // satisfy the loop.
  EXPECT_TRUE(IsLocalModel(Installed("here")));
  for (const Case& c : cases) {
    ModelInfo m = Installed("there");
    c.mark(m);
    EXPECT_FALSE(IsLocalModel(m)) << c.what;
  }
}

TEST(LocalModel, ChoosesRunningThenInstalledLocalAndNeverAnEndpoint) {
  // Strictly greater, so models with the same count rank as equal and the listing's order decides
  // between "first" and "second".
  auto larger = [](const ModelInfo& a, const ModelInfo& b) { return a.ParameterCount > b.ParameterCount; };
  ModelInfo big = Installed("big");
  big.ParameterCount = 14;
  // Count 1 against 14: the ranking alone would pick "big", so "small" can win only by running.
  ModelInfo small_running = Installed("small", true);
  small_running.ParameterCount = 1;
  // Still marked as running and listed first in its case, so only its install status can rule it
  // out.
  ModelInfo gone = Installed("gone", true);
  gone.Status = std::string(kInstallStatusUninstalled);
  struct Case {
    std::string what;
    std::vector<ModelInfo> models;
    std::string want;
    bool running;
  };
  const Case cases[] = {
      {"a running local model before a larger installed one", {Endpoint("remote"), big, small_running}, "small", true},
      {"an installed local model before a running endpoint", {Endpoint("remote"), big}, "big", false},
      {"the ranking among installed ones", {Installed("a"), big, Installed("c")}, "big", false},
      {"the listing's order among equals", {Installed("first"), Installed("second")}, "first", false},
      {"an uninstalled model is not there", {gone, Installed("kept")}, "kept", false},
  };
  for (const Case& c : cases) {
    auto got = ChooseLocalModel(c.models, nullptr, larger);
    // Stops the test here on a failure, since the next lines read the value.
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(got->Name, c.want) << c.what;
    EXPECT_EQ(got->Running, c.running) << c.what;
  }
}

TEST(LocalModel, NothingLocalIsAClearRefusal) {
  // Local and installed but of the wrong type, so the last list below is refused by the eligible
  // filter and not by the remote check.
  ModelInfo embed = Installed("embed");
  embed.Type = "embedding";
  auto chat = [](const ModelInfo& m) { return m.Type == "text-generation"; };
  for (const std::vector<ModelInfo>& models :
       {std::vector<ModelInfo>{}, {Endpoint("remote")}, {Endpoint("remote"), embed}}) {
    auto got = ChooseLocalModel(models, chat);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), kNoLocalModelCode);
    EXPECT_NE(got.error().message().find("no local model"), std::string::npos) << got.error().message();
  }
}

}  // namespace
}  // namespace brindell::runtime
