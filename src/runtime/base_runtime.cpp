/*
 * Orders runtime versions and carries the shared runtime object from construction to teardown.
 * CreateInitializedRuntime drives the sequence: the builder constructs the object,
 * InitializeRuntime registers and loads settings and checks the installation, and only then do the
 * background tasks start. Status fields are read and written under status_mu_, settings and root
 * path under config_mu_, and the thread list under tasks_mu_. These mutexes are not recursive, so
 * code holding one must not call an accessor that takes the same one. The accessors here return
 * copies or shared pointers, which stay usable after the lock is released.
 */
#include "runtime/base_runtime.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>

#include "base/text/number.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "manifest/platform.h"
#include "runtime/server/start_error.h"

namespace brindell::runtime {

namespace fs = std::filesystem;

namespace {

// The build number of "b<digits>...", or -1.
long long BuildNumber(std::string_view v) {
  if (v.size() < 2 || (v[0] != 'b' && v[0] != 'B')) return -1;
  // For "b10068-rc" the search stops at index 6, leaving the five digits "10068". When digits run
  // to the end, the huge count from npos is capped by substr.
  std::string_view digits = v.substr(1, v.find_first_not_of("0123456789", 1) - 1);
  return base::ParseInt<long long>(digits).value_or(-1);
}

// The numbers of a leading "<digits>(.<digits>)*" ("1.10.0-rc1" gives 1, 10, 0); empty without one.
std::vector<unsigned long long> DottedNumbers(std::string_view v) {
  std::vector<unsigned long long> parts;
  const char* p = v.data();
  const char* end = v.data() + v.size();
  while (p < end) {
    unsigned long long n = 0;
    auto [next, ec] = std::from_chars(p, end, n);
    // A part too large for unsigned long long ends the list here; the parts before it are kept.
    if (ec != std::errc() || next == p) break;
    parts.push_back(n);
    p = next;
    // The dot is consumed only when a digit follows it, so "1.2.x" gives 1, 2.
    if (p == end || *p != '.' || p + 1 == end || *(p + 1) < '0' || *(p + 1) > '9') break;
    ++p;
  }
  return parts;
}

}  // namespace

int CompareRuntimeVersions(std::string_view a, std::string_view b) {
  long long na = BuildNumber(a);
  long long nb = BuildNumber(b);
  // Equal build numbers match none of these branches and reach the byte comparison at the end, so
  // "b100-a" sorts before "b100-b".
  if (na >= 0 && nb >= 0 && na != nb) return na < nb ? -1 : 1;
  if (na >= 0 && nb < 0) return 1;  // a build-numbered version outranks a free-form one
  if (na < 0 && nb >= 0) return -1;
  if (na < 0 && nb < 0) {
    // "1.10.0" is newer than "1.9.0": dotted numbers compare part by part, a missing part counting as 0.
    auto pa = DottedNumbers(a);
    auto pb = DottedNumbers(b);
    if (!pa.empty() && !pb.empty()) {
      for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        unsigned long long x = i < pa.size() ? pa[i] : 0;
        unsigned long long y = i < pb.size() ? pb[i] : 0;
        if (x != y) return x < y ? -1 : 1;
      }
    }
  }
  // Dotted numbers that tie also land here: "1.10" and "1.10.0" agree part by part, yet the
  // shorter text sorts first. The result is therefore 0 only for identical texts.
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Only model_manifests and deps are moved out of args, so the body can still read args.root. A
// kind's overrides are not reachable yet while this constructor runs, which is why registration
// and the installation check wait for InitializeRuntime.
BaseRuntime::BaseRuntime(BaseRuntimeArgs args)
    : name_(args.runtime_manifest.name),
      runtime_manifest_(args.runtime_manifest),
      runtime_manifest_ptr_(std::make_shared<const manifest::RuntimeManifest>(args.runtime_manifest)),
      model_manifests_(std::move(args.model_manifests)),
      runtime_type_(args.kind),
      deps_(WithMachineProbes(std::move(args.deps))),
      storage_(args.storage),
      path_(args.root),
      status_(kRunStatusStopped),
      install_status_(kInstallStatusUninstalled) {
  for (std::size_t i = 0; i < model_manifests_.size(); ++i) {
    const auto& m = model_manifests_[i];
    manifest_ptrs_.push_back(std::make_shared<const manifest::ModelManifest>(m));
    auto add = [&](const std::string& n) {
      auto& list = manifests_by_name_[n];
      // Indexes arrive in ascending order, so checking the last entry is enough to list a manifest
      // once: manifest 2 named "a" with alias "a" adds just {2}.
      if (list.empty() || list.back() != i) list.push_back(i);
    };
    add(m.name);
    for (const auto& alias : m.aliases) add(alias);
  }
  config_ = std::make_shared<Config>((fs::path(args.root) / name_ / "config.json").string());
  RegisterDefaultConfigs(runtime_type_, *config_);
  log_ = RuntimeLog::Create(deps_.log_dir, runtime_type_, name_, deps_.log_config ? &*deps_.log_config : nullptr,
                            deps_.logger ? deps_.logger : logger::ProcessLogger(), deps_.new_runtime_logger);
}

// By now the kind's part of the object is already destroyed, so this is only a backstop; the
// deleter in CreateInitializedRuntime stops the tasks earlier. A repeated stop finds an empty
// list.
BaseRuntime::~BaseRuntime() { StopBackgroundTasks(); }

base::Result<bool> BaseRuntime::AfterDownload(const base::Context&, const std::string&, InstallCallback) {
  return false;
}
base::Status BaseRuntime::AfterInstall(const base::Context&, InstallCallback) { return base::Ok(); }
base::Status BaseRuntime::AfterUninstall(const base::Context&, const base::Status&) { return base::Ok(); }
base::Status BaseRuntime::BeforeInstall(const base::Context&) { return base::Ok(); }
base::Status BaseRuntime::BeforeInstallModel(const base::Context&, const manifest::ModelManifest&) {
  return base::Ok();
}
base::Status BaseRuntime::BeforeMigrate(const base::Context&, const std::string&, const std::string&) {
  return base::Ok();
}
base::Status BaseRuntime::BeforeMigrateModel(const base::Context&, const std::string&, const std::string&) {
  return base::Ok();
}
base::Status BaseRuntime::BeforeUnInstallModel(const base::Context&, const ModelInfo&) { return base::Ok(); }
base::Status BaseRuntime::BeforeUninstall(const base::Context&) { return base::Ok(); }
base::Status BaseRuntime::Start(const base::Context&) { return base::Ok(); }
base::Status BaseRuntime::Stop(const base::Context&) { return base::Ok(); }

base::Status BaseRuntime::StartModel(const base::Context& ctx, const ModelInfo&, int, const base::Json&) {
  // A cancelled start returns before the lock, leaving status, version and times untouched.
  if (ctx.Done()) return tl::unexpected(ErrStartModelContext(ctx.Err().error()));
  std::lock_guard lock(status_mu_);
  // The scan keeps the list newest first and has already honoured the preference.
  if (current_version_.empty() && !installed_versions_.empty()) current_version_ = installed_versions_.front();
  status_ = kRunStatusRunning;
  start_time_ = base::Time::Now();
  last_health_check_ = start_time_;
  return base::Ok();
}

base::Status BaseRuntime::StopModel(const base::Context&, const std::string&) {
  std::lock_guard lock(status_mu_);
  status_ = kRunStatusStopped;
  pids_.clear();
  return base::Ok();
}

base::Status BaseRuntime::CheckHealth() {
  std::lock_guard lock(status_mu_);
  last_health_check_ = base::Time::Now();
  return base::Ok();
}

// Hands out shared ownership, so the object survives a later SetConfig or setRootPath. Fetch it
// anew for each use: after a swap, writes to the old object no longer reach the runtime.
std::shared_ptr<Config> BaseRuntime::GetConfig() {
  std::lock_guard lock(config_mu_);
  return config_;
}

base::Status BaseRuntime::SetConfig(std::shared_ptr<Config> config) {
  std::lock_guard lock(config_mu_);
  config_ = std::move(config);
  return base::Ok();
}

std::map<std::string, ConfigItem> BaseRuntime::GetConfigWithMeta() {
  auto cfg = GetConfig();
  return cfg ? cfg->GetAllWithMeta() : std::map<std::string, ConfigItem>{};
}

std::map<std::string, ConfigMeta> BaseRuntime::GetConfigMetas() {
  auto cfg = GetConfig();
  return cfg ? cfg->GetAllMetas() : std::map<std::string, ConfigMeta>{};
}

// The lock is held only while the pointer is fetched, so file writing does not block other
// settings readers. A null config counts as success with nothing to save.
base::Status BaseRuntime::SaveConfig() {
  auto cfg = GetConfig();
  if (!cfg) return base::Ok();
  auto st = cfg->Save();
  if (!st) {
    logr().Error("保存配置失败", {{"error", st.error().message()}});
    return st;
  }
  logr().Info("配置已保存", {{"path", cfg->Path()}});
  return base::Ok();
}

base::Status BaseRuntime::LoadConfig() { return loadConfig(Config::Damaged::kFail); }

base::Status BaseRuntime::LoadConfigAtStartup() { return loadConfig(Config::Damaged::kMoveAside); }

base::Status BaseRuntime::loadConfig(Config::Damaged damaged) {
  auto cfg = GetConfig();
  if (!cfg) return base::Ok();
  auto st = cfg->Load(damaged);
  if (!st) {
    logr().Error("加载配置失败", {{"error", st.error().message()}});
    return st;
  }
  logr().Info("配置已加载", {{"path", cfg->Path()}});
  return base::Ok();
}

bool BaseRuntime::isRuntimeVariantEnabled(std::string_view variant_id) {
  // The filter is an optional interface of the kind, found on the object at run time; the id is
  // normalised before it is asked.
  auto* filter = dynamic_cast<RuntimeVariantCapabilityFilter*>(this);
  if (filter == nullptr) return true;
  return filter->IsRuntimeVariantEnabled(NormalizeLlamaCppVariantID(variant_id));
}

bool BaseRuntime::shouldListRuntimeVariantInUI(std::string_view variant_id) {
  std::string id = NormalizeLlamaCppVariantID(variant_id);
  // This variant depends on the probe alone; the kind's filter is not consulted for it.
  if (id == kLlamaCppVariantPhison) return deps_.aicache_exists();
  return isRuntimeVariantEnabled(id);
}

std::string BaseRuntime::currentPlatformVendor() {
  if (auto* provider = dynamic_cast<RuntimePlatformVendorProvider*>(this)) {
    // Trimmed and lowercased before use, so " NVIDIA " becomes "nvidia"; a blank answer falls back
    // to the probe.
    std::string v = base::ToLowerASCII(base::TrimSpace(provider->CurrentPlatformVendor()));
    if (!v.empty()) return v;
  }
  return deps_.detect_vendor();
}

bool BaseRuntime::IsEnabled() {
  auto p = manifest::CurrentPlatform();
  return runtime_manifest_.MatchPlatformVendor(p.os, p.arch, currentPlatformVendor());
}

bool BaseRuntime::IsOccupied() {
  std::lock_guard lock(status_mu_);
  // Both conditions are needed: the base's StartModel sets the status but no process ids, so a
  // kind must supply them through SetPids.
  return status_ == kRunStatusRunning && !pids_.empty();
}

base::Status BaseRuntime::MigrateDirectory(const base::Context&, const std::string& new_root) {
  setRootPath(new_root);
  return base::Ok();
}

// Path, storage folder and settings change under one lock hold, so no reader sees a mixture. No
// save is made here.
void BaseRuntime::setRootPath(const std::string& new_root) {
  std::lock_guard lock(config_mu_);
  path_ = new_root;
  storage_.RuntimesDir = new_root;
  if (config_) {
    // Config keeps its path fixed, so a moved root gets a copy that writes to the new place.
    auto moved = std::make_shared<Config>((fs::path(new_root) / name_ / "config.json").string());
    // Copying the registered descriptions as well as the values carries over keys the kind added
    // after construction.
    for (auto& [key, meta] : config_->GetAllMetas()) moved->RegisterConfig(meta);
    moved->SetAll(config_->GetAll());
    config_ = std::move(moved);
  }
}

std::string BaseRuntime::RootPath() {
  std::lock_guard lock(config_mu_);
  return path_;
}

std::string BaseRuntime::Status() {
  std::lock_guard lock(status_mu_);
  return status_;
}
InstallStatusEnum BaseRuntime::GetInstallStatus() {
  std::lock_guard lock(status_mu_);
  return install_status_;
}
std::vector<std::string> BaseRuntime::InstalledVersions() {
  std::lock_guard lock(status_mu_);
  return installed_versions_;
}
std::string BaseRuntime::CurrentVersion() {
  std::lock_guard lock(status_mu_);
  return current_version_;
}
std::string BaseRuntime::LatestVersion() {
  std::lock_guard lock(status_mu_);
  return latest_version_;
}
std::vector<int> BaseRuntime::Pids() {
  std::lock_guard lock(status_mu_);
  return pids_;
}
// Each setter locks for itself, so readers may see the state between two calls; do not call one
// while holding status_mu_.
void BaseRuntime::SetStatus(std::string_view status) {
  std::lock_guard lock(status_mu_);
  status_ = status;
}
void BaseRuntime::SetPids(std::vector<int> pids) {
  std::lock_guard lock(status_mu_);
  pids_ = std::move(pids);
}
void BaseRuntime::SetInstallStatus(std::string_view status) {
  std::lock_guard lock(status_mu_);
  install_status_ = status;
}
void BaseRuntime::SetStartTime(base::Time t) {
  std::lock_guard lock(status_mu_);
  start_time_ = t;
}
void BaseRuntime::SetLastHealthCheck(base::Time t) {
  std::lock_guard lock(status_mu_);
  last_health_check_ = t;
}
void BaseRuntime::SetInstalledVersions(std::vector<std::string> versions) {
  std::lock_guard lock(status_mu_);
  installed_versions_ = std::move(versions);
}
void BaseRuntime::SetCurrentVersion(std::string version) {
  std::lock_guard lock(status_mu_);
  current_version_ = std::move(version);
}
void BaseRuntime::SetLatestVersion(std::string version) {
  std::lock_guard lock(status_mu_);
  latest_version_ = std::move(version);
}
// One lock hold covers both times, so the pair cannot mix values from before and after a
// StartModel.
BaseRuntime::RunTimes BaseRuntime::runTimes() {
  std::lock_guard lock(status_mu_);
  return {start_time_, last_health_check_};
}

base::Json BaseRuntime::Meta() {
  std::shared_lock lock(meta_mu_);
  return meta_;
}

void BaseRuntime::StartBackgroundTasks() {
  std::lock_guard lock(tasks_mu_);
  // This task ignores its stop token, so StopBackgroundTasks waits until the scan returns.
  tasks_.emplace_back([this](std::stop_token) { awaitFirstModelScan(true); });
  tasks_.emplace_back([this](std::stop_token stop) {
    {
      std::unique_lock wait_lock(tasks_mu_);
      // The predicate never holds, so the wait ends by timeout or stop request; the second test
      // tells them apart. Waiting releases tasks_mu_, and the enclosing block drops it before
      // logging.
      if (tasks_cv_.wait_for(wait_lock, stop, std::chrono::seconds(10), [] { return false; }) || stop.stop_requested())
        return;
    }
    logr().Info("刷新运行时版本元数据（已禁用后台静默升级）", {{"runtime", name_}});
    logVersionCheckResult();
  });
}

void BaseRuntime::StopBackgroundTasks() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // The threads are taken out under the lock but joined without it: the delayed task must
    // reacquire tasks_mu_ to leave its wait, so joining while holding it would deadlock. Never
    // call this from one of the tasks, as a thread cannot join itself.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.request_stop();
  tasks_cv_.notify_all();
  tasks.clear();  // joins
}

// Order matters: the kind's keys are registered before the file is loaded, and the installation
// check runs with the loaded settings. A failed load skips the check.
base::Status InitializeRuntime(BaseRuntime& runtime) {
  if (auto* registrar = dynamic_cast<RuntimeConfigRegistrar*>(&runtime)) registrar->RegisterConfigs();
  if (auto st = runtime.LoadConfigAtStartup(); !st) return st;
  runtime.CheckInstallationStatus();
  return base::Ok();
}

base::Result<std::shared_ptr<Runtime>> CreateInitializedRuntime(BaseRuntimeArgs args, const RuntimeBuilder& builder) {
  if (!builder) return base::Err("runtime builder not registered for {}", args.kind);
  // The unique_ptr destroys the object if initialisation fails, at which point no background task
  // has been started.
  std::unique_ptr<BaseRuntime> outer = builder(std::move(args));
  if (!outer) return base::Err("runtime builder made no runtime");
  if (auto st = InitializeRuntime(*outer); !st) return tl::unexpected(st.error());
  outer->StartBackgroundTasks();
  // The tasks call back into the object, so they end before any part of it is destroyed.
  std::shared_ptr<BaseRuntime> rt(outer.release(), [](BaseRuntime* r) {
    r->StopBackgroundTasks();
    delete r;
  });
  return std::shared_ptr<Runtime>(rt);
}

}  // namespace brindell::runtime
