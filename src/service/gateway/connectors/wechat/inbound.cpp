// The WeChat message as the gateway's InboundMessage, its images, and the
// iLink client behind the connector's client contracts.
#include "base/text/text.h"
#include "service/gateway/connectors/wechat/connector.h"

#include <fmt/format.h>

namespace brindell::service::gateway::connectors::wechat {

namespace {

// One downloaded image and its format.
struct downloadedImage {
  std::string data;
  std::string format;
};

base::Result<downloadedImage> downloadImage(const base::Context& ctx, Client& downloader,
                                            const ilink::MessageItem& item) {
  if (!item.has_image_item || item.image_media.empty()) {
    return base::Err("这条微信图片缺少可下载的媒体信息，请重新发送图片。");
  }
  auto data = downloader.DownloadMedia(ctx, item.image_media);
  if (!data) return base::Err("微信图片下载失败，请重试。");
  if (data->empty()) return base::Err("微信图片为空，请重新发送图片。");
  if (data->size() > kMaxInboundImageBytes) {
    return base::Err("图片过大，当前最多支持 {}MB 的图片。", kMaxInboundImageBytes >> 20);
  }
  auto [format, known] = SniffImageFormat(*data);
  if (!known) return base::Err("暂不支持该图片格式，请发送 PNG、JPG、WEBP 或 GIF 图片。");
  return downloadedImage{std::move(*data), std::move(format)};
}

base::Result<std::vector<Attachment>> attachmentsFromWeixin(const base::Context& ctx, Client* downloader,
                                                            const ilink::Message& message) {
  std::vector<Attachment> out;
  for (const ilink::MessageItem& item : message.item_list) {
    if (item.type != ilink::kItemImage || !item.has_image_item) continue;
    if (out.size() >= static_cast<std::size_t>(kMaxInboundImages)) {
      return base::Err("一次最多支持 {} 张图片，请减少图片数量后重试。", kMaxInboundImages);
    }
    Attachment a;
    a.Type = "image";
    if (downloader != nullptr) {
      auto image = downloadImage(ctx, *downloader, item);
      if (!image) return tl::unexpected(image.error());
      a.MimeType = "image/" + image->format;
      a.Name = "wechat-image." + (image->format == "jpeg" ? std::string("jpg") : image->format);
      a.Data = std::move(image->data);
    }
    out.push_back(std::move(a));
  }
  return out;
}

bool StartsWith(std::string_view data, std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!base::IsBlank(t)) return base::TrimmedCopy(t);
  }
  return "";
}

std::pair<std::string, bool> SniffImageFormat(std::string_view data) {
  if (data.size() >= 8 && StartsWith(data, "\x89PNG")) return {"png", true};
  if (data.size() >= 3 && StartsWith(data, "\xFF\xD8\xFF")) return {"jpeg", true};
  if (data.size() >= 6 && (StartsWith(data, "GIF87a") || StartsWith(data, "GIF89a"))) return {"gif", true};
  if (data.size() >= 12 && StartsWith(data, "RIFF") && data.substr(8, 4) == "WEBP") return {"webp", true};
  return {"", false};
}

base::Result<InboundMessage> InboundFromWeixin(const base::Context& ctx, Client* downloader, const std::string& botID,
                                               const ilink::Message& message) {
  const std::string sender = base::TrimmedCopy(message.from_user_id);
  if (sender.empty()) return base::Err("wechat sender id is empty");
  InboundMessage in;
  in.Text = base::TrimmedCopy(ilink::MessageText(message));
  auto attachments = attachmentsFromWeixin(ctx, downloader, message);
  if (!attachments) return tl::unexpected(attachments.error());
  if (message.message_id != 0) {
    in.MessageID = std::to_string(message.message_id);
  } else if (message.seq != 0) {
    in.MessageID = "seq:" + std::to_string(message.seq);
  }
  in.Platform = "wechat";
  in.BotID = base::TrimmedCopy(botID);
  in.ConversationID = firstNonEmpty({message.context_token, message.session_id, sender});
  in.SenderID = sender;
  in.Attachments = std::move(*attachments);
  in.ReceivedAt = base::Time::Now();
  in.Raw = message.raw;
  return in;
}

base::Result<std::string> ILinkClient::DownloadMedia(const base::Context& ctx, const ilink::MediaRef& media) {
  return client_.DownloadMedia(ctx, media);
}
base::Result<std::string> ILinkClient::Push(const base::Context& ctx, const std::string& user_id,
                                            const std::string& text) {
  return client_.Push(ctx, user_id, text);
}
base::Result<std::string> ILinkClient::SendText(const base::Context& ctx, const std::string& user_id,
                                                const std::string& text, const std::string& context_token) {
  return client_.SendText(ctx, user_id, text, context_token);
}
base::Status ILinkClient::Monitor(const base::Context& ctx, const ilink::MessageHandler& handler,
                                  const ilink::MonitorOptions& options) {
  return client_.Monitor(ctx, handler, options);
}
base::Result<ilink::QRCode> ILinkClient::FetchQRCode(const base::Context& ctx) { return client_.FetchQRCode(ctx); }
base::Result<ilink::QRStatus> ILinkClient::PollQRStatus(const base::Context& ctx, const std::string& qrcode,
                                                        const std::string& poll_base_url) {
  return client_.PollQRStatus(ctx, qrcode, poll_base_url);
}

std::shared_ptr<ILinkClient> NewILinkClient(const std::string& token, const std::string& baseURL) {
  ilink::ClientOptions o;
  o.token = base::TrimmedCopy(token);
  o.base_url = base::TrimmedCopy(baseURL);
  return std::make_shared<ILinkClient>(std::move(o));
}

}  // namespace brindell::service::gateway::connectors::wechat
