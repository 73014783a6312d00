/*
 * Provides the "ota apply" command and decides which part of an update the current process does.
 * In a normal update the command runs twice: the application's own executable checks the package
 * and starts a copy of itself, and that copy, whose path differs from the target, does the
 * replacing. A third route, --exchange-only, serves the elevated step and leaves before any
 * configuration or temp folder is needed for the work. The logger is set up before the routing, so
 * each route can log.
 */
#include "ota/command.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <memory>

#include "base/error/command.h"
#include "base/text/number.h"
#include "config/build_mode.h"
#include "config/config.h"
#include "config/loader.h"
#include "config/paths.h"
#include "logger/setup/setup.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"

namespace brindell::ota {

namespace {

// The helper's configuration: ~/.brindell/config.yaml (defaults when it is
// missing); null when the home folder is unknown or the file cannot be read.
std::shared_ptr<const config::Config> HelperConfig() {
  // Failures become null instead of an error, because callers can go on without a configuration:
  // the logger setup is skipped, and the temp folder may come from its flag.
  auto home = config::UserHomeDir();
  if (!home) return nullptr;
  const std::string data_dir = config::ToSlash(config::JoinPath(*home, config::AppDataDirName));
  config::ConfigLoader loader(config::JoinPath(data_dir, "config.yaml"), nullptr);
  auto cfg = loader.Load();
  if (!cfg) return nullptr;
  return std::make_shared<const config::Config>(std::move(*cfg));
}

// The test seams, read only here.
ApplyDeps WithSeams(ApplyDeps deps) {
  if (const char* step = std::getenv(kStopAtStepEnv); step != nullptr) deps.stop_at_step = step;
  if (const char* ms = std::getenv(kQuitWaitEnv); ms != nullptr) {
    // Text that is no number, or a negative one, leaves the wait as it was. "1000" gives one
    // second, and "0" is accepted and means no wait.
    if (auto v = base::ParseInt<int>(ms); v && *v >= 0) deps.quit_wait = std::chrono::milliseconds(*v);
  }
  return deps;
}

}  // namespace

void initOtaLogger() {
  auto cfg = HelperConfig();
  if (!cfg) return;
  // A dev build ignores the user's log section, but still needs a loadable configuration to get
  // this far.
  if (config::BuildMode() == "dev") {
    config::LogConfig section;
    section.Level = "debug";
    section.Output = "console";
    logger::InitLoggerWithComponentLog(&section, logger::kDesktopLogFile);
    return;
  }
  logger::InitLoggerWithComponentLog(&cfg->Log, "ota.log");
}

// The order of the checks matters: the exchange-only route must come before the pkexec refusal, or
// the elevated step would refuse itself.
base::Status RunOtaApply(const ApplyFlags& flags, const ApplyDeps& deps) {
  if (flags.target.empty() || flags.package.empty()) return base::Err("--target and --package are required");
  if (flags.exchange_only) return ExchangeProgramFolder(flags.target, flags.package, flags.sha256, deps);
  // Started through pkexec, this process runs as root for another user: it
  // may exchange the folders for them, never end or start their program.
  if (::geteuid() == 0 && std::getenv("PKEXEC_UID") != nullptr) {
    return base::Err("an elevated ota apply only exchanges the program folder (--exchange-only)");
  }
  std::string temp_dir = flags.temp_dir;
  if (temp_dir.empty()) {
    // The configuration is read only when the flag gave no folder, so --temp-dir works even with a
    // broken one.
    if (auto cfg = HelperConfig()) temp_dir = cfg->GetTempDir();
  }
  if (temp_dir.empty()) return base::Err("temp dir: set --temp-dir or ensure config is loadable");

  auto self = platform::CurrentExecutable();
  // This comparison keeps the copy from spawning further copies: it runs as brindell_ota_apply_...
  // in the temp folder, never equals the target, and so falls through to the replacing below.
  if (self && platform::PathsEqual(self->string(), flags.target)) {
    // The application's own executable: refuse a bad package before a
    // helper is started, then let the helper copy do the work.
    auto st = VerifyPackageSignature(flags.package, flags.sha256);
    if (!st) return st;
    return SpawnOtaApplyDetached(self->string(), flags.target, flags.package, flags.sha256, temp_dir, deps);
  }
  return KillProcessesAndStartInstaller(flags.target, flags.package, flags.sha256, ::getpid(), deps);
}

CLI::App* NewOtaRootCmd(CLI::App& parent, ApplyDeps deps) {
  CLI::App* root = parent.add_subcommand("ota", "Over-the-air update helper (apply step)");
  root->require_subcommand(0, 1);
  CLI::App* apply = root->add_subcommand(
      "apply", "Kill processes holding the target exe, then launch the downloaded installer package");
  // CLI11 keeps references to these fields and fills them while parsing, after this function has
  // returned, so the callback shares ownership.
  auto flags = std::make_shared<ApplyFlags>();
  apply->add_option("--target", flags->target, "absolute path to the main exe/process to stop");
  apply->add_option("--package", flags->package, "path to the downloaded update file");
  apply->add_option("--sha256", flags->sha256, "expected SHA-256 of the update file, from the update record");
  apply->add_option("--temp-dir", flags->temp_dir, "temp directory for the detached helper (default: from app config)");
  apply->add_flag("--exchange-only", flags->exchange_only,
                  "only put the package's program folder in place (the elevated step); end and start nothing");
  auto shared = std::make_shared<ApplyDeps>(std::move(deps));
  apply->callback(base::CommandAction([flags, shared]() -> base::Status {
    initOtaLogger();
    // The environment is read when the command runs, and into a copy, so the shared dependencies
    // stay unchanged.
    return RunOtaApply(*flags, WithSeams(*shared));
  }));
  return root;
}

}  // namespace brindell::ota
