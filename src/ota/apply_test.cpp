// The apply helper's checks and its elevation fallbacks, called in this
// process with a replaced elevated launcher and elevation query.
#include "ota/apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/errno_detail.h"
#include "base/file.h"
#include "ota/command.h"
#include "ota/test_util.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace brindell::ota {
namespace {

namespace fs = std::filesystem;
using testutil::UnwritableFolder;

TEST(VerifyPackageSignatureTest, AcceptsOnlyTheExpectedDigest) {
  testkit::TempDir tmp;
  const fs::path pkg = tmp.path() / "pkg.tar.gz";
  ASSERT_TRUE(base::WriteFileAtomic(pkg, "package bytes"));
  const std::string good = base::Sha256Hex("package bytes");
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(VerifyPackageSignature(pkg.string(), good));
  EXPECT_TRUE(VerifyPackageSignature(pkg.string(), upper));
  struct Case {
    std::string path;
    std::string sha256;
    std::string why;
  } cases[] = {
      {pkg.string(), "", "no sha256 digest was given"},
      {pkg.string(), "abc", "the sha256 digest is not 64 hexadecimal digits"},
      {pkg.string(), std::string(64, 'z'), "the sha256 digest is not 64 hexadecimal digits"},
      {pkg.string(), std::string(64, '0'), "sha256 " + good + " is not the expected " + std::string(64, '0')},
      {(tmp.path() / "missing").string(), good, ""},
  };
  for (const Case& c : cases) {
    auto st = VerifyPackageSignature(c.path, c.sha256);
    ASSERT_FALSE(st) << c.sha256;
    EXPECT_EQ(st.error().message().rfind("package signature check failed: " + c.why, 0), 0u) << st.error().message();
  }
}

TEST(IsAccessDeniedTest, FindsTheErrnoAnywhereInTheChain) {
  EXPECT_TRUE(IsAccessDenied(base::Wrap(base::ErrnoError("mkdir x", EACCES), "staging folder: {}")));
  EXPECT_TRUE(IsAccessDenied(base::Wrap(base::Wrap(base::ErrnoError("rename", EPERM), "a: {}"), "b: {}")));
  EXPECT_FALSE(IsAccessDenied(base::ErrnoError("open", ENOENT)));
  EXPECT_FALSE(IsAccessDenied(base::Error("Permission denied")));  // the text alone is no errno

  // A start error names its errno too: a file without the execute bit.
  testkit::TempDir tmp;
  const fs::path plain = tmp.path() / "plain";
  ASSERT_TRUE(base::WriteFileAtomic(plain, "#!/bin/sh\n", 0644));
  platform::StartOptions o;
  o.executable = plain;
  auto p = platform::StartProcess(o);
  ASSERT_FALSE(p);
  EXPECT_TRUE(IsAccessDenied(p.error())) << p.error().message();
}

// The launcher calls one test saw, and the elevation answer it gives.
struct Elevation {
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  bool elevated = false;

  ApplyDeps Deps() {
    ApplyDeps d;
    d.is_elevated = [this]() -> base::Result<bool> { return elevated; };
    d.launcher = [this](const fs::path& exe, const std::vector<std::string>& args) -> base::Status {
      calls.emplace_back(exe.string(), args);
      return base::Ok();
    };
    return d;
  }
};

TEST(SpawnOtaApplyDetachedTest, AnUnwritableTempFolderAsksTheElevatedLauncherOnceUnlessElevated) {
  testkit::TempDir tmp;
  UnwritableFolder locked(tmp.path() / "locked");
  if (!locked.ok()) GTEST_SKIP() << "cannot make a folder unwritable here";
  const fs::path self = tmp.path() / "brindell";
  ASSERT_TRUE(base::WriteFileAtomic(self, "program", 0755));
  const std::string temp = (locked.path() / "tmp").string();

  Elevation user;
  ASSERT_TRUE(SpawnOtaApplyDetached(self.string(), "/opt/app/brindell", "/tmp/p.tar.gz", "ab", temp, user.Deps()));
  ASSERT_EQ(user.calls.size(), 1u);
  EXPECT_EQ(user.calls[0].first, self.string());
  EXPECT_EQ(user.calls[0].second,
            (std::vector<std::string>{"ota", "apply", "--target", "/opt/app/brindell", "--package", "/tmp/p.tar.gz",
                                      "--sha256", "ab", "--temp-dir", temp}));

  Elevation root;
  root.elevated = true;
  auto st = SpawnOtaApplyDetached(self.string(), "/opt/app/brindell", "/tmp/p.tar.gz", "ab", temp, root.Deps());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("temp dir: ", 0), 0u) << st.error().message();
  EXPECT_TRUE(root.calls.empty());

  // A declined prompt is reported around the first error.
  Elevation declined;
  ApplyDeps d = declined.Deps();
  d.launcher = [](const fs::path&, const std::vector<std::string>&) -> base::Status {
    return base::Err("the user declined");
  };
  st = SpawnOtaApplyDetached(self.string(), "/opt/app/brindell", "/tmp/p.tar.gz", "ab", temp, d);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("; elevation relaunch failed: the user declined"), std::string::npos);
}

TEST(RunOtaApplyTest, AnUnwritableParentOfTheProgramFolderRelaunchesElevatedOnceUnlessElevated) {
  testkit::TempDir tmp;
  const fs::path program = tmp.path() / "locked" / "app";
  fs::create_directories(program);
  ASSERT_TRUE(base::WriteFileAtomic(program / "brindell", "old", 0755));
  const fs::path pkg = tmp.path() / "pkg.tar.gz";
  ASSERT_TRUE(base::WriteFileAtomic(pkg, "package"));
  UnwritableFolder locked(tmp.path() / "locked");
  if (!locked.ok()) GTEST_SKIP() << "cannot make a folder unwritable here";
  ApplyFlags flags{(program / "brindell").string(), pkg.string(), base::Sha256Hex("package"),
                   (tmp.path() / "tmp").string()};

  Elevation user;
  ASSERT_TRUE(RunOtaApply(flags, user.Deps()));
  ASSERT_EQ(user.calls.size(), 1u);
  EXPECT_EQ(user.calls[0].first, platform::CurrentExecutable()->string());
  EXPECT_EQ(user.calls[0].second, platform::CurrentArguments());

  Elevation root;
  root.elevated = true;
  auto st = RunOtaApply(flags, root.Deps());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("staging folder: ", 0), 0u) << st.error().message();
  EXPECT_TRUE(root.calls.empty());
  EXPECT_EQ(base::ReadFile(program / "brindell").value_or(""), "old");
}

TEST(RunOtaApplyTest, RequiresTargetAndPackage) {
  Elevation e;
  for (const ApplyFlags& f : {ApplyFlags{"", "/p", "", "/t"}, ApplyFlags{"/x", "", "", "/t"}}) {
    auto st = RunOtaApply(f, e.Deps());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "--target and --package are required");
  }
  EXPECT_TRUE(e.calls.empty());
}

class UpdateAndRestartTest : public testutil::UpdaterTest {};

TEST_F(UpdateAndRestartTest, AnEndedContextStartsNoHelper) {
  auto u = Make();
  ASSERT_TRUE(u);
  cfg_->Storage.TempDir = (tmp_.path() / "tmp").string();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto st = u->UpdateAndRestart(ctx, (tmp_.path() / "pkg.tar.gz").string(), std::string(64, '0'));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceledCode)) << st.error().message();
  EXPECT_FALSE(fs::exists(tmp_.path() / "tmp"));
}

}  // namespace
}  // namespace brindell::ota
