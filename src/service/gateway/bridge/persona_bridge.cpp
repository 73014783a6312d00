// The bridge's side of the persona console: an agent's profile, instruction
// and models, and the feedback of status, metrics and conversations.
#include "service/gateway/bridge/persona_bridge.h"

#include "base/text/text.h"
#include "logger/logger.h"
#include "service/gateway/bridge/inference.h"
#include "service/gateway/wechat/instruction.h"
#include "service/persona/persona_service.h"

namespace brindell::service::gateway {

// The console's own codes for the states it shares with the gateway.
static_assert(kAgentReplyFailed.code == persona::kAgentStatusReplyFailed);
// Checked at compile time, so changing a code on one side alone stops the build.
static_assert(kAgentServing.code == persona::kAgentStatusOnline);

PersonaBridge::PersonaBridge(std::shared_ptr<logger::Logger> logger, std::shared_ptr<const config::Config> config,
                             std::shared_ptr<InferenceHost> inferenceManager,
                             std::shared_ptr<manager::modelrecord::LaunchConfigStore> launchConfigStore,
                             std::shared_ptr<persona::PersonaService> personaService,
                             std::function<std::string()> localAPIBaseURL)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      inferenceManager_(std::move(inferenceManager)),
      launchConfigStore_(std::move(launchConfigStore)),
      personaService_(std::move(personaService)),
      localAPIBaseURL_(std::move(localAPIBaseURL)) {}

// Has three outcomes that callers must keep apart: an error when the console's lookup fails, an
// empty optional when there is no console, and otherwise the profile.
base::Result<std::optional<persona::AgentRuntimeProfile>> PersonaBridge::RuntimeProfileForAgent(
    const base::Context& ctx, const std::string& agentID) {
  if (!personaService_) return std::optional<persona::AgentRuntimeProfile>();
  auto profile = personaService_->GetAgentRuntimeProfile(ctx, agentID);
  if (!profile) return tl::unexpected(profile.error());
  return std::optional<persona::AgentRuntimeProfile>(std::move(*profile));
}

// Cannot fail: each case without a profile ends in the default instruction, so a message still
// gets one when the console has trouble.
std::string PersonaBridge::InstructionForMessage(const base::Context& ctx, const std::string& agentID,
                                                 const PlatformCredential& credential, const ilink::Message&) {
  auto profile = RuntimeProfileForAgent(ctx, agentID);
  // The first test is for a successful lookup, the second for a profile inside it; only when both
  // hold may the double dereference be made.
  if (profile && *profile) return buildPersonaInstruction(**profile);
  // Only a failed lookup is logged. Running without a console is a normal setup and goes on to the
  // default silently.
  if (!profile) {
    logger_->Warn("load persona runtime profile failed", {{"error", profile.error().message()}, {"agent_id", agentID}});
  }
  // A label of " Mia " gives the name "Mia"; one of spaces only is trimmed to nothing and replaced
  // by kDefaultPersonaName.
  std::string name = base::TrimmedCopy(credential.Label);
  if (name.empty()) name = kDefaultPersonaName;
  return defaultWechatInstruction(name);
}

// Passes a lookup error on, unlike InstructionForMessage and ImageModelForAgent. An empty model
// name in a successful result means that there is no console or that the profile names no text
// model.
base::Result<std::pair<std::optional<persona::AgentRuntimeProfile>, std::string>> PersonaBridge::TextModel(
    const base::Context& ctx, const std::string& agentID) {
  auto profile = RuntimeProfileForAgent(ctx, agentID);
  if (!profile) return tl::unexpected(profile.error());
  // Must be read before the next statement moves the profile away.
  std::string model = *profile ? base::TrimmedCopy((*profile)->Agent.ModelSelection.Text) : std::string();
  return std::make_pair(std::move(*profile), std::move(model));
}

// A failed lookup gives the same "" as a missing console, so the caller cannot tell them apart;
// only the log shows the failure.
std::string PersonaBridge::ImageModelForAgent(const base::Context& ctx, const std::string& agentID) {
  auto profile = RuntimeProfileForAgent(ctx, agentID);
  if (!profile) {
    logger_->Warn("load persona runtime profile for image tool failed",
                  {{"error", profile.error().message()}, {"agent_id", agentID}});
    return "";
  }
  return *profile ? wechatImageModelForProfile(**profile) : std::string();
}

// Does nothing without a console or with a blank agent id. A console error is logged and goes no
// further, so callers cannot learn from this call whether the mark was stored.
void PersonaBridge::ApplyStatus(const base::Context& ctx, const std::string& agentID, const AgentStatusMark& mark,
                                const std::string& detail, const std::string& cause, std::string_view reason) {
  if (!personaService_ || base::IsBlank(agentID)) return;
  // The order differs from the fields of AgentStatusMark: the code comes after the detail, not
  // first. Several neighbouring arguments are plain strings, so the compiler would not notice a
  // swap.
  if (auto st = personaService_->ApplyGatewayStatus(ctx, agentID, std::string(mark.status), std::string(mark.tone),
                                                    std::string(mark.connection), detail, std::string(mark.code),
                                                    cause, reason);
      !st) {
    logger_->Warn("apply persona status failed", {{"error", st.error().message()}, {"agent_id", agentID}});
  }
}

// Reports failure only in the log, while ApplyOffline also returns it.
void PersonaBridge::ApplyOnline(const base::Context& ctx, const std::string& agentID, const AgentReason& reason) {
  if (!personaService_ || base::IsBlank(agentID)) return;
  auto r = personaService_->SetAgentOnline(ctx, agentID, std::string(reason.text), reason.code);
  if (!r) logger_->Warn("set persona online failed", {{"error", r.error().message()}, {"agent_id", agentID}});
}

base::Result<persona::AgentRecord> PersonaBridge::ApplyOffline(const base::Context& ctx, const std::string& agentID,
                                                               const AgentReason& reason) {
  // The skipped case is a success with a default AgentRecord, so a successful result alone does
  // not show that the console changed an agent.
  if (!personaService_ || base::IsBlank(agentID)) return persona::AgentRecord{};
  auto r = personaService_->SetAgentOffline(ctx, agentID, std::string(reason.text), reason.code);
  if (!r) logger_->Warn("set persona offline failed", {{"error", r.error().message()}, {"agent_id", agentID}});
  // The error has been logged by now and is still returned, so a caller that logs it again would
  // record it twice.
  return r;
}

// Sends one exchange, the user's text with its reply, under the same guard and log-only error
// handling as ApplyStatus.
void PersonaBridge::RecordConversation(const base::Context& ctx, const std::string& agentID,
                                       const std::string& userText, const std::string& replyText) {
  if (!personaService_ || base::IsBlank(agentID)) return;
  if (auto st = personaService_->RecordGatewayConversation(ctx, agentID, userText, replyText); !st) {
    logger_->Warn("record persona conversation failed", {{"error", st.error().message()}, {"agent_id", agentID}});
  }
}

void PersonaBridge::UpdateMetrics(const base::Context& ctx, const std::string& agentID,
                                  std::chrono::nanoseconds elapsed, bool success) {
  if (!personaService_ || base::IsBlank(agentID)) return;
  // The console gets the duration as text made by formatLatency, not as a number, along with
  // whether the attempt succeeded.
  if (auto st = personaService_->UpdateGatewayMetrics(ctx, agentID, formatLatency(elapsed), success); !st) {
    logger_->Warn("update persona metrics failed", {{"error", st.error().message()}, {"agent_id", agentID}});
  }
}

}  // namespace brindell::service::gateway
