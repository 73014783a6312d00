// The work service: the work agent's front door and the owner of its
// runners. It keeps one current runner while work is enabled; a settings
// change builds a complete new runner and makes it current at once, while
// the replaced one is retired, keeps serving the requests that already hold
// it and is closed when its last user lets go. Only one runner at a time
// runs autonomous work (job scheduler, skill watching): the role moves to
// the current runner only after the retired owner is closed.
#pragma once

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "config/config.h"
#include "config/loader.h"
#include "net/http/http.h"
#include "platform/keyring.h"
#include "service/work/runner/runner.h"
#include "service/work/toolchains/toolchains.h"
#include "skillcontrol/media_publisher.h"

namespace brindell::shell {
class FrontendService;
}  // namespace brindell::shell

namespace brindell::service::work {

// The answer of every work route while no runner can serve it.
inline constexpr char kWorkServiceUnavailable[] = "Work service is unavailable";

struct ServiceOptions {
  std::string DataDir;  // may be blank
  // The loaded configuration (its general folders); may be absent.
  std::shared_ptr<const config::Config> Config;
  workInference InferenceManager;
  // Saves settings changes to "config.yaml"; may be absent.
  std::shared_ptr<config::ConfigLoader> ConfigLoader;
  std::string MarrowickBaseURL;
  // The skill stores' secrets: the keyring start-up chose; a runner is not built without it.
  std::shared_ptr<platform::Keyring> Secrets;
  // Handed to every runner built (construction tests and close watching).
  workRunnerHooks RunnerHooks;
  // The toolchain manager's table, client and download-source selector;
  // empty parts are the built-in ones.
  workToolchainOptions Toolchains;
  // Told the new work section after a settings change, so that the
  // application's shared configuration shows the same memory and skills blocks.
  std::function<void(const config::WorkConfig&)> SharedWorkChanged;
};

// The knowledge settings the web panel reads and changes.
struct WorkKnowledgeSettings {
  config::WorkMemoryConfig Memory;
  config::WorkSkillsConfig Skills;
  std::string UserSkillDir;
  std::string WorkspaceRoot;      // omitted when empty
  std::string WorkspaceSkillDir;  // omitted when empty
  bool RestartRequired = false;   // always false in results
};

// The panel's JSON: "memory" {"enabled", "auto_extract", "preload_limit"},
// "skills" {"enabled", "watch"}, "userSkillDir", "workspaceRoot" and
// "workspaceSkillDir" (both omitted when empty), "restartRequired".
void to_json(base::OrderedJson& j, const WorkKnowledgeSettings& s);
// Keys missing or of another type leave their fields as they are.
void from_json(const base::Json& j, WorkKnowledgeSettings& s);
// Ok when j is not an object or names only the keys above (the read-only
// ones included, as the page sends back what it read); otherwise the first
// other key, by its dotted path, refused as config::UnknownSettingError.
base::Status CheckWorkKnowledgeKeys(const base::Json& j);

// What a change of the work section left in force.
struct WorkSettingsChange {
  config::WorkConfig Work;  // the whole section, as saved and as the agent holds it
  // The fields (dotted, as the file spells them) that were saved but reach
  // the agent only at its next start: "enabled" always, every changed field
  // while no agent runs.
  std::vector<std::string> NextStart;
};

class WorkService;

// One user's hold on a runner; released exactly once, at the latest when
// the lease is dropped. Runners are shared-owned, so a release after the
// runner was closed touches nothing but the counts.
class runnerLease {
 public:
  runnerLease() = default;
  runnerLease(const runnerLease&) = delete;
  runnerLease& operator=(const runnerLease&) = delete;
  runnerLease(runnerLease&& other) noexcept;
  runnerLease& operator=(runnerLease&& other) noexcept;
  ~runnerLease() { Release(); }

  const std::shared_ptr<workRunner>& runner() const { return runner_; }
  void Release();

 private:
  friend class WorkService;
  WorkService* service_ = nullptr;
  std::shared_ptr<workRunner> runner_;
  std::uint64_t cancelID_ = 0;  // 0: no run to cancel at shutdown
};

// Every live runner held at once: the current one first, then the retired ones.
struct runnerLeases {
  std::vector<runnerLease> leases;
};

class WorkService : public skillcontrol::MediaArtifactPublisher {
 public:
  WorkService(ServiceOptions opts, std::optional<config::WorkConfig> cfg);
  ~WorkService() override;
  WorkService(const WorkService&) = delete;
  WorkService& operator=(const WorkService&) = delete;

  // Builds the first runner when work is enabled; a second call, or one
  // after shutdown, does nothing. Acquisitions wait until it is done.
  base::Status InitRunner(const base::Context& ctx);
  // The desktop shell's start hook: InitRunner with its own log line.
  base::Status ServiceStartup(const base::Context& ctx);
  // Stops acquisitions (503 from then on), cancels the runs in progress,
  // waits at most 5 s for their releases, then closes every runner once.
  base::Status ServiceShutdown(const base::Context& ctx);
  // Work is configured on and a current runner exists.
  bool IsEnabled() const;

  // The handler of POST "/work", "/work/cancel" and "/work/history", bound to
  // the service so that later swaps reach every request; empty without a runner.
  net::Handler AGUIHandler();
  // The handler of "/work/artifacts", always one.
  net::Handler ArtifactHandler();

  base::Result<WorkKnowledgeSettings> GetWorkKnowledgeSettings(const base::Context& ctx) const;
  // Validates, builds the new runner, saves "config.yaml" and swaps.
  base::Result<WorkKnowledgeSettings> UpdateWorkKnowledgeSettings(const base::Context& ctx,
                                                                  WorkKnowledgeSettings settings);

  // The hot swap to cfg: a new runner with deferred autonomous work becomes
  // current; the old one closes now when idle, else at its last release.
  // Without a current runner only the configuration is replaced. save runs
  // after the new runner is built and before the swap; its error undoes it.
  base::Status applyWorkConfig(config::WorkConfig cfg, const std::function<base::Status()>& save = {});

  // Runner access for every caller outside the runner.
  runnerLease acquireRunner() { return acquire(nullptr); }
  runnerLeases acquireAllRunners();

  std::optional<config::WorkConfig> workConfig() const;
  const ServiceOptions& opts() const { return opts_; }
  // The sandbox the current runner's commands run in, over this program's
  // private folders as the runner gave them: what a file a sandboxed caller
  // names is decided by. Null while no runner serves.
  std::shared_ptr<const octool::commandSandbox> commandSandbox();

  // A copy of the work section; a zero one when there is none. Never fails.
  base::Result<config::WorkConfig> GetWorkConfig(const base::Context& ctx) const;
  // The one way the work section changes, whoever asks (the work page
  // through the system configuration, SetWorkConfig, the knowledge
  // settings): patch, an object in the section's JSON form, is read over the
  // section in force, so the keys it leaves out keep their values. The result
  // is checked (a number out of range, a model-scheduling limit below 1 or an
  // unknown tool profile is refused with the field named), completed the way
  // a start-up completes the file, saved whole to "config.yaml" and applied
  // to the running agent with a new runner. A refusal or a failed write
  // changes nothing.
  base::Result<WorkSettingsChange> ChangeWorkSettings(const base::Context& ctx, const base::Json& patch);

  // The portable toolchains, through the service's toolchain manager over
  // the work data folder and the cache folder; they need no runner and work
  // whether or not work is enabled.
  base::Result<std::vector<WorkToolchainStatus>> ListWorkToolchains(const base::Context& ctx) const;
  base::Result<WorkToolchainStatus> InstallWorkToolchain(const base::Context& ctx, const std::string& kind,
                                                         const std::string& version) const;
  // False while work is disabled; else whether a download source answers.
  bool ProbeWorkToolchainNetwork(const base::Context& ctx) const;
  // The one toolchain manager, shared by the toolchain methods and every
  // runner's skill store.
  const std::shared_ptr<workToolchainManager>& toolchainManager() const { return toolchains_; }

  // Saves the media files of a skill operation as artifacts of the work
  // thread it ran for, holding the current runner for the call.
  base::Status PublishSkillMediaArtifacts(const base::Context& ctx,
                                          const skillcontrol::MediaArtifactPublishRequest& req) override;

 private:
  friend class runnerLease;
  runnerLease acquire(const base::CancelFunc* cancel);
  void releaseRunner(const std::shared_ptr<workRunner>& r, std::uint64_t cancelID);
  void startAutonomousIfCurrent(const std::shared_ptr<workRunner>& r);
  // Closes a retired runner (when given), then starts the next one's autonomous work.
  void closeThenStart(const std::shared_ptr<workRunner>& retired, const std::shared_ptr<workRunner>& next);
  void serveRun(net::ResponseWriter& w, net::Request& r);
  void serveCancelAcrossRunners(net::ResponseWriter& w, net::Request& r);
  void serveArtifacts(net::ResponseWriter& w, net::Request& r);
  runnerOptions optionsFor(config::WorkConfig cfg, bool deferAutonomous) const;
  base::Status initRunner(std::string_view disabled_line);
  // applyWorkConfig with updateMu_ already held.
  base::Status applyWorkConfigLocked(config::WorkConfig cfg, const std::function<base::Status()>& save);
  // Writes edit's change of the work section to the configuration file (when
  // there is a loader), over what the file holds at that moment.
  base::Status saveWorkSection(const std::function<void(config::WorkConfig&)>& edit) const;

  const ServiceOptions opts_;
  // The one toolchain manager: the toolchain methods use it, and every
  // runner's skill store shares it.
  const std::shared_ptr<workToolchainManager> toolchains_;
  std::optional<config::WorkConfig> cfg_;  // replaced as a whole, never changed in place
  std::shared_ptr<workRunner> runner_;
  mutable std::shared_mutex mu_;  // guards cfg_ and every field below it
  std::condition_variable_any released_;  // a runner's last user let go
  std::mutex updateMu_;  // serialises start-up, shutdown and settings changes; taken before mu_
  std::map<const workRunner*, std::int64_t> runnerRefs_;  // no entry: no users
  std::set<std::shared_ptr<workRunner>> retired_;
  std::shared_ptr<workRunner> autonomousOwner_;
  std::map<std::uint64_t, base::CancelFunc> runs_;  // the runs in progress, by lease
  std::uint64_t nextRunID_ = 1;
  bool startedOnce_ = false;
  bool shutDown_ = false;
};

// A response writer for the answers nobody reads: a header map of its own,
// the status ignored. It keeps the first bytes written (a cancel's answer is
// a few bytes) so the service can tell whether that runner cancelled the run.
class discardResponseWriter : public net::ResponseWriter {
 public:
  net::Header& Headers() override { return headers_; }
  net::Header& Trailers() override { return trailers_; }
  void WriteHeader(int) override {}
  base::Status Write(std::string_view data) override;
  base::Status Flush() override { return base::Ok(); }
  bool Written() const override { return written_; }
  int StatusCode() const override { return 200; }
  const std::string& kept() const { return kept_; }

 private:
  static constexpr std::size_t kKeep = 4096;
  net::Header headers_;
  net::Header trailers_;
  std::string kept_;
  bool written_ = false;
};

// The "WorkService" front-end service: start-up and shutdown as its hooks,
// IsEnabled, the knowledge settings, the work section, and the panel's skill,
// marketplace, toolchain, memory and thread methods.
std::shared_ptr<shell::FrontendService> NewWorkPanelService(std::shared_ptr<WorkService> svc);

// DataDir when not blank, else the configuration's data folder, else "".
std::string workServiceDataDir(const ServiceOptions& opts);
// The user skill folder: the work data folder (or the home's default one),
// then "work" and "skills".
std::string workUserSkillDir(const ServiceOptions& opts);

}  // namespace brindell::service::work
