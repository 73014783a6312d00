/*
 * Keeps benchmark runs in a store and carries out one at a time on a background task. A start
 * validates and normalizes the configuration, saves the run as queued and spawns the worker, which
 * marks it running, drives a runner and saves the outcome. Snapshots go to the store, while live
 * progress stays in memory and is merged in when a run is read. stateMu_ covers read-then-write
 * steps on the store and is taken before mu_, which guards the cancel functions. A canceled status
 * in the store is final for the worker: it drops whatever it would save later.
 */
#include "service/modelbenchmark/service.h"

#include <algorithm>
#include <exception>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/error/invalid_request.h"
#include "base/file.h"
#include "base/text/text.h"
#include "platform/fs/file_browser.h"
#include "service/modelbenchmark/launch_options.h"
#include "service/modelbenchmark/report.h"
#include "service/modelbenchmark/runner.h"

namespace brindell::service::modelbenchmark {

namespace {

// Marks the error as the caller's fault and links it to the shared error value, so that code can
// recognize the kind without comparing the text, which varies with the reason.
base::Error invalid(const std::string& reason) {
  return base::AsClientFault(base::Error("invalid benchmark run config: " + reason).WithCause(ErrInvalidRunConfig()));
}

// A queued run counts as active too, so it blocks a second start and its own deletion before the
// worker has picked it up.
bool isActive(std::string_view status) { return status == kRunQueued || status == kRunRunning; }

// The id travels as a typed detail besides the text, so a caller can find the blocking run without
// parsing the message.
base::Error activeConflict(const std::string& id) {
  return base::Error("an active benchmark run already exists: " + id)
      .WithCause(ErrActiveRunExists())
      .WithDetail(std::make_shared<ActiveRunConflictError>(id));
}

base::Error runActive(const std::string& id) {
  return base::Error("benchmark run is active: " + id)
      .WithCause(ErrRunIsActive())
      .WithDetail(std::make_shared<RunActiveError>(id));
}

// Checks keys in their trimmed form, because that is what normalizeAnyMap stores later: " threads
// " is judged as "threads". Blank keys pass, since normalizing drops them. Strings, lists and null
// are refused as values.
base::Status checkParams(const AnyMap& params, const std::string& where) {
  for (const auto& [raw, value] : params) {
    const std::string key(base::TrimSpace(raw));
    if (key.empty()) continue;
    if (!benchmarkParamKeyAllowed(key)) return tl::unexpected(invalid(fmt::format("{} {} is not allowed", where, base::Quote(key))));
    if (!value.is_number() && !value.is_boolean()) {
      return tl::unexpected(invalid(fmt::format("{} {} must be a number or a boolean", where, base::Quote(key))));
    }
  }
  return base::Ok();
}

// Keys that differ just in surrounding spaces fall together into one entry, and the one visited
// last wins.
AnyMap normalizeAnyMap(const AnyMap& in) {
  AnyMap out;
  for (const auto& [k, v] : in) {
    std::string key(base::TrimSpace(k));
    if (!key.empty()) out[key] = v;
  }
  return out;
}

base::Status defaultFolderOpener(const std::string& folder) { return platform::FileBrowser().OpenFolder(folder); }

}  // namespace

const base::Error& ErrInvalidRunConfig() {
  // A static inside the function is built on the first call, so the value is ready even when other
  // static objects need it during program start.
  static const base::Error e("invalid benchmark run config");
  return e;
}
const base::Error& ErrActiveRunExists() {
  static const base::Error e("an active benchmark run already exists");
  return e;
}
const base::Error& ErrRunIsActive() {
  static const base::Error e("benchmark run is active");
  return e;
}

// Runs on the configuration as it was sent, before normalizeRunConfig. It therefore refuses what
// normalizing cannot repair and says nothing about a missing timeout, token limit or repeat count,
// which get defaults there. The first problem found is the one reported.
base::Status validateRunConfig(const RunConfig& c) {
  if (normalizedModelNames(c).empty()) return tl::unexpected(invalid("at least one model is required"));
  if (base::TrimSpace(c.Request.UserPrompt).empty()) return tl::unexpected(invalid("user prompt is required"));
  if (c.Variants.empty()) return tl::unexpected(invalid("at least one llama.cpp variant is required"));
  if (c.ContextSizes.empty()) return tl::unexpected(invalid("at least one context size is required"));
  for (auto s : c.ContextSizes) {
    if (s <= 0) return tl::unexpected(invalid("context size must be > 0"));
  }
  // Zero is a valid choice here, and normalizing does not touch this field, so a negative value
  // has to be caught now.
  if (c.WarmupCount < 0) return tl::unexpected(invalid("warmup count must be >= 0"));
  if (auto st = checkParams(c.SharedParams, "shared parameter"); !st) return st;
  for (const auto& [variant, params] : c.VariantOverrides) {
    if (auto st = checkParams(params, fmt::format("variant {} override", base::Quote(variant))); !st) return st;
  }
  return base::Ok();
}

// Works on a copy and leaves the input alone. For example, variants " a", "a" and "" become just
// "a", and a repeat count of 0 becomes 1.
RunConfig normalizeRunConfig(const RunConfig& in) {
  RunConfig c = in;
  c.ModelNames = normalizedModelNames(in);
  // Keeps the single name in step with the list, so code that reads either field sees the same
  // first model.
  c.ModelName = c.ModelNames.empty() ? "" : c.ModelNames.front();
  if (base::TrimSpace(c.CacheReuseMode).empty()) c.CacheReuseMode = "same_prompt_second";
  if (c.RepeatCount < 1) c.RepeatCount = 1;
  if (c.Concurrency < 1) c.Concurrency = 1;
  if (c.Request.TimeoutSeconds < 1) c.Request.TimeoutSeconds = 1800;
  if (c.Request.MaxTokens < 1) c.Request.MaxTokens = 8192;
  // Overrides the caller's choice: the time to the first token can be observed only while an
  // answer is streamed.
  c.Request.Stream = true;
  std::vector<std::string> variants;
  for (const auto& v : in.Variants) {
    std::string t(base::TrimSpace(v));
    // Keeps the first occurrence and the given order, because a repeated variant would be measured
    // again as further cases.
    if (!t.empty() && std::find(variants.begin(), variants.end(), t) == variants.end()) variants.push_back(t);
  }
  c.Variants = std::move(variants);
  // The runner takes sizes in list order, so this makes it begin with the smallest.
  std::sort(c.ContextSizes.begin(), c.ContextSizes.end());
  c.SharedParams = normalizeAnyMap(in.SharedParams);
  // Rebuilt from the input because trimming can change the names. An override whose parameters all
  // had blank keys is dropped along with its variant.
  c.VariantOverrides.clear();
  for (const auto& [k, m] : in.VariantOverrides) {
    std::string key(base::TrimSpace(k));
    AnyMap inner = normalizeAnyMap(m);
    if (!key.empty() && !inner.empty()) c.VariantOverrides[key] = std::move(inner);
  }
  return c;
}

// Leaves the cases and their samples out, so a list of runs stays small; GetRun returns the full
// record.
RunListItem runToListItem(const RunRecord& r) {
  RunListItem i;
  i.ID = r.ID;
  i.CreatedAt = r.CreatedAt;
  i.FinishedAt = r.FinishedAt;
  i.Status = r.Status;
  i.ModelName = r.Config.ModelName;
  i.ModelNames = normalizedModelNames(r.Config);
  i.Variants = r.Config.Variants;
  i.ContextSizes = r.Config.ContextSizes;
  i.Summary = r.Summary;
  i.LogDir = r.LogDir;
  i.ErrorMessage = r.ErrorMessage;
  return i;
}

Service::Service(std::shared_ptr<Inference> inference, std::shared_ptr<Store> store, utils::gpu::Hardware* hardware)
    : inference_(std::move(inference)), store_(std::move(store)), hardware_(hardware), open_folder_(defaultFolderOpener) {
  // A context separate from those of the runs. Canceling a run leaves it alive, so the runner can
  // still put the models back afterwards.
  std::tie(shutdown_ctx_, shutdown_) = base::WithCancel(base::Context());
}

Service::~Service() {
  // A run still going would hold the process open for as long as it lasts.
  std::vector<base::CancelFunc> cancels;
  {
    // The functions are copied under the lock and called after it is released, so no foreign code
    // runs while mu_ is held.
    std::lock_guard lock(mu_);
    for (const auto& [id, cancel] : running_) cancels.push_back(cancel);
  }
  for (const auto& c : cancels) c();
  // Also ends the restoring of models, which the runs' own cancellation does not stop.
  shutdown_();
  // Must come last and without mu_ held: a worker takes that lock when it leaves, and waiting for
  // it here with the lock would block both for good.
  tasks_.Join();
}

// Cancels nothing, unlike the destructor, so it can take as long as the current run.
void Service::Wait() { tasks_.Join(); }

// Has to run before the first start. A run stored as queued or running is taken for one whose
// process has ended, so a live run would be marked failed as well. A failed save stops the loop
// and leaves the remaining records as they are.
base::Status Service::ServiceStartup(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return st;
  if (auto st = store_->ensurePath(); !st) return st;
  std::lock_guard state(stateMu_);
  auto runs = store_->List();
  if (!runs) return tl::unexpected(runs.error());
  const base::Time now = base::Time::Now();
  for (auto& r : *runs) {
    if (!isActive(r.Status)) continue;
    r.Status = std::string(kRunFailed);
    r.FinishedAt = now;
    r.ErrorMessage = "interrupted by application restart";
    // Cases saved before the interruption are kept and counted, so the part already measured stays
    // usable.
    r.Summary = summarizeCases(r.Cases);
    if (auto st = store_->Upsert(r); !st) return st;
  }
  return base::Ok();
}

base::Result<std::vector<RunListItem>> Service::ListRuns(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  auto runs = store_->List();
  if (!runs) return tl::unexpected(runs.error());
  std::vector<RunListItem> out;
  for (const auto& r : *runs) out.push_back(runToListItem(r));
  return out;
}

base::Result<RunRecord> Service::GetRun(const base::Context& ctx, const std::string& id) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  auto run = store_->Get(std::string(base::TrimSpace(id)));
  // Errors and ended runs go back as they are; progress exists just for runs still at work.
  if (!run || !isActive(run->Status)) return run;
  std::lock_guard lock(progress_mu_);
  // Before the runner has reported its first stage there is no entry, and the record keeps its
  // stored progress.
  if (auto it = progress_.find(run->ID); it != progress_.end()) run->Progress = it->second;
  return run;
}

// Broken JSON and JSON that does not form a configuration are both reported as an invalid
// configuration, so they reach the caller as its own fault.
base::Result<RunRecord> Service::StartRun(const base::Context& ctx, const std::string& config_json) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  auto j = base::ParseJSON(config_json);
  if (!j) return tl::unexpected(invalid("invalid JSON: " + j.error().message()));
  auto config = RunConfigFromJSON(*j);
  if (!config) return tl::unexpected(invalid("invalid JSON: " + config.error().message()));
  return StartRunConfig(ctx, *config);
}

// The caller must hold stateMu_, so that the answer still holds when it saves a new run. Live
// workers are asked first because the store alone is not enough: a run can be canceled there while
// its worker is still stopping or restoring models.
base::Result<std::optional<RunRecord>> Service::activeRunLocked() {
  std::optional<std::string> live;
  {
    std::lock_guard lock(mu_);
    if (!running_.empty()) live = running_.begin()->first;
  }
  if (live) {
    auto r = store_->Get(*live);
    if (r) return std::optional<RunRecord>(std::move(*r));
    // The record could not be read, but the worker exists. The id and an active status are enough
    // for the caller to refuse a second run.
    RunRecord stand_in;
    stand_in.ID = *live;
    stand_in.Status = std::string(kRunRunning);
    return std::optional<RunRecord>(std::move(stand_in));
  }
  auto runs = store_->List();
  if (!runs) return tl::unexpected(runs.error());
  for (auto& r : *runs) {
    if (isActive(r.Status)) return std::optional<RunRecord>(std::move(r));
  }
  return std::optional<RunRecord>();
}

base::Result<RunRecord> Service::StartRunConfig(const base::Context& ctx, const RunConfig& config) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  if (auto st = validateRunConfig(config); !st) return tl::unexpected(st.error());
  // Held to the end, so that checking for an active run and saving the new one cannot interleave
  // with another start. The new worker needs this lock first as well, so it waits until this call
  // is done.
  std::lock_guard state(stateMu_);
  auto active = activeRunLocked();
  if (!active) return tl::unexpected(active.error());
  if (*active) return tl::unexpected(activeConflict((*active)->ID));
  RunRecord run;
  run.ID = base::NewUUID();
  run.CreatedAt = base::Time::Now();
  run.Status = std::string(kRunQueued);
  run.Config = normalizeRunConfig(config);
  // A missing log path does not stop the start; the worker asks for it once more.
  if (auto dir = store_->RunLogDir(run.ID)) run.LogDir = dir->string();
  if (auto st = store_->Upsert(run); !st) return tl::unexpected(st.error());
  // Made from a fresh context, not from the caller's, so the run goes on after the call that
  // started it has ended.
  auto [run_ctx, cancel] = base::WithCancel(base::Context());
  {
    std::lock_guard lock(mu_);
    // Registered before the task exists, so the worker's clean-up finds the entry and a cancel can
    // reach the run from the start.
    running_[run.ID] = cancel;
  }
  auto spawned = tasks_.Spawn([this, run_ctx = run_ctx, id = run.ID] { runAsync(run_ctx, id); });
  if (!spawned) {
    std::lock_guard lock(mu_);
    running_.erase(run.ID);
  }
  return run;
}

// The worker for one run: takes it from queued to running, executes it and saves how it ended. It
// holds stateMu_ while it changes the record but not during the execution.
void Service::runAsync(base::Context ctx, std::string id) {
  // Its destructor runs on every way out, early returns and exceptions included. Until the entry
  // in running_ is gone, a new start and the deletion of this run are refused, so it is removed
  // last.
  struct Leave {
    Service* s;
    const std::string& id;
    ~Leave() {
      {
        std::lock_guard lock(s->progress_mu_);
        s->progress_.erase(id);
      }
      std::lock_guard lock(s->mu_);
      s->running_.erase(id);
    }
  } leave{this, id};
  try {
    RunRecord run;
    {
      std::lock_guard state(stateMu_);
      auto stored = store_->Get(id);
      // A status other than queued means the run was dealt with before the worker got here, for
      // example by a cancel, and that result must stand.
      if (!stored || stored->Status != kRunQueued) return;
      run = std::move(*stored);
      // Reached when the context was canceled without a change in the store, as happens when the
      // service is destroyed while the run is still queued.
      if (ctx.Done()) {
        run.Status = std::string(kRunCanceled);
        run.FinishedAt = base::Time::Now();
        run.ErrorMessage = "canceled by user";
        (void)store_->Upsert(run);
        return;
      }
      if (base::TrimSpace(run.LogDir).empty()) {
        if (auto dir = store_->RunLogDir(id)) run.LogDir = dir->string();
      }
      run.Status = std::string(kRunRunning);
      if (!store_->Upsert(run)) return;
    }
    // No lock may be held here: the save callback and CancelRun both need stateMu_ while the run
    // is going.
    ExecuteOutcome out = executeRun(ctx, run);
    std::lock_guard state(stateMu_);
    auto stored = store_->Get(id);
    // CancelRun has already written the final state, and the outcome must not replace it.
    if (stored && stored->Status == kRunCanceled) return;
    if (!out.status) {
      // The runner gives no record back when it failed before the first case, for example on an
      // unknown model. The record from the start of the run is then used.
      RunRecord r = out.run ? std::move(*out.run) : run;
      if (r.Status != kRunCanceled) r.Status = std::string(kRunFailed);
      // The runner's own note (a model it could not put back) stays beside the failure.
      r.ErrorMessage = r.ErrorMessage.empty() ? out.status.error().message()
                                              : out.status.error().message() + "; " + r.ErrorMessage;
      if (r.FinishedAt.IsZero()) r.FinishedAt = base::Time::Now();
      r.Summary = summarizeCases(r.Cases);
      (void)store_->Upsert(r);
    } else if (out.run) {
      (void)store_->Upsert(*out.run);
    }
  } catch (const std::exception& e) {
    // Locks taken in the try block were released when the exception left it, so taking this one
    // again cannot block.
    std::lock_guard state(stateMu_);
    auto stored = store_->Get(id);
    // Builds on the stored record, which holds the cases saved by the last snapshot, and leaves a
    // canceled run as it is.
    if (stored && stored->Status != kRunCanceled) {
      stored->Status = std::string(kRunFailed);
      stored->ErrorMessage = std::string("benchmark worker panic: ") + e.what();
      if (stored->FinishedAt.IsZero()) stored->FinishedAt = base::Time::Now();
      stored->Summary = summarizeCases(stored->Cases);
      (void)store_->Upsert(*stored);
    }
  }
}

ExecuteOutcome Service::executeRun(const base::Context& ctx, const RunRecord& run) {
  // When set, this function takes the place of the whole runner, including snapshots and live
  // progress.
  if (executeRunFn_) return executeRunFn_(ctx, run);
  auto save = [this](const RunRecord& snapshot) -> base::Status {
    std::lock_guard state(stateMu_);
    auto stored = store_->Get(snapshot.ID);
    if (!stored) return tl::unexpected(stored.error());
    // A snapshot taken before the cancel still says running and would overwrite the canceled
    // status. The error also lets the runner know that the run is over.
    if (stored->Status == kRunCanceled) return tl::unexpected(base::ErrCanceled());
    return store_->Upsert(snapshot);
  };
  runner r(inference_, run.LogDir, save, chat_hooks_);
  r.SetStageFunc([this, id = run.ID](const RunProgress& p) {
    std::lock_guard lock(progress_mu_);
    // Stages follow each other quickly, so they replace one entry in memory instead of being
    // written to the store.
    progress_[id] = p;
  });
  r.SetRestoreContext(shutdown_ctx_);
  return r.Execute(ctx, &run);
}

// Marks the run canceled at once and does not wait for the worker, which may still be stopping the
// model. Canceling a run that has already ended succeeds and changes nothing.
base::Status Service::CancelRun(const base::Context& ctx, const std::string& raw_id) {
  if (auto st = ctx.Err(); !st) return st;
  const std::string id(base::TrimSpace(raw_id));
  std::lock_guard state(stateMu_);
  std::optional<base::CancelFunc> cancel;
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(id); it != running_.end()) cancel = it->second;
  }
  // Called with stateMu_ held, so the worker cannot save an outcome between this signal and the
  // status written below.
  if (cancel) (*cancel)();
  auto run = store_->Get(id);
  if (!run) return tl::unexpected(run.error());
  if (!isActive(run->Status)) return base::Ok();
  run->Status = std::string(kRunCanceled);
  run->FinishedAt = base::Time::Now();
  run->ErrorMessage = "canceled by user";
  return store_->Upsert(*run);
}

base::Status Service::DeleteRun(const base::Context& ctx, const std::string& raw_id) {
  if (auto st = ctx.Err(); !st) return st;
  const std::string id(base::TrimSpace(raw_id));
  {
    std::lock_guard state(stateMu_);
    auto run = store_->Get(id);
    if (!run) return tl::unexpected(run.error());
    bool live;
    {
      std::lock_guard lock(mu_);
      live = running_.count(id) > 0;
    }
    // Both conditions are needed: a canceled run is no longer active in the store, but its worker
    // may still be writing to the log folder that is about to go.
    if (live || isActive(run->Status)) return tl::unexpected(runActive(id));
    if (auto st = store_->Delete(id); !st) return st;
  }
  // Done after the record is gone and without the lock, so removing many files does not hold up
  // other runs. If it fails, the record stays deleted and the error is returned.
  return store_->DeleteRunLogDir(id);
}

base::Result<ExportPayload> Service::ExportRun(const base::Context& ctx, const std::string& id) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  auto run = store_->Get(id);
  if (!run) return tl::unexpected(run.error());
  auto csv = buildCSVReport(*run);
  if (!csv) return tl::unexpected(csv.error());
  // The hardware is looked up at the time of the export, not taken from the run, so the report
  // describes the machine as it is now.
  return ExportPayload{buildMarkdownReport(*run, currentBenchmarkHardware(hardware_)), std::move(*csv)};
}

base::Status Service::OpenRunLogDir(const base::Context& ctx, const std::string& raw_id) {
  if (auto st = ctx.Err(); !st) return st;
  const std::string id(base::TrimSpace(raw_id));
  auto run = store_->Get(id);
  if (!run) return tl::unexpected(run.error());
  std::string dir(base::TrimSpace(run->LogDir));
  // A record may lack its folder because StartRunConfig goes on without one; the path is then
  // worked out from the id.
  if (dir.empty()) {
    auto d = store_->RunLogDir(id);
    if (!d) return tl::unexpected(d.error());
    dir = d->string();
  }
  // A run that has not written anything yet may have no folder, so it is created before it is
  // opened.
  if (auto st = base::MakeDirs(dir, 0755); !st) return st;
  // Without an opener the call still counts as a success, with the folder created.
  return open_folder_ ? open_folder_(dir) : base::Ok();
}

}  // namespace brindell::service::modelbenchmark
