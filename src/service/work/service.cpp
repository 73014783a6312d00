#include "service/work/service.h"

#include <chrono>
#include <map>
#include <set>
#include <tuple>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/error/invalid_request.h"
#include "base/text/record_json.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "config/paths.h"
#include "config/setting_keys.h"
#include "logger/logger.h"
#include "service/work/artifact/artifact.h"
#include "service/work/workspace/work_folders.h"

namespace brindell::service::work {

namespace {

// How long shutdown waits for the cancelled runs to let their runners go.
constexpr std::chrono::seconds kShutdownReleaseWait{5};

// The same request again over body, for one more runner to serve.
net::Request cloneWithBody(const net::Request& r, const std::string& body) {
  net::Request c;
  c.method = r.method;
  c.target = r.target;
  // One trailing "/" is dropped, as the runner's server matches the cancel path exactly.
  c.path = r.path.size() > 1 && r.path.ends_with('/') ? r.path.substr(0, r.path.size() - 1) : r.path;
  c.raw_query = r.raw_query;
  c.version = r.version;
  c.header = r.header;
  c.host = r.host;
  c.remote_addr = r.remote_addr;
  c.remote_ip = r.remote_ip;
  c.tls = r.tls;
  c.ctx = r.ctx;
  c.params = r.params;
  c.content_length = static_cast<std::int64_t>(body.size());
  c.SetBody(net::StringBody(body));
  return c;
}

// The service's one toolchain manager, over the data folder the runners'
// stores use (the work data folder, else the cache folder) and the
// configuration's cache folder.
std::shared_ptr<workToolchainManager> serviceToolchainManager(const ServiceOptions& opts) {
  const std::string cache = opts.Config ? opts.Config->General.CacheDir : "";
  std::string data = base::TrimmedCopy(workServiceDataDir(opts));
  if (data.empty()) data = base::TrimmedCopy(cache);
  return newWorkToolchainManager(std::move(data), cache, opts.Toolchains);
}

bool answeredCanceled(const std::string& body) {
  auto doc = base::ParseJSON(body);
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("canceled");
  return it != doc->end() && it->is_boolean() && it->get<bool>();
}

// The dotted paths of the leaves in which two sections differ.
void collectChanged(const nlohmann::json& before, const nlohmann::json& after, const std::string& prefix,
                    std::vector<std::string>* out) {
  if (before.is_object() && after.is_object()) {
    for (const auto& [key, value] : after.items()) {
      auto it = before.find(key);
      const std::string path = prefix.empty() ? key : prefix + "." + key;
      if (it == before.end()) {
        out->push_back(path);
      } else {
        collectChanged(*it, value, path, out);
      }
    }
    return;
  }
  if (before != after) out->push_back(prefix);
}

std::vector<std::string> changedWorkFields(const config::WorkConfig& before, const config::WorkConfig& after) {
  std::vector<std::string> out;
  collectChanged(nlohmann::json(before), nlohmann::json(after), "", &out);
  return out;
}

// The agent's scheduler needs a slot to run anything and room for one
// waiting thread; a 0 sent here would switch the agent off while answering
// success. Only a change the patch makes is judged: a value echoed back as
// held (a 0 from before) is completed like the file's, with the default.
base::Status checkSchedulingLimits(const config::WorkModelSchedulingConfig& held,
                                   const config::WorkModelSchedulingConfig& next) {
  const std::tuple<const char*, std::int64_t, std::int64_t> limits[] = {
      {"model_scheduling.local_concurrency", held.LocalConcurrency, next.LocalConcurrency},
      {"model_scheduling.max_pending_threads", held.MaxPendingThreads, next.MaxPendingThreads},
  };
  for (const auto& [path, before, value] : limits) {
    if (value >= 1 || value == before) continue;
    auto range = config::RangeOfSetting("work", path);
    return base::Err("invalid work config: {} must be between 1 and {}", path, range ? range->max : value);
  }
  return base::Ok();
}

// The section as the next start will read it back from the file: the zeros
// a start-up completes are completed now, so the running agent and the
// restarted one hold the same values. Sub-sections the person switched off
// entirely stay off, as the saved file keeps them.
config::WorkConfig completeWorkSection(config::WorkConfig w, const ServiceOptions& opts) {
  w.Memory.Given = true;
  const config::WorkToolsConfig tools = w.Tools;
  const config::WorkSkillsConfig skills = w.Skills;
  config::applyWorkDefaults(&w);
  w.Skills = skills;
  if (config::isZeroWorkToolsConfig(tools)) {
    w.Tools = tools;
    w.Tools.ExecCommand.TimeoutSeconds = config::defaultWorkToolsConfig().ExecCommand.TimeoutSeconds;
  }
  if (opts.ConfigLoader) {
    // "~" and "${data_dir}" are expanded against the folders in force.
    config::Config paths;
    if (opts.Config) paths.General = opts.Config->General;
    paths.Work = w;
    opts.ConfigLoader->ProcessConfigPaths(&paths);
    w.WorkspaceRoot = paths.Work.WorkspaceRoot;
  }
  return w;
}

}  // namespace

void to_json(base::OrderedJson& j, const WorkKnowledgeSettings& s) {
  j = base::OrderedJson::object();
  j["memory"] = {{"enabled", s.Memory.Enabled},
                 {"auto_extract", s.Memory.AutoExtract},
                 {"preload_limit", s.Memory.PreloadLimit}};
  j["skills"] = {{"enabled", s.Skills.Enabled}, {"watch", s.Skills.Watch}};
  j["userSkillDir"] = s.UserSkillDir;
  if (!s.WorkspaceRoot.empty()) j["workspaceRoot"] = s.WorkspaceRoot;
  if (!s.WorkspaceSkillDir.empty()) j["workspaceSkillDir"] = s.WorkspaceSkillDir;
  j["restartRequired"] = s.RestartRequired;
}

base::Status CheckWorkKnowledgeKeys(const base::Json& j) {
  if (!j.is_object()) return base::Ok();
  // Each key the page may send, with the keys of its object ({} for a plain value).
  static const std::map<std::string, std::set<std::string>, std::less<>> kKeys = {
      {"memory", {"enabled", "auto_extract", "preload_limit"}},
      {"skills", {"enabled", "watch"}},
      {"userSkillDir", {}},
      {"workspaceRoot", {}},
      {"workspaceSkillDir", {}},
      {"restartRequired", {}},
  };
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto known = kKeys.find(it.key());
    if (known == kKeys.end()) return base::Err(config::UnknownSettingError(it.key()));
    if (!it->is_object()) continue;
    for (auto inner = it->begin(); inner != it->end(); ++inner) {
      if (!known->second.contains(inner.key())) {
        return base::Err(config::UnknownSettingError(it.key() + "." + inner.key()));
      }
    }
  }
  return base::Ok();
}

void from_json(const base::Json& j, WorkKnowledgeSettings& s) {
  if (!j.is_object()) return;
  auto flag = [](const base::Json& o, const char* key, bool& out) {
    if (auto it = o.find(key); it != o.end() && it->is_boolean()) out = it->get<bool>();
  };
  auto text = [](const base::Json& o, const char* key, std::string& out) {
    if (auto it = o.find(key); it != o.end() && it->is_string()) out = it->get<std::string>();
  };
  if (auto m = j.find("memory"); m != j.end() && m->is_object()) {
    flag(*m, "enabled", s.Memory.Enabled);
    flag(*m, "auto_extract", s.Memory.AutoExtract);
    if (auto it = m->find("preload_limit"); it != m->end() && it->is_number_integer()) {
      s.Memory.PreloadLimit = it->get<std::int64_t>();
    }
  }
  if (auto k = j.find("skills"); k != j.end() && k->is_object()) {
    flag(*k, "enabled", s.Skills.Enabled);
    flag(*k, "watch", s.Skills.Watch);
  }
  text(j, "userSkillDir", s.UserSkillDir);
  text(j, "workspaceRoot", s.WorkspaceRoot);
  text(j, "workspaceSkillDir", s.WorkspaceSkillDir);
  flag(j, "restartRequired", s.RestartRequired);
}

runnerLease::runnerLease(runnerLease&& other) noexcept
    : service_(std::exchange(other.service_, nullptr)),
      runner_(std::move(other.runner_)),
      cancelID_(std::exchange(other.cancelID_, 0)) {}

runnerLease& runnerLease::operator=(runnerLease&& other) noexcept {
  if (this != &other) {
    Release();
    service_ = std::exchange(other.service_, nullptr);
    runner_ = std::move(other.runner_);
    cancelID_ = std::exchange(other.cancelID_, 0);
  }
  return *this;
}

void runnerLease::Release() {
  auto* service = std::exchange(service_, nullptr);
  if (service && runner_) service->releaseRunner(runner_, cancelID_);
  cancelID_ = 0;
}

base::Status discardResponseWriter::Write(std::string_view data) {
  written_ = true;
  if (kept_.size() < kKeep) kept_.append(data.substr(0, kKeep - kept_.size()));
  return base::Ok();
}

WorkService::WorkService(ServiceOptions opts, std::optional<config::WorkConfig> cfg)
    : opts_(std::move(opts)),
      toolchains_(serviceToolchainManager(opts_)),
      cfg_(std::move(cfg)) {}

WorkService::~WorkService() = default;

std::string workServiceDataDir(const ServiceOptions& opts) {
  if (!base::TrimSpace(opts.DataDir).empty()) return opts.DataDir;
  return opts.Config ? opts.Config->General.DataDir : "";
}

std::string workUserSkillDir(const ServiceOptions& opts) {
  std::string root = base::TrimmedCopy(workServiceDataDir(opts));
  if (root.empty()) {
    const char* home = std::getenv("HOME");
    root = config::defaultDataDirForHome(home ? home : "");
  }
  return config::JoinPath(workStoreDir(root), "skills");
}

runnerOptions WorkService::optionsFor(config::WorkConfig cfg, bool deferAutonomous) const {
  return {.cfg = std::move(cfg),
          .inference = opts_.InferenceManager,
          .cacheDir = opts_.Config ? opts_.Config->General.CacheDir : "",
          .dataDir = workServiceDataDir(opts_),
          .deferAutonomous = deferAutonomous,
          .secrets = opts_.Secrets,
          .toolchains = toolchains_,
          .hooks = opts_.RunnerHooks};
}

base::Status WorkService::InitRunner(const base::Context&) {
  return initRunner("work: disabled by config, skip runner init");
}

base::Status WorkService::ServiceStartup(const base::Context&) {
  return initRunner("work: disabled by config, skipping startup");
}

base::Status WorkService::initRunner(std::string_view disabled_line) {
  std::lock_guard update(updateMu_);
  std::unique_lock lock(mu_);
  if (startedOnce_ || shutDown_) return base::Ok();
  if (!cfg_ || !cfg_->Enabled) {
    logger::Infof("{}", disabled_line);
    return base::Ok();
  }
  // Built under both locks: every acquisition waits for the first runner.
  auto built = newWorkRunner(optionsFor(*cfg_, false));
  if (!built) return base::WrapErr(built.error(), "work new runner: {}");
  runner_ = *built;
  autonomousOwner_ = runner_;
  startedOnce_ = true;
  logger::Infof("work: runner ready (workspace={})", cfg_->WorkspaceRoot);
  return base::Ok();
}

base::Status WorkService::ServiceShutdown(const base::Context&) {
  std::lock_guard update(updateMu_);
  std::vector<std::shared_ptr<workRunner>> runners;
  std::vector<base::CancelFunc> cancels;
  {
    std::unique_lock lock(mu_);
    shutDown_ = true;
    if (runner_) runners.push_back(std::move(runner_));
    runner_.reset();
    for (const auto& r : retired_) runners.push_back(r);
    retired_.clear();
    autonomousOwner_.reset();
    for (const auto& [id, cancel] : runs_) cancels.push_back(cancel);
  }
  for (const auto& cancel : cancels) cancel();
  {
    std::unique_lock lock(mu_);
    released_.wait_for(lock, kShutdownReleaseWait, [this] { return runnerRefs_.empty(); });
  }
  for (const auto& r : runners) {
    if (auto st = r->Close(); !st) logger::Warnf("work: runner close failed: {}", st.error().message());
  }
  return base::Ok();
}

bool WorkService::IsEnabled() const {
  std::shared_lock lock(mu_);
  return cfg_ && cfg_->Enabled && runner_;
}

std::optional<config::WorkConfig> WorkService::workConfig() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

base::Result<config::WorkConfig> WorkService::GetWorkConfig(const base::Context&) const {
  return workConfig().value_or(config::WorkConfig{});
}

base::Result<WorkSettingsChange> WorkService::ChangeWorkSettings(const base::Context&, const base::Json& patch) {
  if (!patch.is_object()) {
    return base::Err(base::AsClientFault(base::Error(
        fmt::format("invalid work config: the work section must be an object, but is {}", patch.type_name()))));
  }
  std::lock_guard update(updateMu_);
  config::WorkConfig current;
  {
    std::shared_lock lock(mu_);
    if (!cfg_) return base::Err("Work configuration is unavailable");
    current = *cfg_;
  }
  // Keys the patch leaves out (or sets null) keep the values in force.
  config::WorkConfig merged = current;
  if (auto st = base::ReadJSONStrict(patch, merged); !st) {
    return base::Err(base::AsClientFault(base::Wrap(st.error(), "invalid work config: {}")));
  }
  if (auto st = config::ValidateWorkSettings(merged); !st) return base::Err(base::AsClientFault(st.error()));
  if (auto st = checkSchedulingLimits(current.ModelScheduling, merged.ModelScheduling); !st) return base::Err(base::AsClientFault(st.error()));

  WorkSettingsChange change{.Work = completeWorkSection(std::move(merged), opts_)};
  const std::vector<std::string> changed = changedWorkFields(current, change.Work);
  bool running = false;
  {
    std::shared_lock lock(mu_);
    running = runner_ != nullptr;
  }
  // A running agent takes everything through its new runner but the switch
  // itself: the routes and the first runner are set up at start.
  for (const auto& field : changed) {
    if (!running || field == "enabled") change.NextStart.push_back(field);
  }
  const config::WorkConfig to_save = change.Work;
  auto st = applyWorkConfigLocked(change.Work, [&] {
    return saveWorkSection([&](config::WorkConfig& w) { w = to_save; });
  });
  if (!st) return tl::unexpected(st.error());
  return change;
}

base::Result<std::vector<WorkToolchainStatus>> WorkService::ListWorkToolchains(const base::Context&) const {
  return toolchains_->ListToolchains();
}

base::Result<WorkToolchainStatus> WorkService::InstallWorkToolchain(const base::Context& ctx, const std::string& kind,
                                                                    const std::string& version) const {
  return toolchains_->InstallToolchain(ctx, kind, version);
}

bool WorkService::ProbeWorkToolchainNetwork(const base::Context& ctx) const {
  auto cfg = workConfig();
  if (!cfg || !cfg->Enabled) return false;
  return toolchains_->ProbeToolchainNetwork(ctx);
}

base::Status WorkService::PublishSkillMediaArtifacts(const base::Context& ctx,
                                                     const skillcontrol::MediaArtifactPublishRequest& req) {
  // Nothing to publish needs no runner.
  if (base::IsBlank(req.WorkThreadID) || req.Artifacts.empty()) return base::Ok();
  auto lease = acquireRunner();
  std::shared_ptr<agent::artifact::Service> artifacts;
  if (lease.runner() && lease.runner()->runtime()) artifacts = lease.runner()->runtime()->Artifact;
  if (!artifacts) return base::Err("work artifact storage is unavailable");
  auto saved = saveSkillMediaArtifactsToWork(ctx, std::move(artifacts), req);
  if (!saved) return tl::unexpected(saved.error());
  return base::Ok();
}

runnerLease WorkService::acquire(const base::CancelFunc* cancel) {
  runnerLease lease;
  std::unique_lock lock(mu_);
  if (!runner_ || shutDown_) return lease;
  ++runnerRefs_[runner_.get()];
  lease.service_ = this;
  lease.runner_ = runner_;
  if (cancel) {
    lease.cancelID_ = nextRunID_++;
    runs_.emplace(lease.cancelID_, *cancel);
  }
  return lease;
}

std::shared_ptr<const octool::commandSandbox> WorkService::commandSandbox() {
  runnerLease lease = acquireRunner();
  if (!lease.runner() || !lease.runner()->runtime()) return nullptr;
  return lease.runner()->runtime()->Sandbox;
}

runnerLeases WorkService::acquireAllRunners() {
  runnerLeases all;
  std::unique_lock lock(mu_);
  if (shutDown_) return all;
  auto hold = [&](const std::shared_ptr<workRunner>& r) {
    ++runnerRefs_[r.get()];
    runnerLease lease;
    lease.service_ = this;
    lease.runner_ = r;
    all.leases.push_back(std::move(lease));
  };
  if (runner_) hold(runner_);
  for (const auto& r : retired_) hold(r);
  return all;
}

void WorkService::releaseRunner(const std::shared_ptr<workRunner>& r, std::uint64_t cancelID) {
  std::shared_ptr<workRunner> to_close;
  std::shared_ptr<workRunner> to_start;
  {
    std::unique_lock lock(mu_);
    if (cancelID != 0) runs_.erase(cancelID);
    auto it = runnerRefs_.find(r.get());
    if (it == runnerRefs_.end()) return;
    if (it->second > 1) {
      --it->second;
      return;
    }
    runnerRefs_.erase(it);
    released_.notify_all();
    if (retired_.erase(r) > 0) {
      to_close = r;
      if (autonomousOwner_ == r) {
        autonomousOwner_ = runner_;
        to_start = runner_;
      }
    }
  }
  closeThenStart(to_close, to_start);
}

void WorkService::closeThenStart(const std::shared_ptr<workRunner>& retired, const std::shared_ptr<workRunner>& next) {
  // The old job scheduler stops before the new one starts.
  if (retired) {
    if (auto st = retired->Close(); !st) {
      logger::Warnf("work: retired runner close failed: {}", st.error().message());
    }
  }
  if (next) startAutonomousIfCurrent(next);
}

void WorkService::startAutonomousIfCurrent(const std::shared_ptr<workRunner>& r) {
  std::unique_lock lock(mu_);
  if (r && r == runner_ && r == autonomousOwner_) r->StartAutonomous();
}

base::Result<WorkKnowledgeSettings> WorkService::GetWorkKnowledgeSettings(const base::Context&) const {
  std::shared_lock lock(mu_);
  if (!cfg_) return base::Err("Work configuration is unavailable");
  WorkKnowledgeSettings s{.Memory = cfg_->Memory, .Skills = cfg_->Skills, .UserSkillDir = workUserSkillDir(opts_),
                          .WorkspaceRoot = cfg_->WorkspaceRoot};
  if (!base::TrimSpace(cfg_->WorkspaceRoot).empty()) s.WorkspaceSkillDir = config::JoinPath(cfg_->WorkspaceRoot, "skills");
  return s;
}

base::Result<WorkKnowledgeSettings> WorkService::UpdateWorkKnowledgeSettings(const base::Context& ctx,
                                                                            WorkKnowledgeSettings settings) {
  if (settings.Memory.PreloadLimit < 1 || settings.Memory.PreloadLimit > 12) {
    return base::Err(
        base::Error("memory preload limit must be between 1 and 12", std::string(base::kInvalidRequestCode)));
  }
  const nlohmann::json patch = {{"memory", settings.Memory}, {"skills", settings.Skills}};
  auto changed = ChangeWorkSettings(ctx, patch);
  if (!changed) return tl::unexpected(changed.error());
  const std::string root = changed->Work.WorkspaceRoot;
  settings.UserSkillDir = workUserSkillDir(opts_);
  settings.WorkspaceRoot = root;
  if (!root.empty()) settings.WorkspaceSkillDir = config::JoinPath(root, "skills");
  settings.RestartRequired = false;
  return settings;
}

base::Status WorkService::saveWorkSection(const std::function<void(config::WorkConfig&)>& edit) const {
  const auto& loader = opts_.ConfigLoader;
  if (!loader) return base::Ok();
  auto loaded = loader->Load();
  if (!loaded) return tl::unexpected(loaded.error());
  // Read again under the writer lock, so a save of another owner in between is kept.
  config::Config on_disk = std::move(*loaded);
  return loader->Update(&on_disk, [&](config::Config& c) {
    if (auto fresh = loader->Load()) c = std::move(*fresh);
    loader->ProcessConfigPaths(&c);
    edit(c.Work);
  });
}

base::Status WorkService::applyWorkConfig(config::WorkConfig cfg, const std::function<base::Status()>& save) {
  std::lock_guard update(updateMu_);
  return applyWorkConfigLocked(std::move(cfg), save);
}

base::Status WorkService::applyWorkConfigLocked(config::WorkConfig cfg, const std::function<base::Status()>& save) {
  std::shared_ptr<workRunner> old;
  {
    std::shared_lock lock(mu_);
    if (!cfg_) return base::Err("Work configuration is unavailable");
    old = runner_;
  }
  // Built outside mu_: runs go on meanwhile on the old runner.
  std::shared_ptr<workRunner> next;
  if (old) {
    auto built = newWorkRunner(optionsFor(cfg, true));
    if (!built) return base::WrapErr(built.error(), "build Work runtime: {}");
    next = *built;
  }
  if (save) {
    if (auto st = save(); !st) {
      if (next) (void)next->Close();
      return st;
    }
  }
  std::shared_ptr<workRunner> to_close;
  std::shared_ptr<workRunner> to_start;
  if (opts_.SharedWorkChanged) opts_.SharedWorkChanged(cfg);
  {
    std::unique_lock lock(mu_);
    cfg_ = std::move(cfg);
    if (next) {
      runner_ = next;
      if (runnerRefs_.contains(old.get())) {
        retired_.insert(old);
      } else {
        to_close = old;
        if (autonomousOwner_ == old) {
          autonomousOwner_ = next;
          to_start = next;
        }
      }
    }
  }
  closeThenStart(to_close, to_start);
  return base::Ok();
}

net::Handler WorkService::AGUIHandler() {
  {
    std::shared_lock lock(mu_);
    if (!runner_) return {};
  }
  return [this](net::ResponseWriter& w, net::Request& r) {
    std::string_view path = r.path;
    if (path.ends_with('/')) path.remove_suffix(1);
    if (path.ends_with("/cancel")) return serveCancelAcrossRunners(w, r);
    serveRun(w, r);
  };
}

net::Handler WorkService::ArtifactHandler() {
  return [this](net::ResponseWriter& w, net::Request& r) { serveArtifacts(w, r); };
}

void WorkService::serveRun(net::ResponseWriter& w, net::Request& r) {
  // The run's context ends with the request or at shutdown, whichever comes first.
  auto [ctx, cancel] = base::WithCancel(r.ctx);
  auto lease = acquire(&cancel);
  net::Handler handler = lease.runner() ? lease.runner()->Handler() : net::Handler();
  if (!handler) return net::WriteText(w, 503, kWorkServiceUnavailable);
  r.ctx = ctx;
  // A streamed run holds its runner for its whole length.
  handler(w, r);
}

void WorkService::serveCancelAcrossRunners(net::ResponseWriter& w, net::Request& r) {
  auto all = acquireAllRunners();
  if (all.leases.empty()) return net::WriteText(w, 503, kWorkServiceUnavailable);
  std::vector<net::Handler> handlers;
  for (const auto& lease : all.leases) handlers.push_back(lease.runner()->Handler());
  // A cancel names a thread and a run; the history route takes as much.
  constexpr std::size_t kMaxCancelBody = 1u << 20;
  auto body = r.ReadBody(kMaxCancelBody);
  if (!body) return net::WriteText(w, 400, body.error().message());

  // The retired runners first, their answers kept from the client.
  bool canceled_elsewhere = false;
  for (std::size_t i = 1; i < handlers.size(); ++i) {
    if (!handlers[i]) continue;
    auto clone = cloneWithBody(r, *body);
    discardResponseWriter discard;
    handlers[i](discard, clone);
    canceled_elsewhere = canceled_elsewhere || answeredCanceled(discard.kept());
  }
  if (!handlers[0]) {
    // Every runner here has a server; a missing one still answers as unavailable.
    if (canceled_elsewhere) return net::WriteJSON(w, 200, {{"canceled", true}});
    return net::WriteText(w, 503, kWorkServiceUnavailable);
  }
  auto clone = cloneWithBody(r, *body);
  if (!canceled_elsewhere) return handlers[0](w, clone);
  // The run lived on a retired runner: say so, whatever the current one answers.
  discardResponseWriter discard;
  handlers[0](discard, clone);
  net::WriteJSON(w, 200, {{"canceled", true}});
}

void WorkService::serveArtifacts(net::ResponseWriter& w, net::Request& r) {
  auto lease = acquireRunner();
  net::Handler handler = lease.runner() ? lease.runner()->ArtifactHandler() : net::Handler();
  if (!handler) return writeWorkArtifactError(w, 503, "artifact storage is unavailable");
  handler(w, r);
}

}  // namespace brindell::service::work
