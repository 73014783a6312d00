/*
 * Builds real work services in a temporary folder, one with work off and one with it on, and
 * compares what the two providers show of them. The service that is off is asked through the
 * adapter and through the boot provider. The kinds the boot provider lists then serve as the
 * measure for the adapter over the service that is on.
 */
#include "desktop/wiring/work_providers.h"

#include "config/config.h"
#include "platform/keyring.h"
#include "service/work/service.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindell::desktop {
namespace {

std::shared_ptr<service::work::WorkService> NewService(const testkit::TempDir& dir, bool enabled) {
  auto cfg = std::make_shared<config::Config>();
  cfg->General.CacheDir = dir / "cache";
  config::WorkConfig work;
  work.Enabled = enabled;
  // The data folder's name depends on the flag because both services are alive at once in the
  // test; they share the cache folder only.
  auto svc = std::make_shared<service::work::WorkService>(
      service::work::ServiceOptions{.DataDir = dir / (enabled ? "data-on" : "data-off"),
                                    .Config = cfg,
                                    .Secrets = std::make_shared<platform::MemoryKeyring>()},
      work);
  EXPECT_TRUE(svc->InitRunner(base::Context()));
  return svc;
}

TEST(WorkProvidersTest, TheEnvironmentSeesNoToolchainsWhileWorkIsOffAndTheBootSeesThemAll) {
  testkit::TempDir dir;
  auto off = NewService(dir, false);
  environmentRuntimeProvider adapter(off);
  auto none = adapter.ListWorkToolchains(base::Context());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  auto refused = adapter.InstallWorkToolchain(base::Context(), "node", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "work service is disabled");
  // The result is dereferenced unchecked, so a null service has to give a successful empty list
  // and not an error.
  EXPECT_TRUE(environmentRuntimeProvider(nullptr).ListWorkToolchains(base::Context())->empty());

  // The boot stage asks the service itself, work on or off: the same kinds, in order.
  auto boot = NewWorkBootToolchainProvider(off);
  auto listed = boot->ListWorkToolchains(base::Context());
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> kinds;
  for (const auto& t : *listed) kinds.push_back(t.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"uv", "node", "pnpm", "git", "ffmpeg"}));

  auto on = NewService(dir, true);
  auto seen = environmentRuntimeProvider(on).ListWorkToolchains(base::Context());
  ASSERT_TRUE(seen) << seen.error().message();
  // This must be fatal: the loop below indexes seen by the positions of kinds.
  ASSERT_EQ(seen->size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ((*seen)[i].Kind, kinds[i]);
  EXPECT_TRUE(off->ServiceShutdown(base::Context()));
  EXPECT_TRUE(on->ServiceShutdown(base::Context()));
}

}  // namespace
}  // namespace brindell::desktop
