#include "service/tokenrouter/service.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/file.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/fake_engine.h"

#include <filesystem>
#include <fstream>

namespace brindell::service::tokenrouter {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
}

ReleaseEntry HostEntry(const std::string& url, const std::string& sha) {
  return ReleaseEntry{.Version = "0.18.8",
                      .OS = "linux",
                      .Arch = "amd64",
                      .Sources = {{"local", url}},
                      .SHA256 = sha,
                      .Entry = "token-router"};
}

class ManifestScope {
 public:
  explicit ManifestScope(std::vector<ReleaseEntry> m) { SetManifestForTesting(std::move(m)); }
  ~ManifestScope() { SetManifestForTesting(std::nullopt); }
};

TEST(TokenRouterResolve, OverrideIsTheOnlyChoiceWhenSet) {
  testkit::TempDir tmp;
  const std::string data = tmp / "data";
  ManifestScope manifest({HostEntry("http://127.0.0.1:1/x", "")});
  const std::string installed = InstalledExecutablePath(data);
  ASSERT_EQ(installed, data + "/token-router/runtimes/0.18.8/token-router");
  Touch(installed);
  Touch(tmp.path() / "other" / "token-router");

  struct Case {
    std::optional<std::string> override;
    std::string want;  // a path, or the error's text
    bool ok;
  };
  const std::vector<Case> cases = {
      {tmp / "other", "BRINDELL_TOKEN_ROUTER_EXE not found: " + (tmp / "other"), false},
      {tmp / "missing", "BRINDELL_TOKEN_ROUTER_EXE not found: " + (tmp / "missing"), false},
      {"  " + (tmp / "other/token-router") + " ", tmp / "other/token-router", true},
      {std::nullopt, installed, true},
      {"   ", installed, true},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnv env(kOverrideEnv, c.override);
    auto got = ResolveExecutable(data);
    SCOPED_TRACE(c.override.value_or("(unset)"));
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }
}

TEST(TokenRouterResolve, NothingFoundNamesTheRemedy) {
  testkit::TempDir tmp;
  ManifestScope manifest({});
  testkit::ScopedEnv env(kOverrideEnv, std::nullopt);
  testkit::ScopedEnv self("BRINDELL_EXE", tmp / "app/brindell");
  // A router in the current folder is somebody else's: never taken.
  const fs::path was = fs::current_path();
  Touch(tmp.path() / "cwd" / "token-router");
  fs::current_path(tmp.path() / "cwd");
  auto got = ResolveExecutable(tmp / "data");
  fs::current_path(was);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "token-router executable not found (set BRINDELL_TOKEN_ROUTER_EXE or place under resources/token-router/)");

  // Beside BRINDELL_EXE it is found.
  Touch(tmp.path() / "app" / "resources" / "token-router" / "token-router");
  got = ResolveExecutable(tmp / "data");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, tmp / "app/resources/token-router/token-router");
}

TEST(TokenRouterInstall, BuiltInManifestHasNoLinuxRelease) {
  testkit::TempDir tmp;
  auto svc = NewService(tmp / "data", "", nullptr, 0);
  auto got = svc->EnsureInstalled(base::Context());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no token-router download manifest for linux/amd64");
}

TEST(TokenRouterInstall, InstallsFromTheReleaseServerWithItsDigest) {
  testkit::TempDir tmp;
  const std::string bytes = "#!/bin/sh\necho router\n";
  testkit::FakeWebService server(tmp.path() / "server", "release-server");
  ASSERT_TRUE(base::WriteFileAtomic(tmp.path() / "server" / "router.bin", bytes));
  ASSERT_TRUE(server.Start(
      {{"routes", {{{"method", "GET"}, {"path", "/token-router"}, {"replies", {{{"file", "router.bin"}}}}}}}}));
  const std::string url = server.URL() + "/token-router";
  const std::string digest = base::Sha256Hex(bytes);

  {
    ManifestScope manifest({HostEntry(url, std::string(64, '0'))});
    auto svc = NewService(tmp / "bad", tmp / "cache", nullptr, 0);
    auto got = svc->EnsureInstalled(base::Context());
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("sha256 mismatch"), std::string::npos) << got.error().message();
    EXPECT_FALSE(fs::exists(InstalledExecutablePath(tmp / "bad")));
  }

  ManifestScope manifest({HostEntry(url, digest)});
  auto svc = NewService(tmp / "data", tmp / "cache", nullptr, 0);
  auto got = svc->EnsureInstalled(base::Context());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, InstalledExecutablePath(tmp / "data"));
  EXPECT_EQ(base::ReadFile(*got).value(), bytes);
  EXPECT_TRUE(fs::exists(tmp.path() / "cache" / "token-router" / "token-router-0.18.8"));
  const auto downloads = server.Requests("GET", "/token-router").size();

  // Installed: no second download.
  got = svc->EnsureInstalled(base::Context());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(server.Requests("GET", "/token-router").size(), downloads);
}

TEST(TokenRouterService, DefaultsAndStatusBeforeAnyStart) {
  testkit::TempDir tmp;
  auto svc = NewService("  " + (tmp / "data") + " ", "", nullptr, 0);
  EXPECT_EQ(svc->GetBaseURL(base::Context()).value(), "http://127.0.0.1:16621");
  EXPECT_EQ(svc->homeDir(), tmp / "data/token-router");

  // Stopping what never started, twice, is fine.
  EXPECT_TRUE(svc->Stop(base::Context()));
  EXPECT_TRUE(svc->Stop(base::Context()));
  auto st = svc->GetStatus(base::Context());
  ASSERT_TRUE(st);
  EXPECT_EQ(ToJSON(*st).dump(), R"({"state":"stopped","base_url":"http://127.0.0.1:16621","home_dir":")" +
                                    (tmp / "data/token-router") + R"(","healthy":false})");

  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_FALSE(svc->GetStatus(ctx));
  EXPECT_FALSE(svc->GetBaseURL(ctx));
}

}  // namespace
}  // namespace brindell::service::tokenrouter
