// The bridge's side of the model catalogue: the chat model chosen when
// nothing names one (local models only), the model started when it does not
// run, what a model can do for a reply, and the local API address.
#include "base/text/text.h"
#include "config/config.h"
#include "logger/logger.h"
#include "manager/modelrecord/modelrecord.h"
#include "runtime/local_choice.h"
#include "service/gateway/bridge/inference.h"
#include "service/gateway/bridge/persona_bridge.h"
#include "service/gateway/reply/assistant_chat.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace brindell::service::gateway {

namespace {

constexpr std::int64_t kDefaultAPIPort = 8080;

// The reply model is chosen without the person naming one, so the messages
// stay on this machine: an imported endpoint or a cloud model never qualifies.
bool IsChatCandidate(const runtime::ModelInfo& m) {
  // The type is compared exactly, case included, and the status is tested here as well, so the
  // rule holds whatever list the model came from.
  return m.Status == runtime::kInstallStatusInstalled && (m.Type == "text-generation" || m.Type == "multimodal") &&
         runtime::IsLocalModel(m);
}

// Taken from the steady clock, so a change of the system time during a launch cannot distort the
// logged duration.
std::int64_t LaunchMillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Chooses in two passes over the installed models: first the candidate whose saved launch
// configuration was updated last, then, if no candidate has one, the first candidate by name. It
// fails without an inference manager, when the listing fails, or when nothing qualifies.
base::Result<std::string> PersonaBridge::ResolveChatModel(const base::Context&) {
  if (!inferenceManager_) return base::Err("inference manager is not configured");
  runtime::ModelFilter filter;
  filter.Installed = true;
  auto listed = inferenceManager_->ListModels(filter);
  if (!listed) return tl::unexpected(listed.error());
  // A reference into listed. The pointers kept below point at its elements, so listed must stay
  // alive and unchanged until a name has been returned.
  const std::vector<runtime::ModelInfo>& models = *listed;

  if (launchConfigStore_) {
    const runtime::ModelInfo* pick = nullptr;
    base::Time picked_at;
    for (const runtime::ModelInfo& m : models) {
      if (!IsChatCandidate(m)) continue;
      auto saved = launchConfigStore_->GetConfig(m.Name);
      // A configuration that cannot be read is passed over just like a missing one, so one bad
      // entry does not stop the choice. The two tests differ: the first is for a failed read, the
      // second for a read that found nothing.
      if (!saved || !saved->has_value()) continue;
      // Strictly later only: the first listed wins a tie.
      if (pick == nullptr || (*saved)->UpdatedAt > picked_at) {
        // With A saved at 10:00, B at 12:00 and C at 12:00, A is picked first, B replaces it, and
        // C does not replace B.
        pick = &m;
        picked_at = (*saved)->UpdatedAt;
      }
    }
    if (pick != nullptr) return pick->Name;
  }

  // Sorting pointers avoids copying the records and leaves the listed order as it was.
  std::vector<const runtime::ModelInfo*> by_name;
  by_name.reserve(models.size());
  for (const runtime::ModelInfo& m : models) by_name.push_back(&m);
  // Names are compared in lower case, so "alpha" comes before "Beta". The stable sort keeps names
  // that differ only in case in their listed order, which makes the result repeatable for the same
  // list.
  std::stable_sort(by_name.begin(), by_name.end(), [](const runtime::ModelInfo* a, const runtime::ModelInfo* b) {
    return base::ToLower(a->Name) < base::ToLower(b->Name);
  });
  for (const runtime::ModelInfo* m : by_name) {
    if (IsChatCandidate(*m)) return m->Name;
  }
  return base::Err("no installed chat-capable model found");
}

// Asks for the status first and launches only if that does not say "running". The call returns
// after LaunchModel has answered, so the caller waits through the launch.
base::Status PersonaBridge::EnsureChatModelRunning(const base::Context& ctx, const std::string& model) {
  const std::string name = base::TrimmedCopy(model);
  if (name.empty()) return base::Err("model name is empty");
  if (!inferenceManager_) return base::Err("inference manager is not configured");
  auto status = inferenceManager_->GetTargetRuntimeModelStatus(ctx, name);
  if (status && status->status == "running") {
    logger_->Info("wechat model already running",
                  {{"model", name}, {"port", status->info ? status->info->Port : 0}});
    return base::Ok();
  }
  // A failed status check is not final: the launch below is tried anyway, and its result decides
  // what the caller gets.
  if (!status) {
    logger_->Warn("wechat model running status check failed, will try launch",
                  {{"model", name}, {"error", status.error().message()}});
  }
  logger_->Info("wechat model auto ensure requested", {{"model", name}});
  const auto start = std::chrono::steady_clock::now();
  auto launched = inferenceManager_->LaunchModel(ctx, name);
  if (!launched) {
    // The model can come up between the status check and the launch, or the check may have failed
    // while it was running. Such a launch error means the goal is already met, so it is reported
    // as success.
    if (isModelAlreadyRunningError(launched.error())) {
      logger_->Info("wechat model already running", {{"model", name}, {"elapsed_ms", LaunchMillisSince(start)}});
      return base::Ok();
    }
    logger_->Warn("wechat model auto start failed",
                  {{"model", name}, {"elapsed_ms", LaunchMillisSince(start)}, {"error", launched.error().message()}});
    return tl::unexpected(launched.error());
  }
  logger_->Info("wechat model auto start succeeded", {{"model", name},
                                                      {"runtime", launched->InferenceEngine},
                                                      {"port", launched->Port},
                                                      {"elapsed_ms", LaunchMillisSince(start)}});
  return base::Ok();
}

// A blank name, a missing manager and a failed lookup all answer false, so the caller treats a
// model it cannot learn about as one without image support.
bool PersonaBridge::ModelSupportsImages(const base::Context&, const std::string& model) {
  const std::string name = base::TrimmedCopy(model);
  if (name.empty() || !inferenceManager_) return false;
  auto info = inferenceManager_->GetModelInfo(name);
  if (!info) {
    logger_->Warn("wechat vision model lookup failed", {{"error", info.error().message()}, {"model", name}});
    return false;
  }
  return modelInfoSupportsWechatImages(*info);
}

bool PersonaBridge::AssistantChatModelUsable(const base::Context&, const std::string& model) {
  const std::string name = base::TrimmedCopy(model);
  if (!inferenceManager_ || name.empty()) return false;
  auto info = inferenceManager_->GetModelInfo(name);
  // A failed lookup simply counts as not usable; unlike in ModelSupportsImages, nothing is logged.
  return info && assistantChatModelInfoUsable(*info);
}

wechatRunnerEndpoint PersonaBridge::TextRunnerEndpoint(const std::string& model, const std::string& baseURL) {
  // Holds the record by value, so the pointer passed below stays valid for the whole call. It
  // stays empty for a blank or unknown model, and textRunnerEndpointFor then gets null and works
  // from the name and base URL alone.
  std::optional<runtime::ModelInfo> info;
  if (inferenceManager_ && !base::IsBlank(model)) {
    if (auto found = inferenceManager_->GetModelInfo(base::TrimmedCopy(model))) info = std::move(*found);
  }
  return textRunnerEndpointFor(info ? &*info : nullptr, model, baseURL, LocalOpenAIBaseURL());
}

std::string PersonaBridge::LocalOpenAIBaseURL() const {
  if (localAPIBaseURL_) {
    // The function is asked again at each call, so a changed address is picked up. A blank answer
    // falls through to the configured port.
    if (std::string live = base::TrimmedCopy(localAPIBaseURL_()); !live.empty()) return live;
  }
  // Zero stands for both a missing configuration and a port of 0, and either leads to the default:
  // 0 becomes 8080, while 9000 stays 9000.
  std::int64_t port = config_ ? config_->GetAPIConfig().GetPort() : 0;
  if (port == 0) port = kDefaultAPIPort;
  return fmt::format("http://127.0.0.1:{}/v1", port);
}

}  // namespace brindell::service::gateway
