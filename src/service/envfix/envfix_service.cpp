#include "service/envfix/envfix_service.h"

#include "aicache/env_repair.h"
#include "base/error/invalid_request.h"
#include "envfix/detached.h"
#include "environment/aicache_hooks.h"
#include "environment/repair_all.h"
#include "platform/process/process.h"

#include <algorithm>
#include <system_error>

namespace brindell::service::envfix {

namespace fs = std::filesystem;
namespace ef = ::brindell::envfix;
using environment::EnvironmentReport;

namespace {

base::OrderedJson ToOrdered(const base::Json& j) {
  if (j.is_null()) return nullptr;
  return base::OrderedJson::parse(base::EncodeJSON(j));
}

base::OrderedJson ReportJSON(const EnvironmentReport& r) { return r; }

void RemoveRunFiles(const fs::path& dir, const fs::path& file) {
  std::error_code ec;
  if (!file.empty()) fs::remove(file, ec);
  if (!dir.empty()) fs::remove(dir, ec);
}

}  // namespace

// The differences between the VC++ and the AI-cache repair runs.
struct EnvFixService::RunKind {
  std::mutex EnvFixService::*mu;
  bool EnvFixService::*flag;
  const char* refusal;
  const char* file_prefix;
  DetachedRepair EnvFixRuns::*run;
  std::string_view event;
  bool (*terminal)(std::string_view);
  const char* failed;
  const char* done;
  const char* no_terminal;
};

void to_json(base::OrderedJson& j, const EnvFixEvent& e) {
  j = base::OrderedJson::object();
  j["Message"] = e.Message;
  j["Data"] = e.Data;
}

EnvFixRuns DefaultEnvFixRuns() {
  EnvFixRuns r;
  r.executable = [] { return platform::CurrentExecutable(); };
  r.repair = [](const base::Context& ctx, const fs::path& exe, const fs::path& log, const ef::LineCallback& cb) {
    return ef::RunDetachedRepairWithLog(ctx, exe, log, cb);
  };
  r.aicache_repair = [](const base::Context& ctx, const fs::path& exe, const fs::path& log,
                        const ef::LineCallback& cb) {
    return environment::RunDetachedAICacheEnvRepairWithLog(ctx, exe, log, cb);
  };
  r.repair_all = [](const base::Context& ctx, const fs::path& exe, const fs::path& log,
                    const std::vector<std::string>& ids, const ef::LineCallback& cb) {
    return environment::RunDetachedRepairAllWithLog(ctx, exe, log, ids, cb);
  };
  r.check = [] { return ef::Check(); };
  return r;
}

EnvFixService::EnvFixService(std::shared_ptr<logger::Logger> logger, std::shared_ptr<environment::Diagnoser> diagnoser,
                             std::shared_ptr<environment::WorkRuntimeProvider> workRuntime, Emitter emitter,
                             EnvFixRuns runs)
    : logger_(std::move(logger)),
      diagnoser_(std::move(diagnoser)),
      workRuntime_(std::move(workRuntime)),
      runs_(std::move(runs)),
      emitter_(std::move(emitter)) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  life_ = ctx;
  end_life_ = cancel;
}

EnvFixService::~EnvFixService() {
  end_life_();
  workers_.Join();  // before any member a worker reaches goes away
}

base::Status EnvFixService::ServiceStartup(const base::Context&, const ServiceOptions&) {
  std::lock_guard lock(emitter_mu_);
  if (!logger_) logger_ = logger::ProcessLogger();
  return {};
}

void EnvFixService::SetEmitter(Emitter emitter) {
  std::lock_guard lock(emitter_mu_);
  emitter_ = std::move(emitter);
}

void EnvFixService::emitNamed(std::string_view event, std::string message, base::OrderedJson data) {
  Emitter emit;
  {
    std::lock_guard lock(emitter_mu_);
    emit = emitter_;
  }
  if (!emit) return;
  emit(event, EnvFixEvent{std::move(message), std::move(data)});
}

base::Status EnvFixService::spawn(std::function<void()> fn) { return workers_.Spawn(std::move(fn)); }

// ---- reports ----

void EnvFixService::setReport(const EnvironmentReport& r) {
  std::unique_lock lock(reportMu_);
  report_ = r;
}

EnvironmentReport EnvFixService::DiagnoseForBoot(const base::Context& ctx) {
  EnvironmentReport r = diagnoser_->Diagnose(ctx);
  setReport(r);
  return r;
}

base::Result<EnvironmentReport> EnvFixService::GetEnvironmentReport(const base::Context& ctx) {
  if (auto s = ctx.Err(); !s) return tl::unexpected(s.error());
  EnvironmentReport r;
  {
    std::shared_lock lock(reportMu_);
    r = report_;
  }
  if (r.RunID.empty()) r = DiagnoseForBoot(ctx);
  return r;
}

base::Result<EnvironmentReport> EnvFixService::RecheckEnvironment(const base::Context& ctx) {
  if (auto s = ctx.Err(); !s) return tl::unexpected(s.error());
  EnvironmentReport r = DiagnoseForBoot(ctx);
  base::OrderedJson data = base::OrderedJson::object();
  data["report"] = ReportJSON(r);
  emitNamed(kEnvironmentEventName, "environment.report", std::move(data));
  return r;
}

base::Result<ef::CheckResult> EnvFixService::CheckEnvFix(const base::Context& ctx) {
  if (auto s = ctx.Err(); !s) return tl::unexpected(s.error());
  return runs_.check();
}

// ---- the VC++ and AI-cache repairs ----

base::Result<fs::path> EnvFixService::resolveExecutable(bool wrap) {
  auto exe = runs_.executable();
  if (!exe) return wrap ? base::WrapErr(exe.error(), "executable: {}") : tl::unexpected(exe.error());
  std::error_code ec;
  fs::path abs = fs::absolute(*exe, ec);
  if (ec) {
    base::Error err(ec.message());
    return wrap ? base::WrapErr(err, "resolve exe: {}") : tl::unexpected(err);
  }
  return abs.lexically_normal();
}

base::Result<std::pair<fs::path, fs::path>> EnvFixService::makeProgressFile(std::string_view prefix) {
  // A folder only this user can write: the elevated child appends to the
  // file, and nobody else may swap it for a link meanwhile.
  auto dir = ef::MakePrivateTempDir(std::string(prefix), runs_.temp_dir);
  if (!dir) return tl::unexpected(dir.error());
  auto file = ef::CreateEmptyTempFile(*dir, prefix, ".jsonl");
  if (!file) {
    RemoveRunFiles(*dir, {});
    return tl::unexpected(file.error());
  }
  return std::make_pair(*dir, *file);
}

base::Status EnvFixService::StartEnvFixRepair(const base::Context& ctx) { return startRepair(ctx, vcKind()); }

base::Status EnvFixService::StartAICacheEnvRepair(const base::Context& ctx) {
  return startRepair(ctx, aicacheKind());
}

base::Status EnvFixService::startRepair(const base::Context& ctx, const RunKind& kind) {
  if (auto s = ctx.Err(); !s) return s;
  {
    std::lock_guard lock(this->*kind.mu);
    if (this->*kind.flag) return base::Err(base::Error(kind.refusal, std::string(base::kRequestConflictCode)));
    this->*kind.flag = true;
  }
  auto clear = [&] {
    std::lock_guard lock(this->*kind.mu);
    this->*kind.flag = false;
  };
  auto exe = resolveExecutable(/*wrap=*/true);
  if (!exe) {
    clear();
    return tl::unexpected(exe.error());
  }
  auto files = makeProgressFile(kind.file_prefix);
  if (!files) {
    clear();
    return tl::unexpected(files.error());
  }
  if (auto started = spawn([this, &kind, exe = *exe, files = *files] {
        runRepairWorker(kind, exe, files.first, files.second);
      });
      !started) {
    RemoveRunFiles(files->first, files->second);
    clear();
    return started;
  }
  return {};
}

void EnvFixService::runRepairWorker(const RunKind& kind, fs::path exe, fs::path dir, fs::path file) {
  auto [ctx, cancel] = base::WithTimeout(life_, runs_.worker_deadline);
  bool done_sent = false;
  auto send_done = [&](bool ok, const std::string& detail) {
    if (done_sent) return;
    done_sent = true;
    base::OrderedJson data = base::OrderedJson::object();
    data["ok"] = ok;
    data["detail"] = detail;
    emitNamed(kind.event, kind.done, std::move(data));
  };
  base::Status s = (runs_.*kind.run)(ctx, exe, file, [&](const std::string& message, const base::Json& data) {
    emitNamed(kind.event, message, ToOrdered(data));
    if (kind.terminal(message)) send_done(message != kind.failed, message);
    return base::Ok();
  });
  if (!s) {
    base::OrderedJson data = base::OrderedJson::object();
    data["error"] = s.error().message();
    emitNamed(kind.event, kind.failed, std::move(data));
    send_done(false, s.error().message());
  } else if (!done_sent) {
    send_done(false, kind.no_terminal);
  }
  cancel();
  RemoveRunFiles(dir, file);
  std::lock_guard lock(this->*kind.mu);
  this->*kind.flag = false;
}

const EnvFixService::RunKind& EnvFixService::vcKind() {
  static const RunKind k{&EnvFixService::mu_,
                                        &EnvFixService::repairRunning_,
                                        "repair already in progress",
                                        "brindell-envfix-",
                                        &EnvFixRuns::repair,
                                        kEnvFixEventName,
                                        ef::IsTerminalMessage,
                                        "envfix.failed",
                                        "envfix.done",
                                        "repair finished without terminal status"};
  return k;
}

const EnvFixService::RunKind& EnvFixService::aicacheKind() {
  static const RunKind k{&EnvFixService::muAicache_,
                                        &EnvFixService::aicacheRepairRunning_,
                                        "AICache repair already in progress",
                                        "brindell-aicache-env-",
                                        &EnvFixRuns::aicache_repair,
                                        kAICacheEnvRepairEventName,
                                        aicache::IsEnvRepairTerminal,
                                        "aicache.envRepair.failed",
                                        "aicache.envRepair.done",
                                        "AICache repair finished without terminal status"};
  return k;
}

// ---- the repair of report items ----

base::Status EnvFixService::StartEnvironmentRepair(const base::Context& ctx, const std::vector<std::string>& ids) {
  if (auto s = ctx.Err(); !s) return s;
  std::vector<std::string> selected;
  {
    std::unique_lock lock(reportMu_);
    if (environmentRepairRunning_) return base::Err("environment repair already in progress");
    std::vector<std::string> repairable;
    for (const auto& c : report_.Checks) {
      if (c.Status == environment::kStatusError && c.Repair == environment::kRepairAutomatic) {
        repairable.push_back(c.ID);
      }
    }
    for (const auto& id : ids) {
      if (std::find(repairable.begin(), repairable.end(), id) != repairable.end()) selected.push_back(id);
    }
    if (selected.empty()) return base::Err("no repairable environment issues selected");
    environmentRepairRunning_ = true;
  }

  std::vector<std::string> work_ids, other_ids;
  for (const auto& id : selected) {
    (environment::WorkRuntimeKindFromCheckID(id).empty() ? other_ids : work_ids).push_back(id);
  }
  if (!other_ids.empty()) {
    auto exe = resolveExecutable(/*wrap=*/false);
    if (!exe) {
      clearEnvironmentRepairFlag();
      return tl::unexpected(exe.error());
    }
    auto files = makeProgressFile("brindell-environment-");
    if (!files) {
      clearEnvironmentRepairFlag();
      return tl::unexpected(files.error());
    }
    if (auto started = spawn([this, exe = *exe, files = *files, work_ids, other_ids] {
          runEnvironmentRepairWorker(exe, files.first, files.second, work_ids, other_ids);
        });
        !started) {
      RemoveRunFiles(files->first, files->second);
      clearEnvironmentRepairFlag();
      return started;
    }
    return {};
  }
  if (auto started = spawn([this, work_ids] { runWorkRuntimeRepairWorker(work_ids); }); !started) {
    clearEnvironmentRepairFlag();
    return started;
  }
  return {};
}

void EnvFixService::clearEnvironmentRepairFlag() {
  std::unique_lock lock(reportMu_);
  environmentRepairRunning_ = false;
}

void EnvFixService::emitEnvironmentDone(bool ok, const EnvironmentReport& report, const std::string& error) {
  base::OrderedJson data = base::OrderedJson::object();
  data["ok"] = ok;
  data["report"] = ReportJSON(report);
  if (!ok && !error.empty()) data["error"] = error;
  emitNamed(kEnvironmentEventName, "environment.repair.done", std::move(data));
}

void EnvFixService::runEnvironmentRepairWorker(fs::path exe, fs::path dir, fs::path file,
                                               std::vector<std::string> work_ids, std::vector<std::string> other_ids) {
  auto [ctx, cancel] = base::WithTimeout(life_, runs_.worker_deadline);
  if (auto w = repairWorkRuntimes(ctx, work_ids); !w) {
    EnvironmentReport report = DiagnoseForBoot(base::Context());
    emitEnvironmentDone(false, report, w.error().message());
  } else {
    base::Status s = runs_.repair_all(ctx, exe, file, other_ids, [&](const std::string& m, const base::Json& d) {
      emitNamed(kEnvironmentEventName, m, ToOrdered(d));
      return base::Ok();
    });
    EnvironmentReport report = DiagnoseForBoot(base::Context());
    const bool ok = s && report.AutomaticRepairCount == 0;
    std::string error;
    if (!s) {
      error = s.error().message();
    } else if (!ok) {
      error = "automatic environment issues remain after repair";
    }
    emitEnvironmentDone(ok, report, error);
  }
  cancel();
  RemoveRunFiles(dir, file);
  clearEnvironmentRepairFlag();
}

void EnvFixService::runWorkRuntimeRepairWorker(std::vector<std::string> work_ids) {
  auto [ctx, cancel] = base::WithTimeout(life_, runs_.worker_deadline);
  base::Status w = repairWorkRuntimes(ctx, work_ids);
  EnvironmentReport report = DiagnoseForBoot(base::Context());
  const bool ok = w && report.AutomaticRepairCount == 0;
  // Only a failed install names an error; remaining issues show in the report.
  emitEnvironmentDone(ok, report, w ? std::string() : w.error().message());
  cancel();
  clearEnvironmentRepairFlag();
}

base::Status EnvFixService::repairWorkRuntimes(const base::Context& ctx, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  if (!workRuntime_) return base::Err("work runtime manager is not available");
  base::OrderedJson started = base::OrderedJson::object();
  started["issues"] = ids;
  emitNamed(kEnvironmentEventName, "environment.repair.started", std::move(started));
  auto item = [&](const std::string& id, const char* status) {
    base::OrderedJson d = base::OrderedJson::object();
    d["issue_id"] = id;
    d["status"] = status;
    emitNamed(kEnvironmentEventName, "environment.repair.item", std::move(d));
  };
  for (const auto& id : ids) {
    const std::string kind = environment::WorkRuntimeKindFromCheckID(id);
    if (kind.empty()) continue;
    item(id, "running");
    auto installed = workRuntime_->InstallWorkToolchain(ctx, kind, "");
    if (!installed) {
      base::OrderedJson d = base::OrderedJson::object();
      d["issue_id"] = id;
      d["error"] = installed.error().message();
      emitNamed(kEnvironmentEventName, "environment.repair.failed", std::move(d));
      return tl::unexpected(installed.error());
    }
    item(id, "complete");
  }
  emitNamed(kEnvironmentEventName, "environment.repair.complete", nullptr);
  return {};
}

std::shared_ptr<EnvFixService> NewEnvFixService(std::shared_ptr<logger::Logger> logger,
                                                std::shared_ptr<environment::Diagnoser> diagnoser,
                                                std::shared_ptr<environment::WorkRuntimeProvider> workRuntime,
                                                Emitter emitter, EnvFixRuns runs) {
  if (!diagnoser) diagnoser = environment::NewDiagnoser();
  return std::make_shared<EnvFixService>(std::move(logger), std::move(diagnoser), std::move(workRuntime),
                                         std::move(emitter), std::move(runs));
}

}  // namespace brindell::service::envfix
