// The environment repair (work toolchains through the work agent, system
// issues through the elevated repair command and its JSON-lines log) and the
// runtime operations over the inference manager, with the dispatcher's
// reading of their inputs.
#include "skillcontrol/service/env_operations.h"

#include "base/text/text.h"
#include "platform/process/process.h"
#include "skillcontrol/service/contract/errors.h"
#include "skillcontrol/service/contract/input.h"

#include <filesystem>
#include <system_error>

namespace brindell::skillcontrol {
namespace {

constexpr std::string_view kRuntimeServiceNotReady = "runtime service is not ready";
constexpr std::string_view kRuntimeRequired = "runtime is required";

struct envCheckInput {
  std::string Scope;
};
template <class V>
void Fields(V& v, envCheckInput& r) {
  v("scope", r.Scope);
}

struct envRepairInput {
  std::vector<std::string> Issues;
  bool Apply = false;
};
template <class V>
void Fields(V& v, envRepairInput& r) {
  v("issues", r.Issues);
  v("apply", r.Apply);
}

struct runtimeInput {
  std::string Runtime;
};
template <class V>
void Fields(V& v, runtimeInput& r) {
  v("runtime", r.Runtime);
}

struct runtimeInstallInput {
  std::string Runtime;
  std::string VariantID;
};
template <class V>
void Fields(V& v, runtimeInstallInput& r) {
  v("runtime", r.Runtime);
  v("variant_id", r.VariantID);
}

struct runtimeUninstallInput {
  std::string Runtime;
  bool Force = false;
};
template <class V>
void Fields(V& v, runtimeUninstallInput& r) {
  v("runtime", r.Runtime);
  v("force", r.Force);
}

std::string TextOf(const base::OrderedJson& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string StringField(const base::Json& data, std::string_view key) {
  return base::GetString(data, key).value_or("");
}

bool HasProcesses(const base::OrderedJson& record) {
  if (!record.is_object()) return false;
  auto it = record.find("pids");
  return it != record.end() && it->is_array() && !it->empty();
}

base::Result<OperationAnswer> EnvAnswer(base::Result<base::OrderedJson> r) {
  if (!r) return tl::unexpected(r.error());
  return OperationAnswer(std::move(*r));
}

}  // namespace

base::OrderedJson runtimeStatusMap(std::string_view health, const base::OrderedJson& record) {
  const std::string vendor = TextOf(record, "vendor");
  base::OrderedJson installed_versions = base::OrderedJson::array();
  if (auto it = record.find("installed_versions"); it != record.end() && it->is_array()) installed_versions = *it;
  base::OrderedJson installable = false;
  if (auto it = record.find("installable"); it != record.end() && it->is_boolean()) installable = *it;
  const std::string install_status = TextOf(record, "install_status");

  base::OrderedJson m = base::OrderedJson::object();
  m["backend"] = vendor == "nvidia" ? "cuda" : vendor == "amd" ? "hip" : "cpu";
  m["enabled"] = installable;
  m["health"] = std::string(health);
  m["install_status"] = install_status;
  m["installed"] = install_status == "installed";
  m["installed_versions"] = std::move(installed_versions);
  m["latest_version"] = TextOf(record, "latest_version");
  m["models_running"] = base::OrderedJson::array();
  m["running"] = HasProcesses(record);
  m["runtime"] = TextOf(record, "type");
  m["vendor"] = vendor;
  m["version"] = TextOf(record, "current_version");
  return m;
}

// ---- environment repair ----

base::Result<base::OrderedJson> Service::startEnvironmentRepairOperation(const std::vector<std::string>& issues) {
  operationStore::Started started = operations_->startEnvironmentRepair(issues);
  const std::string id = started.op.ID;
  auto spawned = jobs_.Spawn([this, id, job_ctx = *started.ctx, issues] {
    // The repair stops following its log when cancelled or when the service goes.
    auto [ctx, cancel] = base::WithCancel(job_ctx);
    const std::uint64_t hook = life_.OnDone([cancel] { cancel(); });
    runEnvironmentRepairOperation(ctx, id, issues);
    if (hook != 0) life_.RemoveCallback(hook);
    cancel();
  });
  if (!spawned) {
    operations_->failOperation(id, spawned.error());
    return tl::unexpected(spawned.error());
  }
  base::OrderedJson result = base::OrderedJson::object();
  result["operation"] = OperationToJSON(started.op);
  return result;
}

void Service::runEnvironmentRepairOperation(const base::Context& ctx, const std::string& id,
                                            const std::vector<std::string>& issues) {
  std::vector<std::pair<std::string, std::string>> toolchains;  // (check id, kind)
  std::vector<std::string> system;
  for (const std::string& issue : issues) {
    std::string kind = environment::WorkRuntimeKindFromCheckID(issue);
    if (kind.empty()) {
      system.push_back(issue);
    } else {
      toolchains.emplace_back(issue, std::move(kind));
    }
  }
  if (!toolchains.empty() && workRuntime_ == nullptr) {
    operations_->failOperation(id, base::Error("work runtime manager is not available"));
    return;
  }
  if (!system.empty() && !envRepairRunner_) {
    operations_->failOperation(id, base::Error("environment repair is not available"));
    return;
  }
  operations_->updateOperationStage(id, "repairing");

  for (const auto& [check_id, kind] : toolchains) {
    operations_->updateOperationStage(id, check_id + ":running");
    if (auto installed = workRuntime_->InstallWorkToolchain(ctx, kind, ""); !installed) {
      operations_->failOperation(id, installed.error());
      return;
    }
    operations_->updateOperationStage(id, check_id + ":complete");
  }

  if (!system.empty()) {
    auto exe = platform::CurrentExecutable();
    if (!exe) {
      operations_->failOperation(id, exe.error());
      return;
    }
    const std::filesystem::path dir = artifactDir_.parent_path() / kRepairLogDirName;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                            std::filesystem::perms::group_exec,
                                   ec);
    }
    if (ec) {
      operations_->failOperation(id, base::Error(fmt::format("mkdir {}: {}", dir.string(), ec.message())));
      return;
    }
    const std::filesystem::path log = dir / (id + ".jsonl");
    auto on_line = [this, id](const std::string& message, const base::Json& data) -> base::Status {
      updateEnvironmentRepairFromLine(id, message, data);
      return base::Ok();
    };
    if (auto st = envRepairRunner_(ctx, *exe, log, system, on_line); !st) {
      operations_->failOperation(id, st.error());
      return;
    }
  }

  // A final log line may already have ended the operation; that end stands.
  std::vector<Operation> now = operations_->list({id});
  if (!now.empty() && IsActiveStatus(now.front().Status)) operations_->completeOperation(id, kStatusCompleted);
}

void Service::updateEnvironmentRepairFromLine(const std::string& id, const std::string& message,
                                              const base::Json& data) {
  if (message.empty()) return;
  const std::string issue = StringField(data, "issue_id");
  const std::string status = StringField(data, "status");
  if (message == "environment.repair.started") {
    operations_->updateOperationStage(id, "repairing");
  } else if (message == "environment.repair.item") {
    if (!issue.empty() && !status.empty()) {
      operations_->updateOperationStage(id, issue + ":" + status);
    } else if (!status.empty()) {
      operations_->updateOperationStage(id, status);
    }
  } else if (message == "environment.repair.failed") {
    std::string text = StringField(data, "error");
    if (text.empty()) text = issue.empty() ? "environment repair failed" : "repair failed: " + issue;
    operations_->failOperation(id, base::Error(std::move(text)));
  } else if (message == "environment.repair.complete") {
    std::vector<Operation> now = operations_->list({id});
    if (!now.empty() && IsActiveStatus(now.front().Status)) operations_->completeOperation(id, kStatusCompleted);
  }
}

// ---- runtimes ----

base::Result<base::OrderedJson> Service::startRuntimeInstall(std::string_view runtime, std::string_view variant) {
  const std::string name = base::TrimmedCopy(runtime);
  const std::string variant_id = base::TrimmedCopy(variant);
  if (name.empty()) return base::Err(base::Error(std::string(kRuntimeRequired)));
  if (runtimes_ == nullptr) return base::Err(base::Error(std::string(kRuntimeServiceNotReady)));
  auto [op, created] = operations_->startRuntimeInstall(name, variant_id);
  if (created) {
    // The install outlives the request; its progress comes back over the bus.
    const base::Context detached;
    base::Status st = variant_id.empty() ? runtimes_->InstallRuntimeCtx(detached, name, "", true)
                                         : runtimes_->InstallRuntimeVariantCtx(detached, name, variant_id, true);
    if (!st) {
      operations_->failOperation(op.ID, st.error());
      return tl::unexpected(st.error());
    }
  }
  base::OrderedJson result = base::OrderedJson::object();
  result["operation"] = OperationToJSON(op);
  return result;
}

base::Result<base::OrderedJson> Service::runtimeList() {
  if (runtimes_ == nullptr) return base::Err(base::Error(std::string(kRuntimeServiceNotReady)));
  auto records = runtimes_->ListAllRuntimes();
  if (!records) return tl::unexpected(records.error());
  base::OrderedJson out = base::OrderedJson::array();
  for (const base::OrderedJson& record : *records) {
    base::OrderedJson m = runtimeStatusMap("", record);
    if (auto rt = runtimes_->GetRuntime(TextOf(record, "type")); rt && *rt) m["enabled"] = (*rt)->IsEnabled();
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<base::OrderedJson> Service::runtimeStatus(const base::Context& ctx, std::string_view runtime) {
  if (runtimes_ == nullptr) return base::Err(base::Error(std::string(kRuntimeServiceNotReady)));
  auto record = runtimes_->GetRuntimeFullInfo(base::TrimmedCopy(runtime));
  if (!record) return tl::unexpected(record.error());
  auto rt = runtimes_->GetRuntime(TextOf(*record, "type"));
  const bool found = rt && *rt;
  std::string health;
  if (!found || TextOf(*record, "install_status") != "installed") {
    health = "not_installed";
  } else if (!HasProcesses(*record)) {
    health = "not_running";
  } else {
    health = runtimes_->CheckRuntimeHealth(**rt) ? "healthy" : "unhealthy";
  }
  base::OrderedJson m = runtimeStatusMap(health, *record);
  if (found) {
    m["enabled"] = (*rt)->IsEnabled();
    if (auto models = (*rt)->ListModels(ctx, "")) {
      base::OrderedJson running = base::OrderedJson::array();
      for (const base::OrderedJson& model : *models) {
        auto info = model.find("runtime_info");
        if (info != model.end() && TextOf(*info, "run_status") == "running") running.push_back(TextOf(model, "name"));
      }
      m["models_running"] = std::move(running);
    }
  }
  return m;
}

base::Result<base::OrderedJson> Service::cancelRuntimeInstall(const std::string& runtime) {
  if (runtimes_ == nullptr) return base::Err(base::Error(std::string(kRuntimeServiceNotReady)));
  const std::string name = base::TrimmedCopy(runtime);
  if (auto st = runtimes_->CancelInstallRuntime(name); !st) return tl::unexpected(st.error());
  operations_->cancelRuntimeInstall(runtime);
  base::OrderedJson result = base::OrderedJson::object();
  result["cancelled"] = true;
  result["runtime"] = name;
  return result;
}

base::Result<base::OrderedJson> Service::uninstallRuntime(const base::Context& ctx, std::string_view runtime) {
  if (runtimes_ == nullptr) return base::Err(base::Error(std::string(kRuntimeServiceNotReady)));
  const std::string name = base::TrimmedCopy(runtime);
  auto record = runtimes_->GetRuntimeFullInfo(name);
  if (!record) return tl::unexpected(record.error());
  if (HasProcesses(*record)) return base::Err("runtime {} has running processes; stop its models first", name);
  if (auto st = runtimes_->UninstallRuntime(name); !st) return tl::unexpected(st.error());
  return runtimeStatus(ctx, name);
}

// ---- the dispatcher's rows ----

base::Result<OperationAnswer> envOperations::check(Service& s, const base::Context& ctx, const RawInput& input) {
  envCheckInput in;
  if (auto st = DecodeInput(input, in); !st) return base::WrapErr(st.error(), "invalid env check input: {}");
  return EnvAnswer(s.checkEnvironment(ctx, in.Scope));
}

base::Result<OperationAnswer> envOperations::repair(Service& s, const base::Context& ctx, const RawInput& input) {
  envRepairInput in;
  if (auto st = DecodeInput(input, in); !st) return base::WrapErr(st.error(), "invalid env repair input: {}");
  if (!in.Apply) return tl::unexpected(confirmationRequiredError());
  auto selected = s.resolveRepairIssues(ctx, in.Issues);
  if (!selected) return tl::unexpected(selected.error());
  return EnvAnswer(s.startEnvironmentRepairOperation(*selected));
}

base::Result<OperationAnswer> envOperations::runtimeList(Service& s, const base::Context&, const RawInput&) {
  return EnvAnswer(s.runtimeList());
}

base::Result<OperationAnswer> envOperations::runtimeStatus(Service& s, const base::Context& ctx,
                                                           const RawInput& input) {
  runtimeInput in;
  if (!DecodeInput(input, in) || base::IsBlank(in.Runtime)) return base::Err(base::Error(std::string(kRuntimeRequired)));
  return EnvAnswer(s.runtimeStatus(ctx, in.Runtime));
}

base::Result<OperationAnswer> envOperations::runtimeInstall(Service& s, const base::Context&, const RawInput& input) {
  runtimeInstallInput in;
  if (auto st = DecodeInput(input, in); !st) return base::WrapErr(st.error(), "invalid runtime install input: {}");
  return EnvAnswer(s.startRuntimeInstall(in.Runtime, in.VariantID));
}

base::Result<OperationAnswer> envOperations::runtimeCancelInstall(Service& s, const base::Context&,
                                                                  const RawInput& input) {
  runtimeInput in;
  if (!DecodeInput(input, in) || base::IsBlank(in.Runtime)) return base::Err(base::Error(std::string(kRuntimeRequired)));
  return EnvAnswer(s.cancelRuntimeInstall(in.Runtime));
}

base::Result<OperationAnswer> envOperations::runtimeUninstall(Service& s, const base::Context& ctx,
                                                              const RawInput& input) {
  runtimeUninstallInput in;
  if (!DecodeInput(input, in) || base::IsBlank(in.Runtime)) return base::Err(base::Error(std::string(kRuntimeRequired)));
  if (!in.Force) return tl::unexpected(forceRequiredError());
  return EnvAnswer(s.uninstallRuntime(ctx, in.Runtime));
}

}  // namespace brindell::skillcontrol
