// The process-less kinds as the registry builds them from the shipped manifests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "manifest/loader.h"
#include "runtime/test_util.h"
#include "runtime/free_cloud/runtime.h"
#include "runtime/openai_compatible/runtime.h"
#include "runtime/registry.h"
#include "testing/http/fake_server.h"

namespace brindell::runtime::free_cloud {

using openai_compatible::OpenAICompatibleRuntime;
using openai_compatible::OpenAICompatibleRuntimeBuilder;
namespace {

namespace fs = std::filesystem;

TEST(CloudRegistryTest, ShippedKindsBuildAsBuiltinRuntimes) {
  const fs::path root = fs::temp_directory_path() / ("brindell-cloudreg-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  brindell::testkit::FakeServer fake;
  fake.RespondJSON("GET", "/v1/models", 200, {{"data", {{{"id", "m"}}}}});

  RuntimeBuilders builders;
  builders[std::string(kNameOpenAICompatible)] = OpenAICompatibleRuntimeBuilder();
  builders[std::string(kNameBrindellFree)] = BrindellFreeRuntimeBuilder({.base_url = fake.URL()});
  config::StorageConfig storage;
  storage.RuntimesDir = root.string();
  RuntimeDeps deps = testutil::FakeHost().Deps();
  deps.log_dir = (root / "logs").string();
  auto manager = GetRuntimeFactoryManager(manifest::NewManifestLoader({}), std::move(deps), storage, builders);
  ASSERT_NE(manager, nullptr);

  auto endpoint = manager->CreateRuntime(std::string(kNameOpenAICompatible), root.string());
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  ASSERT_NE(std::dynamic_pointer_cast<OpenAICompatibleRuntime>(*endpoint), nullptr);
  EXPECT_TRUE((*endpoint)->IsEnabled());
  RuntimeInfo info = (*endpoint)->GetInfo();
  EXPECT_EQ(info.Type, "openai-compatible");
  EXPECT_EQ(info.InstallStatus, "installed");
  EXPECT_EQ(info.CurrentVersion, "builtin");

  auto free = manager->CreateRuntime(std::string(kNameBrindellFree), root.string());
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_FALSE((*free)->IsEnabled());
  ASSERT_TRUE((*free)->Start(base::Context()));
  auto models = (*free)->ListModels(base::Context(), ModelFilter{});
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].Name, "brindell_free:m");
  EXPECT_EQ((*free)->GetInfo().InstalledVersions, std::vector<std::string>{"builtin"});

  free->reset();
  endpoint->reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace brindell::runtime::free_cloud
