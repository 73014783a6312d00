// The apply helper's checks and its elevation fallbacks, called in this
// process with a replaced elevated launcher and elevation query.
#include "ota/apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/error/errno_detail.h"
#include "base/file.h"
#include "ota/command.h"
#include "ota/test_util.h"
#include "platform/process/process.h"
#include "testing/common/temp_dir.h"
#include "testing/common/update_key.h"
#include "testing/common/wait.h"

namespace brindell::ota {
namespace {

namespace fs = std::filesystem;
using testutil::UnwritableFolder;

// The packages in this test all hold the same bytes, so one digest fits them all. A refusal of the
// foreign, cut or bare package given that digest can therefore only come from its signature.
TEST(VerifyPackageSignatureTest, AcceptsOnlyTheExpectedDigestSignedByThePublisher) {
  testkit::TempDir tmp;
  testutil::PointUpdatesAt("https://updates.brindell.invalid");
  const fs::path pkg = tmp.path() / "pkg.tar.gz";
  ASSERT_TRUE(base::WriteFileAtomic(pkg, "package bytes"));
  ASSERT_TRUE(testkit::SignUpdatePackage(pkg));
  const std::string good = base::Sha256Hex("package bytes");
  // The digest is accepted in upper case too, so an update record may spell its hex either way.
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(VerifyPackageSignature(pkg.string(), good));
  EXPECT_TRUE(VerifyPackageSignature(pkg.string(), upper));
  // Same bytes, signed by someone else; and a signature cut short.
  const fs::path foreign = tmp.path() / "foreign.tar.gz";
  ASSERT_TRUE(base::WriteFileAtomic(foreign, "package bytes"));
  ASSERT_TRUE(testkit::SignUpdatePackage(foreign, testkit::OtherUpdateSeed()));
  const fs::path cut = tmp.path() / "cut.tar.gz";
  // The digest of this package is right and its signature comes from the publisher's key, but only
  // 63 of the 64 bytes are kept, so the length alone must refuse it.
  ASSERT_TRUE(base::WriteFileAtomic(cut, "package bytes"));
  ASSERT_TRUE(base::WriteFileAtomic(cut.string() + ".sig", base::ReadFile(pkg.string() + ".sig")->substr(0, 63)));
  const fs::path bare = tmp.path() / "bare.tar.gz";
  // No ".sig" file is written beside this one.
  ASSERT_TRUE(base::WriteFileAtomic(bare, "package bytes"));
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
      {foreign.string(), good, "the package is not signed by this program's publisher"},
      {cut.string(), good, cut.string() + ".sig is not a 64-byte signature"},
      {bare.string(), good, "the package has no signature " + bare.string() + ".sig"},
  };
  // The expected reason is compared as a prefix, so text after it is free. The missing package has
  // an empty reason: for it only "package signature check failed: " is fixed, not the error of the
  // failed read.
  for (const Case& c : cases) {
    auto st = VerifyPackageSignature(c.path, c.sha256);
    ASSERT_FALSE(st) << c.why;
    EXPECT_EQ(st.error().message().rfind("package signature check failed: " + c.why, 0), 0u) << st.error().message();
  }

  // A build without the key accepts nothing, not even the publisher's package.
  config::BuildValues v = config::GetBuildValues();
  // Only the key is cleared and the other build values stay, so the package accepted at the top of
  // the test is now refused for the missing key alone.
  v.UpdatePublicKey.clear();
  config::SetBuildValuesForTesting(v);
  auto st = VerifyPackageSignature(pkg.string(), good);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), std::string("package signature check failed: ") + kNoUpdateKeyMessage);
  // The build values are shared by the whole process; dropping the override keeps the cleared key
  // from reaching later tests.
  config::SetBuildValuesForTesting(std::nullopt);
}

TEST(IsAccessDeniedTest, FindsTheErrnoAnywhereInTheChain) {
  EXPECT_TRUE(IsAccessDenied(base::Wrap(base::ErrnoError("mkdir x", EACCES), "staging folder: {}")));
  // EPERM sits under two wraps here, so looking at the outermost error or one level below it would
  // not find it.
  EXPECT_TRUE(IsAccessDenied(base::Wrap(base::Wrap(base::ErrnoError("rename", EPERM), "a: {}"), "b: {}")));
  EXPECT_FALSE(IsAccessDenied(base::ErrnoError("open", ENOENT)));
  EXPECT_FALSE(IsAccessDenied(base::Error("Permission denied")));  // the text alone is no errno

  // A start error names its errno too: a file without the execute bit.
  testkit::TempDir tmp;
  const fs::path plain = tmp.path() / "plain";
  // Exec of a regular file without any execute bit fails with EACCES even for root, so this part
  // needs no skip when the tests run as root.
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
  // Read through the captured pointer at each query, so a test may still change it after Deps()
  // was called.
  bool elevated = false;
  // Run in the launcher's place after the call is recorded.
  std::function<base::Status(const std::vector<std::string>&)> run;

  // Both functions capture this object, so it must outlive the ApplyDeps it hands out. Members not
  // set here, such as quit_wait, keep their defaults.
  ApplyDeps Deps() {
    ApplyDeps d;
    d.is_elevated = [this]() -> base::Result<bool> { return elevated; };
    d.launcher = [this](const fs::path& exe, const std::vector<std::string>& args) -> base::Status {
      // Recorded before run is called, so a launch that fails still counts. Without run the answer
      // is success although no folder was exchanged.
      calls.emplace_back(exe.string(), args);
      return run ? run(args) : base::Ok();
    };
    return d;
  }
};

TEST(SpawnOtaApplyDetachedTest, AnUnwritableTempFolderIsAnErrorAndNothingRunsElevated) {
  testkit::TempDir tmp;
  UnwritableFolder locked(tmp.path() / "locked");
  if (!locked.ok()) GTEST_SKIP() << "cannot make a folder unwritable here";
  const fs::path self = tmp.path() / "brindell";
  ASSERT_TRUE(base::WriteFileAtomic(self, "program", 0755));
  // The folder does not exist yet and its parent is locked, so creating it is what fails.
  const std::string temp = (locked.path() / "tmp").string();

  Elevation user;
  // The target and package need not exist and "ab" is no full digest: the temp folder is prepared
  // before any of them matters, as the "temp dir: " prefix shows.
  auto st = SpawnOtaApplyDetached(self.string(), "/opt/app/brindell", "/tmp/p.tar.gz", "ab", temp, user.Deps());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("temp dir: ", 0), 0u) << st.error().message();
  EXPECT_TRUE(user.calls.empty());
}

// A program folder the user may not change, with the old version in it, and
// a signed package of a new version that writes who started it, and how.
class ElevatedApplyTest : public ::testing::Test {
 protected:
  // Builds locked/app with the old program, and a package whose single top folder is "app". Tests
  // lock the parent, not the program folder, because the staging folder is made beside "app" and
  // the exchange renames entries of the parent.
  void SetUp() override {
    testutil::PointUpdatesAt("https://updates.brindell.invalid");
    program_ = tmp_.path() / "locked" / "app";
    fs::create_directories(program_);
    ASSERT_TRUE(base::WriteFileAtomic(program_ / "brindell", "#!/bin/sh\nexit 0\n", 0755));
    const fs::path src = tmp_.path() / "pkg" / "app";
    fs::create_directories(src);
    // The path of the report file is written into the script now, while the user id, HOME and
    // arguments are filled in by the shell when the program starts.
    ASSERT_TRUE(base::WriteFileAtomic(
        src / "brindell", "#!/bin/sh\necho \"$(id -u) ${HOME:-} $*\" > " + Started().string() + "\n", 0755));
    // The old version has no marker, so its presence alone tells that the folders were exchanged.
    ASSERT_TRUE(base::WriteFileAtomic(src / "marker", "v2"));
    pkg_ = tmp_.path() / "v2.tar.gz";
    auto r = platform::CommandOutput(base::Context(), "/bin/tar",
                                     {"-czf", pkg_.string(), "-C", src.parent_path().string(), "app"});
    ASSERT_TRUE(r) << r.error().message();
    // Signed only once the archive is complete, since the signature and the digest below cover its
    // final bytes.
    ASSERT_TRUE(testkit::SignUpdatePackage(pkg_));
    sha_ = base::Sha256File(pkg_.string()).value_or("");
  }
  void TearDown() override { config::SetBuildValuesForTesting(std::nullopt); }

  fs::path Target() const { return program_ / "brindell"; }
  // Written by the new program only; while it is missing, the new version has not run.
  fs::path Started() const { return tmp_.path() / "started"; }

  testkit::TempDir tmp_;
  fs::path program_, pkg_;
  std::string sha_;
};

TEST_F(ElevatedApplyTest, OnlyTheExchangeRunsElevatedAndTheProgramStartsAsTheCallingUser) {
  UnwritableFolder locked(tmp_.path() / "locked");
  if (!locked.ok()) GTEST_SKIP() << "cannot make a folder unwritable here";

  // Already elevated: the denial is the answer, nothing is retried.
  Elevation root;
  root.elevated = true;
  // The test passes its own process id as the one to spare, so the apply cannot end the test
  // itself.
  auto st = KillProcessesAndStartInstaller(Target().string(), pkg_.string(), sha_, ::getpid(), root.Deps());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("staging folder: ", 0), 0u) << st.error().message();
  EXPECT_TRUE(root.calls.empty());

  Elevation user;
  user.run = [&](const std::vector<std::string>& args) -> base::Status {
    // What pkexec gives the elevated step: rights over the folder.
    locked.Release();
    EXPECT_FALSE(fs::exists(Started())) << "the program was started before the exchange";
    // The positions follow the argument list checked below: 4 is the target, 6 the package, 8 the
    // digest. The true selects the exchange-only path.
    ApplyFlags flags{args.at(4), args.at(6), args.at(8), "", true};
    // The elevated step runs inside this process with default dependencies, so it cannot add a
    // second call to user.calls.
    auto done = RunOtaApply(flags, ApplyDeps{});
    EXPECT_FALSE(fs::exists(Started())) << "the elevated step started the program";
    return done;
  };
  st = KillProcessesAndStartInstaller(Target().string(), pkg_.string(), sha_, ::getpid(), user.Deps());
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(user.calls.size(), 1u);
  // The whole list is compared in order, because the positions read in the launcher above depend
  // on it. No temp folder is passed, as the exchange does not use one.
  EXPECT_EQ(user.calls[0].second,
            (std::vector<std::string>{"ota", "apply", "--exchange-only", "--target", Target().string(), "--package",
                                      pkg_.string(), "--sha256", sha_}));
  EXPECT_EQ(base::ReadFile(program_ / "marker").value_or(""), "v2");
  // The program starts on its own time, so this polls. It waits for content and not just for the
  // file, because the shell creates the file before echo writes to it.
  ASSERT_TRUE(testkit::Eventually([&] { return !base::ReadFile(Started()).value_or("").empty(); }))
      << "the new version was not started";
  const char* home = std::getenv("HOME");
  // For user 1000 with HOME=/home/u the line reads "1000 /home/u --ota-update". Another id or home
  // folder would mean the program was started with the elevated step's identity.
  EXPECT_EQ(*base::ReadFile(Started()), fmt::format("{} {} --ota-update\n", ::getuid(), home ? home : ""));
  EXPECT_FALSE(fs::exists(tmp_.path() / "locked" / ".app.ota-apply"));
}

TEST_F(ElevatedApplyTest, TheElevatedStepChecksItsOwnCopyAndSwapsNothingItRefuses) {
  const fs::path foreign = tmp_.path() / "foreign.tar.gz";
  fs::copy_file(pkg_, foreign);
  ASSERT_TRUE(testkit::SignUpdatePackage(foreign, testkit::OtherUpdateSeed()));
  const fs::path bare = tmp_.path() / "bare.tar.gz";
  // Copies the package but not its ".sig", so this one has no signature; both copies still match
  // sha_.
  fs::copy_file(pkg_, bare);
  for (const fs::path& p : {foreign, bare}) {
    ApplyFlags flags{Target().string(), p.string(), sha_, "", true};
    auto st = RunOtaApply(flags, ApplyDeps{});
    ASSERT_FALSE(st) << p;
    EXPECT_EQ(st.error().message().rfind("package signature check failed: ", 0), 0u) << st.error().message();
    EXPECT_FALSE(fs::exists(program_ / "marker")) << p;
    EXPECT_FALSE(fs::exists(tmp_.path() / "locked" / ".app.ota-apply")) << p;
  }
  // The good package: exchanged, and nothing started.
  ApplyFlags flags{Target().string(), pkg_.string(), sha_, "", true};
  // The same flags with the signed package succeed, so the refusals above were due to the
  // signatures and not to the folder or the digest.
  ASSERT_TRUE(RunOtaApply(flags, ApplyDeps{}));
  EXPECT_EQ(base::ReadFile(program_ / "marker").value_or(""), "v2");
  EXPECT_FALSE(fs::exists(Started()));
}

TEST(RunOtaApplyTest, RequiresTargetAndPackage) {
  Elevation e;
  // Each entry leaves out one of the two required values and does give a temp folder, so a missing
  // temp folder cannot be the cause.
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
  // Points at a folder that does not exist; a helper copy would have to create it, so its absence
  // at the end shows none was made.
  cfg_->Storage.TempDir = (tmp_.path() / "tmp").string();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  // The package was never written either, yet the error must be the cancellation, so the ended
  // context takes precedence over the package check.
  auto st = u->UpdateAndRestart(ctx, (tmp_.path() / "pkg.tar.gz").string(), std::string(64, '0'));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceledCode)) << st.error().message();
  EXPECT_FALSE(fs::exists(tmp_.path() / "tmp"));
}

}  // namespace
}  // namespace brindell::ota
