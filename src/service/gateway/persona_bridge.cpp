// Where the gateway meets the persona console and the model catalogue for a
// WeChat reply: the persona profile and instruction, the chat model chosen
// when nothing names one, the local API address, the bindings the WeChat
// runtime serves, and the feedback of status, metrics and conversations.
#include "base/text/text.h"
#include "config/config.h"
#include "logger/logger.h"
#include "manager/modelrecord/modelrecord.h"
#include "runtime/local_choice.h"
#include "service/gateway/gateway_service.h"
#include "service/gateway/inference.h"
#include "service/gateway/state/state.h"
#include "service/gateway/wechat/instruction.h"
#include "service/persona/persona_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace brindell::service::gateway {

namespace {

// Used by localOpenAIBaseURL when there is no configuration or its port is 0.
constexpr std::int64_t kDefaultAPIPort = 8080;

// The reply model is chosen without the person naming one, so the messages
// stay on this machine: an imported endpoint or a cloud model never qualifies.
bool IsChatCandidate(const runtime::ModelInfo& m) {
  // Both passes of resolveChatModel use this one test, so a recently configured model meets the
  // same conditions as one found by name.
  return m.Status == runtime::kInstallStatusInstalled && (m.Type == "text-generation" || m.Type == "multimodal") &&
         runtime::IsLocalModel(m);
}

}  // namespace

// Has three outcomes the caller must tell apart: an empty optional when no persona service is set,
// an error when the lookup fails, and otherwise the profile.
base::Result<std::optional<persona::AgentRuntimeProfile>> GatewayService::personaRuntimeProfileForAgent(
    const base::Context& ctx, const std::string& agentID) {
  if (!personaService_) return std::optional<persona::AgentRuntimeProfile>();
  auto profile = personaService_->GetAgentRuntimeProfile(ctx, agentID);
  if (!profile) return tl::unexpected(profile.error());
  return std::optional<persona::AgentRuntimeProfile>(std::move(*profile));
}

// Always yields an instruction, since a missing or failed profile falls back to the default one.
// The message parameter is unnamed: the text depends on the agent and the credential alone.
std::string GatewayService::wechatInstructionForMessage(const base::Context& ctx, const std::string& agentID,
                                                        const PlatformCredential& credential,
                                                        const ilink::Message&) {
  auto profile = personaRuntimeProfileForAgent(ctx, agentID);
  // Both tests are needed: the first for a lookup that succeeded, the second for a profile inside
  // the optional.
  if (profile && *profile) return buildPersonaInstruction(**profile);
  // Only a failed lookup is logged. An unset persona service is a normal state and falls through
  // quietly.
  if (!profile) {
    logger_->Warn("load persona runtime profile failed", {{"error", profile.error().message()}, {"agent_id", agentID}});
  }
  // A label of " Mia " gives the name "Mia"; a blank label gives kDefaultPersonaName.
  std::string name = base::TrimmedCopy(credential.Label);
  if (name.empty()) name = kDefaultPersonaName;
  return defaultWechatInstruction(name);
}

// Chooses in two passes: first the candidate whose launch configuration was saved last, then, if
// no candidate has one, the first candidate by name. Fails without an inference manager, when
// listing fails, or when no candidate exists.
base::Result<std::string> GatewayService::resolveChatModel(const base::Context&) {
  if (!inferenceManager_) return base::Err("inference manager is not configured");
  runtime::ModelFilter filter;
  filter.Installed = true;
  auto listed = inferenceManager_->ListModels(filter);
  if (!listed) return tl::unexpected(listed.error());
  const std::vector<runtime::ModelInfo>& models = *listed;

  // With candidates a saved at 10:00, b saved at 12:00 and c never saved, the loop picks b,
  // wherever it stands in the list.
  if (launchConfigStore_) {
    const runtime::ModelInfo* pick = nullptr;
    base::Time picked_at;
    for (const runtime::ModelInfo& m : models) {
      if (!IsChatCandidate(m)) continue;
      auto saved = launchConfigStore_->GetConfig(m.Name);
      // A configuration that cannot be read is treated like one that does not exist: the model is
      // skipped and the choice goes on.
      if (!saved || !saved->has_value()) continue;
      // Strictly later only: the first listed wins a tie.
      if (pick == nullptr || (*saved)->UpdatedAt > picked_at) {
        // Points into the listed models, which live until the function returns; the name is copied
        // out by the return.
        pick = &m;
        picked_at = (*saved)->UpdatedAt;
      }
    }
    if (pick != nullptr) return pick->Name;
  }

  std::vector<const runtime::ModelInfo*> by_name;
  by_name.reserve(models.size());
  for (const runtime::ModelInfo& m : models) by_name.push_back(&m);
  // Ignores case, so "alpha" comes before "Zeta", which plain byte order would reverse. The stable
  // sort keeps "Tiny" and "tiny" in their listed order, so the choice does not vary for the same
  // list.
  std::stable_sort(by_name.begin(), by_name.end(), [](const runtime::ModelInfo* a, const runtime::ModelInfo* b) {
    return base::ToLower(a->Name) < base::ToLower(b->Name);
  });
  for (const runtime::ModelInfo* m : by_name) {
    if (IsChatCandidate(*m)) return m->Name;
  }
  return base::Err("no installed chat-capable model found");
}

// Works the address out anew on each call, so a changed live address or port is picked up by the
// next caller.
std::string GatewayService::localOpenAIBaseURL() const {
  if (localAPIBaseURL_) {
    // A blank live address counts as none and falls through to the port.
    if (std::string live = base::TrimmedCopy(localAPIBaseURL_()); !live.empty()) return live;
  }
  std::int64_t port = config_ ? config_->GetAPIConfig().GetPort() : 0;
  if (port == 0) port = kDefaultAPIPort;
  return fmt::format("http://127.0.0.1:{}/v1", port);
}

// Returns at most two entries, the persona binding before the assistant-chat one. Each half stands
// alone: an unusable persona binding does not hold back the other.
std::vector<wechatBindingRuntime> GatewayService::listReadyWechatBindings() const {
  std::vector<wechatBindingRuntime> out;
  auto r = store_.Read();
  if (auto active = r->ActiveBindings.find(std::string(kPlatformWechat)); active != r->ActiveBindings.end()) {
    const std::string id = base::TrimmedCopy(active->second);
    if (!id.empty()) {
      // The active ID alone is not enough: it must name an existing WeChat record with an agent.
      // The active ID is trimmed first, so " b1 " finds the record "b1".
      auto it = std::find_if(r->Bindings.begin(), r->Bindings.end(), [&](const BindingRecord& b) {
        return b.ID == id && b.Platform == kPlatformWechat && !base::IsBlank(b.AgentID);
      });
      if (it != r->Bindings.end()) {
        // A persona binding's credential is looked up among the shared credentials; an
        // assistant-chat binding carries its own.
        PlatformCredential credential = credentialForBinding(r->Credentials, *it);
        if (!isEmptyBindingCredential(credential)) {
          wechatBindingRuntime entry;
          entry.Binding = *it;
          entry.TargetType = std::string(kTargetPersona);
          entry.Credential = std::move(credential);
          out.push_back(std::move(entry));
        }
      }
    }
  }
  const AssistantChatIMState& chat = r->AssistantChatIM;
  if (const std::string id = base::TrimmedCopy(chat.ActiveBindingID); !id.empty()) {
    // This half also demands the status "active", which the persona half does not test.
    auto it = std::find_if(chat.Bindings.begin(), chat.Bindings.end(), [&](const AssistantChatBindingRecord& b) {
      return b.ID == id && b.Platform == kPlatformWechat && b.Status == "active";
    });
    if (it != chat.Bindings.end() && !isEmptyBindingCredential(it->Credential)) {
      wechatBindingRuntime entry;
      entry.AssistantChatBinding = *it;
      entry.TargetType = std::string(kTargetAssistantChat);
      entry.Credential = it->Credential;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

// Like the other persona feedback here, does nothing without a persona service or with a blank
// agent ID. A failure is logged and not returned, so it cannot stop the caller's work.
void GatewayService::applyPersonaStatus(const base::Context& ctx, const std::string& agentID,
                                        const std::string& status, const std::string& tone,
                                        const std::string& connection, const std::string& detail) {
  if (!personaService_ || base::IsBlank(agentID)) return;
  if (auto st = personaService_->ApplyGatewayStatus(ctx, agentID, status, tone, connection, detail); !st) {
    logger_->Warn("apply persona status failed", {{"error", st.error().message()}, {"agent_id", agentID}});
  }
}

void GatewayService::applyPersonaOnline(const base::Context& ctx, const std::string& agentID,
                                        const std::string& note) {
  if (!personaService_ || base::IsBlank(agentID)) return;
  auto r = personaService_->SetAgentOnline(ctx, agentID, note);
  if (!r) logger_->Warn("set persona online failed", {{"error", r.error().message()}, {"agent_id", agentID}});
}

// The one feedback call whose outcome the caller sees. A skipped call returns success with an
// empty record; a failure is both logged and returned.
base::Result<persona::AgentRecord> GatewayService::applyPersonaOffline(const base::Context& ctx,
                                                                       const std::string& agentID,
                                                                       const std::string& note) {
  if (!personaService_ || base::IsBlank(agentID)) return persona::AgentRecord{};
  auto r = personaService_->SetAgentOffline(ctx, agentID, note);
  if (!r) logger_->Warn("set persona offline failed", {{"error", r.error().message()}, {"agent_id", agentID}});
  return r;
}

void GatewayService::recordPersonaConversation(const base::Context& ctx, const std::string& agentID,
                                               const std::string& userText, const std::string& replyText) {
  if (!personaService_ || base::IsBlank(agentID)) return;
  if (auto st = personaService_->RecordGatewayConversation(ctx, agentID, userText, replyText); !st) {
    // The log attributes are the error and the agent ID; the two conversation texts are not among
    // them.
    logger_->Warn("record persona conversation failed", {{"error", st.error().message()}, {"agent_id", agentID}});
  }
}

void GatewayService::updatePersonaMetrics(const base::Context& ctx, const std::string& agentID,
                                          std::chrono::nanoseconds elapsed, bool success) {
  if (!personaService_ || base::IsBlank(agentID)) return;
  // The persona service receives the latency as the text formatLatency makes, not as a duration.
  if (auto st = personaService_->UpdateGatewayMetrics(ctx, agentID, formatLatency(elapsed), success); !st) {
    logger_->Warn("update persona metrics failed", {{"error", st.error().message()}, {"agent_id", agentID}});
  }
}

}  // namespace brindell::service::gateway
