// The WeChat runtime's view of one binding that takes part in it, the key
// that tells one set of bindings and credentials from another, and the
// bot-client operations that message handling and reply delivery use. The
// gateway service's runtime supervisor builds these; the message handling
// sees the bot only as a wechatMessageClient.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "service/gateway/ilink/client.h"
#include "service/gateway/ilink/message.h"
#include "service/gateway/state/records.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::gateway {

// One binding taking part in the runtime: a persona binding (Binding set,
// AssistantChatBinding empty) or an assistant-chat binding (the reverse).
struct wechatBindingRuntime {
  BindingRecord Binding;
  AssistantChatBindingRecord AssistantChatBinding;
  std::string TargetType;  // "persona" or "assistant_chat"
  PlatformCredential Credential;  // token, base_url and account_id are read

  // The id the entry is logged and keyed under: the trimmed assistant-chat
  // binding id for "assistant_chat", else the trimmed persona binding id.
  std::string RuntimeBindingID() const;
};

// The key of a runtime serving these bindings: one part per binding
// (target, binding id, agent id or "assistant_chat", and the trimmed
// account id, token and base URL, joined by "|"), sorted, joined by "||".
// It holds bot tokens: keep it in memory, never log or store it.
std::string WechatRuntimeKey(const std::vector<wechatBindingRuntime>& bindings);

// The active persona binding and the active assistant-chat binding of state
// that have a complete credential, the persona one first.
std::vector<wechatBindingRuntime> ListReadyWechatBindings(const GatewayState& state);

// The one operation that payload extraction needs of the bot.
class wechatMediaDownloader {
 public:
  virtual ~wechatMediaDownloader() = default;
  // The decrypted file of an image item's media reference.
  virtual base::Result<std::string> DownloadMedia(const base::Context& ctx, const ilink::MediaRef& media) = 0;
};

// The bot-client operations of one monitored binding.
class wechatMessageClient : public wechatMediaDownloader {
 public:
  // The user's bot configuration (its typing ticket).
  virtual base::Result<ilink::BotConfig> GetConfig(const base::Context& ctx, const std::string& user_id,
                                                   const std::string& context_token) = 0;
  // Sends with the context token last received from the user; fails when there is none.
  virtual base::Result<std::string> Push(const base::Context& ctx, const std::string& user_id,
                                         const std::string& text) = 0;
  virtual base::Status SendMediaFile(const base::Context& ctx, const std::string& user_id,
                                     const std::string& context_token, const std::string& file_name,
                                     std::string_view data, const std::string& caption) = 0;
  // The sent message's id.
  virtual base::Result<std::string> SendText(const base::Context& ctx, const std::string& user_id,
                                             const std::string& text, const std::string& context_token) = 0;
  virtual base::Status SendTyping(const base::Context& ctx, const std::string& user_id,
                                  const std::string& typing_ticket, int status) = 0;
};

// The iLink bot client seen as a wechatMessageClient; client must outlive it.
std::unique_ptr<wechatMessageClient> NewILinkMessageClient(ilink::Client& client);

}  // namespace brindell::service::gateway
