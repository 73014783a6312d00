// Where the gateway meets the persona console and the model catalogue: the
// persona profile and instruction of an agent, its text and image models,
// the chat model chosen when nothing names one, the model started when it
// does not run, the local API address, and the feedback of status,
// metrics and conversations to the console. It holds no state of its own;
// without a persona console the persona calls do nothing, without an
// inference manager no model is found.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "service/gateway/ilink/message.h"
#include "service/gateway/reply/runners.h"
#include "service/gateway/state/records.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace brindell::config {
struct Config;
}
namespace brindell::logger {
class Logger;
}
namespace brindell::manager::modelrecord {
class LaunchConfigStore;
}
namespace brindell::service::persona {
class PersonaService;
struct AgentRecord;
struct AgentRuntimeProfile;
}  // namespace brindell::service::persona

namespace brindell::service::gateway {

class InferenceHost;

// A state the gateway marks a persona agent with in the console: the code
// the panel words it by, and the console's status, tone and connection.
struct AgentStatusMark {
  std::string_view code;
  std::string_view status;
  std::string_view tone;
  std::string_view connection;
};

inline constexpr AgentStatusMark kAgentReplyFailed{"reply_failed", "异常", "danger", "已连接"};
inline constexpr AgentStatusMark kAgentLoginExpired{kWechatStatusLoginExpired, "异常", "danger", "凭证失效"};
inline constexpr AgentStatusMark kAgentChannelBroken{kWechatStatusChannelBroken, "异常", "danger", "连接中断"};
inline constexpr AgentStatusMark kAgentNotRecorded{kWechatStatusNotRecorded, "异常", "danger", "连接中断"};
inline constexpr AgentStatusMark kAgentPollingStopped{"wechat_polling_stopped", "等待中", "warning", "已停止"};
inline constexpr AgentStatusMark kAgentServing{"agent_online", "在线", "success", "已连接"};

// A fixed reason the gateway gives the console for a change of an agent's
// state: the code the panel words it by, and the console's text of it.
using AgentReason = CodedText;

inline constexpr AgentReason kReasonWechatBound{"wechat_bound", "微信扫码绑定成功"};
inline constexpr AgentReason kReasonBindingOnline{"wechat_binding_online", "微信绑定已切换为当前在线"};
inline constexpr AgentReason kReasonBindingOffline{"wechat_binding_offline", "微信绑定已下线"};
inline constexpr AgentReason kReasonMessagesRecordedAgain{"wechat_messages_recorded", "微信消息记录已恢复写入"};

class PersonaBridge {
 public:
  // Every collaborator but the logger may be null; localAPIBaseURL is asked
  // at every use (none: from the configuration).
  PersonaBridge(std::shared_ptr<logger::Logger> logger, std::shared_ptr<const config::Config> config,
                std::shared_ptr<InferenceHost> inferenceManager,
                std::shared_ptr<manager::modelrecord::LaunchConfigStore> launchConfigStore,
                std::shared_ptr<persona::PersonaService> personaService,
                std::function<std::string()> localAPIBaseURL);

  bool HasInferenceManager() const { return inferenceManager_ != nullptr; }

  // ---- the persona console (persona_bridge.cpp) ----
  // The agent's profile from the persona console; none without a console.
  base::Result<std::optional<persona::AgentRuntimeProfile>> RuntimeProfileForAgent(const base::Context& ctx,
                                                                                  const std::string& agentID);
  // The persona instruction of the agent, else the default one named after the credential.
  std::string InstructionForMessage(const base::Context& ctx, const std::string& agentID,
                                    const PlatformCredential& credential, const ilink::Message& message);
  // The agent's profile (none without a persona console) and its trimmed text model.
  base::Result<std::pair<std::optional<persona::AgentRuntimeProfile>, std::string>> TextModel(
      const base::Context& ctx, const std::string& agentID);
  // The image model of the agent's profile, or "".
  std::string ImageModelForAgent(const base::Context& ctx, const std::string& agentID);
  // Marks the agent in the console; detail is what is said of it, cause
  // the part of it another said (an error's text, say), reason the code of
  // a fixed one.
  void ApplyStatus(const base::Context& ctx, const std::string& agentID, const AgentStatusMark& mark,
                   const std::string& detail, const std::string& cause = "", std::string_view reason = "");
  void ApplyOnline(const base::Context& ctx, const std::string& agentID, const AgentReason& reason);
  base::Result<persona::AgentRecord> ApplyOffline(const base::Context& ctx, const std::string& agentID,
                                                  const AgentReason& reason);
  void RecordConversation(const base::Context& ctx, const std::string& agentID, const std::string& userText,
                          const std::string& replyText);
  void UpdateMetrics(const base::Context& ctx, const std::string& agentID, std::chrono::nanoseconds elapsed,
                     bool success);

  // ---- models (models.cpp) ----
  // The chat model to use when nothing names one.
  base::Result<std::string> ResolveChatModel(const base::Context& ctx);
  // Launches the model unless it runs (or its launch says it already does).
  base::Status EnsureChatModelRunning(const base::Context& ctx, const std::string& model);
  bool ModelSupportsImages(const base::Context& ctx, const std::string& model);
  // True iff the inference manager knows the model and it may answer the assistant chat.
  bool AssistantChatModelUsable(const base::Context& ctx, const std::string& model);
  // Where a runner of the model sends its chat requests.
  wechatRunnerEndpoint TextRunnerEndpoint(const std::string& model, const std::string& baseURL);
  // The local API now: the localAPIBaseURL option's answer, else
  // "http://127.0.0.1:<configured API port, else 8080>/v1".
  std::string LocalOpenAIBaseURL() const;

 private:
  const std::shared_ptr<logger::Logger> logger_;
  const std::shared_ptr<const config::Config> config_;
  const std::shared_ptr<InferenceHost> inferenceManager_;
  const std::shared_ptr<manager::modelrecord::LaunchConfigStore> launchConfigStore_;
  const std::shared_ptr<persona::PersonaService> personaService_;
  const std::function<std::string()> localAPIBaseURL_;  // may be empty
};

}  // namespace brindell::service::gateway
