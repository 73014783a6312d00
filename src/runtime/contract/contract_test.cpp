/*
 * Pins down three rules of the runtime contract: a progress callback travels with the Context and
 * those derived from it, the uninstall's own error outranks the later one, and a starting runtime
 * is known by its error code.
 */
#include "runtime/contract/runtime.h"

#include <gtest/gtest.h>

namespace brindell::runtime {
namespace {

TEST(ModelDownloadProgressContext, CarriesOnlyAGivenCallback) {
  base::Context bg;
  base::Context same = WithModelDownloadProgressCallback(bg, nullptr);
  EXPECT_EQ(ModelDownloadProgressCallbackFrom(same), nullptr);

  ModelDownloadProgress seen;
  base::Context ctx = WithModelDownloadProgressCallback(bg, [&](const ModelDownloadProgress& p) { seen = p; });
  // Looking the callback up through a derived context shows that values are inherited from the
  // parent.
  auto [child, cancel] = base::WithCancel(ctx);
  const ModelDownloadProgressCallback* cb = ModelDownloadProgressCallbackFrom(child);
  ASSERT_NE(cb, nullptr);
  (*cb)(ModelDownloadProgress{10, 100, 2.5});
  EXPECT_EQ(seen.DownloadedBytes, 10);
  EXPECT_EQ(seen.TotalBytes, 100);
  cancel();
}

TEST(UninstallOrder, UninstallErrorWinsOverAfterUninstall) {
  base::Status ok = base::Ok();
  // The two messages differ, so each check below can tell which Status came back.
  base::Status un = base::Err("uninstall failed");
  base::Status after = base::Err("cleanup failed");
  EXPECT_EQ(CombineUninstallErrors(un, after).error().message(), "uninstall failed");
  EXPECT_EQ(CombineUninstallErrors(ok, after).error().message(), "cleanup failed");
  EXPECT_TRUE(CombineUninstallErrors(ok, ok));
}

TEST(RuntimeStarting, RecognisedByCodeThroughWrapping) {
  base::Error inner("ComfyUI 正在启动中", kRuntimeStartingCode);
  EXPECT_TRUE(IsRuntimeStartingError(inner));
  // Wrapping adds text around inner, yet the code must still be found beneath it.
  EXPECT_TRUE(IsRuntimeStartingError(base::Wrap(inner, "health: {}")));
  EXPECT_FALSE(IsRuntimeStartingError(base::Error("process exited")));
  // The words alone are no signal: a failure may quote them.
  EXPECT_FALSE(IsRuntimeStartingError(base::Error("上次服务正在启动中时崩溃")));
}

}  // namespace
}  // namespace brindell::runtime
