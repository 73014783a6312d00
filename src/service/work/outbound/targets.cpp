// Delivery targets: the Telegram and WeCom target forms, and resolving a
// target from explicit values, the run's runtime state and its session.
#include <charconv>
#include <nlohmann/json.hpp>

#include "agent/agent/invocation.h"
#include "base/text/text.h"
#include "service/work/outbound/outbound.h"

namespace brindell::service::work::outbound {

namespace {

constexpr std::string_view kTelegram = "telegram";
constexpr std::string_view kWeCom = "wecom";

// The trimmed text up to its first ":".
std::string_view LeadingToken(std::string_view text) {
  text = base::TrimSpace(text);
  return base::TrimSpace(text.substr(0, text.find(':')));
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ParsesAsInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size();
}

std::optional<std::string> TelegramThread(std::string_view text) {
  constexpr std::string_view kTopic = ":topic:";
  const auto at = text.find(kTopic);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view chat = LeadingToken(text.substr(0, at));
  const std::string_view topic = LeadingToken(text.substr(at + kTopic.size()));
  if (chat.empty() || topic.empty()) return std::nullopt;
  return std::string(chat) + std::string(kTopic) + std::string(topic);
}

bool IsPushForm(std::string_view target) {
  for (std::string_view prefix : {"group:", "single:"}) {
    if (base::HasPrefix(target, prefix) && !base::IsBlank(target.substr(prefix.size()))) return true;
  }
  return false;
}

std::string StateText(const agent::session::StateMap& state, std::string_view key) {
  auto it = state.find(std::string(key));
  if (it == state.end() || !it->second.is_string()) return "";
  return base::TrimmedCopy(it->second.get<std::string>());
}

}  // namespace

std::optional<std::string> resolveTelegramTarget(std::string_view value) {
  const std::string_view v = base::TrimSpace(value);
  if (base::HasPrefix(v, "telegram:dm:")) {
    const std::string_view id = LeadingToken(v.substr(12));
    if (id.empty()) return std::nullopt;
    return std::string(id);
  }
  if (base::HasPrefix(v, "telegram:thread:")) return TelegramThread(v.substr(16));
  if (base::Contains(v, ":topic:")) return TelegramThread(v);
  // The legacy direct-chat form: a numeric chat id, ":", and a non-numeric suffix.
  const std::string_view chat = LeadingToken(v);
  const std::string_view after = base::TrimSpace(v.substr(std::min(v.size(), v.find(':'))));
  if (!base::HasPrefix(after, ":")) return std::nullopt;
  const std::string_view suffix = base::TrimSpace(after.substr(1));
  if (suffix.empty() || base::Contains(suffix, ":") || AllDigits(suffix) || !ParsesAsInt64(chat)) {
    return std::nullopt;
  }
  return std::string(chat);
}

std::optional<std::string> resolveWeComTarget(std::string_view value) {
  const std::string_view v = base::TrimSpace(value);
  for (std::string_view prefix : {"group:", "single:"}) {
    if (base::HasPrefix(v, prefix)) {
      const std::string_view id = base::TrimSpace(v.substr(prefix.size()));
      if (id.empty()) return std::nullopt;
      return std::string(prefix) + std::string(id);
    }
  }
  if (base::HasPrefix(v, "wecom:thread:")) return resolveWeComTarget(v.substr(13));
  if (base::HasPrefix(v, "wecom:chat:")) {
    std::string_view chat = v.substr(11);
    chat = base::TrimSpace(chat.substr(0, chat.find(":user:")));
    if (chat.empty()) return std::nullopt;
    return "group:" + std::string(chat);
  }
  if (base::HasPrefix(v, "wecom:dm:")) {
    const std::string_view user = base::TrimSpace(v.substr(9));
    if (user.empty()) return std::nullopt;
    return "single:" + std::string(user);
  }
  return std::nullopt;
}

DeliveryTarget resolveTargetValue(std::string_view channel, std::string_view target) {
  DeliveryTarget out{std::string(channel), std::string(target)};
  if (target.empty()) return out;
  if (channel.empty() || channel == kTelegram) {
    if (auto t = resolveTelegramTarget(target)) return {std::string(kTelegram), *t};
  }
  if (channel.empty() || channel == kWeCom) {
    if (auto t = resolveWeComTarget(target)) return {std::string(kWeCom), *t};
  }
  return out;
}

std::optional<DeliveryTarget> ResolveTargetFromSessionID(std::string_view session_id) {
  if (auto t = resolveTelegramTarget(session_id)) return DeliveryTarget{std::string(kTelegram), *t};
  if (auto t = resolveWeComTarget(session_id)) return DeliveryTarget{std::string(kWeCom), *t};
  return std::nullopt;
}

base::Result<DeliveryTarget> ResolveTarget(const base::Context& ctx, std::string_view channel,
                                           std::string_view target) {
  DeliveryTarget t = resolveTargetValue(base::TrimSpace(channel), base::TrimSpace(target));
  const auto inv = agent::agent::InvocationFromContext(ctx);
  if (inv) {
    const auto& state = inv->run_options.runtime_state;
    if (t.Channel.empty()) t.Channel = StateText(state, kStateDeliveryChannel);
    if (t.Target.empty()) t.Target = StateText(state, kStateDeliveryTarget);
    t = resolveTargetValue(t.Channel, t.Target);
    if (inv->session) {
      // The session only fills what is still missing: an explicit channel
      // is never replaced, even by a session of another channel.
      if (auto s = ResolveTargetFromSessionID(inv->session->ID())) {
        if (t.Channel.empty()) t.Channel = s->Channel;
        if (t.Target.empty()) t.Target = s->Target;
      }
    }
  }
  if (base::IsBlank(t.Channel) || base::IsBlank(t.Target)) return base::Err("outbound: unable to resolve target");
  if (t.Channel == kWeCom && !IsPushForm(t.Target)) {
    return base::Err("outbound: invalid target for {}: {}", t.Channel, t.Target);
  }
  return t;
}

std::optional<agent::session::StateMap> RuntimeStateForTarget(std::string_view channel, std::string_view target) {
  const DeliveryTarget t = resolveTargetValue(base::TrimSpace(channel), base::TrimSpace(target));
  if (t.Channel.empty() || t.Target.empty()) return std::nullopt;
  return agent::session::StateMap{{std::string(kStateDeliveryChannel), t.Channel},
                                  {std::string(kStateDeliveryTarget), t.Target}};
}

}  // namespace brindell::service::work::outbound
