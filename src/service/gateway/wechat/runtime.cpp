#include "service/gateway/wechat/runtime.h"

#include "base/text/text.h"
#include "service/gateway/state/state.h"

#include <algorithm>

namespace brindell::service::gateway {

std::string wechatBindingRuntime::RuntimeBindingID() const {
  if (TargetType == kTargetAssistantChat) return base::TrimmedCopy(AssistantChatBinding.ID);
  return base::TrimmedCopy(Binding.ID);
}

std::string WechatRuntimeKey(const std::vector<wechatBindingRuntime>& bindings) {
  std::vector<std::string> parts;
  parts.reserve(bindings.size());
  for (const wechatBindingRuntime& b : bindings) {
    const bool chat = b.TargetType == kTargetAssistantChat;
    parts.push_back(base::Join({b.TargetType, chat ? b.AssistantChatBinding.ID : b.Binding.ID,
                                chat ? std::string(kTargetAssistantChat) : b.Binding.AgentID,
                                base::TrimmedCopy(b.Credential.AccountID), base::TrimmedCopy(b.Credential.Token),
                                base::TrimmedCopy(b.Credential.BaseURL)},
                               "|"));
  }
  std::sort(parts.begin(), parts.end());
  return base::Join(parts, "||");
}

namespace {

class ILinkMessageClient final : public wechatMessageClient {
 public:
  explicit ILinkMessageClient(ilink::Client& client) : client_(client) {}

  base::Result<std::string> DownloadMedia(const base::Context& ctx, const ilink::MediaRef& media) override {
    return client_.DownloadMedia(ctx, media);
  }
  base::Result<ilink::BotConfig> GetConfig(const base::Context& ctx, const std::string& user_id,
                                           const std::string& context_token) override {
    return client_.GetConfig(ctx, user_id, context_token);
  }
  base::Result<std::string> Push(const base::Context& ctx, const std::string& user_id,
                                 const std::string& text) override {
    return client_.Push(ctx, user_id, text);
  }
  base::Status SendMediaFile(const base::Context& ctx, const std::string& user_id, const std::string& context_token,
                             const std::string& file_name, std::string_view data,
                             const std::string& caption) override {
    return client_.SendMediaFile(ctx, user_id, context_token, file_name, data, caption);
  }
  base::Result<std::string> SendText(const base::Context& ctx, const std::string& user_id, const std::string& text,
                                     const std::string& context_token) override {
    return client_.SendText(ctx, user_id, text, context_token);
  }
  base::Status SendTyping(const base::Context& ctx, const std::string& user_id, const std::string& typing_ticket,
                          int status) override {
    return client_.SendTyping(ctx, user_id, typing_ticket, status);
  }

 private:
  ilink::Client& client_;
};

}  // namespace

std::unique_ptr<wechatMessageClient> NewILinkMessageClient(ilink::Client& client) {
  return std::make_unique<ILinkMessageClient>(client);
}

std::vector<wechatBindingRuntime> ListReadyWechatBindings(const GatewayState& state) {
  std::vector<wechatBindingRuntime> out;
  if (auto active = state.ActiveBindings.find(std::string(kPlatformWechat)); active != state.ActiveBindings.end()) {
    const std::string id = base::TrimmedCopy(active->second);
    if (!id.empty()) {
      auto it = std::find_if(state.Bindings.begin(), state.Bindings.end(), [&](const BindingRecord& b) {
        return b.ID == id && b.Platform == kPlatformWechat && !base::IsBlank(b.AgentID);
      });
      if (it != state.Bindings.end()) {
        PlatformCredential credential = credentialForBinding(state.Credentials, *it);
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
  const AssistantChatIMState& chat = state.AssistantChatIM;
  if (const std::string id = base::TrimmedCopy(chat.ActiveBindingID); !id.empty()) {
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

}  // namespace brindell::service::gateway
