/*
 * Starts a document service as a child process and forwards parse calls to it by port. StartModel
 * turns a request away at the first check that fails, then gives startService a callback to
 * launch; launch describes the child, polls its health route until it is ready and hands the
 * running child back. A failed launch passes through launchFailure, which shapes the error the
 * caller sees. The time limits may be changed from another thread and are read as copies under
 * timings_mu_.
 */
#include "runtime/mineru/runtime.h"

#include "base/text/text.h"
#include "manifest/records.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "runtime/mineru/health.h"
#include "runtime/mineru/parse.h"
#include "runtime/server/logcapture.h"
#include "runtime/server/server_child.h"
#include "runtime/server/server_start.h"
#include "runtime/server/start_error.h"

#include <algorithm>
#include <filesystem>

namespace brindell::runtime::mineru {

namespace fs = std::filesystem;
using base::Json;

namespace {

constexpr const char* kVersionTooOld = "mineru runtime version is too old; update runtime before starting";

base::Error StartErrorWith(std::string_view code, std::string message, std::optional<base::Error> cause,
                           std::vector<std::pair<std::string, Json>> details) {
  StartModelError e{std::string(code), std::move(message)};
  if (cause) e.WithCause(*cause);
  for (auto& [k, v] : details) e.WithDetail(k, std::move(v));
  return e.ToError();
}

// Either property is enough: type "image" with the document-parse capability passes, while type
// "chat" with only "ocr" as a capability does not.
bool AcceptsModel(const ModelInfo& model) {
  return model.Type == manifest::kModelTypeOCR ||
         std::find(model.Capabilities.begin(), model.Capabilities.end(), manifest::kCapabilityDocumentParse) !=
             model.Capabilities.end();
}

}  // namespace

MinerURuntime::MinerURuntime(BaseRuntimeArgs args) : ServiceRuntime(std::move(args), "mineru document service exited") {}

MinerUTimings MinerURuntime::timings() {
  std::lock_guard lock(timings_mu_);
  return timings_;
}

void MinerURuntime::SetTimings(MinerUTimings timings) {
  {
    std::lock_guard lock(timings_mu_);
    timings_ = timings;
  }
  // Called after the lock is released, so timings_mu_ is not held while the base class does its
  // work.
  SetHealthProbeTimeout(timings.probe_timeout);
}

// The order decides which error a caller gets when several things are wrong: a missing executable,
// for instance, is reported before a missing model file. The checks stand before startService, so
// they also apply to a model that is already running.
base::Status MinerURuntime::StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                                       const Json& options) {
  if (ctx.Done()) return base::Err(ErrStartModelContext(ctx.Err().error()));
  if (!AcceptsModel(model)) {
    return base::Err(StartErrorWith(kStartInvalidModelType, "mineru runtime uses a document-parse model", std::nullopt,
                                    {{"type", model.Type}}));
  }
  const RuntimeInfo info = GetInfo();
  if (info.InstallStatus != kInstallStatusInstalled) {
    return base::Err(NewStartModelError(std::string(kStartRuntimeNotInstalled), "runtime not installed"));
  }
  const std::string required = mineruRequiredRuntimeVersion(currentPlatformVendor(), model);
  // Version 0.1.6 installed with 0.1.7 required stops here; a model that requires no version gets
  // through.
  if (mineruVersionLess(info.CurrentVersion, required)) {
    logr().Error("mineru runtime too old for model",
                 {{"model", model.Name}, {"current_version", info.CurrentVersion}, {"required_version", required}});
    return base::Err(StartErrorWith(kStartRuntimeNotInstalled, kVersionTooOld, std::nullopt,
                                    {{"current_version", info.CurrentVersion},
                                     {"required_version", required},
                                     {"installed_versions", info.InstalledVersions}}));
  }
  const std::string exe = (fs::path(info.InstallPath) / kMinerUExecutable).string();
  if (auto missing = missingPath(exe)) {
    return base::Err(StartErrorWith(kStartExecutableMissing, "brindell-mineru.exe not found", missing, {{"path", exe}}));
  }
  if (auto missing = missingPath(model.InstallPath)) {
    return base::Err(StartErrorWith(kStartModelPathMissing, "model path does not exist", missing,
                                    {{"path", model.InstallPath}}));
  }
  const std::string provider = executionProvider(model);
  // The comparison is exact, so case and blanks must be settled before it; the tests pass
  // "DirectML " and expect it to be accepted.
  if (provider != "cpu" && provider != "directml") {
    return base::Err(StartErrorWith(kStartInvalidOptions, "unsupported mineru execution provider", std::nullopt,
                                    {{"execution_provider", provider}}));
  }
  // Stops at the first missing file in array order; with the fourth and seventh gone, the fourth
  // is named.
  for (std::string_view rel : kMinerURequiredFiles) {
    const std::string path = (fs::path(model.InstallPath) / rel).string();
    if (auto missing = missingPath(path)) {
      return base::Err(StartErrorWith(kStartModelFileMissing, "required mineru model file missing", missing,
                                      {{"path", path}}));
    }
  }
  // The callback holds references to locals of this call, so it must have finished before
  // StartModel returns. It uses the context it is handed, not the caller's ctx.
  return startService(ctx, model, port, options, [&](const base::Context& launch_ctx) {
    return launch(launch_ctx, model, port, info, required);
  });
}

base::Result<ServiceLaunch> MinerURuntime::launch(const base::Context& ctx, const ModelInfo& model, int port,
                                                  const RuntimeInfo& info, const std::string& required) {
  const logger::Logger& log = logr();
  const std::string exe = (fs::path(info.InstallPath) / kMinerUExecutable).string();
  // Emptied before the child exists, so the log tail in a failure does not carry lines from an
  // earlier start.
  Log()->ResetRecentLog();
  ServerChildSpec spec;
  spec.executable = exe;
  spec.args = {"server", "--host", "127.0.0.1", "--port", std::to_string(port), "--models-dir", model.InstallPath};
  spec.dir = info.InstallPath;
  spec.env = serviceEnv(info.InstallPath);
  spec.std_out = LogWriter::Sink(std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kInfo));
  spec.std_err = LogWriter::Sink(std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kError));
  // Logged while spec is still whole; its arguments are moved into plan further down.
  log.Info("starting mineru document service",
           {{"model", model.Name}, {"cmd", platform::CommandString(exe, spec.args)}, {"port", port}});
  const MinerUTimings t = timings();
  const std::string health_url = fmt::format("http://127.0.0.1:{}/healthz", port);
  const std::string fallback_url = fmt::format("http://127.0.0.1:{}/health", port);
  // Written by the ready probe, read by check and, after a failed start, by launchFailure.
  std::optional<base::Error> last_error;
  std::string answered;
  ServerStartPlan plan;
  plan.spec = std::move(spec);
  plan.limit = t.ready_limit;
  plan.step = t.ready_step;
  // Each probe has its own limit: a service that accepts but does not answer costs one
  // probe_timeout, 3 s by default, and not the whole ready_limit of 120 s. A failed probe records
  // its error and lets the wait go on.
  plan.ready = [&](const ServerChild&) {
    auto [probe_ctx, cancel] = base::WithTimeout(base::Context(), t.probe_timeout);
    auto probe = checkMinerUHealth(probe_ctx, health_url, fallback_url, required);
    if (probe) {
      answered = *probe;
      return true;
    }
    last_error = probe.error();
    return false;
  };
  // A service too old for the model will not become right by waiting.
  plan.check = [&]() -> base::Status {
    // Other probe errors, such as a 503 from a service still loading, count as not ready yet and
    // keep the wait going.
    if (last_error && base::As<mineruRuntimeVersionError>(*last_error)) return tl::unexpected(*last_error);
    return base::Ok();
  };
  plan.start_failed = "failed to start mineru document service";
  plan.exited = "mineru document service exited unexpectedly";
  plan.timed_out = "timeout waiting for mineru document service";
  plan.log_tail = [this] { return logTail(Log()->RecentRuntimeLogText()); };
  auto child = StartReadyServer(ctx, std::move(plan));
  // Release ends the local owner's hold, so the service lives on in the returned ServiceLaunch;
  // what the successful probe returned goes along with it.
  if (child) return ServiceLaunch{(*child)->Release(), answered};
  return tl::unexpected(launchFailure(child.error(), model, info, required, last_error));
}

base::Error MinerURuntime::launchFailure(const base::Error& err, const ModelInfo& model, const RuntimeInfo& info,
                                         const std::string& required, const std::optional<base::Error>& last_error) {
  const logger::Logger& log = logr();
  // The version here is the one the service reported, which can differ from the installed one:
  // package 1.0.0 may answer 0.1.6.
  if (const auto* too_old = base::As<mineruRuntimeVersionError>(err)) {
    log.Error("mineru document service too old for model",
              {{"model", model.Name}, {"current_version", too_old->current}, {"required_version", required}});
    return StartErrorWith(kStartRuntimeNotInstalled, kVersionTooOld, err,
                          {{"current_version", too_old->current},
                           {"required_version", required},
                           {"installed_versions", info.InstalledVersions}});
  }
  const StartModelError* e = AsStartModelError(err);
  // This case is logged only; the error itself goes back unchanged at the end.
  if (e && e->Code == kStartProcessExited) {
    log.Error("mineru document service exited unexpectedly", {{"model", model.Name}});
  } else if (e && e->Code == kStartStartupTimeout) {
    log.Error("timeout waiting for mineru document service", {{"model", model.Name}});
    // The last answer of the health probe says why the wait was in vain.
    std::vector<std::pair<std::string, Json>> details{
        {std::string(kDetailRecentLogTail), logTail(Log()->RecentRuntimeLogText())}};
    // Empty when no probe failed before the limit, and then the detail is left out.
    if (last_error) details.emplace_back("last_health_error", last_error->message());
    return StartErrorWith(kStartStartupTimeout, "timeout waiting for mineru document service", std::nullopt,
                          std::move(details));
  }
  // Errors not reshaped above, a cancellation among them, keep their own code.
  return err;
}

base::Result<DocumentParseResult> MinerURuntime::ParseDocument(const base::Context& ctx, int port,
                                                               const DocumentParseParams& params) {
  // The port is taken as given; nothing here checks that a model runs on it. The limit is
  // parse_timeout, 30 minutes by default.
  return parseDocumentAt(ctx, fmt::format("http://127.0.0.1:{}/v1/documents/parse", port), params,
                         timings().parse_timeout);
}

base::Result<DocumentParseResult> MinerURuntime::ParseDocumentStream(const base::Context& ctx, int port,
                                                                     const DocumentParseParams& params,
                                                                     const DocumentParseStreamHandlers& handlers) {
  return parseDocumentStreamAt(ctx, fmt::format("http://127.0.0.1:{}/v1/documents/parse/stream", port), params,
                               handlers, timings().parse_timeout);
}

RuntimeBuilder MinerURuntimeBuilder() {
  return [](BaseRuntimeArgs args) -> std::unique_ptr<BaseRuntime> {
    return std::make_unique<MinerURuntime>(std::move(args));
  };
}

}  // namespace brindell::runtime::mineru
