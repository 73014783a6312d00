// The assistant chat over IM: the five panel methods over the member
// "assistant_chat_im" of the gateway state, the mark of a runtime failure,
// and what a WeChat message to the assistant chat gets: the owner check,
// the chat commands with the conversation restart, the one-time help, the
// model the strategy chooses and the assistant chat's own runner. The plain
// rules are in state/assistant_chat.h and reply/assistant_chat.h.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "logger/logger.h"
#include "service/gateway/ilink/message.h"
#include "service/gateway/reply/payload.h"
#include "service/gateway/reply/runner_cache.h"
#include "service/gateway/reply/runners.h"
#include "service/gateway/reply/streamer.h"
#include "service/gateway/state/records.h"
#include "service/gateway/store/store.h"
#include "service/gateway/wechat/runtime.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::logger {
class Logger;
}

namespace brindell::service::gateway {

class BindingSessions;
class PersonaBridge;

// The argument of StartAssistantChatIMBinding.
struct StartAssistantChatIMBindingInput {
  std::string Platform;
};

template <class V>
void Fields(V& v, StartAssistantChatIMBindingInput& in) {
  v("platform", in.Platform);
}

// Sends the help text to the owner of an assistant-chat binding.
using AssistantChatHelpSender =
    std::function<base::Status(const base::Context&, const AssistantChatBindingRecord&, const std::string&)>;

class AssistantChatIM {
 public:
  // syncRuntimeApart brings the WeChat runtime in line on a task of its own;
  // its error says the task could not start.
  AssistantChatIM(std::shared_ptr<logger::Logger> logger, Store& store, BindingSessions& sessions,
                  PersonaBridge& bridge, wechatRunnerCache& runners, wechatRunnerServices runnerServices,
                  std::function<base::Status()> syncRuntimeApart);
  AssistantChatIM(const AssistantChatIM&) = delete;
  AssistantChatIM& operator=(const AssistantChatIM&) = delete;

  // ---- the panel's methods (assistant_chat_im.cpp) ----
  // A deep copy of the member after the expiry sweep; writes the state when the file lacks a change.
  base::Result<AssistantChatIMState> GetAssistantChatIMState(const base::Context& ctx);
  // Stores the normalised strategy, stamped now.
  base::Result<AssistantChatIMStrategy> UpdateAssistantChatIMStrategy(const base::Context& ctx,
                                                                      AssistantChatIMStrategy strategy);
  // Opens a WeChat QR login bound to the assistant chat and starts its poller.
  base::Result<QRCodeSession> StartAssistantChatIMBinding(const base::Context& ctx,
                                                          StartAssistantChatIMBindingInput input);
  // Cancels an assistant-chat QR login.
  base::Result<QRCodeSession> CancelAssistantChatIMBinding(const base::Context& ctx, const std::string& sessionID);
  // Removes an assistant-chat binding; the runtime is re-synced on a task of its own.
  base::Status UnbindAssistantChatIMBinding(const base::Context& ctx, const std::string& bindingID);

  // ---- for the WeChat runtime ----
  // Marks the binding failed with code (kWechatStatus*), label (blank:
  // "异常") and detail, and no longer active; a write failure is logged,
  // never returned.
  void MarkBindingRuntimeError(const base::Context& ctx, const std::string& bindingID, std::string_view code,
                               const std::string& label, const std::string& detail);
  // Sets the code, label and connection words of a binding still active,
  // which stays active and served; a write failure is logged, never returned.
  void MarkBindingConnection(const base::Context& ctx, const std::string& bindingID, std::string_view code,
                             const std::string& label, const std::string& connection);
  // The user id and session id of a message from fromUserID on the runtime
  // entry with these assistant-chat and persona binding ids.
  base::Result<std::pair<std::string, std::string>> SessionKeys(const std::string& assistantChatBindingID,
                                                                const std::string& personaBindingID,
                                                                std::string_view fromUserID);
  // True iff the message's sender is the owner of the entry's assistant-chat
  // binding (its external user id); others are logged and counted.
  bool SenderIsOwner(const wechatBindingRuntime& binding, const ilink::Message& message);
  // The reply text of a chat command, and whether the message was one.
  std::pair<std::string, bool> HandleCommand(const base::Context& ctx, const std::string& text,
                                             const std::vector<wechatInboundImage>& images,
                                             const wechatBindingRuntime& binding, const ilink::Message& message);
  // The model the strategy chooses, else the chat model chosen when nothing names one.
  base::Result<std::string> ResolveModel(const base::Context& ctx);
  // The reply of an assistant-chat binding: its commands, else a run of its own runner.
  base::Result<wechatPreparedReply> PrepareReply(const base::Context& ctx, const wechatInboundPayload& payload,
                                                 const wechatBindingRuntime& binding, const ilink::Message& message);

  // ---- the one-time help (help.cpp) ----
  // The help right after a QR login bound the assistant chat, unless sent.
  void MaybeSendBindingHelp(const base::Context& ctx, const std::string& bindingID);
  // The help in answer to a message, within its turn, unless sent.
  void MaybeSendBindingHelpFromMessage(const base::Context& ctx, wechatMessageClient* client,
                                       const wechatBindingRuntime& binding, const ilink::Message& message);
  // The default sender: pushes text to the binding's owner through a new bot client.
  base::Status SendBindingHelp(const base::Context& ctx, const AssistantChatBindingRecord& binding,
                               const std::string& text);
  // Replaces the sender of the help at binding time (before start-up); none: no help then.
  void SetHelpSender(AssistantChatHelpSender sender);

 private:
  // Stores a new epoch for the sender's conversation and deletes the old session.
  void clearSession(const base::Context& ctx, const wechatBindingRuntime& binding, const ilink::Message& message);
  base::Result<std::shared_ptr<agent::runner::Runner>> chatRunner(const std::string& model, const std::string& baseURL,
                                                              const std::string& imageModel);
  void markHelpSent(const base::Context& ctx, const std::string& bindingID);
  // Applies change to the binding of bindingID under the state's write lock
  // and keeps the state when change says it changed the binding (given the
  // state and the time now); a failed write is logged as failed with attrs.
  // Nothing is done for an id no binding has.
  void changeBinding(const base::Context& ctx, const std::string& bindingID, std::string_view failed,
                     std::vector<logger::Attr> attrs,
                     const std::function<bool(AssistantChatIMState&, AssistantChatBindingRecord&, const std::string&)>&
                         change);
  // A copy of the first assistant-chat binding of exactly this id.
  std::optional<AssistantChatBindingRecord> bindingByID(const std::string& id) const;

  const std::shared_ptr<logger::Logger> logger_;
  Store& store_;
  BindingSessions& sessions_;
  PersonaBridge& bridge_;
  wechatRunnerCache& runners_;
  const wechatRunnerServices runnerServices_;
  const std::function<base::Status()> syncRuntimeApart_;

  AssistantChatHelpSender helpSender_;  // set before start-up
  std::mutex strangerMu_;  // guards strangerMessages_
  // Messages to an assistant-chat binding from others than its owner, by binding id.
  std::map<std::string, std::uint64_t> strangerMessages_;
};

}  // namespace brindell::service::gateway
