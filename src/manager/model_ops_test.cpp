// Model installs with and without a runtime install first, their combined
// progress and events, model uninstalls, and the agent model list after both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/models/models.h"
#include "manager/agui_sync.h"
#include "manager/contract/options.h"
#include "manager/runtime_ops.h"
#include "manager/test_util.h"
#include "testing/common/wait.h"

namespace brindell::manager {
namespace {

using ::testing::ElementsAre;
using testutil::Fake;
using testutil::Harness;
using testutil::ManifestJSON;

// Progress and bytes are given separately, so a script can report 100 with bytes still short of
// the total.
runtime::InstallState Bytes(int progress, std::int64_t done, std::int64_t total) {
  runtime::InstallState s;
  s.Stage = "downloading";
  s.Status = "installing";
  s.Progress = progress;
  s.DownloadedBytes = done;
  s.TotalBytes = total;
  s.Speed = 10;
  return s;
}

// A catalogue record of a chat model that is not installed yet.
runtime::ModelInfo Available(const std::string& name, std::vector<std::string> engines, std::int64_t size) {
  // The first engine is taken as the runtime that lists the model, so engines must not be empty.
  runtime::ModelInfo m = testutil::Model(ManifestJSON(name, engines), engines[0], false);
  m.FileSize = size;
  return m;
}

bool AgentListHas(const Harness& h, const std::string& name) {
  for (const auto& e : h.agent_models->GetModels()) {
    if (e.Name == name) return true;
  }
  return false;
}

class ModelOpsTest : public ::testing::Test {
 protected:
  // Waits for the background install to publish its outcome.
  void WaitForOutcome(Harness& h) {
    // Either outcome ends the wait, so an unexpected failure shows at once instead of running into
    // the timeout. The wait is needed because InstallModel returns before the background work is
    // done.
    ASSERT_TRUE(testkit::Eventually(
        [&] { return !h.events.Of("model_installed").empty() || !h.events.Of("model_error").empty(); }));
  }
  // Keeps the order of publication, which the progress tests compare.
  static std::vector<int> Percents(const std::vector<event::Event>& events) {
    std::vector<int> out;
    for (const auto& e : events) out.push_back(e.Data["progress"].get<int>());
    return out;
  }
};

TEST_F(ModelOpsTest, InstallThatNeedsItsRuntimeShowsOneOrderedProgressOverBoth) {
  Harness h;
  auto rt = Fake("llama.cpp");
  rt->SetInstallStatus("uninstalled");
  rt->SetInstallMarksInstalled(true);
  // The last step reports 100 with only 900 of 1000 bytes, to check that a finished install counts
  // in full.
  rt->SetInstallScript({Bytes(0, 0, 1000), Bytes(50, 500, 1000), Bytes(100, 900, 1000)}, {});
  // Two files of 2000 bytes each.
  rt->SetModels({Available("qwen", {"llama.cpp"}, 4000)});
  // Each step gives percentage, speed, bytes done and total. The 25 appears twice, and the repeat
  // must not show up among the events.
  rt->SetModelInstallScript({{0, 5, 0, 4000}, {25, 5, 1000, 4000}, {25, 5, 1000, 4000}, {50, 5, 2000, 4000},
                             {75, 5, 3000, 4000}, {100, 5, 4000, 4000}},
                            {});
  h.Register({rt});

  ASSERT_TRUE(h.mgr->InstallModel("qwen"));
  WaitForOutcome(h);
  ASSERT_TRUE(h.events.Of("model_error").empty()) << h.events.Of("model_error")[0].Data.dump();

  // Order: the runtime install with the combined bar, the runtime's outcome,
  // the download's zero, the download, the model's outcome.
  std::vector<std::string> order;
  // Keeps just the types whose order matters and folds a run of the same type into one entry, so
  // the list shows the changes between phases and not the number of events.
  for (const auto& type : h.events.Types()) {
    if (type.starts_with("runtime_") || type.starts_with("model_d") || type == "model_installed") {
      if (order.empty() || order.back() != type) order.push_back(type);
    }
  }
  EXPECT_THAT(order, ElementsAre("runtime_installing", "model_downloaded", "runtime_installing", "model_downloaded",
                                 "runtime_installing", "model_downloaded", "runtime_installed", "model_downloaded",
                                 "model_installed"));
  // The runtime install names the model it is done for as its source.
  for (const auto& e : h.events.Of("runtime_installing")) EXPECT_EQ(e.Data["source"], "qwen");

  auto downloaded = h.events.Of("model_downloaded");
  // Runtime and model bytes make one bar of 5000: the runtime's 0, 500 and
  // (done) 1000, the marker 0 before the download, then the download from
  // 1000 + 1000 on; an unchanged percentage publishes nothing.
  EXPECT_THAT(Percents(downloaded), ElementsAre(0, 10, 20, 0, 40, 60, 80, 100));
  // The marker is published with zero bytes and a zero total, and such an event carries no byte
  // field.
  EXPECT_FALSE(downloaded[3].Data.contains("downloaded_bytes"));
  // The model's 4000 bytes are in the total while the runtime is still installing.
  EXPECT_EQ(downloaded[2].Data["total_bytes"], 5000);
  EXPECT_EQ(downloaded.back().Data["downloaded_bytes"], 5000);
  EXPECT_EQ(downloaded.back().Data["total_bytes"], 5000);
  EXPECT_EQ(downloaded.back().Data["runtime"], "llama.cpp");

  EXPECT_EQ(rt->ModelInstalls(), std::vector<std::string>{"qwen"});
  EXPECT_EQ(h.events.Of("model_installed")[0].Data["runtime"], "llama.cpp");
  ASSERT_TRUE(AgentListHas(h, "qwen"));
  auto entry = h.agent_models->GetModelByName("qwen");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Provider, "brindell");
  EXPECT_EQ(entry->BaseURL, "http://127.0.0.1:8080/v1");
}

TEST_F(ModelOpsTest, InstallWithACurrentRuntimeRunsOnTheModelBytesAlone) {
  Harness h;
  auto rt = Fake("llama.cpp");
  rt->SetModels({Available("qwen", {"llama.cpp"}, 2000)});
  // These steps give no byte counts, so the total comes from the record's size of 2000. 10.5
  // percent is 210 bytes, which is cut to 10 again and not published.
  rt->SetModelInstallScript({{10, 1}, {10.5, 1}, {60, 1}}, {});
  h.Register({rt});
  ASSERT_TRUE(h.mgr->InstallModel("qwen"));
  WaitForOutcome(h);
  EXPECT_TRUE(h.events.Of("runtime_installing").empty());
  EXPECT_TRUE(h.events.Of("runtime_installed").empty());
  auto downloaded = h.events.Of("model_downloaded");
  // The leading 0 is the marker before the download, not a step of the script.
  EXPECT_THAT(Percents(downloaded), ElementsAre(0, 10, 60));
  EXPECT_FALSE(downloaded[0].Data.contains("total_bytes"));
  // 10 percent of 2000 bytes.
  EXPECT_EQ(downloaded[1].Data["downloaded_bytes"], 200);
  EXPECT_EQ(rt->InstallCalls(), 0);
}

TEST_F(ModelOpsTest, EnginePickPrefersAnEnabledRegisteredRuntime) {
  struct Case {
    bool first_enabled;
    bool second_enabled;
    std::string expected;
  };
  // An enabled engine wins over an earlier disabled one. With none enabled, the first registered
  // engine is used, and with both enabled the model's own order decides.
  for (const Case& c : {Case{false, true, "sd-cpp"}, Case{false, false, "zimage-ov"}, Case{true, true, "zimage-ov"}}) {
    Harness h;
    auto first = Fake("zimage-ov");
    auto second = Fake("sd-cpp");
    auto lister = Fake("comfyui");  // knows the model whatever the other two say
    first->SetEnabled(c.first_enabled);
    second->SetEnabled(c.second_enabled);
    // The unregistered engine stands first in the list to show that the pick passes over it.
    auto model = Available("pic", {"not-registered", "zimage-ov", "sd-cpp"}, 0);
    first->SetModels({model});
    second->SetModels({model});
    lister->SetModels({model});
    h.Register({first, second, lister});
    ASSERT_TRUE(h.mgr->InstallModel("pic")) << c.expected;
    WaitForOutcome(h);
    EXPECT_EQ(h.events.Of("model_installed").at(0).Data["runtime"], c.expected);
  }
}

TEST_F(ModelOpsTest, RefusalsComeBackAtOnceWithoutEvents) {
  Harness h;
  auto rt = Fake("llama.cpp");
  auto no_engines = Available("bare", {"llama.cpp"}, 0);
  // Available needs an engine to build the record, so the list is emptied afterwards.
  no_engines.InferenceEngines.clear();
  rt->SetModels({no_engines, Available("elsewhere", {"comfyui"}, 0)});
  h.Register({rt});
  // Three refusals in turn: a name no runtime lists, a model without engines, and a model whose
  // only engine is not registered.
  EXPECT_EQ(h.mgr->InstallModel("nobody").error().message(), "model not found: nobody");
  EXPECT_EQ(h.mgr->InstallModel("bare").error().message(), "model has no inference engines specified");
  EXPECT_EQ(h.mgr->InstallModel("elsewhere").error().message(), "runtime not found");
  // The caller already has the error as the return value, so no event repeats it.
  EXPECT_TRUE(h.events.Of("model_error").empty());
}

TEST_F(ModelOpsTest, SecondInstallNeedingTheSameRuntimeFailsWithItsCode) {
  Harness h;
  auto rt = Fake("llama.cpp");
  rt->SetInstallStatus("uninstalled");
  // Keeps the first install running until it is cancelled, so that the second one meets it.
  rt->HoldInstall(true);
  rt->SetModels({Available("a", {"llama.cpp"}, 10), Available("b", {"llama.cpp"}, 10)});
  h.Register({rt});
  ASSERT_TRUE(h.mgr->InstallModel("a"));
  // Without this wait "b" could reach the runtime before "a" and the two would change places.
  ASSERT_TRUE(testkit::Eventually([&] { return h.mgr->Runtimes().IsRuntimeInstalling("llama.cpp"); }));
  // Accepted, because the clash only comes up later, in the background task.
  ASSERT_TRUE(h.mgr->InstallModel("b"));
  ASSERT_TRUE(testkit::Eventually([&] { return !h.events.Of("model_error").empty(); }));
  auto err = h.events.Of("model_error")[0];
  EXPECT_EQ(err.Data["model_name"], "b");
  EXPECT_EQ(err.Data["code"], "RUNTIME_INSTALL_FAILED");
  EXPECT_EQ(err.Data["error"],
            "start_model[RUNTIME_INSTALL_FAILED]: failed to install runtime before model install: runtime is already "
            "being installed");
  EXPECT_TRUE(h.mgr->Runtimes().IsRuntimeInstalling("llama.cpp"));  // the first goes on
  // Cancelling ends the held install, which then reports its own error, the second one in the log.
  ASSERT_TRUE(h.mgr->CancelInstallModel("a"));
  ASSERT_TRUE(testkit::Eventually([&] { return h.events.Of("model_error").size() == 2; }));
  EXPECT_EQ(h.events.Of("model_error")[1].Data["model_name"], "a");
  EXPECT_TRUE(h.events.Of("model_installed").empty());
}

TEST_F(ModelOpsTest, FailedUpdateCheckAndDownloadEndInModelErrors) {
  Harness h;
  auto rt = Fake("llama.cpp");
  rt->SetModels({Available("qwen", {"llama.cpp"}, 10)});
  // The runtime is installed and needs no update, so the failure comes from the download itself,
  // after a step at 30 percent.
  rt->SetModelInstallScript({{30, 1}}, base::Err("disk full"));
  h.Register({rt});
  ASSERT_TRUE(h.mgr->InstallModel("qwen"));
  WaitForOutcome(h);
  auto err = h.events.Of("model_error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].Data["error"], "disk full");
  // The download's error is passed on as it is; only failures of the runtime step are wrapped with
  // a code.
  EXPECT_FALSE(err[0].Data.contains("code"));
  EXPECT_FALSE(AgentListHas(h, "qwen"));
  EXPECT_EQ(h.logs->Count(logger::Level::kError, "模型安装失败"), 1);
}

TEST_F(ModelOpsTest, UninstallDropsTheAgentEntriesOnlyOnSuccess) {
  Harness h;
  auto rt = Fake("llama.cpp");
  rt->SetModels({testutil::Model(ManifestJSON("qwen", {"llama.cpp"}), "llama.cpp")});
  h.Register({rt});
  // Puts the installed model into the agent list, so that there is an entry to keep or to drop.
  h.mgr->AgentModels().SyncAGUILocalModels();
  ASSERT_TRUE(AgentListHas(h, "qwen"));

  rt->SetModelUninstallResult(base::Err("file busy"));
  auto failed = h.mgr->UninstallModel("qwen");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "file busy");
  // A failed uninstall leaves the entry in place, since the model is still there.
  EXPECT_TRUE(AgentListHas(h, "qwen"));
  ASSERT_EQ(h.events.Of("model_error").size(), 1u);
  EXPECT_EQ(h.logs->Count(logger::Level::kError, "卸载模型失败"), 1);

  rt->SetModelUninstallResult(base::Ok());
  ASSERT_TRUE(h.mgr->UninstallModel("qwen"));
  EXPECT_FALSE(AgentListHas(h, "qwen"));
  auto gone = h.events.Of("model_uninstalled");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].Data["runtime"], "llama.cpp");
  // The failed attempt is recorded as well, so the runtime was asked both times.
  EXPECT_EQ(rt->ModelUninstalls(), (std::vector<std::string>{"qwen", "qwen"}));
}

}  // namespace
}  // namespace brindell::manager
