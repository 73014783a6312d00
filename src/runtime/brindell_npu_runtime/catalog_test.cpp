/*
 * Checks which models the NPU runtime offers on a given machine, what state it reports for them,
 * and how install and uninstall change that state. A shared fixture prepares eight manifests and
 * one real folder on disk. Its tests hand the manifests to a fresh runtime through Make and then
 * look at the results of ListModels, GetModelInfo, InstallModel and the id lookup.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/brindell_npu_runtime/runtime.h"
#include "runtime/brindell_npu_runtime/test_util.h"

namespace brindell::runtime::brindell_npu_runtime {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testutil::NPUEntry;
using testutil::NPUModel;

// Several tests pick manifests out of models_ by position (0, 1, 2, 3 and 5), so a new manifest
// belongs at the end of the list.
class NPUCatalogTest : public ::testing::Test, public testutil::NPUFixture {
 protected:
  NPUCatalogTest() {
    // The folder must really exist, since folder-chat and no-provider name it as their model_dir
    // and are expected to be listed as installed.
    folder_ = dir() / "on-disk-model";
    fs::create_directories(folder_);
    manifest::ModelXPU downloaded = NPUEntry("intel", "intel-openvino-genai");
    manifest::DownloadSource src;
    src.url = "https://example.invalid/model.bin";
    src.file_name = "model.bin";
    // This entry has a download source and no model_dir, so its files belong in the folder
    // GetModelDestDir gives. That folder does not exist in the listing test, hence the expected
    // state "uninstalled".
    downloaded.downloads = std::map<std::string, std::vector<manifest::DownloadSource>>{{"model_scope", {src}}};
    manifest::ModelXPU cpu = NPUEntry("intel");
    // The vendor is intel, as for folder-chat, so it is the type that keeps this model out of the
    // list.
    cpu.type = "cpu";
    models_ = {
        NPUModel("fake-chat", {NPUEntry()}),
        NPUModel("folder-chat", {NPUEntry("intel", "intel-openvino-genai", {{"model_dir", folder_.string()}})}),
        NPUModel("download-chat", {downloaded}),
        NPUModel("no-provider", {NPUEntry("intel", "", {{"model_dir", folder_.string()}})}),
        NPUModel("embedder", {NPUEntry()}, "embedding"),
        NPUModel("amd-only", {NPUEntry("amd")}),
        NPUModel("cpu-only", {cpu}),
        NPUModel("deepseek-r1-distill-qwen-oga-hybrid", {NPUEntry()}),
    };
  }

  // Gives "name:status" strings in the order the runtime returned them, so comparing the whole
  // vector checks the order as well as the content.
  std::vector<std::string> Names(BrindellNPURuntime& rt, const ModelFilter& filter = {}) {
    auto list = rt.ListModels(base::Context(), filter);
    EXPECT_TRUE(list);
    std::vector<std::string> out;
    for (const auto& m : *list) out.push_back(m.Name + ":" + m.Status);
    return out;
  }

  fs::path folder_;
  std::vector<manifest::ModelManifest> models_;
};

TEST_F(NPUCatalogTest, ListsTheNPUModelsOfThisMachineWithTheirStates) {
  auto rt = Make(models_);
  using V = std::vector<std::string>;
  // The result is sorted by name, not in the order of models_. Three of the eight are left out:
  // another vendor's model, the cpu entry and the blocked name.
  EXPECT_EQ(Names(*rt), (V{"download-chat:uninstalled", "embedder:installed", "fake-chat:installed",
                           "folder-chat:installed", "no-provider:installed"}));
  // Filter members combine: the state drops download-chat and the type drops embedder, which
  // leaves three of the five.
  ModelFilter installed_chat;
  installed_chat.Installed = true;
  installed_chat.Type = "text-generation";
  EXPECT_EQ(Names(*rt, installed_chat), (V{"fake-chat:installed", "folder-chat:installed", "no-provider:installed"}));
  ModelFilter llama;
  llama.InferenceEngine = "llama.cpp";
  EXPECT_EQ(Names(*rt, llama), V{});
  ModelFilter ours;
  // The runtime calls itself "brindell-npu-runtime", so this spelling shows that the filter
  // ignores letter case.
  ours.Runtime = "Brindell-NPU-Runtime";
  EXPECT_EQ(Names(*rt, ours).size(), 5u);

  auto info = rt->GetModelInfo("folder-chat");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->InstallPath, folder_.string());
  EXPECT_EQ(info->InferenceEngines, std::vector<std::string>{"brindell-npu-runtime"});
  EXPECT_EQ(info->RuntimeInfo.RunStatus, "stopped");
  EXPECT_EQ(info->Parameters.value("npu_runtime_provider", ""), "intel-openvino-genai");
  // A model hidden from the list cannot be reached by name either, and gives the same error as a
  // name that no manifest has.
  for (const char* name : {"amd-only", "cpu-only", "deepseek-r1-distill-qwen-oga-hybrid", "nothing"}) {
    auto missing = rt->GetModelInfo(name);
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error().message(), "Model Not Exists");
  }
}

TEST_F(NPUCatalogTest, NoNPUMeansNoModels) {
  // With no NPU even fake-chat disappears, although it needs no folder and was installed in the
  // test above.
  SetNPU(utils::gpu::EmptyNPUInfo());
  auto rt = Make(models_);
  EXPECT_TRUE(Names(*rt).empty());
  EXPECT_FALSE(rt->GetModelInfo("fake-chat"));
}

TEST_F(NPUCatalogTest, UninstallPinsAFolderModelUntilItIsInstalledAgain) {
  auto rt = Make(models_);
  auto info = rt->GetModelInfo("folder-chat");
  ASSERT_TRUE(info);
  ASSERT_TRUE(rt->AfterUnInstallModel(base::Context(), *info));
  // The folder stays on disk, so the state "uninstalled" cannot come from its absence. It is a
  // mark the runtime keeps until InstallModel lifts it.
  EXPECT_TRUE(fs::is_directory(folder_));
  EXPECT_EQ(rt->GetModelInfo("folder-chat")->Status, "uninstalled");

  std::vector<double> progress;
  // A folder model has nothing to download, so progress is reported once, as 100.
  ASSERT_TRUE(rt->InstallModel(base::Context(), models_[1], [&](double p, double) { progress.push_back(p); }));
  EXPECT_EQ(progress, std::vector<double>{100});
  EXPECT_EQ(rt->GetModelInfo("folder-chat")->Status, "installed");
}

TEST_F(NPUCatalogTest, InstallChecks) {
  auto rt = Make(models_);
  auto with_dir = [&](const std::string& dir) {
    return NPUModel("folder-chat", {NPUEntry("intel", "intel-openvino-genai", {{"model_dir", dir}})});
  };
  const std::string file = (dir() / "a-file").string();
  std::ofstream(file) << "x";
  struct Case {
    manifest::ModelManifest model;
    std::string want;  // "" for success
  };
  for (const auto& c : std::vector<Case>{
           {models_[0], ""},
           {models_[3], "model no-provider missing parameters.npu_runtime_provider"},
           {models_[5], "model amd-only has no brindell-npu-runtime XPU entry for current platform"},
           {with_dir(""), "model folder-chat missing parameters.model_dir"},
           {with_dir(file), "model_dir " + file + " is not a directory"},
           {with_dir("/nonexistent/npu"), "model_dir /nonexistent/npu is not available: No such file or directory"}}) {
    // The progress callback may be null. Failures are compared by their full text, so rewording a
    // message in the runtime breaks this table.
    auto st = rt->InstallModel(base::Context(), c.model, nullptr);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.model.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST_F(NPUCatalogTest, ADownloadedModelPointsAtItsInstallFolder) {
  auto rt = Make(models_);
  auto dest = rt->GetModelDestDir(models_[2]);
  ASSERT_TRUE(dest);
  // Creating the destination folder stands for a finished download; the info must then name it
  // both as InstallPath and as model_dir in its own manifest.
  fs::create_directories(*dest);
  auto info = rt->GetModelInfo("download-chat");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->InstallPath, *dest);
  ASSERT_TRUE(info->Manifest);
  EXPECT_EQ(info->Manifest->architectures[0].xpus[0].parameters.value("model_dir", ""), *dest);
  // The runtime's own manifests stay as they were.
  EXPECT_FALSE(rt->ModelManifests()[2].architectures[0].xpus[0].parameters.contains("model_dir"));
}

TEST_F(NPUCatalogTest, ModelIDForTheServer) {
  auto rt = Make(models_);
  auto id_of = [&](const std::string& model_id) {
    manifest::ModelManifest m = NPUModel("named", {NPUEntry()});
    m.architectures[0].xpus[0].model_id = model_id;
    ModelInfo info;
    info.Name = m.name;
    info.Manifest = std::make_shared<const manifest::ModelManifest>(m);
    return rt->BrindellNPUModelIDForAPI(info);
  };
  // Outer spaces are trimmed from the id. A blank id, or an info with no manifest at all, falls
  // back to the model's name.
  EXPECT_EQ(id_of("  OpenVINO/qwen3-npu  "), "OpenVINO/qwen3-npu");
  EXPECT_EQ(id_of("   "), "named");
  ModelInfo bare;
  bare.Name = "bare";
  EXPECT_EQ(rt->BrindellNPUModelIDForAPI(bare), "bare");
}

TEST(NPUBlockList, MatchesTheOneModelInAnyCase) {
  // The whole trimmed name has to match: the shorter name below shares the start and is not
  // blocked.
  EXPECT_TRUE(isBlockedBrindellNPUModel("  DeepSeek-R1-Distill-Qwen-OGA-Hybrid "));
  EXPECT_FALSE(isBlockedBrindellNPUModel("deepseek-r1-distill-qwen"));
}

}  // namespace
}  // namespace brindell::runtime::brindell_npu_runtime
