// The outbound router over registered channel senders, and the per-run
// record of delivered texts.
#include "base/text/text.h"
#include "service/work/outbound/outbound.h"

namespace brindell::service::work::outbound {

namespace {

constexpr std::string_view kRecorderKey = "outbound.sent_text_recorder";

// The recorder's key of a target: its resolved channel and target, when both are set.
std::optional<std::pair<std::string, std::string>> TargetKey(const DeliveryTarget& target) {
  const DeliveryTarget t = resolveTargetValue(base::TrimSpace(target.Channel), base::TrimSpace(target.Target));
  if (t.Channel.empty() || t.Target.empty()) return std::nullopt;
  return std::pair{t.Channel, t.Target};
}

}  // namespace

std::shared_ptr<Router> NewRouter() { return std::make_shared<Router>(); }

void Router::Register(const std::shared_ptr<channel::Channel>& ch) {
  if (auto text = std::dynamic_pointer_cast<channel::TextSender>(ch)) RegisterSender(text);
  if (auto message = std::dynamic_pointer_cast<channel::MessageSender>(ch)) RegisterMessageSender(message);
}

void Router::RegisterSender(const std::shared_ptr<channel::TextSender>& sender) {
  if (!sender) return;
  const std::string id = base::TrimmedCopy(sender->ID());
  if (id.empty()) return;
  std::unique_lock lock(mu_);
  textSenders_[id] = sender;
}

void Router::RegisterMessageSender(const std::shared_ptr<channel::MessageSender>& sender) {
  if (!sender) return;
  const std::string id = base::TrimmedCopy(sender->ID());
  if (id.empty()) return;
  std::unique_lock lock(mu_);
  messageSenders_[id] = sender;
}

std::vector<std::string> Router::Channels() const {
  std::set<std::string> names;
  std::shared_lock lock(mu_);
  for (const auto& [id, s] : textSenders_) names.insert(id);
  for (const auto& [id, s] : messageSenders_) names.insert(id);
  return std::vector<std::string>(names.begin(), names.end());
}

base::Status Router::SendText(const base::Context& ctx, std::string_view channel, const std::string& target,
                              const std::string& text) const {
  return SendMessage(ctx, channel, target, channel::OutboundMessage{.Text = text});
}

base::Status Router::SendMessage(const base::Context& ctx, std::string_view channel, const std::string& target,
                                 const channel::OutboundMessage& message) const {
  const std::string name = base::TrimmedCopy(channel);
  if (name.empty()) return base::Err("outbound: empty channel");
  std::shared_ptr<channel::MessageSender> message_sender;
  std::shared_ptr<channel::TextSender> text_sender;
  {
    std::shared_lock lock(mu_);
    if (auto it = messageSenders_.find(name); it != messageSenders_.end()) message_sender = it->second;
    if (auto it = textSenders_.find(name); it != textSenders_.end()) text_sender = it->second;
  }
  // Senders are called outside the lock: a slow send holds up nobody else.
  if (message_sender) return message_sender->SendMessage(ctx, target, message);
  if (text_sender) {
    if (!message.Files.empty()) return base::Err("outbound: channel does not support file delivery: {}", name);
    return text_sender->SendText(ctx, target, message.Text);
  }
  return base::Err("outbound: unsupported channel: {}", name);
}

std::shared_ptr<SentTextRecorder> NewSentTextRecorder() { return std::make_shared<SentTextRecorder>(); }

base::Context WithSentTextRecorder(const base::Context& ctx, std::shared_ptr<SentTextRecorder> recorder) {
  if (!recorder) return ctx;
  return base::WithValue(ctx, std::string(kRecorderKey), std::move(recorder));
}

void SentTextRecorder::Record(const DeliveryTarget& target, const std::string& text) {
  auto key = TargetKey(target);
  if (!key || text.empty()) return;
  std::lock_guard lock(mu_);
  sent_.emplace(key->first, key->second, text);
  targets_.insert(*key);
}

bool SentTextRecorder::Contains(const DeliveryTarget& target, const std::string& text) const {
  auto key = TargetKey(target);
  if (!key || text.empty()) return false;
  std::lock_guard lock(mu_);
  return sent_.contains({key->first, key->second, text});
}

bool SentTextRecorder::ContainsTarget(const DeliveryTarget& target) const {
  auto key = TargetKey(target);
  if (!key) return false;
  std::lock_guard lock(mu_);
  return targets_.contains(*key);
}

}  // namespace brindell::service::work::outbound
