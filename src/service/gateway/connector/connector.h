// The connector contract: one messaging platform behind a uniform face that
// binds a bot account to a character (a persona), sends messages and hands
// inbound messages to a handler, with the records that cross it and their
// JSON. The gateway service keeps one connector per platform key
// (registry.h) and offers the platform binding methods over them
// (platform_bindings.h); the WeChat connector lives in connectors/wechat and
// the in-memory one in fake_connector.h.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/time.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace brindell::service::gateway {

// Platform keys are lower-case texts: "wechat", "qq", "feishu".

// What a caller asks of a new binding.
struct BindRequest {
  std::string CharacterID;  // the persona to bind
  std::string BotID;        // the bot account, if known
  std::string CallbackURL;  // where the platform should call back, if it does
};

// A connector's binding session; "bound" is final.
struct BindSession {
  std::string ID;
  std::string Platform;
  std::string CharacterID;
  std::string BotID;
  std::string BindingID;
  std::string AuthMode;
  std::string Status;
  std::string StatusLabel;
  std::string CredentialStatus;
  std::string QRCodeDataURL;
  std::string QRCodePayload;
  std::string Message;
  base::Time ExpiresAt;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::map<std::string, std::string> Metadata;  // empty: none (null in JSON)
};

struct MessagePart {
  std::string Type;  // "text", ...
  std::string Text;
  std::string MimeType;
  std::string Name;
  std::string URL;
  std::string Data;  // bytes
};

// Carried as given; no connector of this system acts on it.
struct DeliveryPolicy {
  bool AllowProactive = false;
  std::chrono::nanoseconds Delay{0};
};

struct OutboundMessage {
  std::string Platform;
  std::string BotID;
  std::string ConversationID;
  std::string ReceiverID;
  std::vector<MessagePart> Parts;
  DeliveryPolicy Policy;
};

struct Attachment {
  std::string Type;
  std::string MimeType;
  std::string Name;
  std::string URL;
  std::string Data;  // bytes
};

struct InboundMessage {
  std::string Platform;
  std::string BotID;
  std::string MessageID;
  std::string ConversationID;
  std::string SenderID;
  std::string SenderName;
  std::string Text;
  std::vector<Attachment> Attachments;
  base::Time ReceivedAt;
  std::string Raw;  // the platform's own message as JSON text; empty: absent
};

struct ConnectorCapabilities {
  bool SupportsBinding = false;
  bool SupportsProactive = false;
  bool SupportsImages = false;
  bool SupportsFiles = false;
};

struct ConnectorInfo {
  std::string Platform;
  ConnectorCapabilities Capabilities;
};

struct StartPlatformBindingInput {
  std::string Platform;
  std::string CharacterID;
  std::string BotID;
  std::string CallbackURL;
};

// One bot account a connector can run on its own.
struct ConnectorAccount {
  std::string BindingID;
  std::string Platform;
  std::string BotID;
  std::string CharacterID;
  std::string AccessToken;  // a secret: never logged
  std::string BaseURL;
  std::string HomeChannel;
  std::string ExternalID;
  std::map<std::string, std::string> Metadata;
};

using InboundHandler = std::function<base::Status(const base::Context&, const InboundMessage&)>;

class Connector {
 public:
  virtual ~Connector() = default;
  // Starts binding a bot account to a character.
  virtual base::Result<BindSession> Bind(const base::Context& ctx, const BindRequest& request) = 0;
  virtual ConnectorCapabilities Capabilities() const = 0;
  // The platform key; never blank for a connector that can be registered.
  virtual std::string Platform() const = 0;
  // Delivers one message.
  virtual base::Status Send(const base::Context& ctx, const OutboundMessage& message) = 0;
  // Begins delivering inbound messages to handler.
  virtual base::Status Start(const base::Context& ctx, InboundHandler handler) = 0;
  // Stops delivering inbound messages.
  virtual base::Status Stop(const base::Context& ctx) = 0;
};

// Met by connectors whose binding sessions change at the platform.
class BindingSessionRefresher {
 public:
  virtual ~BindingSessionRefresher() = default;
  // The session as the platform now sees it.
  virtual base::Result<BindSession> RefreshBindingSession(const base::Context& ctx, const BindSession& session) = 0;
};

// JSON: times as RFC 3339 with fractional seconds when not whole, the
// delay in nanoseconds, bytes as Base64.
nlohmann::ordered_json ToJSON(const BindSession& s);
nlohmann::ordered_json ToJSON(const MessagePart& p);
nlohmann::ordered_json ToJSON(const OutboundMessage& m);
nlohmann::ordered_json ToJSON(const Attachment& a);
nlohmann::ordered_json ToJSON(const InboundMessage& m);
nlohmann::ordered_json ToJSON(const ConnectorCapabilities& c);
nlohmann::ordered_json ToJSON(const ConnectorInfo& i);
nlohmann::ordered_json ToJSON(const std::vector<ConnectorInfo>& list);
// Strict readers of the panel's arguments: a field of the wrong type fails.
base::Result<StartPlatformBindingInput> DecodeStartPlatformBindingInput(const nlohmann::json& j);
base::Result<OutboundMessage> DecodeOutboundMessage(const nlohmann::json& j);
base::Result<BindSession> DecodeBindSession(const nlohmann::json& j);

}  // namespace brindell::service::gateway
