// The catalogue, image-file and recommendation operations as the panel calls
// them: bound to a front-end service and called through the shell's registry
// and its bridge.
#include <gtest/gtest.h>

#include "platform/shell/binding.h"
#include "platform/shell/bridge.h"
#include "service/model/catalog_test_util.h"

namespace brindell::service::model {
namespace {

using catalogtest::Fake;
using catalogtest::Harness;
using catalogtest::ManifestJSON;
using catalogtest::Record;
using platform::shell::Bind;

std::shared_ptr<platform::shell::FrontendService> CatalogPanel(std::shared_ptr<ModelService> svc) {
  using S = ModelService;
  auto fs = std::make_shared<platform::shell::FrontendService>("ModelService");
  Bind(*fs, "ListModels", svc, &S::ListModels);
  Bind(*fs, "GetModel", svc, &S::GetModel);
  Bind(*fs, "SetCurrentChatModel", svc, &S::SetCurrentChatModel);
  Bind(*fs, "ProbeLocalModel", svc, &S::ProbeLocalModel);
  Bind(*fs, "ImportLocalModel", svc, &S::ImportLocalModel);
  Bind(*fs, "OpenModelLocation", svc, &S::OpenModelLocation);
  Bind(*fs, "InstallModel", svc, &S::InstallModel);
  Bind(*fs, "UninstallModel", svc, &S::UninstallModel);
  Bind(*fs, "CancelInstallModel", svc, &S::CancelInstallModel);
  Bind(*fs, "UpdateModel", svc, &S::UpdateModel);
  Bind(*fs, "GetModelStatus", svc, &S::GetModelStatus);
  Bind(*fs, "GetModelRuntimeInfo", svc, &S::GetModelRuntimeInfo);
  Bind(*fs, "GetModelSupportedEngines", svc, &S::GetModelSupportedEngines);
  Bind(*fs, "GetModelSupportedEnginesForCapability", svc, &S::GetModelSupportedEnginesForCapability);
  Bind(*fs, "ListModelAuthors", svc, &S::ListModelAuthors);
  Bind(*fs, "ListImageLoras", svc, &S::ListImageLoras);
  Bind(*fs, "ImportImageLora", svc, &S::ImportImageLora);
  Bind(*fs, "DeleteImageLora", svc, &S::DeleteImageLora);
  Bind(*fs, "OpenImageLoraFolder", svc, &S::OpenImageLoraFolder);
  Bind(*fs, "ListImageCustomModels", svc, &S::ListImageCustomModels);
  Bind(*fs, "ImportImageCustomModel", svc, &S::ImportImageCustomModel);
  Bind(*fs, "DeleteImageCustomModel", svc, &S::DeleteImageCustomModel);
  Bind(*fs, "OpenImageCustomModelFolder", svc, &S::OpenImageCustomModelFolder);
  Bind(*fs, "GetImageCustomModelSelection", svc, &S::GetImageCustomModelSelection);
  Bind(*fs, "SetImageCustomModelSelection", svc, &S::SetImageCustomModelSelection);
  Bind(*fs, "RecommendModelsByScenario", svc, &S::RecommendModelsByScenario);
  return fs;
}

TEST(ModelServicePanelTest, BoundOperationsAnswerThePanelInJSON) {
  Harness h;
  auto whisper = Fake("whisper-cpp");
  whisper->SetModels({Record(ManifestJSON("whisper-large", "asr", {"whisper-cpp"}))});
  auto llama = Fake("llama.cpp");
  llama->SetModels({Record(ManifestJSON("qwen", "text-generation", {"llama.cpp"}))});
  h.Build({whisper, llama});
  platform::shell::ServiceRegistry registry;
  ASSERT_TRUE(registry.Register(CatalogPanel(h.service)));
  base::Context ctx;
  auto call = [&](const char* method, const nlohmann::json& args) {
    return registry.Call(ctx, "ModelService", method, args);
  };

  auto listed = call("ListModels", nlohmann::json::array({R"({"type":"asr"})"}));
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["name"], "whisper-large");

  EXPECT_EQ(call("GetModelSupportedEngines", "qwen").value(),
            nlohmann::json::parse(R"([{"name":"llama.cpp","installed":true}])"));
  EXPECT_EQ(call("GetModelStatus", "qwen").value(), "stopped");

  // A page's call message, as every bridge transport hands it over.
  platform::shell::EventHub events;
  auto reply = platform::shell::HandleBridgeMessage(
      registry, events, ctx,
      {{"kind", "call"}, {"id", 3}, {"service", "ModelService"}, {"method", "RecommendModelsByScenario"},
       {"args", {"asr", true}}});
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->contains("result")) << reply->dump();
  const nlohmann::json& recs = (*reply)["result"];
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["model_name"], "whisper-large");
  EXPECT_EQ(recs[0]["recommend_score"], 93.8);
  EXPECT_EQ(recs[0]["rank"], 1);

  auto refused = call("UpdateModel", "qwen");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not implemented");
}

}  // namespace
}  // namespace brindell::service::model
