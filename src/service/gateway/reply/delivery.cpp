/*
 * Sends one reply segment as text and runs the typing indicator for a reply. Starting the
 * indicator takes a ticket from the cache or from a client lookup, sends the "on" state with it
 * and hands back a closure that later sends the cancel state with the same ticket. The ticket
 * cache is the state shared between calls, and its mutex is held for a single read or write, not
 * across a client call. Indicator failures go to the warn function, if one is set, while a failed
 * segment is returned as an error.
 */
#include "service/gateway/reply/delivery.h"

#include "base/text/text.h"
#include "service/gateway/ilink/client.h"

namespace brindell::service::gateway {

base::Status sendWechatReplySegment(const base::Context& ctx, wechatMessageClient& client, std::string_view text,
                                    const ilink::Message& message) {
  const std::string body = base::TrimmedCopy(text);
  // This comes before the sender check, so a blank text succeeds even when the sender is blank
  // too.
  if (body.empty()) return base::Ok();
  const std::string to = base::TrimmedCopy(message.from_user_id);
  if (to.empty()) return base::Err("wechat recipient is empty");
  const std::string token = base::TrimmedCopy(message.context_token);
  auto sent = token.empty() ? client.Push(ctx, to, body) : client.SendText(ctx, to, body, token);
  if (!sent) return tl::unexpected(sent.error());
  return base::Ok();
}

wechatTypingTicketCache::wechatTypingTicketCache(ilink::SenderCacheLimits limits,
                                                 std::shared_ptr<const base::Clock> clock)
    : wechatTypingTickets(limits, std::move(clock)) {}

// The NUL byte keeps the two ids apart: without it "a" with "bc" and "ab" with "c" would share the
// key "abc".
std::string wechatTypingTicketCache::Key(const std::string& bindingID, const std::string& userID) {
  std::string key = bindingID;
  key.push_back('\0');
  key += userID;
  return key;
}

std::string wechatTypingTicketCache::Get(const std::string& bindingID, const std::string& userID) const {
  std::lock_guard lock(wechatTypingMu);
  // A miss and a stored empty ticket look the same here, so callers must treat "" as not cached.
  return wechatTypingTickets.Get(Key(bindingID, userID)).value_or("");
}

void wechatTypingTicketCache::Put(const std::string& bindingID, const std::string& userID,
                                  const std::string& ticket) {
  std::lock_guard lock(wechatTypingMu);
  wechatTypingTickets.Put(Key(bindingID, userID), ticket);
}

std::string wechatTypingTicket(const base::Context& ctx, wechatMessageClient& client, wechatTypingTicketCache& cache,
                               const std::string& bindingID, const std::string& userID,
                               const std::string& contextToken, const wechatWarnFunc& warn) {
  const std::string binding = base::TrimmedCopy(bindingID);
  const std::string user = base::TrimmedCopy(userID);
  const std::string token = base::TrimmedCopy(contextToken);
  // The token is required even when a ticket is cached, so a message without one gets no
  // indicator.
  if (binding.empty() || user.empty() || token.empty()) return "";
  if (std::string cached = cache.Get(binding, user); !cached.empty()) return cached;
  auto config = client.GetConfig(ctx, user, token);
  // A failed lookup stores nothing, so the user's next message tries again.
  if (!config) {
    if (warn) warn("wechat typing ticket lookup failed", {{"error", config.error().message()}, {"from_user_id", user}});
    return "";
  }
  std::string ticket = base::TrimmedCopy(config->typing_ticket);
  if (ticket.empty()) return "";
  cache.Put(binding, user, ticket);
  return ticket;
}

std::function<void()> startWechatTyping(const base::Context& ctx, wechatMessageClient& client,
                                        wechatTypingTicketCache& cache, const std::string& bindingID,
                                        const ilink::Message& message, const wechatWarnFunc& warn) {
  const std::string user = base::TrimmedCopy(message.from_user_id);
  // An empty lambda, not a null function, so the caller can run the result without checking it.
  if (user.empty()) return [] {};
  std::string ticket = wechatTypingTicket(ctx, client, cache, bindingID, user, message.context_token, warn);
  if (ticket.empty()) return [] {};
  if (auto st = client.SendTyping(ctx, user, ticket, ilink::kTypingOn); !st) {
    if (warn) warn("wechat typing start failed", {{"error", st.error().message()}, {"from_user_id", user}});
    return [] {};
  }
  // user, ticket and warn are copied because the closure runs after this call has returned; client
  // is held by reference.
  return [&client, user, ticket = std::move(ticket), warn] {
    auto [cancel_ctx, cancel] = base::WithTimeout(base::Context(), kWechatTypingCancelTimeout);
    if (auto st = client.SendTyping(cancel_ctx, user, ticket, ilink::kTypingCancel); !st) {
      if (warn) warn("wechat typing cancel failed", {{"error", st.error().message()}, {"from_user_id", user}});
    }
    cancel();
  };
}

}  // namespace brindell::service::gateway
