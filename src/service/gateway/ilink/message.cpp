#include "service/gateway/ilink/message.h"

#include "base/text/json.h"

#include <nlohmann/json.hpp>

namespace brindell::service::gateway::ilink {

namespace {

using base::Json;

// Field readers: a missing or null field keeps the default, a field of
// another type fails with its name.
base::Status ReadText(const Json& obj, const char* key, std::string* out, const std::string& where) {
  const Json* v = base::FindField(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_string()) return base::Err("ilink message: {}{}: not a string", where, key);
  *out = v->get<std::string>();
  return base::Ok();
}

base::Status ReadInt(const Json& obj, const char* key, std::int64_t* out, const std::string& where) {
  const Json* v = base::FindField(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (auto n = base::IntOf(*v)) {
    *out = *n;
    return base::Ok();
  }
  return base::Err("ilink message: {}{}: not a number", where, key);
}

// The object under key, or null when absent; another type fails.
base::Result<const Json*> ReadObject(const Json& obj, const char* key, const std::string& where) {
  const Json* v = base::FindField(obj, key);
  if (v == nullptr || v->is_null()) return static_cast<const Json*>(nullptr);
  if (!v->is_object()) return base::Err("ilink message: {}{}: not an object", where, key);
  return v;
}

base::Status ReadMedia(const Json& holder, MediaRef* out, const std::string& where) {
  auto media = ReadObject(holder, "media", where);
  if (!media) return tl::unexpected(media.error());
  if (*media == nullptr) return base::Ok();
  if (auto st = ReadText(**media, "encrypt_query_param", &out->encrypt_query_param, where + "media."); !st) return st;
  return ReadText(**media, "aes_key", &out->aes_key, where + "media.");
}

base::Result<MessageItem> ReadItem(const Json& j, const std::string& where, bool allow_quote) {
  if (!j.is_object()) return base::Err("ilink message: {}: not an object", where);
  MessageItem item;
  std::int64_t type = 0;
  if (auto st = ReadInt(j, "type", &type, where + "."); !st) return tl::unexpected(st.error());
  item.type = static_cast<int>(type);
  const std::string at = where + ".";

  auto text = ReadObject(j, "text_item", at);
  if (!text) return tl::unexpected(text.error());
  if (*text != nullptr) {
    item.has_text_item = true;
    if (auto st = ReadText(**text, "text", &item.text, at + "text_item."); !st) return tl::unexpected(st.error());
  }
  auto image = ReadObject(j, "image_item", at);
  if (!image) return tl::unexpected(image.error());
  if (*image != nullptr) {
    item.has_image_item = true;
    if (auto st = ReadMedia(**image, &item.image_media, at + "image_item."); !st) return tl::unexpected(st.error());
  }
  auto voice = ReadObject(j, "voice_item", at);
  if (!voice) return tl::unexpected(voice.error());
  if (*voice != nullptr) {
    item.has_voice_item = true;
    if (auto st = ReadMedia(**voice, &item.voice_media, at + "voice_item."); !st) return tl::unexpected(st.error());
    if (auto st = ReadText(**voice, "text", &item.voice_text, at + "voice_item."); !st) {
      return tl::unexpected(st.error());
    }
  }
  auto file = ReadObject(j, "file_item", at);
  if (!file) return tl::unexpected(file.error());
  if (*file != nullptr) {
    item.has_file_item = true;
    if (auto st = ReadMedia(**file, &item.file_media, at + "file_item."); !st) return tl::unexpected(st.error());
    if (auto st = ReadText(**file, "file_name", &item.file_name, at + "file_item."); !st) {
      return tl::unexpected(st.error());
    }
  }
  auto video = ReadObject(j, "video_item", at);
  if (!video) return tl::unexpected(video.error());
  if (*video != nullptr) {
    item.has_video_item = true;
    if (auto st = ReadMedia(**video, &item.video_media, at + "video_item."); !st) return tl::unexpected(st.error());
  }
  if (allow_quote) {
    auto ref = ReadObject(j, "ref_msg", at);
    if (!ref) return tl::unexpected(ref.error());
    if (*ref != nullptr) {
      item.has_quote = true;
      if (auto st = ReadText(**ref, "title", &item.quote.title, at + "ref_msg."); !st) return tl::unexpected(st.error());
      auto inner = ReadObject(**ref, "message_item", at + "ref_msg.");
      if (!inner) return tl::unexpected(inner.error());
      if (*inner != nullptr) {
        auto quoted = ReadItem(**inner, at + "ref_msg.message_item", false);
        if (!quoted) return tl::unexpected(quoted.error());
        item.quote.message_item = std::make_shared<const MessageItem>(std::move(*quoted));
      }
    }
  }
  return item;
}

bool IsMediaType(int type) {
  return type == kItemImage || type == kItemVoice || type == kItemFile || type == kItemVideo;
}

}  // namespace

base::Result<Message> ParseMessage(const nlohmann::json& j) {
  if (!j.is_object()) return base::Err("ilink message: not an object");
  Message m;
  for (auto [key, out] : {std::pair{"seq", &m.seq}, std::pair{"message_id", &m.message_id},
                          std::pair{"create_time_ms", &m.create_time_ms}}) {
    if (auto st = ReadInt(j, key, out, ""); !st) return tl::unexpected(st.error());
  }
  for (auto [key, out] : {std::pair{"from_user_id", &m.from_user_id}, std::pair{"to_user_id", &m.to_user_id},
                          std::pair{"session_id", &m.session_id}, std::pair{"context_token", &m.context_token}}) {
    if (auto st = ReadText(j, key, out, ""); !st) return tl::unexpected(st.error());
  }
  if (const Json* items = base::FindField(j, "item_list"); items != nullptr && !items->is_null()) {
    if (!items->is_array()) return base::Err("ilink message: item_list: not an array");
    for (std::size_t i = 0; i < items->size(); ++i) {
      auto item = ReadItem((*items)[i], "item_list[" + std::to_string(i) + "]", true);
      if (!item) return tl::unexpected(item.error());
      m.item_list.push_back(std::move(*item));
    }
  }
  m.raw = base::EncodeJSON(j, {.escape_html = false});
  return m;
}

std::string MessageText(const Message& m) {
  for (const MessageItem& item : m.item_list) {
    if (item.type != kItemText || !item.has_text_item) continue;
    if (item.has_quote) {
      const MessageItem* quoted = item.quote.message_item.get();
      const bool media = quoted != nullptr && IsMediaType(quoted->type);
      const std::string quoted_text = quoted != nullptr ? quoted->text : std::string();
      if (!media && (!item.quote.title.empty() || !quoted_text.empty())) {
        return "[引用: " + item.quote.title + " | " + quoted_text + "]\n" + item.text;
      }
    }
    return item.text;
  }
  for (const MessageItem& item : m.item_list) {
    if (item.type == kItemVoice && item.has_voice_item && !item.voice_text.empty()) return item.voice_text;
  }
  return "";
}

}  // namespace brindell::service::gateway::ilink
