#include "runtime/free_cloud/runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include "net/client/client.h"
#include "platform/keyring.h"
#include "runtime/server/start_error.h"
#include "runtime/test_util.h"
#include "runtime/openai_compatible/runtime.h"
#include "testing/http/fake_server.h"

namespace brindell::runtime::free_cloud {
namespace {

namespace fs = std::filesystem;
using base::Json;
using brindell::testkit::FakeServer;
using brindell::testkit::Reply;

class FreeCloudTest : public ::testing::Test {
 protected:
  FreeCloudTest() {
    std::string tmpl = (fs::temp_directory_path() / "brindell-free-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
  }
  ~FreeCloudTest() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::shared_ptr<BrindellFreeRuntime> Make(BrindellFreeSettings settings) {
    auto args = testutil::Args(root_, manifest::RuntimeManifest{}, "brindell_free");
    auto made = CreateInitializedRuntime(std::move(args), BrindellFreeRuntimeBuilder(std::move(settings)));
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return nullptr;
    auto rt = std::dynamic_pointer_cast<BrindellFreeRuntime>(*made);
    rt->SetModelCatalogInvalidate([this](const Name& kind) {
      std::lock_guard lock(invalidated_mu_);
      invalidated_.push_back(kind);
    });
    return rt;
  }

  static std::vector<std::string> Names(const std::vector<ModelInfo>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.Name);
    return out;
  }

  std::vector<Name> Invalidated() {
    std::lock_guard lock(invalidated_mu_);
    return invalidated_;
  }

  std::string root_;
  FakeServer fake_;
  std::mutex invalidated_mu_;  // guards invalidated_
  std::vector<Name> invalidated_;
};

TEST_F(FreeCloudTest, SyncsModelsFromTheServiceList) {
  fake_.RespondJSON("GET", "/v1/models", 200,
                    {{"object", "list"}, {"data", {{{"id", "b"}}, {{"id", "a"}, {"owned_by", "x"}}, {{"id", "  "}}}}});
  auto rt = Make({.base_url = fake_.URL("/") + "//", .api_key = " sk-free-0123456789abcdef "});
  ASSERT_TRUE(rt);
  EXPECT_FALSE(rt->IsEnabled());
  ASSERT_TRUE(rt->Start(base::Context()));
  EXPECT_EQ(rt->Status(), "running");

  ASSERT_EQ(fake_.CountPath("/v1/models"), 1u);
  EXPECT_EQ(fake_.Requests().back().header.Get("Authorization"), "Bearer sk-free-0123456789abcdef");
  EXPECT_FALSE(Invalidated().empty());

  auto list = rt->ListModels(base::Context(), ModelFilter{});
  ASSERT_TRUE(list);
  ASSERT_EQ(Names(*list), (std::vector<std::string>{"brindell_free:a", "brindell_free:b"}));
  const ModelInfo& a = (*list)[0];
  EXPECT_EQ(a.Type, "text-generation");
  EXPECT_EQ(a.Status, "installed");
  EXPECT_EQ(a.Origin, "remote");
  EXPECT_EQ(a.ImportMode, "external_ref");
  EXPECT_EQ(a.Vendor, "cloud");
  EXPECT_EQ(a.Author, "Brindell Free");
  EXPECT_EQ(a.DisplayName.at("en"), "a");
  EXPECT_EQ(a.Description.at("en"), "Brindell free cloud model");
  EXPECT_EQ(a.InferenceEngines, std::vector<std::string>{"brindell_free"});
  EXPECT_EQ(a.RuntimeInfo.RunStatus, "running");
  EXPECT_FALSE(a.RuntimeInfo.StartTime.IsZero());
  EXPECT_EQ(a.Parameters["base_url"], fake_.URL());
  EXPECT_EQ(a.Parameters["model_id"], "a");
  EXPECT_EQ(a.Parameters["provider"], "brindell_free");
  EXPECT_EQ(a.Parameters["api_key_configured"], true);
  EXPECT_FALSE(a.Parameters.contains("api_key"));
  base::OrderedJson j = a;
  EXPECT_EQ(j.dump().find("sk-free"), std::string::npos);
  // The manifest keeps the key for the forwarding code.
  EXPECT_EQ(a.Manifest->parameters["api_key"], "sk-free-0123456789abcdef");
  // The entries are valid endpoint models.
  EXPECT_TRUE(rt->StartModel(base::Context(), a, 0, Json::object()));

  auto one = rt->GetModelInfo("brindell_free:b");
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->Parameters.contains("api_key"));
  auto missing = rt->GetModelInfo("BRINDELL_FREE:b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Model Not Exists");

  RuntimeInfo info = rt->GetInfo();
  EXPECT_EQ(info.Version, "builtin");
  EXPECT_EQ(info.InstallStatus, "installed");
  EXPECT_EQ(info.InstalledVersions, std::vector<std::string>{"builtin"});
}

TEST_F(FreeCloudTest, ListingFilters) {
  fake_.RespondJSON("GET", "/v1/models", 200, {{"data", {{{"id", "m1"}}, {{"id", "m2"}}}}});
  auto rt = Make({.base_url = fake_.URL()});
  ASSERT_TRUE(rt && rt->Start(base::Context()));
  struct Case {
    ModelFilter filter;
    std::size_t want;
  };
  const Case cases[] = {
      {ModelFilter{.InferenceEngine = "BRINDELL_FREE"}, 2},
      {ModelFilter{.Runtime = "brindell_free"}, 2},
      {ModelFilter{.InferenceEngine = "llama.cpp"}, 0},
      {ModelFilter{.InferenceEngine = "llama.cpp", .Runtime = "brindell_free"}, 0},
      {ModelFilter{.Type = "text-generation"}, 2},
      {ModelFilter{.Type = "Text-Generation"}, 0},
      {ModelFilter{.Installed = true}, 2},
      {ModelFilter{.Author = "  brindell free "}, 2},
      {ModelFilter{.Author = "someone"}, 0},
  };
  for (const auto& c : cases) {
    auto list = rt->ListModels(base::Context(), c.filter);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), c.want) << base::OrderedJson(c.filter).dump();
  }
}

TEST_F(FreeCloudTest, SyncOnlyInvalidatesAndListingsStayCheap) {
  fake_.RespondJSON("GET", "/v1/models", 200, {{"data", {{{"id", "m1"}}, {{"id", "m2"}}}}});
  auto args = testutil::Args(root_, manifest::RuntimeManifest{}, "brindell_free");
  args.deps.log_dir = (fs::path(root_) / "logs").string();
  std::atomic<int> detections{0};
  args.deps.detect_vendor = [&] {
    detections++;
    return std::string("cpu");
  };
  // Built by hand: no background catalogue refresh runs beside the test.
  BrindellFreeRuntime rt(std::move(args), {.base_url = fake_.URL()});
  ASSERT_TRUE(InitializeRuntime(rt));
  int invalidated = 0;
  rt.SetModelCatalogInvalidate([&](const Name&) { invalidated++; });
  rt.Log()->ResetRecentLog();
  ASSERT_TRUE(rt.Start(base::Context()));
  EXPECT_EQ(invalidated, 1);
  // The list lives in memory: syncing it does not walk the models folder.
  EXPECT_EQ(rt.Log()->RecentRuntimeLogText().find("触发模型刷新"), std::string::npos);

  detections = 0;
  for (int i = 0; i < 3; ++i) {
    auto list = rt.ListModels(base::Context(), ModelFilter{});
    ASSERT_TRUE(list && list->size() == 2);
    ASSERT_TRUE(rt.GetModelInfo("brindell_free:m1"));
  }
  EXPECT_EQ(detections.load(), 0);
  EXPECT_EQ(rt.Meta(), Json::object());  // no variant metadata was built for a listing
}

TEST_F(FreeCloudTest, WithoutKeyNoAuthorizationIsSent) {
  fake_.RespondJSON("GET", "/v1/models", 200, {{"data", {{{"id", "m"}}}}});
  auto rt = Make({.base_url = fake_.URL(), .api_key = "   "});
  ASSERT_TRUE(rt && rt->Start(base::Context()));
  ASSERT_EQ(fake_.RequestCount(), 1u);
  EXPECT_EQ(fake_.Requests().back().header.Get("Authorization"), "");
  auto list = rt->ListModels(base::Context(), ModelFilter{});
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].Parameters["api_key_configured"], false);
}

TEST_F(FreeCloudTest, FailedSyncKeepsTheListAndStartSucceeds) {
  fake_.RespondSequence(
      "GET", "/v1/models",
      {Reply{.body = R"({"data":[{"id":"keep"}]})"}, Reply{.status = 503, .body = "down"}, Reply{.body = "not json"},
       Reply{.body = R"({"data":"nope"})"}, Reply{.body = R"({"data":[]})"}});
  auto rt = Make({.base_url = fake_.URL()});
  ASSERT_TRUE(rt && rt->Start(base::Context()));
  ASSERT_EQ(rt->ListModels(base::Context(), {})->size(), 1u);

  auto st = rt->refreshRemoteModels(base::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "GET /v1/models returned HTTP 503");
  ASSERT_TRUE(rt->Start(base::Context()));  // undecodable body: logged only
  EXPECT_EQ(rt->Status(), "running");
  EXPECT_FALSE(rt->refreshRemoteModels(base::Context()));
  EXPECT_EQ(Names(*rt->ListModels(base::Context(), {})), std::vector<std::string>{"brindell_free:keep"});

  // An empty list replaces the earlier one.
  ASSERT_TRUE(rt->refreshRemoteModels(base::Context()));
  EXPECT_TRUE(rt->ListModels(base::Context(), {})->empty());
}

TEST_F(FreeCloudTest, UnreachableOrUnsetServiceIsReportedCleanly) {
  auto unset = Make({});
  ASSERT_TRUE(unset && unset->Start(base::Context()));
  auto st = unset->refreshRemoteModels(base::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "brindell_free base_url is empty");
  EXPECT_TRUE(unset->ListModels(base::Context(), {})->empty());

  // A port nothing listens on any more.
  std::string dead_url;
  {
    FakeServer gone;
    dead_url = gone.URL();
  }
  auto dead = Make({.base_url = dead_url});
  ASSERT_TRUE(dead && dead->Start(base::Context()));
  EXPECT_FALSE(dead->refreshRemoteModels(base::Context()));

  // The key is not sent in clear beyond this machine, and only http(s) is used.
  auto plain = Make({.base_url = "http://free.example.com", .api_key = "k"});
  st = plain->refreshRemoteModels(base::Context());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("plain http"), std::string::npos);
  for (const char* url : {"file:///etc", "ftp://free.example.com"}) {
    auto other = Make({.base_url = url});
    EXPECT_FALSE(other->refreshRemoteModels(base::Context())) << url;
  }

  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_FALSE(dead->Start(ctx));
  EXPECT_FALSE(dead->Stop(ctx));
  auto started = dead->StartModel(ctx, ModelInfo{}, 0, Json::object());
  ASSERT_FALSE(started);
  EXPECT_EQ(AsStartModelError(started.error())->Code, "CONTEXT_CANCELED");
  ModelInfo incomplete;
  incomplete.Name = "brindell_free:x";
  incomplete.Parameters = {{"base_url", dead_url}};
  started = dead->StartModel(base::Context(), incomplete, 0, Json::object());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "openai-compatible model brindell_free:x missing base_url or model_id");
  ASSERT_TRUE(dead->Stop(base::Context()));
  EXPECT_EQ(dead->Status(), "stopped");
  ASSERT_TRUE(dead->StopModel(base::Context(), "m"));
  EXPECT_EQ(dead->Status(), "running");
}

TEST(FreeCloudSettingsTest, KeyComesFromTheKeyring) {
  platform::MemoryKeyring keyring;
  auto none = BrindellFreeSettingsFromKeyring(&keyring, "https://free.example");
  EXPECT_EQ(none.base_url, "https://free.example");
  EXPECT_EQ(none.api_key, "");
  ASSERT_TRUE(keyring.Set(openai_compatible::kEndpointKeyringService, kBrindellFreeKeyringAccount, "sk"));
  EXPECT_EQ(BrindellFreeSettingsFromKeyring(&keyring, "").api_key, "sk");
  EXPECT_EQ(BrindellFreeSettingsFromKeyring(nullptr, "").api_key, "");
}

}  // namespace
}  // namespace brindell::runtime::free_cloud
