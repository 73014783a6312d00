/*
 * Runs a benchmark against the inference manager: Execute checks the models, notes what was
 * running, lets executeCases work through models, variants and context sizes, and then puts the
 * models back. For one combination, runCase stops the model, prepares the runtime, launches, sends
 * the planned requests one after another and stops the model again, keeping logs when a log
 * directory is set. The run record travels through executeCases by reference and gains cases, a
 * fresh summary and progress reports on the way. where_ is shared by these methods and published
 * by stage, so a runner can follow only one run at a time.
 */
#include "service/modelbenchmark/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text/text.h"
#include "config/paths.h"
#include "net/client/client.h"
#include "service/modelbenchmark/launch_options.h"

namespace brindell::service::modelbenchmark {

namespace fs = std::filesystem;

namespace {

base::Error notReady() { return base::Error("inference manager not ready"); }

// Meant for a context that is already done. If the context itself reports no error, the generic
// canceled error stands in, so the caller always gets an error to return.
base::Error ctxError(const base::Context& ctx) {
  auto st = ctx.Err();
  return st ? base::ErrCanceled() : st.error();
}

// Rebuilds the summary from all cases instead of adjusting counters, so it has to run after each
// change to Cases and before the run is reported.
void recompute(RunRecord& run) { run.Summary = summarizeCases(run.Cases); }

std::string startOptionsText(const runtime::ModelStartOptions& o) {
  base::OrderedJson j;
  to_json(j, o);
  return base::EncodeJSONIndent(j);
}

}  // namespace

runner::runner(std::shared_ptr<Inference> inference, fs::path log_dir, ProgressFunc progress, ChatHooks chat)
    : inference_(std::move(inference)),
      log_dir_(std::move(log_dir)),
      progress_(std::move(progress)),
      chat_(std::move(chat)) {}

// Works on a copy of the input. Errors found before the first case return no record; once cases
// have started, the record comes back even with an error, so that the finished cases are kept. All
// models are checked up front, so a missing one fails the run before any model is stopped.
ExecuteOutcome runner::Execute(const base::Context& ctx, const RunRecord* in) {
  if (in == nullptr) return {std::nullopt, base::Err("run is nil")};
  if (!inference_) return {std::nullopt, tl::unexpected(notReady())};
  std::vector<runtime::ModelInfo> models;
  for (const auto& name : normalizedModelNames(in->Config)) {
    auto model = inference_->GetModelInfo(name);
    if (!model) return {std::nullopt, tl::unexpected(model.error())};
    if (model->Status != runtime::kInstallStatusInstalled) {
      return {std::nullopt, base::Err("model {} is not installed", base::Quote(name))};
    }
    models.push_back(std::move(*model));
  }
  if (models.empty()) return {std::nullopt, base::Err("at least one model is required")};
  RunRecord run = *in;
  // Must be taken before executeCases, because runCase stops the models it measures.
  const ModelStates before = captureModelStates(models);
  base::Status st = base::Ok();
  // An exception must not leave the user's models stopped or running with benchmark options, so
  // they are restored before it travels on.
  try {
    st = executeCases(ctx, run, models);
  } catch (...) {
    (void)restoreModelStates(before);
    throw;
  }
  // A failed restore is only added to the message, joined with "; " to one already there. It
  // changes neither the run's status nor the returned error.
  if (std::string failed = restoreModelStates(before); !failed.empty()) {
    run.ErrorMessage = run.ErrorMessage.empty() ? failed : run.ErrorMessage + "; " + failed;
  }
  // On this path executeCases has already set the status and the finish time, so both are left
  // alone.
  if (!st) return {std::move(run), st};
  run.FinishedAt = base::Time::Now();
  // Skipped cases have no say in the result: one success and one skipped case make a succeeded
  // run. One failure among successes makes it failed, and a run in which nothing was measured at
  // all is failed too.
  bool any_run = false, all_canceled = true, any_failed = false;
  for (const auto& c : run.Cases) {
    if (c.Status == kCaseSkipped) continue;
    any_run = true;
    if (c.Status != kRunCanceled) all_canceled = false;
    if (c.Status == kRunFailed) any_failed = true;
  }
  if (!any_run) {
    run.Status = std::string(kRunFailed);
  } else if (all_canceled) {
    run.Status = std::string(kRunCanceled);
  } else if (any_failed) {
    run.Status = std::string(kRunFailed);
  } else {
    run.Status = std::string(kRunSucceeded);
  }
  return {std::move(run), base::Ok()};
}

// Stores an empty entry for a model that is not running, which restoreModelStates reads as "stop
// it again".
runner::ModelStates runner::captureModelStates(const std::vector<runtime::ModelInfo>& models) {
  ModelStates states;
  for (const auto& m : models) states.emplace_back(m.Name, inference_->RunningInstance(m.Name));
  return states;
}

// Brings each model back to its captured state and returns the failures joined with "; ", or an
// empty string. One failure does not end the loop, so the remaining models still get their turn.
std::string runner::restoreModelStates(const ModelStates& states) {
  std::vector<std::string> failures;
  for (const auto& [name, before] : states) {
    where_.ModelName = name;
    // The last case's variant and size would otherwise still show in the progress of the restore.
    where_.VariantID.clear();
    where_.ContextSize = 0;
    auto now = inference_->RunningInstance(name);
    if (!before) {
      if (!now) continue;
      stage("restoring_model", fmt::format("Stopping {}: it was stopped before the benchmark", name));
      if (auto st = inference_->StopModel(name); !st) {
        failures.push_back(fmt::format("model {} was left running: {}", base::Quote(name), st.error().message()));
      }
      continue;
    }
    // Same engine, variant and options mean there is nothing to undo, which spares a needless
    // restart.
    if (now && now->InferenceEngine == before->InferenceEngine && now->LlamaCppVariant == before->LlamaCppVariant &&
        now->Options == before->Options) {
      continue;
    }
    stage("restoring_model", fmt::format("Starting {} again as it ran before the benchmark", name));
    if (now) (void)inference_->StopModel(name);
    // Uses restore_ctx_ and not the run's context: after a cancellation that one is done, yet the
    // models still have to come back.
    if (auto again = inference_->Relaunch(restore_ctx_, name, *before); !again) {
      failures.push_back(
          fmt::format("model {} could not be started again: {}", base::Quote(name), again.error().message()));
    }
  }
  std::string out;
  for (const auto& f : failures) out += (out.empty() ? "" : "; ") + f;
  return out;
}

// Fills run.Cases in the order model, variant, context size. A failed case does not end the run;
// only a done context does, and then the run is marked canceled and an error is returned.
base::Status runner::executeCases(const base::Context& ctx, RunRecord& run,
                                  const std::vector<runtime::ModelInfo>& models) {
  // The configuration keeps the sizes asked for; each one a model cannot
  // measure becomes a skipped case of that model that says why.
  std::vector<std::vector<PlannedContextSize>> plans;
  // Each model is planned by itself, so the limit of one does not remove sizes from another.
  for (const auto& model : models) plans.push_back(planBenchmarkContextSizes(run.Config.ContextSizes, {model}));
  where_ = RunProgress{};
  for (std::size_t m = 0; m < models.size(); ++m) {
    for (const auto& variant : run.Config.Variants) {
      // Must match the loops below: a variant the model does not allow yields a single failed
      // case, whatever the number of sizes. With three planned sizes, two variants and one of them
      // not allowed, the total is 3 + 1 = 4.
      where_.TotalCases += models[m].AllowsLlamaCppVariant(variant) ? static_cast<std::int64_t>(plans[m].size()) : 1;
    }
  }
  // Sets the position that later stage calls publish, so it comes before any work on the case. The
  // index starts at 0 after the reset above, which makes the first case 1.
  auto begin_case = [&](const std::string& model, const std::string& variant, std::int64_t size) {
    where_.CaseIndex++;
    where_.ModelName = model;
    where_.VariantID = variant;
    where_.ContextSize = size;
  };
  // Has to be called before the case is moved into run.Cases, because it reads the status and
  // error from it.
  auto end_case = [&](const CaseResult& c) {
    stage(c.Status == kCaseSkipped ? "skipped" : "case_done",
          c.Status == kCaseSkipped ? c.Error : fmt::format("Case {} of {} {}", where_.CaseIndex, where_.TotalCases, c.Status));
  };
  for (std::size_t m = 0; m < models.size(); ++m) {
    const runtime::ModelInfo& model = models[m];
    const std::vector<PlannedContextSize>& plan = plans[m];
    for (const auto& variant : run.Config.Variants) {
      if (!model.AllowsLlamaCppVariant(variant)) {
        begin_case(model.Name, variant, 0);
        CaseResult c;
        c.Case = {model.Name, variant, 0};
        c.Status = std::string(kRunFailed);
        c.Error = fmt::format("variant {} is not allowed by model {}", base::Quote(variant), base::Quote(model.Name));
        end_case(c);
        run.Cases.push_back(std::move(c));
        run.Status = std::string(kRunRunning);
        recompute(run);
        reportProgress(run);
        continue;
      }
      for (const auto& planned : plan) {
        // Checked before each size, so a cancellation between cases adds no entries for the sizes
        // that were not reached.
        if (ctx.Done()) {
          run.Status = std::string(kRunCanceled);
          run.FinishedAt = base::Time::Now();
          recompute(run);
          return tl::unexpected(ctxError(ctx));
        }
        // A size of zero or less marks one the model cannot measure. The case then carries the
        // requested size, so the report shows what was asked for. Start and end are the same
        // moment, as nothing ran.
        if (planned.ContextSize <= 0) {
          begin_case(model.Name, variant, planned.Requested);
          CaseResult c;
          c.Case = {model.Name, variant, planned.Requested};
          c.Status = std::string(kCaseSkipped);
          c.Error = planned.SkipReason;
          c.StartedAt = c.EndedAt = base::Time::Now();
          end_case(c);
          run.Cases.push_back(std::move(c));
          run.Status = std::string(kRunRunning);
          recompute(run);
          reportProgress(run);
          continue;
        }
        begin_case(model.Name, variant, planned.ContextSize);
        auto [c, st] = runCase(ctx, variant, planned.ContextSize, model, run.Config);
        if (!st) {
          c.Error = st.error().message();
          // runCase may have recorded a plain failure when a request broke off. With the context
          // done, the cause is the cancellation, so the status is overwritten.
          if (ctx.Done()) {
            c.Status = std::string(kRunCanceled);
            end_case(c);
            run.Cases.push_back(std::move(c));
            run.Status = std::string(kRunCanceled);
            run.FinishedAt = base::Time::Now();
            recompute(run);
            reportProgress(run);
            return tl::unexpected(ctxError(ctx));
          }
          if (c.Status.empty() || c.Status == kRunRunning) c.Status = std::string(kRunFailed);
        }
        // Runs before end_case, so the published message and the stored case carry the same
        // status.
        enforceRequiredBenchmarkMetrics(c);
        end_case(c);
        run.Cases.push_back(std::move(c));
        run.Status = std::string(kRunRunning);
        recompute(run);
        reportProgress(run);
      }
    }
  }
  recompute(run);
  return base::Ok();
}

// Overwrites the stage, message, request numbers and percentage on each call, while the model,
// variant, size and case counters stay as the caller last set them. Without an observer only
// where_ is updated.
void runner::stage(std::string_view name, std::string message, std::int64_t request, std::int64_t requests,
                   int percent) {
  where_.Stage = std::string(name);
  where_.Message = std::move(message);
  where_.Request = request;
  where_.Requests = requests;
  where_.Percent = percent;
  where_.UpdatedAt = base::Time::Now();
  if (stage_) stage_(where_);
}

// The callback gets a copy, so nothing it does to the record reaches the run, and its result is
// ignored: a failing report does not stop the benchmark.
void runner::reportProgress(const RunRecord& run) {
  if (!progress_) return;
  RunRecord copy = run;
  (void)progress_(copy);
}

// Installs the llama.cpp build for the variant if it is absent or outdated, and blocks until that
// is done. A blank id and "mtp" both use the standard build, the same mapping that the check for a
// needed install applies.
base::Status runner::ensureRuntime(const base::Context& ctx, const std::string& variant_id) {
  if (!inference_) return tl::unexpected(notReady());
  if (ctx.Done()) return tl::unexpected(ctxError(ctx));
  auto info = inference_->GetRuntimeFullInfo(std::string(runtime::kNameLlamaCpp));
  if (!info) return tl::unexpected(info.error());
  if (!benchmarkLlamaCppVariantNeedsInstall(variant_id, *info)) return base::Ok();
  std::string install(base::TrimSpace(variant_id));
  if (install.empty() || install == "mtp") install = "standard";
  // A variant's download can take minutes: its percentage is part of the progress.
  int told = -1;
  // Observers may be called many times with the same percentage; only a changed value is passed
  // on. Starting from -1 lets 0% through as the first message.
  auto observer = [&](const runtime::InstallState& st) {
    if (st.Progress == told) return;
    told = st.Progress;
    stage("preparing_runtime", fmt::format("Installing the llama.cpp variant {}: {}%", install, st.Progress), 0, 0,
          st.Progress);
  };
  if (auto st = inference_->InstallRuntimeVariant(ctx, std::string(runtime::kNameLlamaCpp), install, observer); !st) {
    return base::WrapErr(st.error(), "prepare benchmark runtime variant {}: {}", base::Quote(install));
  }
  return base::Ok();
}

// Decides on the first entry whose id matches after trimming and mapping. An entry explicitly
// marked as not publish-ready needs no install, even if it is not installed. An installed one
// needs an install unless latest_installed is true, so a missing flag counts as outdated. No
// matching entry means install.
bool benchmarkLlamaCppVariantNeedsInstall(const std::string& variant_id, const runtime::RuntimeInfo& info) {
  auto canonical = [](std::string_view id) {
    std::string v(base::TrimSpace(id));
    return v.empty() || v == "mtp" ? std::string("standard") : v;
  };
  const std::string wanted = canonical(variant_id);
  for (const auto& e : benchmarkVariantEntries(info.Meta)) {
    auto id = base::GetString(e, "variant_id");
    if (canonical(id.value_or("")) != wanted) continue;
    if (auto ready = base::GetBool(e, "publish_ready"); ready && !*ready) return false;
    if (auto installed = base::GetBool(e, "installed"); installed && *installed) {
      auto latest = base::GetBool(e, "latest_installed");
      return !(latest && *latest);
    }
    return true;
  }
  return true;
}

// Remembers how long the shared log is now, so that only what is added later is copied for the
// case. A log that cannot be sized yet gives offset 0, and the whole file is copied once it
// exists.
std::pair<std::string, std::int64_t> runner::benchmarkRuntimeLogCheckpoint() {
  const std::string path = inference_ ? inference_->LlamaCppLogPath() : "";
  if (path.empty()) return {"", 0};
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return {path, ec ? 0 : static_cast<std::int64_t>(size)};
}

// An empty run directory turns case logging off: the empty path is passed down, and the writers
// that receive it do nothing.
fs::path benchmarkCaseLogDir(const fs::path& run_dir, const std::string& model, const std::string& variant,
                             std::int64_t context_size) {
  if (base::TrimSpace(run_dir.string()).empty()) return {};
  return run_dir / safeBenchmarkPathSegment(model) / safeBenchmarkPathSegment(variant) /
         fmt::format("ctx_{}", context_size);
}

// The index comes first and is padded to two digits, so the directories sort in request order:
// request 3 starts with "03".
fs::path benchmarkSampleLogDir(const fs::path& case_dir, std::int64_t index, std::int64_t pair_index,
                               const std::string& phase) {
  if (base::TrimSpace(case_dir.string()).empty()) return {};
  std::string p(base::TrimSpace(phase));
  if (p.empty()) p = "sample";
  return case_dir / fmt::format("{:02d}_{}_pair_{:02d}", index, safeBenchmarkPathSegment(p), pair_index);
}

// Copies the source from offset to its end, replacing the destination, and returns the number of
// bytes written along with the status. A blank path is no error and copies nothing.
std::pair<std::int64_t, base::Status> copyBenchmarkLogDelta(const std::string& source,
                                                            const std::string& destination, std::int64_t offset) {
  const std::string src(base::TrimSpace(source)), dst(base::TrimSpace(destination));
  if (src.empty() || dst.empty()) return {0, base::Ok()};
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return {0, tl::unexpected(base::ErrnoError("open " + src, errno))};
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    // Saved before close, which may itself change errno.
    const int e = errno;
    ::close(in);
    return {0, tl::unexpected(base::ErrnoError("stat " + src, e))};
  }
  // A log shorter than the checkpoint was truncated or replaced meanwhile, so all of it is new:
  // with offset 500 and a size of 200, the copy starts at 0.
  if (offset < 0 || offset > st.st_size) offset = 0;
  (void)::lseek(in, offset, SEEK_SET);
  (void)base::MakeDirs(fs::path(dst).parent_path(), 0755);
  // The log slice can hold prompts and paths: readable by the user only.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return {0, tl::unexpected(base::ErrnoError("create " + dst, e))};
  }
  std::int64_t copied = 0;
  base::Status result = base::Ok();
  char buf[64 << 10];
  // Reads until the end of the file and not up to the size found above, so lines added during the
  // copy are included. An interrupted read is tried again.
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = tl::unexpected(base::ErrnoError("read " + src, errno));
      break;
    }
    if (n == 0) break;
    if (auto w = base::WriteAll(out, std::string_view(buf, static_cast<std::size_t>(n))); !w) {
      result = w;
      break;
    }
    copied += n;
  }
  ::close(in);
  ::close(out);
  return {copied, result};
}

// Problems with the copy never reach the caller; they end up as "error" in the metadata file, next
// to the offset and the byte count.
void writeBenchmarkRuntimeLog(const fs::path& case_dir, const std::string& log_path, std::int64_t offset) {
  if (base::TrimSpace(case_dir.string()).empty() || base::TrimSpace(log_path).empty()) return;
  auto [copied, st] = copyBenchmarkLogDelta(log_path, (case_dir / "llama.cpp.log").string(), offset);
  base::OrderedJson meta = {{"source", log_path}, {"offset", offset}, {"bytes_written", copied}};
  if (!st) meta["error"] = st.error().message();
  writeBenchmarkJSON(case_dir / "llama.cpp.log.meta.json", meta);
}

// Measures one combination and returns the case together with its status. A failed case keeps the
// samples gathered so far. Until the launch works there is nothing to stop; after it, each return
// goes through finish.
std::pair<CaseResult, base::Status> runner::runCase(const base::Context& ctx, const std::string& variant_id,
                                                    std::int64_t context_size, const runtime::ModelInfo& model,
                                                    const RunConfig& run_config) {
  // Works on a copy, so forcing streaming here does not change the configuration stored in the
  // run.
  RunConfig config = run_config;
  config.Request.Stream = true;
  CaseResult c;
  c.Case = {model.Name, variant_id, context_size};
  c.Status = std::string(kRunRunning);
  c.StartedAt = base::Time::Now();
  // Returns a copy of c as it is at that moment. The end time is taken here, before finish stops
  // the model, so the stop does not count towards the case.
  auto fail = [&](const base::Error& err, std::string_view status = kRunFailed) {
    c.Status = std::string(status);
    c.Error = err.message();
    c.EndedAt = base::Time::Now();
    return std::make_pair(c, base::Status(tl::unexpected(err)));
  };
  if (ctx.Done()) return fail(ctxError(ctx), kRunCanceled);
  if (!inference_) return fail(notReady());

  auto options = buildBenchmarkStartOptions(ctx, inference_.get(), variant_id, context_size, model, config);
  if (!options) return fail(options.error());
  const bool auto_detected = benchmarkParamsAutoDetectionRequested(*options, variant_id);
  const fs::path case_dir = benchmarkCaseLogDir(log_dir_, model.Name, variant_id, context_size);
  if (!case_dir.empty()) {
    (void)base::MakeDirs(case_dir, 0755);
    (void)base::WriteFileAtomic(case_dir / "launch_options.json", startOptionsText(*options), 0600);
  }
  // Taken before the model is stopped, so what the stop and the following launch write to the log
  // belongs to this case's slice.
  const auto [log_path, log_offset] = benchmarkRuntimeLogCheckpoint();
  (void)inference_->StopModel(model.Name);

  // Both branches below replace this initial error. Sharing one result lets a failed install and a
  // failed launch save the log slice in the same way.
  base::Result<runtime::ModelRuntimeInfo> launched = tl::unexpected(notReady());
  stage("preparing_runtime", fmt::format("Preparing the llama.cpp variant {}", variant_id));
  if (auto st = ensureRuntime(ctx, variant_id); !st) {
    launched = tl::unexpected(st.error());
  } else {
    stage("starting_model", fmt::format("Starting {} with a context of {} tokens", model.Name, context_size));
    launched = inference_->LaunchModel(ctx, model.Name, *options);
  }
  if (!launched) {
    writeBenchmarkRuntimeLog(case_dir, log_path, log_offset);
    return fail(launched.error());
  }

  // From here on the model runs: every way out stops it and keeps the log slice.
  auto finish = [&](std::pair<CaseResult, base::Status> out) {
    stage("stopping_model", fmt::format("Stopping {}", model.Name));
    (void)inference_->StopModel(model.Name);
    writeBenchmarkRuntimeLog(case_dir, log_path, log_offset);
    return out;
  };
  runtime::ModelRuntimeInfo last = *launched;
  if (last.Port == 0) return finish(fail(base::Error("model runtime port missing")));
  // frozen holds two things: the parameters to record and the options that restarts use, so the
  // second request of a pair runs with the settings settled after the first launch.
  auto frozen = freezeBenchmarkStartOptions(*options, auto_detected, model, last);
  if (!frozen) return finish(fail(frozen.error()));
  c.EffectiveLaunchParams = frozen->first;
  c.ParamsAutoDetected = auto_detected;
  const base::Json kept = inference_->KeptLaunchOptions(model.Name);
  c.KeptLaunchSettings = kept.is_object() && !kept.empty();
  if (!case_dir.empty()) {
    base::OrderedJson params = base::OrderedJson::object();
    for (const auto& [k, v] : frozen->first) params[k] = v;
    writeBenchmarkJSON(case_dir / "effective_launch_options.json", params);
  }

  net::ClientOptions client_options;
  // Zero or a negative timeout means the default of 1800 seconds, which is half an hour.
  client_options.timeout = std::chrono::seconds(config.Request.TimeoutSeconds > 0 ? config.Request.TimeoutSeconds : 1800);
  net::Client client(client_options);
  auto url_for = [](int port) { return fmt::format("http://127.0.0.1:{}/v1/chat/completions", port); };
  std::string url = url_for(last.Port);

  std::int64_t index = 0;
  const auto plans = buildBenchmarkRequestPlans(model.Name, config);
  const auto requests = static_cast<std::int64_t>(plans.size());
  for (const auto& plan : plans) {
    // Only the second request of a pair gets a fresh process; warm-ups and first requests use the
    // model that is already running. Here a failed stop ends the case, since the old process could
    // otherwise answer the second request.
    if (config.RestartBetweenMeasurements && plan.Phase == "second") {
      if (ctx.Done()) return finish(fail(ctxError(ctx)));
      stage("restarting_model", fmt::format("Restarting {} before the second request of pair {}", model.Name,
                                            plan.PairIndex),
            index + 1, requests);
      if (auto st = inference_->StopModel(model.Name); !st) {
        return finish(fail(
            base::Wrap(st.error(), "restart benchmark model {}: stop failed: {}", base::Quote(model.Name))));
      }
      if (auto st = ensureRuntime(ctx, variant_id); !st) return finish(fail(st.error()));
      auto again = inference_->LaunchModel(ctx, model.Name, frozen->second);
      if (!again) return finish(fail(again.error()));
      last = *again;
      if (last.Port == 0) return finish(fail(base::Error("model runtime port missing after restart")));
      // A relaunch may get another port, so the address has to be rebuilt.
      url = url_for(last.Port);
    }
    ++index;
    stage("request",
          plan.Phase == "warmup"
              ? fmt::format("Request {} of {}: warm-up {}", index, requests, plan.PairIndex)
              : fmt::format("Request {} of {}: {} of pair {}", index, requests, plan.Phase, plan.PairIndex),
          index, requests);
    const fs::path sample_dir = benchmarkSampleLogDir(case_dir, index, plan.PairIndex, plan.Phase);
    ChatOutcome out = postChat(ctx, client, url, plan.Body, true, sample_dir, chat_);
    out.sample.Index = index;
    out.sample.PairIndex = plan.PairIndex;
    out.sample.Phase = plan.Phase;
    // Stored and written to disk before the error is looked at, so the request that broke the case
    // can still be examined.
    c.Samples.push_back(out.sample);
    if (!sample_dir.empty()) writeBenchmarkJSON(sample_dir / "sample.json", ToJSON(out.sample));
    if (out.error) return finish(fail(*out.error));
  }
  c.EndedAt = base::Time::Now();
  c.Status = std::string(kRunSucceeded);
  // Reached only when all requests succeeded, so a case that broke off carries its raw samples
  // without the combined figures.
  applyPhaseSamplesToCase(c, c.Samples);
  // After restarts, the path and port describe the last instance launched and not the first.
  c.RuntimePath = last.RuntimeInstallPath.empty() ? "" : config::CleanPath(base::TrimSpace(last.RuntimeInstallPath));
  c.Port = last.Port;
  enforceRequiredBenchmarkMetrics(c);
  return finish({c, base::Ok()});
}

}  // namespace brindell::service::modelbenchmark
