/*
 * Checks the text, code, cause and details of start and health errors once they have become
 * base::Error values. The tests go through ToError() or a wrapping function and then look at the
 * resulting error, so they cover the carried record as well as the text.
 */
#include "runtime/server/start_error.h"

#include "base/sync/context.h"

#include <gtest/gtest.h>

namespace brindell::runtime {
namespace {

TEST(StartModelError, TextForm) {
  base::Error cause("exit status 1");
  struct Case {
    std::string message;
    bool with_cause;
    std::string want;
  };
  // These are the four pairings of an empty or set message with an absent or present cause; each
  // part brings its own ": ", so none is left dangling.
  const Case cases[] = {
      {"llama-server exited", false, "start_model[PROCESS_EXITED]: llama-server exited"},
      {"", true, "start_model[PROCESS_EXITED]: exit status 1"},
      {"llama-server exited", true, "start_model[PROCESS_EXITED]: llama-server exited: exit status 1"},
      {"", false, "start_model[PROCESS_EXITED]"},
  };
  for (const auto& c : cases) {
    StartModelError e(std::string(kStartProcessExited), c.message);
    if (c.with_cause) e.WithCause(cause);
    EXPECT_EQ(e.Error(), c.want);
    base::Error err = e.ToError();
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(err.code(), "PROCESS_EXITED");
    // The cause must be found in the chain exactly when it was attached.
    EXPECT_EQ(base::Is(err, cause), c.with_cause);
  }
}

TEST(StartModelError, DetailsTravelWithTheError) {
  StartModelError e(std::string(kStartRuntimeNotInstalled), "variant missing");
  // variant_id is set twice to show that the later value, "standard", replaces the earlier one.
  e.WithDetail("variant_id", "zezadi-zevevev").WithDetail("status_code", 503).WithDetail("variant_id", "standard");
  // The outer wrap changes only the text; the record must still be found beneath it.
  base::Error wrapped = base::Wrap(e.ToError(), "launch qwen3: {}");
  const StartModelError* back = AsStartModelError(wrapped);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Code, "RUNTIME_NOT_INSTALLED");
  EXPECT_EQ(back->Message, "variant missing");
  EXPECT_EQ(back->Detail["variant_id"], "standard");
  EXPECT_EQ(back->Detail["status_code"], 503);
  EXPECT_EQ(wrapped.message(), "launch qwen3: start_model[RUNTIME_NOT_INSTALLED]: variant missing");
}

TEST(WrapStartModelError, NeverReplacesACode) {
  base::Error timeout = NewStartModelError(std::string(kStartStartupTimeout), "no answer in 600s");
  base::Error outer = base::Wrap(timeout, "ssd cache: {}");
  base::Error got = WrapStartModelError(kStartPhisonAICacheEnvError, outer);
  // SameAs shows that the wrapped error itself comes back, outer text included, and not a new one
  // built around the same code.
  EXPECT_TRUE(got.SameAs(outer));
  EXPECT_EQ(AsStartModelError(got)->Code, "STARTUP_TIMEOUT");

  base::Error plain("disk full");
  base::Error fresh = WrapStartModelError(kStartProcessStartFailed, plain);
  // "disk full" appears twice, first as the new record's message and then as the text of its
  // cause.
  EXPECT_EQ(fresh.message(), "start_model[PROCESS_START_FAILED]: disk full: disk full");
  EXPECT_EQ(AsStartModelError(fresh)->Message, "disk full");
  EXPECT_TRUE(base::Is(fresh, plain));

  // An ok status passes through with no error made.
  EXPECT_TRUE(WrapStartModelError(kStartProcessStartFailed, base::Ok()));
  base::Status failed = WrapStartModelError(kStartProcessStartFailed, base::Status(base::Err(plain)));
  EXPECT_EQ(AsStartModelError(failed.error())->Code, "PROCESS_START_FAILED");
}

TEST(ErrStartModelContext, CancelAndDeadlineBothGiveContextCanceled) {
  for (const base::Error& ctx_err : {base::ErrCanceled(), base::ErrDeadlineExceeded()}) {
    base::Error err = ErrStartModelContext(ctx_err);
    EXPECT_EQ(AsStartModelError(err)->Code, "CONTEXT_CANCELED");
    EXPECT_EQ(err.message(), "start_model[CONTEXT_CANCELED]: " + ctx_err.message() + ": " + ctx_err.message());
    EXPECT_TRUE(base::Is(err, ctx_err));
  }
}

TEST(RuntimeHealthError, TextForm) {
  base::Error cause("ComfyUI process exited");
  RuntimeHealthError two("comfyui", {"sdxl", "flux"}, cause);
  EXPECT_EQ(two.Error(), "sdxl,flux: ComfyUI process exited");
  base::Error err = two.ToError();
  EXPECT_EQ(err.message(), "sdxl,flux: ComfyUI process exited");
  EXPECT_TRUE(base::Is(err, cause));
  ASSERT_NE(base::As<RuntimeHealthError>(err), nullptr);
  EXPECT_EQ(base::As<RuntimeHealthError>(err)->Models.size(), 2u);
  // With no models the prefix and its colon are dropped.
  EXPECT_EQ(RuntimeHealthError("comfyui", {}, cause).Error(), "ComfyUI process exited");
}

}  // namespace
}  // namespace brindell::runtime
