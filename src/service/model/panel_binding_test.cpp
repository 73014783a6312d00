// The catalogue, image-file and recommendation operations as the panel calls
// them: bound to a front-end service and called through the shell's registry
// and its bridge.
#include <gtest/gtest.h>

#include "service/model/test_util.h"
#include "service/model/panel.h"
#include "shell/bridge/binding.h"
#include "shell/bridge/binding.h"
#include "shell/bridge/bridge.h"
#include "shell/bridge/bridge.h"

namespace brindell::service::model {
namespace {

using catalogtest::Fake;
using catalogtest::Harness;
using catalogtest::ManifestJSON;
using catalogtest::Record;

// Covers both ways in: a direct registry call and a whole bridge message. Two engines with one
// model each make a wrong filter show up as a wrong count or name.
TEST(ModelServicePanelTest, BoundOperationsAnswerThePanelInJSON) {
  Harness h;
  auto whisper = Fake("whisper-cpp");
  whisper->SetModels({Record(ManifestJSON("whisper-large", "asr", {"whisper-cpp"}))});
  auto llama = Fake("llama.cpp");
  llama->SetModels({Record(ManifestJSON("qwen", "text-generation", {"llama.cpp"}))});
  h.Build({whisper, llama});
  shell::ServiceRegistry registry;
  ASSERT_TRUE(registry.Register(NewModelFrontendService(h.service)));
  base::Context ctx;
  auto call = [&](const char* method, const nlohmann::json& args) {
    return registry.Call(ctx, "ModelService", method, args);
  };

  // The filter travels as a single string that itself holds JSON, inside the argument array. The
  // calls below pass a bare string instead, which the registry takes as well.
  auto listed = call("ListModels", nlohmann::json::array({R"({"type":"asr"})"}));
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["name"], "whisper-large");

  EXPECT_EQ(call("GetModelSupportedEngines", "qwen").value(),
            nlohmann::json::parse(R"([{"name":"llama.cpp","installed":true}])"));
  EXPECT_EQ(call("GetModelStatus", "qwen").value(), "stopped");

  // A page's call message, as every bridge transport hands it over.
  shell::EventHub events;
  // The args list becomes a JSON array, matched by position to scenario and strict. The context is
  // not part of it, because the shell supplies that itself.
  auto reply = shell::HandleBridgeMessage(
      registry, events, ctx,
      {{"kind", "call"}, {"id", 3}, {"service", "ModelService"}, {"method", "RecommendModelsByScenario"},
       {"args", {"asr", true}}});
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->contains("result")) << reply->dump();
  const nlohmann::json& recs = (*reply)["result"];
  ASSERT_EQ(recs.size(), 1u);
  // Strict is true here, so the row also had to pass the filter, which then numbered it 1.
  EXPECT_EQ(recs[0]["model_name"], "whisper-large");
  EXPECT_EQ(recs[0]["recommend_score"], 93.8);
  EXPECT_EQ(recs[0]["rank"], 1);

  // A bound method that fails hands its own error text through the registry unchanged.
  auto refused = call("UpdateModel", "qwen");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not implemented");
}

}  // namespace
}  // namespace brindell::service::model
