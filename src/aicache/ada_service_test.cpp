#include "aicache/ada_service.h"

#include "aicache/test_util.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace brindell::aicache {
namespace {

using testkit::FakeMachine;

TEST(ServiceTextTest, BinaryPathParsingAndComparison) {
  EXPECT_EQ(ParseSCBinaryPathName("SERVICE_NAME: ada_service\r\n        BINARY_PATH_NAME   : \"C:\\R\\ada.exe\" -svc\r\n"),
            "\"C:\\R\\ada.exe\" -svc");
  EXPECT_EQ(ParseSCBinaryPathName("        BINARY_PATH_NAME   no colon here\n"), "");
  EXPECT_EQ(ParseSCBinaryPathName("TYPE : 10\n"), "");

  struct Case {
    const char* in;
    const char* exe;
  } cases[] = {
      {"\"C:\\Program Files\\R\\ada.exe\" -svc", "C:\\Program Files\\R\\ada.exe"},
      {"\"C:\\unterminated\\ada.exe", "C:\\unterminated\\ada.exe"},
      {"C:\\Tools\\ada.exe --flag", "C:\\Tools\\ada.exe"},
      {"C:\\Tools\\ADA.EXE --flag", "C:\\Tools\\ADA.EXE"},
      {"/opt/ada run", "/opt/ada"},
      {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractWindowsServiceExecutable(c.in), c.exe) << c.in;

  EXPECT_TRUE(SameWindowsPath(ExtractWindowsServiceExecutable("\"C:\\Program Files\\R\\ada.exe\" -svc"),
                              "C:\\program files\\r\\ada.exe"));
  EXPECT_TRUE(SameWindowsPath("\\\\?\\C:\\R\\ada.exe", "c:\\r\\ada.exe"));
  EXPECT_TRUE(SameWindowsPath("\\??\\\\\\?\\C:\\R\\.\\x\\..\\ada.exe", "C:/R/ada.exe"));
  EXPECT_FALSE(SameWindowsPath("C:\\R\\ada.exe", "C:\\S\\ada.exe"));
  EXPECT_FALSE(SameWindowsPath("", ""));
  EXPECT_EQ(NormalizeWindowsServicePath("  \\\\?\\\\??\\C:\\x "), "C:\\x");

  EXPECT_TRUE(SameServicePath("/var/lib/brindell/ada_service/ada.exe", "/var/lib/brindell/./ada_service/ada.exe"));
  EXPECT_FALSE(SameServicePath("/var/lib/Brindell/ada.exe", "/var/lib/brindell/ada.exe"));  // case counts here

  EXPECT_EQ(QuoteWindowsServiceBinPath("\"C:\\a b\\ada.exe\""), "\"C:\\a b\\ada.exe\"");
  EXPECT_EQ(QuoteWindowsServiceBinPath("C:\\a b\\ada.exe"), "\"C:\\a b\\ada.exe\"");
  EXPECT_EQ(QuoteWindowsServiceBinPath("/a\"b/ada.exe"), "\"/a\\\"b/ada.exe\"");
}

struct AdaFixture : ::testing::Test {
  FakeMachine fm;
  fs::path dir;
  fs::path install;
  std::string digest;

  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "aicache-ada-XXXXXX").string();
    dir = mkdtemp(t.data());
    install = dir / "runtime";
    ASSERT_TRUE(base::MakeDirs(install));
    ASSERT_TRUE(base::WriteFileAtomic(install / "ada.exe", "vendor binary", 0755));
    digest = base::Sha256Hex("vendor binary");
    fm.m.ada_trusted_dir = dir / "trusted";
    fm.m.ada_expected_sha256 = [this](const fs::path& d) -> base::Result<std::string> {
      if (d != install) return base::Err("unknown install {}", d.string());
      return digest;
    };
    detail::ResetForcedFirstEnsure();
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string Registered() const { return "\"" + (dir / "trusted" / "ada.exe").string() + "\""; }
};

TEST_F(AdaFixture, EnsureRegistersTheVerifiedCopyAndLeavesARunningServiceAlone) {
  ASSERT_TRUE(EnsurePhisonAdaService(fm.m, base::Context(), " " + install.string() + " ", true));
  EXPECT_EQ(fm.services->log, (std::vector<std::string>{"stop", "delete", "create " + Registered() + " auto", "start"}));
  EXPECT_EQ(*base::ReadFile(dir / "trusted" / "ada.exe"), "vendor binary");
  EXPECT_FALSE(fs::exists(dir / "trusted" / "ada.exe.tmp"));

  fm.services->log.clear();
  ASSERT_TRUE(EnsurePhisonAdaService(fm.m, base::Context(), install.string(), false));
  EXPECT_EQ(fm.services->log, std::vector<std::string>{"query"});

  // Registered elsewhere, or stopped: re-created.
  fm.services->services["ada_service"].binary_path = "\"/home/user/ada.exe\"";
  fm.services->log.clear();
  ASSERT_TRUE(EnsurePhisonAdaService(fm.m, base::Context(), install.string(), false));
  EXPECT_EQ(fm.services->log,
            (std::vector<std::string>{"query", "stop", "delete", "create " + Registered() + " auto", "start"}));
}

TEST_F(AdaFixture, EnsureRefusals) {
  fm.launcher->elevated = false;
  auto st = EnsurePhisonAdaService(fm.m, base::Context(), install.string(), false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "administrator permission is required to manage ada_service");
  fm.launcher->elevated = base::Result<bool>(base::Err("token query failed"));
  EXPECT_EQ(EnsurePhisonAdaService(fm.m, base::Context(), install.string(), false).error().message(),
            "check elevation: token query failed");
  fm.launcher->elevated = true;

  EXPECT_EQ(EnsurePhisonAdaService(fm.m, base::Context(), "  ", false).error().message(), "install path is empty");
  st = EnsurePhisonAdaService(fm.m, base::Context(), (dir / "none").string(), false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "ada.exe not found at " + (dir / "none" / "ada.exe").string() + ": "));

  digest = base::Sha256Hex("another build");
  st = EnsurePhisonAdaService(fm.m, base::Context(), install.string(), true);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("expected " + digest), std::string::npos) << st.error().message();
  EXPECT_FALSE(fs::exists(dir / "trusted" / "ada.exe"));
  EXPECT_FALSE(fs::exists(dir / "trusted" / "ada.exe.tmp"));

  fm.m.ada_expected_sha256 = [](const fs::path&) -> base::Result<std::string> { return base::Err("no manifest"); };
  st = EnsurePhisonAdaService(fm.m, base::Context(), install.string(), true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refusing to register " + (install / "ada.exe").string() + ": no manifest");

  fm.m.ada_require_root_owned = true;  // a temporary folder is not root-owned and closed to others
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_EQ(EnsurePhisonAdaService(fm.m, ctx, install.string(), true).error().message(), "context canceled");
  digest = base::Sha256Hex("vendor binary");
  fm.m.ada_expected_sha256 = [this](const fs::path&) -> base::Result<std::string> { return digest; };
  st = EnsurePhisonAdaService(fm.m, base::Context(), install.string(), true);  // below the shared /tmp
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("is not a root-owned folder closed to others"), std::string::npos);
  EXPECT_TRUE(fm.services->log.empty());

  fm.services->fail_create = true;
  fm.m.ada_require_root_owned = false;
  st = EnsurePhisonAdaService(fm.m, base::Context(), install.string(), true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "create failed");
}

TEST_F(AdaFixture, RemoveNeedsElevationAndIgnoresMissingService) {
  ASSERT_TRUE(StopAndDeletePhisonAdaService(fm.m, base::Context()));
  EXPECT_EQ(fm.services->log, (std::vector<std::string>{"stop", "delete"}));
  fm.launcher->elevated = false;
  EXPECT_EQ(StopAndDeletePhisonAdaService(fm.m, base::Context()).error().message(),
            "administrator permission is required to manage ada_service");
}

TEST_F(AdaFixture, NonASCIIFoldersGoThroughTheJunction) {
  fs::path odd = dir / "模型";
  ASSERT_TRUE(base::MakeDirs(odd));
  fm.m.junction_maker = [this](const std::string& p) -> base::Result<std::string> {
    EXPECT_EQ(p, (dir / "模型").string());
    return (dir / "link").string();
  };
  EXPECT_EQ(*PreparePhisonAdaServiceInstallPath(fm.m, odd.string()), (dir / "link").string());
  EXPECT_EQ(*PreparePhisonAdaServiceInstallPath(fm.m, install.string() + "/"), install.string());

  fm.m.junction_maker = [](const std::string&) -> base::Result<std::string> { return std::string("/tmp/链接"); };
  EXPECT_EQ(PreparePhisonAdaServiceInstallPath(fm.m, odd.string()).error().message(),
            "phison ada_service junction path is not ASCII: /tmp/链接");
  fm.m.junction_maker = [](const std::string&) -> base::Result<std::string> { return base::Err("link failed"); };
  EXPECT_EQ(PreparePhisonAdaServiceInstallPath(fm.m, odd.string()).error().message(),
            "create ASCII junction for phison ada_service: link failed");
}

TEST_F(AdaFixture, SelfExecForcesTheFirstEnsureOfTheProcess) {
  const std::string exe = "/opt/brindell/brindell";
  const std::string base_args = exe + " aicache ada-service ensure --install-path /rt";
  ASSERT_TRUE(RunPhisonAdaServiceEnsure(fm.m, base::Context(), exe, "/rt"));
  ASSERT_TRUE(RunPhisonAdaServiceEnsure(fm.m, base::Context(), exe, "/rt"));
  EXPECT_EQ(fm.launcher->log, (std::vector<std::string>{"run " + base_args + " --force-restart", "run " + base_args}));

  // A failed forced ensure is followed by another forced one.
  detail::ResetForcedFirstEnsure();
  fm.launcher->log.clear();
  platform::CommandResult failed;
  failed.status.code = 2;
  failed.output = "  sc create failed  \n";
  fm.launcher->run_result = failed;
  auto st = RunPhisonAdaServiceEnsure(fm.m, base::Context(), exe, "/rt");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "phison ada service helper failed: exit status 2: sc create failed");
  fm.launcher->run_result = testkit::FakeLauncher::Exited(0);
  ASSERT_TRUE(RunPhisonAdaServiceEnsure(fm.m, base::Context(), exe, "/rt"));
  EXPECT_EQ(fm.launcher->log.back(), "run " + base_args + " --force-restart");

  // A helper that cannot start, or fails without a word, ends with its cause.
  const base::Error spawn_failed("fork/exec " + exe + ": permission denied");
  fm.launcher->run_result = tl::unexpected(spawn_failed);
  st = RunAICacheServiceHelper(fm.m, base::Context(), exe, {"aicache", "ada-service", "remove"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "phison ada service helper failed: fork/exec " + exe + ": permission denied");
  EXPECT_TRUE(base::Is(st.error(), spawn_failed));
  platform::CommandResult silent;
  silent.status.code = 3;
  silent.output = " \n";
  fm.launcher->run_result = silent;
  st = RunAICacheServiceHelper(fm.m, base::Context(), exe, {"aicache", "ada-service", "remove"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "phison ada service helper failed: exit status 3");

  // Not elevated: the elevated start is awaited instead.
  fm.launcher->elevated = false;
  fm.launcher->elevated_result = base::Err("elevated helper exited with code 5");
  st = RunPhisonAdaServiceRemove(fm.m, base::Context(), exe);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "elevated helper exited with code 5");
  EXPECT_EQ(fm.launcher->log.back(), "elevated " + exe + " aicache ada-service remove");
}

}  // namespace
}  // namespace brindell::aicache

namespace brindell::aicache {
namespace {

// The awaited elevated start, with a stand-in for pkexec that runs the program directly.
TEST(LauncherTest, ElevatedRunReportsExitCodeAndEndsWithItsContext) {
  std::string t = (fs::temp_directory_path() / "aicache-launch-XXXXXX").string();
  fs::path dir = mkdtemp(t.data());
  fs::path fake = dir / "pkexec";
  ASSERT_TRUE(base::WriteFileAtomic(fake, "#!/bin/sh\nexec \"$@\"\n", 0755));
  auto launcher = NewLinuxLauncher(fake);
  EXPECT_TRUE(launcher->RunElevatedAndWait(base::Context(), "/bin/sh", {"-c", "exit 0"}));
  auto st = launcher->RunElevatedAndWait(base::Context(), "/bin/sh", {"-c", "exit 5"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "elevated helper exited with code 5");

  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  st = launcher->RunElevatedAndWait(ctx, "/bin/sh", {"-c", "sleep 60"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  auto missing = NewLinuxLauncher(dir / "none")->RunElevatedAndWait(base::Context(), "/bin/true", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "elevation is not available: " + (dir / "none").string() + " not found");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brindell::aicache
