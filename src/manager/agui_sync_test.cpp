// The agent model list sync: entry building, the image-input rule, endpoint
// normalisation, full syncs and the refresh on a miss.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "manager/agui_sync.h"
#include "manager/contract/options.h"
#include "manager/test_util.h"

namespace brindell::manager {
namespace {

using testutil::Fake;
using testutil::Harness;
using testutil::ManifestJSON;

// Engines must not be empty, because the first one is also handed to the model builder. The extra
// JSON is merged at the top level, so a "parameters" object given there replaces an existing one
// whole.
runtime::ModelInfo Record(const std::string& name, const std::string& type, std::vector<std::string> engines,
                          base::Json manifest_extra = base::Json::object()) {
  base::Json j = ManifestJSON(name, engines, type);
  j.update(manifest_extra);
  return testutil::Model(j, engines[0]);
}

// Joins name and provider, as in "qwen/brindell", so one comparison covers the order, the names
// and the local or remote kind of the entries.
std::vector<std::string> Names(const Harness& h) {
  std::vector<std::string> out;
  for (const auto& e : h.agent_models->GetModels()) out.push_back(e.Name + "/" + e.Provider);
  return out;
}

class AGUISyncTest : public ::testing::Test {};

TEST_F(AGUISyncTest, EntriesOfLocalAndRemoteModels) {
  auto local = Record("qwen", "text-generation", {"llama.cpp"}, {{"parameter_count", 7}});
  local.RuntimeInfo.LlamaCppVariant = "mtp";
  auto entry = aguiModelInfoFromRuntimeModel("http://127.0.0.1:8080/v1", local);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Provider, "brindell");
  // A local entry leaves ModelID empty; the remote one below carries the model's own name there.
  EXPECT_EQ(entry->ModelID, "");
  EXPECT_EQ(entry->BaseURL, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(entry->AgentToolTier, "mid");
  EXPECT_EQ(entry->LlamaCppVariant, "mtp");

  auto remote = Record("gpt-x", "multimodal", {"openai-compatible"},
                       {{"parameters", {{"base_url", "https://api.example.com/v1"}}}});
  // "base_url" without "model_id" isn't enough for a remote entry.
  EXPECT_FALSE(aguiModelInfoFromRuntimeModel("http://b/v1", remote));
  // Covers two lenient readings at once: the engine name has blanks and capitals, and "model_id"
  // is the number 8, which is read as the text "8".
  remote = Record("gpt-x", "multimodal", {" OpenAI-Compatible "},
                  {{"parameters", {{"base_url", "https://api.example.com/v1"}, {"model_id", 8}}}});
  entry = aguiModelInfoFromRuntimeModel("http://b/v1", remote);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Provider, "openai-compatible");
  // The local name is expected, not the 8 from the manifest.
  EXPECT_EQ(entry->ModelID, "gpt-x");
  // No projector is named in this record; for a remote model the multimodal type suffices.
  EXPECT_TRUE(entry->SupportsImageInput);
  EXPECT_EQ(entry->LlamaCppVariant, "");
}

TEST_F(AGUISyncTest, ImageInputOfLlamaModelsNeedsAProjector) {
  auto vl = Record("vl", "multimodal", {"llama.cpp"});
  // With no running engine the rule has to go by the engine list, which names llama.cpp alone, so
  // the answer hangs on the projector. Each of the three copies below then supplies it from a
  // different place.
  vl.RuntimeInfo.InferenceEngine = "";
  EXPECT_FALSE(runtimeModelSupportsImageInput(vl));
  auto with_param = vl;
  with_param.Parameters = {{"mmproj", "mmproj.gguf"}};
  EXPECT_TRUE(runtimeModelSupportsImageInput(with_param));
  auto with_option = vl;
  with_option.RuntimeInfo.Options = {{"mmproj", "/p/mmproj.gguf"}};
  EXPECT_TRUE(runtimeModelSupportsImageInput(with_option));
  auto imported = vl;
  imported.SourceMMProjPath = "/m/proj.gguf";
  EXPECT_TRUE(runtimeModelSupportsImageInput(imported));
  auto elsewhere = Record("vl", "multimodal", {"ov-qwen-omni"});
  EXPECT_TRUE(runtimeModelSupportsImageInput(elsewhere));
  // The same engine with a text type is refused, which shows that the type is tested before the
  // engine.
  EXPECT_FALSE(runtimeModelSupportsImageInput(Record("t", "text-generation", {"ov-qwen-omni"})));

  // Listings mark visual-language models, which never enter the agent list.
  auto visual = Record("look", "visual-language", {"ov-qwen-omni"});
  SetRuntimeModelImageInputCapability(&visual);
  EXPECT_EQ(visual.Parameters["supports_image_input"], true);
  EXPECT_FALSE(aguiModelTypeQualifies(visual));
}

TEST_F(AGUISyncTest, EndpointNormalisation) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The cases cover a single trailing slash, an upper-case suffix kept as written, several slashes
  // behind an existing "/v1", and a text that is blank once trimmed and stripped.
  for (const Case& c : {Case{"http://127.0.0.1:9000/", "http://127.0.0.1:9000/v1"},
                        Case{" http://h:1/V1 ", "http://h:1/V1"}, Case{"http://h:1/v1//", "http://h:1/v1"},
                        Case{"  /// ", ""}}) {
    EXPECT_EQ(normalizeAGUIEndpoint(c.in), c.out) << c.in;
  }
}

TEST_F(AGUISyncTest, FullSyncMirrorsOnlyInstalledChatModels) {
  Harness h;
  auto rt = Fake("llama.cpp");
  // This model has a qualifying type, so its status alone must keep it out. The other two rejected
  // models are installed and fail by type.
  auto missing = Record("later", "text-generation", {"llama.cpp"});
  missing.Status = "uninstalled";
  rt->SetModels({Record("qwen", "text-generation", {"llama.cpp"}), Record("look", "visual-language", {"llama.cpp"}),
                 Record("embed", "embedding", {"llama.cpp"}), missing});
  h.Register({rt});
  h.mgr->AgentModels().SyncAGUILocalModelsWithEndpoint("http://127.0.0.1:9000/");
  EXPECT_THAT(Names(h), ::testing::ElementsAre("qwen/brindell"));
  // The trailing slash of the endpoint is gone and "/v1" is added before the address reaches the
  // entry.
  EXPECT_EQ(h.agent_models->GetModels()[0].BaseURL, "http://127.0.0.1:9000/v1");

  // A blank endpoint falls back to the configured port (8080 when none).
  h.mgr->AgentModels().SyncAGUILocalModelsWithEndpoint(" ");
  EXPECT_EQ(h.agent_models->GetModels()[0].BaseURL, "http://127.0.0.1:8080/v1");
}

TEST_F(AGUISyncTest, RefreshOnAMissNeverEmptiesAWorkingList) {
  Harness h;
  auto rt = Fake("llama.cpp");
  rt->SetModels({Record("a", "text-generation", {"llama.cpp"}), Record("b", "text-generation", {"llama.cpp"}),
                 Record("c", "multimodal", {"llama.cpp"})});
  h.Register({rt});
  h.mgr->AgentModels().SyncAGUILocalModels();
  // Puts three synced entries in place; without them the guard against an empty snapshot would not
  // apply.
  ASSERT_EQ(h.agent_models->GetModels().size(), 3u);

  rt->SetModels({});
  // Taken after the first sync, so a higher count below can come from the refresh on a miss and
  // not from the setup.
  const int lists = rt->ListCalls();
  h.mgr->AgentModels().RefreshAGUILocalModelsOnMiss(base::Context());
  EXPECT_GT(rt->ListCalls(), lists);  // the catalogue was asked again
  EXPECT_EQ(h.agent_models->GetModels().size(), 3u);
  EXPECT_EQ(h.logs->Count(logger::Level::kWarn,
                          "RefreshAGUILocalModelsOnMiss: skip replacing AGUI local models with empty snapshot"),
            1);

  // A plain full sync does empty it; a new model then appears on a miss.
  h.mgr->AgentModels().SyncAGUILocalModels();
  EXPECT_TRUE(h.agent_models->GetModels().empty());
  rt->SetModels({Record("d", "text-generation", {"llama.cpp"})});
  // The list is empty by now and the snapshot holds one model, so neither half of the guard holds
  // and the replacement runs.
  h.mgr->AgentModels().RefreshAGUILocalModelsOnMiss(base::Context());
  EXPECT_THAT(Names(h), ::testing::ElementsAre("d/brindell"));
}

TEST_F(AGUISyncTest, LaunchAddsTheRunningModelWithItsVariant) {
  Harness h;
  auto rt = Fake("llama.cpp");
  auto chat = Record("qwen", "text-generation", {"llama.cpp"});
  chat.InstallPath = "/models/qwen";
  rt->SetModels({chat});
  h.Register({rt});
  // The test calls no sync method itself; the entry is expected as soon as the launch has
  // returned.
  ASSERT_TRUE(h.mgr->LaunchModel(base::Context(), "qwen"));
  EXPECT_THAT(Names(h), ::testing::ElementsAre("qwen/brindell"));
}

}  // namespace
}  // namespace brindell::manager
