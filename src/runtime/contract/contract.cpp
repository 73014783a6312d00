/*
 * Carries a download-progress callback inside a Context, stored and looked up under the same
 * private key, and settles two questions about errors: which failure an uninstall reports, and
 * whether an error means the runtime is still starting.
 */
#include "runtime/contract/runtime.h"

#include <utility>

namespace brindell::runtime {

namespace {
// Private to this package, so no other value can pose as the callback.
constexpr const char* kModelDownloadProgressKey = "brindell.runtime.model_download_progress_callback";
}  // namespace

base::Context WithModelDownloadProgressCallback(const base::Context& ctx, ModelDownloadProgressCallback callback) {
  // An empty callback adds no entry, so one already in ctx stays in force.
  if (!callback) return ctx;
  return base::WithValue(ctx, kModelDownloadProgressKey, std::move(callback));
}

const ModelDownloadProgressCallback* ModelDownloadProgressCallbackFrom(const base::Context& ctx) {
  return ctx.ValueAs<ModelDownloadProgressCallback>(kModelDownloadProgressKey);
}

base::Status CombineUninstallErrors(const base::Status& uninstall, const base::Status& after_uninstall) {
  // A Status tests false on failure; when both failed, after_uninstall is dropped.
  if (!uninstall) return uninstall;
  return after_uninstall;
}

bool IsRuntimeStartingError(const base::Error& err) {
  return base::Is(err, kRuntimeStartingCode);
}

}  // namespace brindell::runtime
