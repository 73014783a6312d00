// Outbound delivery routing: resolves where a message the work agent
// produces outside a live chat is to go (a channel and a target id, from
// explicit values, the run's runtime state or the session id), hands it to
// the sender registered for the channel, and records per run which texts
// already went where, so a scheduled run's final answer is not sent twice.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/session/session.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/fields.h"
#include "service/work/channel/channel.h"

namespace brindell::service::work::outbound {

inline constexpr std::string_view kStateDeliveryChannel = "zuduvozu.delivery.channel";
inline constexpr std::string_view kStateDeliveryTarget = "zuduvozu.delivery.target";

struct DeliveryTarget {
  std::string Channel;  // "channel", left out when empty
  std::string Target;   // "target", left out when empty
  bool operator==(const DeliveryTarget&) const = default;
};

template <class V>
void Fields(V& v, DeliveryTarget& t) {
  v("channel", t.Channel, base::kOmitEmpty);
  v("target", t.Target, base::kOmitEmpty);
}

// The target of explicit values, completed from the run's runtime state and
// then from its session id; a WeCom target must be a push form.
base::Result<DeliveryTarget> ResolveTarget(const base::Context& ctx, std::string_view channel, std::string_view target);
// The Telegram or WeCom target a gateway session id names.
std::optional<DeliveryTarget> ResolveTargetFromSessionID(std::string_view session_id);
// The runtime state that hands the target to a run; none unless both parts resolve.
std::optional<agent::session::StateMap> RuntimeStateForTarget(std::string_view channel, std::string_view target);

class Router {
 public:
  // As sender of text and/or of messages, whichever the channel offers.
  void Register(const std::shared_ptr<channel::Channel>& ch);
  // Under the trimmed id, replacing an earlier sender; no sender or a blank id is ignored.
  void RegisterSender(const std::shared_ptr<channel::TextSender>& sender);
  void RegisterMessageSender(const std::shared_ptr<channel::MessageSender>& sender);
  // Every registered channel name once, sorted.
  std::vector<std::string> Channels() const;

  base::Status SendText(const base::Context& ctx, std::string_view channel, const std::string& target,
                        const std::string& text) const;
  // Through the channel's message sender, else its text sender (text only).
  base::Status SendMessage(const base::Context& ctx, std::string_view channel, const std::string& target,
                           const channel::OutboundMessage& message) const;

 private:
  mutable std::shared_mutex mu_;  // guards both maps
  std::map<std::string, std::shared_ptr<channel::TextSender>> textSenders_;
  std::map<std::string, std::shared_ptr<channel::MessageSender>> messageSenders_;
};

std::shared_ptr<Router> NewRouter();

// The texts one run delivered, by target.
class SentTextRecorder {
 public:
  void Record(const DeliveryTarget& target, const std::string& text);
  // Whether exactly text went to the target.
  bool Contains(const DeliveryTarget& target, const std::string& text) const;
  // Whether any text went to the target.
  bool ContainsTarget(const DeliveryTarget& target) const;

 private:
  mutable std::mutex mu_;  // guards both sets
  std::set<std::tuple<std::string, std::string, std::string>> sent_;
  std::set<std::pair<std::string, std::string>> targets_;
};

std::shared_ptr<SentTextRecorder> NewSentTextRecorder();
// ctx carrying the recorder; no recorder leaves ctx unchanged.
base::Context WithSentTextRecorder(const base::Context& ctx, std::shared_ptr<SentTextRecorder> recorder);

// The Telegram and WeCom target forms (exposed for the tests): the normalised target, or none.
std::optional<std::string> resolveTelegramTarget(std::string_view value);
std::optional<std::string> resolveWeComTarget(std::string_view value);
// The channel and target an opaque value stands for; unchanged when no form accepts it.
DeliveryTarget resolveTargetValue(std::string_view channel, std::string_view target);

}  // namespace brindell::service::work::outbound
