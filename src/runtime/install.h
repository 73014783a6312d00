// The known reasons a runtime package install fails, as stable codes the
// panel words ("runtime_error" carries one beside its text).
#pragma once

#include <string_view>

#include "base/error/error.h"

namespace brindell::runtime {

// The package could not be fetched (no network, an answer that is not the
// package, a cut transfer).
inline constexpr std::string_view kErrInstallDownloadFailed = "runtime_download_failed";
// The fetched package is not the published one.
inline constexpr std::string_view kErrInstallChecksumMismatch = "runtime_checksum_mismatch";
// The install was cancelled.
inline constexpr std::string_view kErrInstallCanceled = "runtime_install_canceled";
// The disk (or the account's quota) had no room for the package or its files.
inline constexpr std::string_view kErrInstallDiskFull = "runtime_disk_full";

// The code above that says why an install failed with err, or "" when the
// reason is none of them. A cancellation wins over the others, then a full
// disk, whatever step met it.
std::string_view InstallFailureCode(const base::Error& err);

}  // namespace brindell::runtime
