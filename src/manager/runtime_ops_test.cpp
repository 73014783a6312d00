// Runtime installs, their refusals, cancel and uninstall, with their events.
#include <gtest/gtest.h>

#include <cerrno>

#include "manager/runtime_ops.h"
#include "manager/contract/options.h"
#include "manager/test_util.h"
#include "testing/common/wait.h"

namespace brindell::manager {
namespace {

using testutil::Fake;
using testutil::Harness;

// Builds one step of a scripted install. Message and Speed keep their defaults, so scripted steps
// differ only in stage and progress.
runtime::InstallState InstallStateAt(std::string stage, int progress) {
  runtime::InstallState s;
  s.Stage = std::move(stage);
  s.Progress = progress;
  s.Status = "installing";
  return s;
}

// Follows a foreground install with a blank source from the first progress report to the start of
// the runtime, then tries the refusals on the same runtime.
TEST(RuntimeOpsTest, InstallPublishesProgressAndOutcomeThenStartsTheRuntime) {
  Harness h;
  auto rt = Fake("whisper-cpp");
  // Any status but installed skips the update check, so the install goes ahead without force.
  rt->SetInstallStatus("uninstalled");
  rt->SetInstallScript({InstallStateAt("downloading", 10), InstallStateAt("extracting", 90)}, {});
  h.Register({rt});
  std::vector<int> observed;
  // Counted after Register, so that only listings caused by the install add to it.
  const int lists = rt->ListCalls();
  ASSERT_TRUE(h.mgr->Runtimes().InstallRuntimeCtxWithProgress(
      base::Context(), "whisper-cpp", "", false, [&](runtime::InstallState s) { observed.push_back(s.Progress); }));
  // The install runs in the foreground, so both states have reached the observer, in order, when
  // the call returns.
  EXPECT_EQ(observed, (std::vector<int>{10, 90}));
  auto installing = h.events.Of("runtime_installing");
  ASSERT_EQ(installing.size(), 2u);
  EXPECT_EQ(installing[1].Data["stage"], "extracting");
  EXPECT_EQ(installing[1].Data["source"], "");
  EXPECT_EQ(h.events.Of("runtime_installed").size(), 1u);
  EXPECT_EQ(rt->StartCalls(), 1);
  EXPECT_EQ(rt->ListCalls(), lists + 1);  // asked for directly: its catalogue entry is reloaded
  EXPECT_FALSE(h.mgr->Runtimes().IsRuntimeInstalling("whisper-cpp"));

  // Installed and current: refused at once, also in the background.
  rt->SetInstallStatus("installed");
  // The refusal is made before any task is spawned, which is why a background call can return it
  // directly.
  auto again = h.mgr->Runtimes().InstallRuntime("whisper-cpp", "", true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "runtime is already installed");
  auto unknown = h.mgr->Runtimes().InstallRuntime("nope", "", false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "runtime not found");
  // A plain runtime has no variants.
  auto variant = h.mgr->Runtimes().InstallRuntimeVariant("whisper-cpp", "mtp", false);
  ASSERT_FALSE(variant);
  EXPECT_EQ(variant.error().message(), "runtime whisper-cpp does not support variants");
  // Still one: none of the three refused calls reached the runtime's Install.
  EXPECT_EQ(rt->InstallCalls(), 1);
}

TEST(RuntimeOpsTest, SecondInstallIsRefusedAndCancelEndsTheFirstWithAnError) {
  Harness h;
  auto rt = Fake("sd-cpp");
  rt->SetInstallStatus("uninstalled");
  // Keeps the install open, so its entry stays registered while the second install and the lookups
  // are tried.
  rt->HoldInstall(true);
  h.Register({rt});
  ASSERT_TRUE(h.mgr->Runtimes().InstallRuntime("sd-cpp", "model-x", true));
  // The entry exists once InstallRuntime returns, but the task may not have begun; this waits
  // until the runtime's Install has been entered.
  ASSERT_TRUE(testkit::Eventually([&] { return rt->InstallCalls() == 1; }));
  auto second = h.mgr->Runtimes().InstallRuntime("sd-cpp", "", true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "runtime is already being installed");
  // Both sides are trimmed before the comparison, so the padded name still finds the install.
  EXPECT_EQ(h.mgr->Runtimes().ActiveRuntimeInstallForModel(" model-x "), std::optional<std::string>("sd-cpp"));
  // A blank name finds nothing even though an install is active.
  EXPECT_EQ(h.mgr->Runtimes().ActiveRuntimeInstallForModel(" "), std::nullopt);

  ASSERT_TRUE(h.mgr->Runtimes().CancelInstallRuntime("sd-cpp"));
  ASSERT_TRUE(testkit::Eventually([&] { return !h.mgr->Runtimes().IsRuntimeInstalling("sd-cpp"); }));
  // A wait of its own, because the entry is removed before the error event is published.
  ASSERT_TRUE(testkit::Eventually([&] { return h.events.Of("runtime_error").size() == 1; }));
  EXPECT_EQ(h.events.Of("runtime_error")[0].Data["runtime_name"], "sd-cpp");
  EXPECT_EQ(h.events.Of("runtime_error")[0].Data["code"], "runtime_install_canceled");
  // With the entry gone there is nothing left to cancel, so a late cancel is an error and not a
  // silent success.
  auto none = h.mgr->Runtimes().CancelInstallRuntime("sd-cpp");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "runtime is not being installed");
}

// The page words a failed install by the code of its reason; a failure of
// no known reason carries only its text.
TEST(RuntimeOpsTest, AFailedInstallAnnouncesTheCodeOfItsReason) {
  Harness h;
  auto rt = Fake("whisper-cpp");
  rt->SetInstallStatus("uninstalled");
  h.Register({rt});
  // The first of three kinds of failure: this error brings its own code, the next is an errno that
  // is translated into one, and the last has only text.
  rt->SetInstallScript({}, base::Err(base::Error("SHA256 verification failed", "runtime_checksum_mismatch")));
  ASSERT_FALSE(h.mgr->Runtimes().InstallRuntime("whisper-cpp", "", false));
  rt->SetInstallScript({}, base::Err(base::ErrnoError("write partial file", ENOSPC)));
  ASSERT_FALSE(h.mgr->Runtimes().InstallRuntime("whisper-cpp", "", false));
  rt->SetInstallScript({}, base::Err("runtime installation verification failed"));
  // The third attempt in a row also shows that a failed install leaves no entry behind that would
  // turn the next one away.
  ASSERT_FALSE(h.mgr->Runtimes().InstallRuntime("whisper-cpp", "", false));
  // No waiting is needed, since foreground installs publish their error before they return.
  auto errors = h.events.Of("runtime_error");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].Data, base::Json({{"runtime_name", "whisper-cpp"},
                                        {"error", "SHA256 verification failed"},
                                        {"code", "runtime_checksum_mismatch"}}));
  EXPECT_EQ(errors[1].Data["code"], "runtime_disk_full");
  EXPECT_EQ(errors[1].Data["error"], "write partial file: No space left on device");
  // The key is absent altogether, not present with an empty value.
  EXPECT_FALSE(errors[2].Data.contains("code"));
}

TEST(RuntimeOpsTest, VariantInstallRunsEvenWhenInstalledAndCarriesVariantMetadata) {
  Harness h;
  auto rt = std::make_shared<testkit::FakeVariantRuntime>("llama.cpp");
  runtime::RuntimeInfo info;
  // A plain install could be refused in this state; the variant install skips that check.
  info.InstallStatus = "installed";
  info.CurrentVersion = "b1";
  // The variant's version differs from CurrentVersion on purpose: "b7" in the event below proves
  // that it came from this entry and not from the "b1" fallback.
  info.Meta = {{"variants", {{{"variant_id", "zezadi-zevevev"}, {"version", "b7"}, {"display_name", "SSD"}}}}};
  rt->SetInfo(info);
  rt->SetInstallScript({InstallStateAt("downloading", 50)}, {});
  h.Register({rt});
  ASSERT_TRUE(h.mgr->Runtimes().InstallRuntimeVariant("llama.cpp", " zezadi-zevevev ", false));
  // The spaces around the id passed in are gone by the time the runtime sees it.
  EXPECT_EQ(rt->InstalledVariants(), std::vector<std::string>{"zezadi-zevevev"});
  auto installed = h.events.Of("runtime_installed");
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].Data["variant_id"], "zezadi-zevevev");
  EXPECT_EQ(installed[0].Data["version"], "b7");
  EXPECT_EQ(installed[0].Data["display_name"], "SSD");
  // A variant install has no separate source, so the event carries the variant id there.
  EXPECT_EQ(h.events.Of("runtime_installing")[0].Data["source"], "zezadi-zevevev");
  ASSERT_TRUE(h.mgr->Runtimes().SelectRuntimeVariant("llama.cpp", "mtp"));
  EXPECT_EQ(rt->SelectedVariant(), "mtp");
  ASSERT_TRUE(h.mgr->Runtimes().ClearRuntimeVariantPreference("llama.cpp"));
  EXPECT_EQ(rt->SelectedVariant(), "");
}

TEST(RuntimeOpsTest, UpdateChecks) {
  Harness h;
  auto rt = Fake("whisper-cpp");
  h.Register({rt});
  // Each row changes one condition: not installed, latest unknown, latest among the installed
  // versions, and latest missing from them. Only the last requires an update.
  struct Case {
    const char* status;
    const char* latest;
    std::vector<std::string> installed;
    bool required;
  } cases[] = {
      {"uninstalled", "2", {}, false}, {"installed", "", {"1"}, false},
      {"installed", "2", {"1", "2"}, false}, {"installed", "2", {"1"}, true},
  };
  for (const auto& c : cases) {
    runtime::RuntimeInfo info;
    info.InstallStatus = c.status;
    info.LatestVersion = c.latest;
    info.InstalledVersions = c.installed;
    rt->SetInfo(info);
    auto check = h.mgr->Runtimes().CheckRuntimeUpdateRequired("whisper-cpp");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->required, c.required) << c.status << " " << c.latest;
    // For this plain runtime the variant check must agree with the whole-runtime check in every
    // row.
    auto variant = h.mgr->Runtimes().CheckRuntimeVariantUpdateRequired("whisper-cpp", "standard");
    ASSERT_TRUE(variant);
    EXPECT_EQ(variant->required, c.required);
  }
}

TEST(RuntimeOpsTest, UninstallCancelsARunningInstallStopsAndAnnounces) {
  Harness h;
  auto rt = Fake("sd-cpp");
  rt->SetInstallStatus("uninstalled");
  rt->HoldInstall(true);
  h.Register({rt});
  ASSERT_TRUE(h.mgr->Runtimes().InstallRuntime("sd-cpp", "", true));
  ASSERT_TRUE(testkit::Eventually([&] { return rt->InstallCalls() == 1; }));
  // Called while the install is still held open, so it has to cancel that install on its own; the
  // uninstall succeeds all the same.
  ASSERT_TRUE(h.mgr->Runtimes().UninstallRuntime("sd-cpp"));
  EXPECT_EQ(rt->StopCalls(), 1);
  EXPECT_EQ(rt->UninstallCalls(), 1);
  ASSERT_EQ(h.events.Of("runtime_uninstalled").size(), 1u);
  auto changed = h.events.Of("model_catalog_changed");
  ASSERT_FALSE(changed.empty());
  // The last catalogue change names this runtime, which ties the reload to the successful
  // uninstall.
  EXPECT_EQ(changed.back().Data["runtime"], "sd-cpp");
  ASSERT_TRUE(testkit::Eventually([&] { return !h.mgr->Runtimes().IsRuntimeInstalling("sd-cpp"); }));
  // The cancelled install announces its end after it leaves the bookkeeping; wait for that
  // announcement so it cannot land after the failed uninstall's below.
  ASSERT_TRUE(testkit::Eventually([&] { return h.events.Of("runtime_error").size() == 1; }));

  rt->SetUninstallResult(base::Err("busy files"));
  // Taken after the first uninstall's reload, so an equal count at the end shows that the failed
  // one reloaded nothing.
  const auto before = h.events.Of("model_catalog_changed").size();
  auto failed = h.mgr->Runtimes().UninstallRuntime("sd-cpp");
  ASSERT_FALSE(failed);
  auto errors = h.events.Of("runtime_error");
  // One error from the cancelled install and one from the failed uninstall; the wait above fixes
  // their order, so back() is the uninstall's.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors.back().Data["error"], "busy files");
  EXPECT_EQ(h.events.Of("model_catalog_changed").size(), before);
}

}  // namespace
}  // namespace brindell::manager
