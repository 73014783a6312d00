/*
 * Turns an inbound message into the text and images for the chat model.
 * extractWechatInboundPayload walks the items in order and has downloadWechatImage fetch and check
 * each image; the first failure ends the whole message with a text meant for the user. The
 * finished payload then renders itself twice, as the model's user message and as the line for the
 * conversation log.
 */
#include "service/gateway/reply/payload.h"

#include "base/text/text.h"

#include <fmt/format.h>

namespace brindell::service::gateway {

namespace {

// The size is checked first because substr throws when the offset lies past the end.
bool StartsWith(std::string_view data, std::string_view magic, std::size_t offset = 0) {
  return data.size() >= offset + magic.size() && data.substr(offset, magic.size()) == magic;
}

// The user texts that carry one "%d".
std::string Fill(const char* text, int n) { return base::ReplaceAll(text, "%d", std::to_string(n)); }

}  // namespace

agent::model::Message wechatInboundPayload::UserMessage() const {
  agent::model::Message m;
  m.role = std::string(agent::model::kRoleUser);
  m.content = base::TrimmedCopy(Text);
  // A message with neither text nor images keeps empty content.
  if (m.content.empty() && !Images.empty()) m.content = kWechatDescribeImagePrompt;
  for (const wechatInboundImage& image : Images) {
    // Extraction yields no such image, so this guards payloads filled in by hand.
    if (image.Data.empty() || base::IsBlank(image.Format)) continue;
    m.content_parts.push_back(agent::model::ContentPart::OfImage(
        agent::model::Image{.data = image.Data, .detail = "auto", .format = image.Format}));
  }
  return m;
}

// Two images with the text "两张图" give "[图片x2] 两张图"; one image without text gives "[图片]" with no
// trailing space.
std::string wechatInboundPayload::ConversationText() const {
  const std::string text = base::TrimmedCopy(Text);
  if (Images.empty()) return text;
  std::string marker = Images.size() == 1 ? std::string("[图片]") : fmt::format("[图片x{}]", Images.size());
  if (!text.empty()) marker += " " + text;
  return marker;
}

std::optional<std::string> sniffWechatImageFormat(std::string_view data) {
  if (StartsWith(data, "\x89PNG\r\n\x1a\n")) return "png";
  if (StartsWith(data, "\xff\xd8\xff")) return "jpeg";
  if (StartsWith(data, "GIF87a") || StartsWith(data, "GIF89a")) return "gif";
  // Bytes 4 to 7 hold the RIFF chunk size, which varies, so they are skipped.
  if (data.size() >= 12 && StartsWith(data, "RIFF") && StartsWith(data, "WEBP", 8)) return "webp";
  return std::nullopt;
}

base::Result<std::pair<std::string, std::string>> downloadWechatImage(const base::Context& ctx,
                                                                     wechatMediaDownloader& downloader,
                                                                     const ilink::MessageItem* item) {
  if (item == nullptr || !item->has_image_item || item->image_media.empty()) {
    return base::Err(base::Error(kWechatImageNoMediaText));
  }
  auto data = downloader.DownloadMedia(ctx, item->image_media);
  // The downloader's own error is dropped, since this text is shown to the user.
  if (!data) return base::Err(base::Error(kWechatImageDownloadText));
  if (data->empty()) return base::Err(base::Error(kWechatImageEmptyText));
  if (data->size() > kWechatMaxImageBytes) {
    // 8388608 >> 20 gives the 8 shown in the text.
    return base::Err(base::Error(Fill(kWechatImageTooLargeText, static_cast<int>(kWechatMaxImageBytes >> 20))));
  }
  auto format = sniffWechatImageFormat(*data);
  if (!format) return base::Err(base::Error(kWechatImageFormatText));
  return std::make_pair(std::move(*data), std::move(*format));
}

base::Result<wechatInboundPayload> extractWechatInboundPayload(const base::Context& ctx,
                                                               wechatMediaDownloader& downloader,
                                                               const ilink::Message& message) {
  wechatInboundPayload payload;
  payload.Text = base::TrimmedCopy(ilink::MessageText(message));
  for (const ilink::MessageItem& item : message.item_list) {
    if (item.type != ilink::kItemImage || !item.has_image_item) continue;
    // Checked before the download, so a fifth image costs no transfer; the four already fetched
    // are discarded with the payload.
    if (payload.Images.size() >= static_cast<std::size_t>(kWechatMaxImages)) {
      return base::Err(base::Error(Fill(kWechatTooManyImagesText, kWechatMaxImages)));
    }
    auto image = downloadWechatImage(ctx, downloader, &item);
    if (!image) return tl::unexpected(image.error());
    payload.Images.push_back(wechatInboundImage{std::move(image->first), std::move(image->second)});
  }
  return payload;
}

}  // namespace brindell::service::gateway
