// The assistant chat's one-time help: sent right after a QR login bound the
// assistant chat (through the help sender, by default a push through a new
// bot client), else in answer to the owner's first message, and marked sent
// in the state either way.
#include "base/text/text.h"
#include "logger/logger.h"
#include "service/gateway/assistant/assistant_chat_im.h"
#include "service/gateway/ilink/client.h"
#include "service/gateway/reply/assistant_chat.h"
#include "service/gateway/state/state.h"

#include <algorithm>
#include <initializer_list>

namespace brindell::service::gateway {

namespace {

// The first of texts that is not blank, as it stands; blank when all are.
std::string FirstFilled(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!base::IsBlank(t)) return std::string(t);
  }
  return "";
}

}  // namespace

void AssistantChatIM::SetHelpSender(AssistantChatHelpSender sender) { helpSender_ = std::move(sender); }

void AssistantChatIM::MaybeSendBindingHelp(const base::Context& ctx, const std::string& bindingID) {
  const std::string id = base::TrimmedCopy(bindingID);
  if (id.empty() || !helpSender_) return;
  std::optional<AssistantChatBindingRecord> binding = bindingByID(id);
  if (!binding || !base::IsBlank(binding->HelpSentAt)) return;
  if (auto st = helpSender_(ctx, *binding, assistantChatIMHelpText()); !st) {
    logger_->Warn("assistant chat binding help send failed", {{"binding_id", id}, {"error", st.error().message()}});
    return;
  }
  markHelpSent(ctx, id);
}

base::Status AssistantChatIM::SendBindingHelp(const base::Context& ctx, const AssistantChatBindingRecord& binding,
                                              const std::string& text) {
  if (base::TrimmedCopy(binding.Platform) != kPlatformWechat) return base::Ok();
  if (isEmptyBindingCredential(binding.Credential)) return base::Err("assistant chat binding credential is empty");
  const std::string receiver = FirstFilled({binding.ExternalUserID, binding.Credential.AccountID});
  if (receiver.empty()) return base::Err("assistant chat binding receiver is empty");
  ilink::ClientOptions options;
  options.token = base::TrimmedCopy(binding.Credential.Token);
  options.base_url = base::TrimmedCopy(binding.Credential.BaseURL);
  if (options.base_url.empty()) options.base_url = store_.DefaultWechatBaseURL();
  ilink::Client client(std::move(options));
  auto pushed = client.Push(ctx, receiver, base::TrimmedCopy(text));
  if (!pushed) return tl::unexpected(pushed.error());
  return base::Ok();
}

void AssistantChatIM::MaybeSendBindingHelpFromMessage(const base::Context& ctx, wechatMessageClient* client,
                                                      const wechatBindingRuntime& binding,
                                                      const ilink::Message& message) {
  if (binding.TargetType != kTargetAssistantChat || client == nullptr) return;
  const std::string id = base::TrimmedCopy(binding.AssistantChatBinding.ID);
  if (id.empty()) return;
  std::optional<AssistantChatBindingRecord> stored = bindingByID(id);
  if (!stored || !base::IsBlank(stored->HelpSentAt)) return;
  const std::string from = base::TrimmedCopy(message.from_user_id);
  const std::string token = base::TrimmedCopy(message.context_token);
  if (from.empty() || token.empty()) return;
  if (auto sent = client->SendText(ctx, from, assistantChatIMHelpText(), token); !sent) {
    logger_->Warn("assistant chat binding help send from inbound failed",
                  {{"binding_id", id}, {"from_user_id", from}, {"error", sent.error().message()}});
    return;
  }
  markHelpSent(ctx, id);
}

void AssistantChatIM::markHelpSent(const base::Context& ctx, const std::string& bindingID) {
  // The mark stays in memory when the write fails.
  changeBinding(ctx, bindingID, "", {}, [](AssistantChatIMState&, AssistantChatBindingRecord& b, const std::string& now) {
    b.HelpSentAt = now;
    return true;
  });
}

}  // namespace brindell::service::gateway
