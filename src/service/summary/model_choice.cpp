/*
 * Settles which model a summary runs on and makes sure it is up before a request is sent. When no
 * model is named, resolveSummaryModel ranks the installed ones through automaticSummaryModel and
 * chooseSummaryModelChoice and hands back a name; ensureChatModelRunning then takes a name and has
 * startSummaryModel launch the model if it isn't running. Choosing starts nothing, so a caller
 * needs both steps, in that order.
 */
#include "service/summary/model_choice.h"

#include "base/text/text.h"
#include "logger/logger.h"
#include "manager/lookup.h"
#include "manager/manager.h"
#include "service/summary/convert/document_parse.h"
#include "service/summary/service.h"

#include <fmt/format.h>

namespace brindell::service::summary {

namespace {

bool IsSummaryChatModel(const runtime::ModelInfo& m) { return m.Type == "text-generation" || m.Type == "multimodal"; }

bool HasLongContext(const runtime::ModelInfo& m) { return containsStringFold(m.Scenarios, "long-context"); }

}  // namespace

base::Result<runtime::LocalModelChoice> chooseSummaryModelChoice(const std::vector<runtime::ModelInfo>& models) {
  return runtime::ChooseLocalModel(models, IsSummaryChatModel,
                                   [](const runtime::ModelInfo& a, const runtime::ModelInfo& b) {
                                     // Long context outranks size: a smaller model with it comes
                                     // before a larger one without, and ParameterCount decides
                                     // only between models alike in this. Equal models compare
                                     // false both ways, as a strict ordering needs.
                                     if (HasLongContext(a) != HasLongContext(b)) return HasLongContext(a);
                                     return a.ParameterCount > b.ParameterCount;
                                   });
}

base::Result<std::string> chooseSummaryModel(const std::vector<runtime::ModelInfo>& models) {
  auto chosen = chooseSummaryModelChoice(models);
  if (!chosen) return tl::unexpected(chosen.error());
  return chosen->Name;
}

base::Result<runtime::LocalModelChoice> SummaryService::automaticSummaryModel(const base::Context&) {
  if (inferenceManager_ == nullptr) return base::Err("inference manager is not configured");
  runtime::ModelFilter filter;
  filter.Installed = true;
  base::Result<std::vector<runtime::ModelInfo>> models = inferenceManager_->Lookup().ListModels(filter);
  if (!models) return tl::unexpected(models.error());
  return chooseSummaryModelChoice(*models);
}

base::Result<std::string> SummaryService::resolveSummaryModel(const base::Context& ctx) {
  auto chosen = automaticSummaryModel(ctx);
  if (!chosen) return tl::unexpected(chosen.error());
  return chosen->Name;
}

// True means the model was already running, false that this call launched it; a failed launch is
// the error. running_port is written only in the first case, and may be null.
base::Result<bool> startSummaryModel(manager::InferenceManager& mgr, const base::Context& ctx,
                                     const std::string& model, int* running_port) {
  base::Result<manager::TargetModelStatus> status = mgr.GetTargetRuntimeModelStatus(ctx, model);
  // A failed status query is not reported; it leads to a launch attempt, as does any status but
  // "running".
  if (status && status->status == "running") {
    if (running_port != nullptr && status->info) *running_port = status->info->Port;
    return true;
  }
  base::Result<runtime::ModelRuntimeInfo> launched = mgr.LaunchModel(ctx, model, nullptr);
  if (!launched) return base::WrapErr(launched.error(), "failed to start summary model {}: {}", model);
  return false;
}

base::Status SummaryService::ensureChatModelRunning(const base::Context& ctx, std::string_view model_name) {
  const std::string model = base::TrimmedCopy(model_name);
  if (model.empty()) return base::Err("model name is empty");
  if (inferenceManager_ == nullptr) return base::Err("inference manager is not configured");
  // 0 stands for no known port and keeps the attribute out of the log line.
  int port = 0;
  base::Result<bool> ran = startSummaryModel(*inferenceManager_, ctx, model, &port);
  if (!ran) return tl::unexpected(ran.error());
  if (*ran && logger_ != nullptr) {
    std::vector<logger::Attr> attrs = {{"model", model}};
    if (port != 0) attrs.emplace_back("port", port);
    logger_->Info("summary model already running", std::move(attrs));
  }
  return base::Ok();
}

}  // namespace brindell::service::summary
