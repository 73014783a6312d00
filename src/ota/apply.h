// Applying a downloaded update through a helper: a copy of the executable,
// started detached with "ota apply", that checks the package against the
// update record's digest and the publisher's signature, ends the user's
// processes of the application's executable and puts the new program
// folder in place. Linux has no installer to open, so the helper does the
// installer's work itself: the package is a gzip-compressed tar of the
// program folder, unpacked beside it and exchanged with it in one atomic
// rename. Where the user may not change the program folder, only that
// exchange runs with administrator rights; the helper ends and starts the
// program itself, as the user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "logger/logger.h"
#include "platform/elevation.h"

namespace brindell::ota {

// The steps at which a test can stop the helper (it sends itself SIGSTOP),
// named in this environment variable, which only "ota apply" reads.
inline constexpr const char* kStopAtStepEnv = "BRINDELL_OTA_APPLY_STOP_AT_STEP";
inline constexpr const char* kStepAfterCopy = "after-copy";
inline constexpr const char* kStepMidUnpack = "mid-unpack";
inline constexpr const char* kStepBeforeExchange = "before-exchange";
inline constexpr const char* kStepAfterExchange = "after-exchange";
// How long the target gets to quit on SIGTERM before the sweep, in
// milliseconds; only "ota apply" reads it (tests shorten the wait).
inline constexpr const char* kQuitWaitEnv = "BRINDELL_OTA_APPLY_QUIT_WAIT_MS";

// The flag of the first start after an update.
inline constexpr const char* kOtaUpdateFlag = "--ota-update";

// How long the elevated exchange may take, the password prompt included.
inline constexpr std::chrono::minutes kElevatedStepLimit{15};

// Runs exe with args with administrator rights (through pkexec unless this
// process has them) and waits for its end; fails unless it exits with 0.
base::Status RunElevatedAndWait(const std::filesystem::path& exe, const std::vector<std::string>& args);

// What the apply steps call; tests replace the members.
struct ApplyDeps {
  std::function<base::Result<bool>()> is_elevated = platform::IsProcessElevated;
  // Runs the elevated exchange and waits for it.
  std::function<base::Status(const std::filesystem::path& exe, const std::vector<std::string>& args)> launcher =
      RunElevatedAndWait;
  // The target's time to run its ordered shutdown after SIGTERM.
  std::chrono::milliseconds quit_wait = std::chrono::seconds(10);
  // A step name (above) at which the helper stops itself; empty: none.
  std::string stop_at_step;
  // Null: the process logger.
  std::shared_ptr<logger::Logger> log;
};

// Accepts the package only when its SHA-256 is the expected one (the update
// record's) and the detached Ed25519 signature beside it (package + ".sig")
// verifies against the publisher's key built into this program; otherwise
// "package signature check failed: <why>". Without a built-in key nothing
// is accepted.
base::Status VerifyPackageSignature(const std::string& package, const std::string& sha256);
// The codes of its refusals: a build without the publisher's key takes no
// update; any other package that fails the check is not the publisher's.
inline constexpr const char* kUpdateNoSigningKeyCode = "update_no_signing_key";
inline constexpr const char* kUpdateUnverifiedCode = "update_package_unverified";

// True when err's chain holds EACCES or EPERM.
bool IsAccessDenied(const base::Error& err);

// Copies self to "brindell_ota_apply_<pid>_<unix ns>" (0755) in temp_dir and
// starts the copy detached with "ota apply" for target and package.
base::Status SpawnOtaApplyDetached(const std::string& self, const std::string& target, const std::string& package,
                                   const std::string& sha256, const std::string& temp_dir, const ApplyDeps& deps = {});

// The helper's work: checks a private copy of the package, unpacks it beside
// the target's program folder and checks that it holds the target's
// executable; then asks this user's processes of the target (but spare) to
// quit, ends what is left after quit_wait, exchanges the folders and starts
// the new target with "--ota-update". A bad package ends nothing; a failure
// after the target was ended starts the old target again. When this user
// may not write beside the program folder (and is not elevated), only the
// exchange runs elevated, through deps.launcher ("ota apply
// --exchange-only"), and this process starts the program again.
base::Status KillProcessesAndStartInstaller(const std::string& target, const std::string& installer,
                                            const std::string& sha256, pid_t spare, const ApplyDeps& deps = {});

// The same without ending anything, for a target that is not running.
base::Status StartInstaller(const std::string& installer, const std::string& target, const std::string& sha256,
                            const ApplyDeps& deps = {});

// The elevated step: checks a private copy of the package (owned by this
// process's user, root), unpacks it and exchanges it with the program
// folder. It ends nothing and starts nothing.
base::Status ExchangeProgramFolder(const std::string& target, const std::string& installer, const std::string& sha256,
                                   const ApplyDeps& deps = {});

}  // namespace brindell::ota
