// Generated images in a WeChat reply: the images the "generate_image" tool
// reports in an agent run's events, their delivery to the WeChat user as
// image messages (or a text naming the URL when that fails), and the reply
// text with the image addresses taken out and one marker line per image.
#pragma once

#include "agent/event/event.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "logger/logger.h"
#include "service/gateway/ilink/message.h"
#include "service/gateway/wechat/runtime.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::service::gateway {

// The tool whose results carry generated images.
inline constexpr std::string_view kWechatImageToolName = "generate_image";
// The largest generated image delivered.
inline constexpr std::size_t kWechatMaxGeneratedImageBytes = 8u << 20;
// The most bytes of a failed fetch's answer put into its error.
inline constexpr std::size_t kWechatImageErrorBodyBytes = 1024;
// How long one image fetch may take.
inline constexpr std::chrono::seconds kWechatImageFetchTimeout{60};
// What the user reads when an image cannot be delivered; the URL follows.
inline constexpr const char* kWechatImageFailedText = "图片生成好了，但微信图片发送失败：";

// A log line at warn level: message and attributes.
using wechatWarnFunc = std::function<void(std::string_view, std::vector<logger::Attr>)>;

// One image found in a tool result.
struct wechatGeneratedImage {
  std::string URL;
  std::string Prompt;
  std::string Model;
  std::string Size;
};

// The images of the "generate_image" results of a "tool.response" event, in order.
std::vector<wechatGeneratedImage> extractWechatGeneratedImages(const agent::event::Event& ev);
// The image of one tool result's content: a JSON object with a non-blank
// "url" whose "success" is not the boolean false.
std::optional<wechatGeneratedImage> parseWechatGeneratedImageResult(std::string_view content);

// text with every occurrence of each (trimmed, non-blank) URL removed and
// nothing else changed: what a streamed chunk keeps.
std::string removeWechatGeneratedImageURLs(std::string_view text, const std::vector<std::string>& urls);
// text with the URLs removed, blank lines collapsed and the whole trimmed;
// unchanged when text is blank or there are no URLs.
std::string filterWechatGeneratedImageURLs(std::string_view text, const std::vector<std::string>& urls);
// Line ends made "\n"; a run of blank lines becomes one empty line, blank
// lines before the first and after the last text line go.
std::string collapseWechatBlankLines(std::string_view text);
// The final reply text: URLs removed, then one "[生成图片: <url>]" line per URL.
std::string replyWithGeneratedImages(std::string_view text, const std::vector<std::string>& urls);

// The bytes of a base64 data URL holding a PNG, JPEG, GIF or WebP image.
base::Result<std::string> decodeWechatImageDataURL(std::string_view url);

// Where generated images may be fetched from besides data URLs.
struct wechatImageFetchOptions {
  // Only URLs beginning with this are fetched ("http://127.0.0.1:<port>/v1/images/cache/").
  std::string allowed_prefix;
  std::chrono::milliseconds timeout = kWechatImageFetchTimeout;
};

// The image bytes and the file extension ("png", "jpg", "gif", "webp") of
// a data URL or of a URL under the allowed prefix; any other URL fails
// without a request.
base::Result<std::pair<std::string, std::string>> fetchWechatGeneratedImage(const base::Context& ctx,
                                                                            std::string_view url,
                                                                            const wechatImageFetchOptions& options);

// Sends the image to the message's sender as "generated_image.<ext>"; when
// it cannot be fetched or sent, sends the failure text naming the URL
// instead. Fails only when the sender or the URL is blank or the failure
// text could not be sent either. warn may be empty.
base::Status sendWechatGeneratedImage(const base::Context& ctx, wechatMessageClient& client,
                                      const ilink::Message& message, std::string_view url,
                                      const wechatImageFetchOptions& options, const wechatWarnFunc& warn);

}  // namespace brindell::service::gateway
