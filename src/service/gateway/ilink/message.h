// The message records of the WeChat iLink bot API as its update long poll
// delivers them, and the reading of a message's text that the gateway's
// message handling and the WeChat connector share.
#pragma once

#include "base/error/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brindell::service::gateway::ilink {

// Item types of "item_list".
inline constexpr int kItemText = 1;
inline constexpr int kItemImage = 2;
inline constexpr int kItemVoice = 3;
inline constexpr int kItemFile = 4;
inline constexpr int kItemVideo = 5;

// Where a media file lies at the bot API: "encrypt_query_param" names the
// stored (encrypted) file for "ilink/bot/downloadmedia"; "aes_key", when
// present, is the Base64 of the AES-128 key that decrypts it.
struct MediaRef {
  std::string encrypt_query_param;
  std::string aes_key;

  bool empty() const { return encrypt_query_param.empty(); }
};

struct MessageItem;

// An earlier message that a text item quotes ("ref_msg").
struct QuotedMessage {
  std::string title;
  std::shared_ptr<const MessageItem> message_item;  // null when absent
};

// One entry of "item_list"; the record matching "type" is set.
struct MessageItem {
  int type = 0;
  bool has_text_item = false;
  std::string text;  // "text_item"."text"
  bool has_image_item = false;
  MediaRef image_media;  // "image_item"."media"
  bool has_voice_item = false;
  MediaRef voice_media;    // "voice_item"."media"
  std::string voice_text;  // "voice_item"."text": the recognised speech
  bool has_file_item = false;
  MediaRef file_media;  // "file_item"."media"
  std::string file_name;
  bool has_video_item = false;
  MediaRef video_media;  // "video_item"."media"
  bool has_quote = false;
  QuotedMessage quote;  // "ref_msg"
};

// One inbound message ("msgs" of an update answer).
struct Message {
  std::int64_t seq = 0;
  std::int64_t message_id = 0;
  std::string from_user_id;
  std::string to_user_id;
  std::string session_id;
  std::string context_token;
  std::int64_t create_time_ms = 0;
  std::vector<MessageItem> item_list;
  std::string raw;  // the message's own JSON text, as received
};

// Reads one message record; fields of the wrong type fail with
// "ilink message: <field>: <reason>". A quote inside a quote is not read.
base::Result<Message> ParseMessage(const nlohmann::json& j);

// The message's text: the first text item's text, after the quote form
// "[引用: <title> | <quoted text>]\n" when that item quotes an earlier
// message that is no image, voice, file or video and has a title or a text;
// else the recognised text of the first voice item that has one; else "".
std::string MessageText(const Message& m);

}  // namespace brindell::service::gateway::ilink
