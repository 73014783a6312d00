// Looking at, cancelling and reading stored operations: "operations.status"
// for skills and the three calls of the web panel.
#include "base/text/text.h"
#include "skillcontrol/service/service.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace brindell::skillcontrol {
namespace {

using namespace std::chrono_literals;

// Shared by the three calls here that answer a missing operation store with an error; the listing
// returns an empty vector instead.
constexpr std::string_view kOperationsUnavailable = "skill operations are unavailable";
// How long a cancel waits for the model of the cancelled job to stop.
constexpr auto kCancelStopTimeout = 10s;

// The jobs whose model is stopped when they are cancelled; a speech
// synthesis leaves its model running.
bool StopsModelOnCancel(std::string_view kind) {
  // A kind left out of this list is still cancelled in the store, but its model keeps running.
  static constexpr std::array<std::string_view, 6> kKinds = {
      kOperationImageGenerate, kOperationModelStart,     kOperationAudioTranscribe,
      kOperationAudioTranscribeStream, kOperationAudioSpeech, kOperationAudioMusic};
  return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end();
}

}  // namespace

// The id is trimmed for the lookup, yet the mismatch message repeats it as it was given, padding
// included. An empty kind accepts an operation of whatever kind.
base::Result<Operation> Service::operationStatus(std::string_view id, std::string_view kind) const {
  if (!operations_) return base::Err(base::Error(std::string(kOperationsUnavailable)));
  std::vector<Operation> ops = operations_->list({base::TrimmedCopy(id)});
  if (ops.size() != 1) return tl::unexpected(ErrOperationNotFound());
  if (!kind.empty() && kind != ops.front().Kind) {
    return base::Err("operation {} is {}, not {}", id, ops.front().Kind, kind);
  }
  return ops.front();
}

std::vector<Operation> Service::ListSkillOperations(const base::Context&, const std::vector<std::string>& ids) const {
  if (!operations_) return {};
  return operations_->list(ids);
}

// Takes the id as it stands, without trimming. Downloads and runtime installs go through the
// service that runs them; the other kinds are cancelled in the store itself.
base::Result<Operation> Service::CancelSkillOperation(const base::Context& ctx, const std::string& id) {
  if (!operations_) return base::Err(base::Error(std::string(kOperationsUnavailable)));
  std::vector<Operation> ops = operations_->list({id});
  if (ops.size() != 1) return tl::unexpected(ErrOperationNotFound());
  const Operation op = ops.front();
  // Reads the record again after a cancel, because op is a copy taken before it and would still
  // show the old status.
  auto now_held = [&]() -> base::Result<Operation> {
    std::vector<Operation> now = operations_->list({id});
    if (now.size() != 1) return tl::unexpected(ErrOperationNotFound());
    return now.front();
  };
  if (op.Kind == kOperationModelDownload) {
    if (!models_) return base::Err("model service is not ready");
    // The service is asked before the store is marked: when it refuses, the error returns here and
    // the record keeps its status.
    if (auto st = models_->CancelInstallModel(ctx, op.Model); !st) return tl::unexpected(st.error());
    operations_->cancelDownload(op.Model);
    return now_held();
  }
  if (op.Kind == kOperationRuntimeInstall) {
    if (!runtimes_) return base::Err("runtime service is not ready");
    if (auto st = runtimes_->CancelInstallRuntime(op.Runtime); !st) return tl::unexpected(st.error());
    operations_->cancelRuntimeInstall(op.Runtime);
    return now_held();
  }
  auto [cancelled, st] = operations_->cancel(id);
  if (!st) return tl::unexpected(st.error());
  // A job that had already ended comes back with its final status, not cancelling, so it must not
  // stop a model that other work may be using. The result of the stop is dropped: the job is
  // already marked, and a failed stop does not turn the cancel into an error.
  if (cancelled.Status == kStatusCancelling && StopsModelOnCancel(cancelled.Kind) && models_) {
    // Its own short deadline: the caller may be gone before the model stops.
    auto [stop_ctx, cancel] = base::WithTimeout(base::Context(), kCancelStopTimeout);
    (void)models_->StopModel(stop_ctx, cancelled.Model);
    cancel();
  }
  return cancelled;
}

base::Result<OperationArtifactContent> Service::ReadSkillOperationArtifact(const base::Context&, const std::string& id,
                                                                           std::int64_t index) const {
  if (!operations_) return base::Err(base::Error(std::string(kOperationsUnavailable)));
  return operations_->artifactContent(id, index);
}

}  // namespace brindell::skillcontrol
