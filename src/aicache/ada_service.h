// The storage vendor's SSD-cache service "ada_service": registered, started,
// checked and removed for the SSD-offload chat runtime. Managing a service
// needs administrator rights, so the runtime calls RunPhisonAdaServiceEnsure,
// which runs this program's own "aicache ada-service ensure" (elevated when
// needed); that command calls EnsurePhisonAdaService. The service only ever
// runs a copy of the vendor executable in a root-owned folder whose digest
// matched the one the runtime's installation declared.
#pragma once

#include "aicache/machine.h"
#include "base/error/error.h"
#include "base/sync/context.h"

#include <string>
#include <string_view>
#include <vector>

namespace brindell::aicache {

inline constexpr std::string_view kAdaServiceName = "ada_service";
inline constexpr std::string_view kAdaExecutable = "ada.exe";
inline constexpr std::string_view kAdaJunctionNamespace = "zezadi-zevevev";

// Registers and starts the service for the executable in installPath (see the
// header comment); a running service with the right executable is left alone
// unless forceRestart.
base::Status EnsurePhisonAdaService(const Machine& m, const base::Context& ctx, const std::string& installPath,
                                    bool forceRestart);
// The folder to register: the folder itself when its path is ASCII, else its ASCII junction.
base::Result<std::string> PreparePhisonAdaServiceInstallPath(const Machine& m, const std::string& installPath);
// Stops and deletes the service (both results ignored); needs administrator rights.
base::Status StopAndDeletePhisonAdaService(const Machine& m, const base::Context& ctx);
// Runs exe "aicache ada-service ensure --install-path <dir>" (plus
// "--force-restart" on the process's first call, and again after that call failed).
base::Status RunPhisonAdaServiceEnsure(const Machine& m, const base::Context& ctx, const std::string& exe,
                                       const std::string& installPath);
base::Status RunPhisonAdaServiceRemove(const Machine& m, const base::Context& ctx, const std::string& exe);

// ---- helpers (the service control manager's texts) ----
base::Status RunAICacheServiceHelper(const Machine& m, const base::Context& ctx, const std::string& exe,
                                     const std::vector<std::string>& args);
// The BINARY_PATH_NAME value of "sc qc" output; empty when none.
std::string ParseSCBinaryPathName(std::string_view output);
// The executable of a registered command line (quoted, up to ".exe", or the first word).
std::string ExtractWindowsServiceExecutable(std::string_view binaryPath);
// Trimmed, with leading "\\?\" and "\??\" removed.
std::string NormalizeWindowsServicePath(std::string_view path);
// Windows paths as text: normalised, cleaned, compared ignoring case.
bool SameWindowsPath(std::string_view a, std::string_view b);
// This system's paths: normalised as above, then compared as the file system does.
bool SameServicePath(std::string_view a, std::string_view b);
std::string QuoteWindowsServiceBinPath(std::string_view path);

namespace detail {
// Forgets the first-ensure mark (tests).
void ResetForcedFirstEnsure();
}  // namespace detail

}  // namespace brindell::aicache
