/*
 * Converts the gateway's connector records to JSON and reads some of them back. The ToJSON
 * overloads build ordered objects, so keys appear in the order they are assigned, and nested
 * records go through their own overloads. The Decode functions read through a StrictObject, which
 * keeps the first error and turns later reads into no-ops. A decoder can therefore read its fields
 * in a row and check error() once at the end, after passing on errors from nested objects. A key
 * name must match on both sides for a record to survive the round trip.
 */
#include "service/gateway/connector/connector.h"

#include "base/crypto.h"
#include "base/text/json.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace brindell::service::gateway {

namespace {

using nlohmann::ordered_json;

ordered_json TimeJSON(const base::Time& t) { return t.FormatRFC3339Nano(); }

// Leaves the key out for an empty value, where a plain assignment would write "".
void PutIfSet(ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// An empty map is written as null, not {}. TextMap reads null as absent, so a session's empty
// metadata comes back as an empty map.
ordered_json MetadataJSON(const std::map<std::string, std::string>& m) {
  if (m.empty()) return nullptr;
  ordered_json out = ordered_json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// Reads fields of one JSON object strictly: a present field of the wrong
// type fails with its key named; null counts as absent.
class StrictObject {
 public:
  // JSON null is accepted like an empty object: every field then counts as absent and the target
  // keeps its defaults. Any other non-object fails at once.
  StrictObject(const nlohmann::json& j, std::string what) : j_(j), what_(std::move(what)) {
    if (!j_.is_object() && !j_.is_null()) fail("want an object");
  }
  // Null as long as nothing has failed. The pointer leads into this object and must not outlive
  // it.
  const base::Error* error() const { return err_ ? &*err_ : nullptr; }

  // Writes out only on success; an absent, null or mistyped field leaves the caller's value as it
  // was. The other scalar readers do the same.
  void Text(const char* key, std::string& out) {
    const nlohmann::json* v = field(key);
    if (v == nullptr) return;
    if (!v->is_string()) return fail(std::string(key) + ": want a string");
    out = v->get<std::string>();
  }
  void Bytes(const char* key, std::string& out) {
    std::string text;
    Text(key, text);
    // Also reached when Text has failed, since text is then still empty; the error is already
    // recorded and nothing is decoded.
    if (text.empty()) return;
    auto bytes = base::Base64Decode(text);
    if (!bytes) return fail(std::string(key) + ": want Base64 text");
    out = std::move(*bytes);
  }
  void Bool(const char* key, bool& out) {
    const nlohmann::json* v = field(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return fail(std::string(key) + ": want a boolean");
    out = v->get<bool>();
  }
  void Int(const char* key, std::int64_t& out) {
    const nlohmann::json* v = field(key);
    if (v == nullptr) return;
    // IntOf decides what counts as a whole number; whatever it refuses becomes an error here.
    auto n = base::IntOf(*v);
    if (!n) return fail(std::string(key) + ": want a whole number");
    out = *n;
  }
  void Time(const char* key, base::Time& out) {
    std::string text;
    Text(key, text);
    // An empty string is treated as no time given, not as a malformed one, and leaves out
    // unchanged.
    if (text.empty()) return;
    auto t = base::ParseRFC3339(text);
    if (!t) return fail(std::string(key) + ": " + t.error().message());
    out = *t;
  }
  void TextMap(const char* key, std::map<std::string, std::string>& out) {
    const nlohmann::json* v = field(key);
    if (v == nullptr) return;
    if (!v->is_object()) return fail(std::string(key) + ": want an object");
    for (const auto& [k, item] : v->items()) {
      // A null entry fails here, though a null field counts as absent. Entries before the bad one
      // are already in out, so the map must be dropped on error, as DecodeBindSession does with
      // its whole record.
      if (!item.is_string()) return fail(std::string(key) + "." + k + ": want a string");
      out[k] = item.get<std::string>();
    }
  }
  // The array under key, or null when absent (a non-array fails).
  const nlohmann::json* Array(const char* key) {
    const nlohmann::json* v = field(key);
    if (v == nullptr) return nullptr;
    if (!v->is_array()) {
      fail(std::string(key) + ": want a list");
      return nullptr;
    }
    return v;
  }
  const nlohmann::json* Object(const char* key) {
    const nlohmann::json* v = field(key);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) {
      fail(std::string(key) + ": want an object");
      return nullptr;
    }
    return v;
  }
  // Takes over a nested reader's error and puts this object's name in front. A number as the text
  // of the second part gives "parts[1]: text: want a string", which becomes "message.parts[1]:
  // text: want a string".
  void Fail(const base::Error& e) {
    if (!err_) err_ = base::Error(what_ + "." + e.message());
  }

 private:
  const nlohmann::json* field(const char* key) const {
    // Once an error is held, every field looks absent. This makes the later reads harmless and
    // keeps the first error as the one reported.
    if (err_ || !j_.is_object()) return nullptr;
    const nlohmann::json* v = base::FindField(j_, key);
    return (v == nullptr || v->is_null()) ? nullptr : v;
  }
  void fail(const std::string& why) {
    if (!err_) err_ = base::Error(what_ + ": " + why);
  }

  // Only a reference, so the JSON value must outlive the reader.
  const nlohmann::json& j_;
  std::string what_;
  std::optional<base::Error> err_;
};

// Returns the part even if reading it failed, with the error handed to parent. The caller must
// check parent before using the result.
MessagePart ReadPart(const nlohmann::json& j, StrictObject& parent, std::size_t i) {
  MessagePart p;
  StrictObject o(j, "parts[" + std::to_string(i) + "]");
  o.Text("type", p.Type);
  o.Text("text", p.Text);
  o.Text("mime_type", p.MimeType);
  o.Text("name", p.Name);
  o.Text("url", p.URL);
  o.Bytes("data", p.Data);
  if (o.error() != nullptr) parent.Fail(*o.error());
  return p;
}

}  // namespace

// Every key is written even when its value is empty, so readers can rely on the full set being
// there.
ordered_json ToJSON(const BindSession& s) {
  ordered_json j = ordered_json::object();
  j["id"] = s.ID;
  j["platform"] = s.Platform;
  j["character_id"] = s.CharacterID;
  j["bot_id"] = s.BotID;
  j["binding_id"] = s.BindingID;
  j["auth_mode"] = s.AuthMode;
  j["status"] = s.Status;
  j["status_label"] = s.StatusLabel;
  j["credential_status"] = s.CredentialStatus;
  j["qr_code_data_url"] = s.QRCodeDataURL;
  j["qr_code_payload"] = s.QRCodePayload;
  j["message"] = s.Message;
  j["expires_at"] = TimeJSON(s.ExpiresAt);
  j["created_at"] = TimeJSON(s.CreatedAt);
  j["updated_at"] = TimeJSON(s.UpdatedAt);
  j["metadata"] = MetadataJSON(s.Metadata);
  return j;
}

ordered_json ToJSON(const MessagePart& p) {
  ordered_json j = ordered_json::object();
  j["type"] = p.Type;
  PutIfSet(j, "text", p.Text);
  PutIfSet(j, "mime_type", p.MimeType);
  PutIfSet(j, "name", p.Name);
  PutIfSet(j, "url", p.URL);
  // Data holds raw bytes, which need not be valid UTF-8 as JSON strings require, hence Base64.
  // Bytes reverses it.
  if (!p.Data.empty()) j["data"] = base::Base64Encode(p.Data);
  return j;
}

ordered_json ToJSON(const OutboundMessage& m) {
  ordered_json parts = ordered_json::array();
  for (const MessagePart& p : m.Parts) parts.push_back(ToJSON(p));
  ordered_json j = ordered_json::object();
  j["platform"] = m.Platform;
  j["bot_id"] = m.BotID;
  j["conversation_id"] = m.ConversationID;
  j["receiver_id"] = m.ReceiverID;
  j["parts"] = std::move(parts);
  ordered_json policy = ordered_json::object();
  policy["allow_proactive"] = m.Policy.AllowProactive;
  // A bare count that DecodeOutboundMessage reads as nanoseconds: 1500000000 is one and a half
  // seconds.
  policy["delay"] = static_cast<std::int64_t>(m.Policy.Delay.count());
  j["policy"] = std::move(policy);
  return j;
}

// Unlike a MessagePart, an attachment keeps its empty strings as ""; only empty data is left out.
ordered_json ToJSON(const Attachment& a) {
  ordered_json j = ordered_json::object();
  j["type"] = a.Type;
  j["mime_type"] = a.MimeType;
  j["name"] = a.Name;
  j["url"] = a.URL;
  if (!a.Data.empty()) j["data"] = base::Base64Encode(a.Data);
  return j;
}

ordered_json ToJSON(const InboundMessage& m) {
  ordered_json attachments = ordered_json::array();
  for (const Attachment& a : m.Attachments) attachments.push_back(ToJSON(a));
  ordered_json j = ordered_json::object();
  j["platform"] = m.Platform;
  j["bot_id"] = m.BotID;
  j["message_id"] = m.MessageID;
  j["conversation_id"] = m.ConversationID;
  j["sender_id"] = m.SenderID;
  j["sender_name"] = m.SenderName;
  j["text"] = m.Text;
  j["attachments"] = std::move(attachments);
  j["received_at"] = TimeJSON(m.ReceivedAt);
  if (!m.Raw.empty()) {
    auto raw = base::ParseOrderedJSON(m.Raw);
    // Raw text that parses is embedded as JSON with its key order kept, so {"a":1} becomes an
    // object. Text that does not parse, such as hello, is kept whole as a string instead of being
    // lost.
    j["raw"] = raw ? std::move(*raw) : ordered_json(m.Raw);
  }
  return j;
}

ordered_json ToJSON(const ConnectorCapabilities& c) {
  ordered_json j = ordered_json::object();
  j["supports_binding"] = c.SupportsBinding;
  j["supports_proactive"] = c.SupportsProactive;
  j["supports_images"] = c.SupportsImages;
  j["supports_files"] = c.SupportsFiles;
  return j;
}

ordered_json ToJSON(const ConnectorInfo& i) {
  ordered_json j = ordered_json::object();
  j["platform"] = i.Platform;
  j["capabilities"] = ToJSON(i.Capabilities);
  return j;
}

ordered_json ToJSON(const std::vector<ConnectorInfo>& list) {
  // Starting from an array makes an empty list come out as [] and not null.
  ordered_json out = ordered_json::array();
  for (const ConnectorInfo& i : list) out.push_back(ToJSON(i));
  return out;
}

// Checks types only. Missing fields are no error, so {} decodes to a default input, and a caller
// that needs a platform has to check for it.
base::Result<StartPlatformBindingInput> DecodeStartPlatformBindingInput(const nlohmann::json& j) {
  StartPlatformBindingInput in;
  StrictObject o(j, "input");
  o.Text("platform", in.Platform);
  o.Text("character_id", in.CharacterID);
  o.Text("bot_id", in.BotID);
  o.Text("callback_url", in.CallbackURL);
  if (o.error() != nullptr) return tl::unexpected(*o.error());
  return in;
}

base::Result<OutboundMessage> DecodeOutboundMessage(const nlohmann::json& j) {
  OutboundMessage m;
  StrictObject o(j, "message");
  o.Text("platform", m.Platform);
  o.Text("bot_id", m.BotID);
  o.Text("conversation_id", m.ConversationID);
  o.Text("receiver_id", m.ReceiverID);
  if (const nlohmann::json* parts = o.Array("parts")) {
    // The index goes into the error text. The loop goes on after a bad part, but only the first
    // error is kept.
    for (std::size_t i = 0; i < parts->size(); ++i) m.Parts.push_back(ReadPart((*parts)[i], o, i));
  }
  if (const nlohmann::json* policy = o.Object("policy")) {
    StrictObject p(*policy, "policy");
    p.Bool("allow_proactive", m.Policy.AllowProactive);
    // A policy object without "delay" sets the delay to 0; without a policy object, m.Policy keeps
    // its defaults.
    std::int64_t delay = 0;
    p.Int("delay", delay);
    m.Policy.Delay = std::chrono::nanoseconds(delay);
    // p is a separate reader, so its error would be lost if it were not passed to o before the
    // final check.
    if (p.error() != nullptr) o.Fail(*p.error());
  }
  if (o.error() != nullptr) return tl::unexpected(*o.error());
  return m;
}

// Mirrors ToJSON for BindSession key by key. A field added to only one of the two is silently
// dropped on the round trip, since unknown and missing keys raise no error here.
base::Result<BindSession> DecodeBindSession(const nlohmann::json& j) {
  BindSession s;
  StrictObject o(j, "session");
  o.Text("id", s.ID);
  o.Text("platform", s.Platform);
  o.Text("character_id", s.CharacterID);
  o.Text("bot_id", s.BotID);
  o.Text("binding_id", s.BindingID);
  o.Text("auth_mode", s.AuthMode);
  o.Text("status", s.Status);
  o.Text("status_label", s.StatusLabel);
  o.Text("credential_status", s.CredentialStatus);
  o.Text("qr_code_data_url", s.QRCodeDataURL);
  o.Text("qr_code_payload", s.QRCodePayload);
  o.Text("message", s.Message);
  o.Time("expires_at", s.ExpiresAt);
  o.Time("created_at", s.CreatedAt);
  o.Time("updated_at", s.UpdatedAt);
  o.TextMap("metadata", s.Metadata);
  if (o.error() != nullptr) return tl::unexpected(*o.error());
  return s;
}

}  // namespace brindell::service::gateway
