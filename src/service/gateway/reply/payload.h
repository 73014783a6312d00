// What one inbound WeChat message gives the chat model: its text and up to
// four downloaded images, checked for size and format, and the texts the
// user sees when a message cannot be taken. The message handling of the
// gateway service takes the payload out before anything else happens.
#pragma once

#include "agent/model/model.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "service/gateway/ilink/message.h"
#include "service/gateway/wechat/runtime.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::service::gateway {

// The most images one message may carry, and the largest image.
inline constexpr int kWechatMaxImages = 4;
inline constexpr std::size_t kWechatMaxImageBytes = 8u << 20;

// Texts for the WeChat user.
inline constexpr const char* kWechatTooManyImagesText = "一次最多支持 %d 张图片，请减少图片数量后重试。";
inline constexpr const char* kWechatImageNoMediaText = "这条微信图片缺少可下载的媒体信息，请重新发送图片。";
inline constexpr const char* kWechatImageDownloadText = "微信图片下载失败，请重试。";
inline constexpr const char* kWechatImageEmptyText = "微信图片为空，请重新发送图片。";
inline constexpr const char* kWechatImageTooLargeText = "图片过大，当前最多支持 %dMB 的图片。";
inline constexpr const char* kWechatImageFormatText = "暂不支持该图片格式，请发送 PNG、JPG、WEBP 或 GIF 图片。";
inline constexpr const char* kWechatNoTextModelText =
    "当前虚拟人物还没有配置文本对话模型，请先在模型策略中选择文本对话模型。";
inline constexpr const char* kWechatNoVisionText = "当前文本对话模型不支持图片理解，请在模型策略中选择多模态对话模型。";
inline constexpr const char* kWechatReplyFailedText = "当前虚拟人物回复生成失败，请稍后重试或检查本地模型状态。";
// What an image-only message asks the model.
inline constexpr const char* kWechatDescribeImagePrompt = "请识别并描述这张图片，然后结合上下文回复。";

// One downloaded image.
struct wechatInboundImage {
  std::string Data;    // the decrypted file, at most kWechatMaxImageBytes
  std::string Format;  // "png", "jpeg", "gif" or "webp"
};

// What is taken out of one message.
struct wechatInboundPayload {
  std::string Text;  // trimmed; may be empty
  std::vector<wechatInboundImage> Images;  // in item order, at most kWechatMaxImages

  // The user message for the agent: the text (or the describe prompt for
  // an image-only message) and one image part per image.
  agent::model::Message UserMessage() const;
  // What the persona conversation log records: the text, after "[图片]" or
  // "[图片x<n>]" when there are images.
  std::string ConversationText() const;
};

// The format of an image file by its leading bytes, or none.
std::optional<std::string> sniffWechatImageFormat(std::string_view data);

// One image item's file and format; the error's text is for the user.
base::Result<std::pair<std::string, std::string>> downloadWechatImage(const base::Context& ctx,
                                                                     wechatMediaDownloader& downloader,
                                                                     const ilink::MessageItem* item);

// The message's text and images; the error's text is for the user. The
// fifth image is refused before it is downloaded.
base::Result<wechatInboundPayload> extractWechatInboundPayload(const base::Context& ctx,
                                                               wechatMediaDownloader& downloader,
                                                               const ilink::Message& message);

}  // namespace brindell::service::gateway
