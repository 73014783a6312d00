// Delivery of a WeChat reply apart from its text stream: one reply segment
// as a WeChat text (within the inbound turn, or pushed), and the typing
// indicator with the cache of typing tickets per binding and user.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/sync/clock.h"
#include "service/gateway/ilink/message.h"
#include "service/gateway/ilink/sender_cache.h"
#include "service/gateway/reply/images.h"
#include "service/gateway/wechat/runtime.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace brindell::service::gateway {

// How long the typing cancel call may take; its context is its own.
inline constexpr std::chrono::seconds kWechatTypingCancelTimeout{5};

// Sends the trimmed text to the message's sender within its turn (or with
// Push when the message has no context token). A blank text sends nothing;
// a blank sender fails with "wechat recipient is empty".
base::Status sendWechatReplySegment(const base::Context& ctx, wechatMessageClient& client, std::string_view text,
                                    const ilink::Message& message);

// The typing tickets looked up so far, by runtime binding id and user id,
// for the recent senders only (see SenderCache: an aged-out ticket is
// looked up again). Safe for concurrent use.
class wechatTypingTicketCache {
 public:
  explicit wechatTypingTicketCache(ilink::SenderCacheLimits limits = {},
                                   std::shared_ptr<const base::Clock> clock = nullptr);
  // The cached ticket or "".
  std::string Get(const std::string& bindingID, const std::string& userID) const;
  void Put(const std::string& bindingID, const std::string& userID, const std::string& ticket);

 private:
  static std::string Key(const std::string& bindingID, const std::string& userID);

  mutable std::mutex wechatTypingMu;  // guards wechatTypingTickets
  mutable ilink::SenderCache<std::string> wechatTypingTickets;
};

// The user's typing ticket: the cached one, else looked up with GetConfig
// (without holding the cache's lock) and cached when not blank; "" when any
// text is blank or the lookup fails.
std::string wechatTypingTicket(const base::Context& ctx, wechatMessageClient& client, wechatTypingTicketCache& cache,
                               const std::string& bindingID, const std::string& userID,
                               const std::string& contextToken, const wechatWarnFunc& warn);

// Shows the typing indicator to the message's sender and returns the
// operation that cancels it (with a deadline of its own, so it works after
// ctx has ended); the operation does nothing when no indicator was shown.
// client must outlive the operation.
std::function<void()> startWechatTyping(const base::Context& ctx, wechatMessageClient& client,
                                        wechatTypingTicketCache& cache, const std::string& bindingID,
                                        const ilink::Message& message, const wechatWarnFunc& warn);

}  // namespace brindell::service::gateway
