// The VC++ runtime repair ("envfix repair"): one repair per login session,
// elevation through a relaunch of this program, the redistributable's
// download, its signature check and its silent install, each step reported as
// a progress line. The installer's own statuses 1638 (already satisfied) and
// 3010 (restart needed) are successes.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "envfix/progress.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindell::envfix {

inline constexpr std::string_view kRepairLockName = "Local\\Brindell-EnvFix-VC14";
inline constexpr std::string_view kElevatedRelaunchFlag = "--env-fix-elevated-relaunch";
inline constexpr std::string_view kInstallerFileName = "vc_redist.x64.exe";
// Microsoft's short link to the current 2015-2022 x64 redistributable.
inline constexpr std::string_view kVCRedistURL = "https://aka.ms/vc14/vc_redist.x64.exe";
inline constexpr int kDownloadAttempts = 3;

// Code of the error when another repair holds the session's lock.
inline constexpr std::string_view kRepairInProgressCode = "repair_in_progress";

// Checks a downloaded installer before it is run: a valid, trusted signature
// issued to Microsoft Corporation. An error names why the file is refused.
class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  virtual base::Status Verify(const std::filesystem::path& file) = 0;
};

// The verifier of a system without Authenticode: every file is refused, so a
// downloaded installer is never run unchecked.
std::shared_ptr<SignatureVerifier> NewUnavailableSignatureVerifier();

struct InstallerOutcome {
  int exit_code = 0;
  std::string output;  // standard output and standard error together
};

// Runs the installer hidden, bound to ctx; an error only when it cannot run.
class InstallerRunner {
 public:
  virtual ~InstallerRunner() = default;
  virtual base::Result<InstallerOutcome> Run(const base::Context& ctx, const std::filesystem::path& installer,
                                             const std::vector<std::string>& args) = 0;
};

// Runs the installer as a child process (platform::RunCommand).
std::shared_ptr<InstallerRunner> NewProcessInstallerRunner();

// What the repair reaches outside itself; tests replace the members.
struct RepairEnv {
  // False where the runtime does not exist: the repair ends with "envfix.failed" after "envfix.checking".
  bool applicable = true;
  std::string platform;
  // Takes the session's repair lock; an error with kRepairInProgressCode when
  // another holder has it. The lock is released when the handle goes away.
  std::function<base::Result<std::shared_ptr<void>>()> acquire_lock;
  // The registry value "Installed" (see VCRuntimeProbes::installed_value).
  std::function<base::Result<std::optional<std::uint64_t>>()> installed_value;
  std::function<base::Result<bool>()> is_elevated;
  // Starts this program again elevated with its arguments plus extra.
  std::function<base::Status(const std::vector<std::string>& extra)> relaunch_elevated;
  // Ends this process (after a successful relaunch).
  std::function<void(int)> exit_process;
  std::string download_url = std::string(kVCRedistURL);
  // The whole-request limit of one download attempt.
  std::chrono::minutes download_timeout{30};
  // The pause between download attempts.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Where the private installer folder is made; empty: the system's temporary folder.
  std::filesystem::path temp_dir;
  std::shared_ptr<SignatureVerifier> verifier;
  std::shared_ptr<InstallerRunner> installer;
};

// The session lock of the given name (kRepairLockName for the real repair).
std::function<base::Result<std::shared_ptr<void>>()> NamedRepairLock(std::string name);

// This host's collaborators (on Linux: not applicable).
RepairEnv DefaultRepairEnv();

// Downloads url to dest in up to kDownloadAttempts tries (status 200 required,
// "HTTP <n>" otherwise), pausing 2 s between them with env.sleep. dest is
// created with mode 0600 and never through a symbolic link.
base::Status downloadFile(const RepairEnv& env, const std::string& url, const std::filesystem::path& dest);

// The repair; every line goes to every writer. Success for complete, already
// satisfied and reboot required.
base::Status RunRepairPhase(const base::Context& ctx, const std::vector<Writer>& writers);
base::Status RunRepairPhase(const RepairEnv& env, const base::Context& ctx, const std::vector<Writer>& writers);

}  // namespace brindell::envfix
