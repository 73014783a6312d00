/*
 * Finds generated images in tool response events, takes their URLs out of reply text and delivers
 * the images as WeChat media. Tool results are parsed from JSON into image records, while the text
 * filters and the sender work on plain URLs. Sending loads the bytes from a data URL or from under
 * the allowed prefix, checks size and format, then uploads them. Without a context token, or when
 * loading or uploading fails, a text with the URL goes out through sendWechatReplySegment instead.
 * Nothing is kept between calls.
 */
#include "service/gateway/reply/images.h"

#include "base/crypto.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "net/http/http.h"
#include "service/gateway/reply/delivery.h"
#include "service/gateway/reply/payload.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brindell::service::gateway {

namespace {

constexpr std::string_view kDataURLPrefix = "data:";

// A missing key and a value that is not a string both give "", so an odd optional field does not
// reject the image.
std::string TextField(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return base::TrimmedCopy(it->get<std::string>());
}

// The file extension of a recognised image, "jpeg" written "jpg".
std::string Extension(const std::string& format) { return format == "jpeg" ? "jpg" : format; }

// Decoded and downloaded images both pass through here. Success means that the format was
// recognised, which the callers rely on when they dereference the sniffed format. The unsupported
// text tells the two sources apart in the error.
base::Status CheckImage(std::string_view data, const char* unsupported) {
  if (data.empty()) return base::Err("empty image data");
  if (data.size() > kWechatMaxGeneratedImageBytes) {
    return base::Err("generated image exceeds {} bytes", kWechatMaxGeneratedImageBytes);
  }
  if (!sniffWechatImageFormat(data)) return base::Err(base::Error(unsupported));
  return base::Ok();
}

// At most n bytes of the body; what a read error leaves out is lost.
std::string ReadUpTo(net::BodyReader& body, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  // One Read may give fewer bytes than asked for, so the loop goes on until n bytes, the end of
  // the body or an error.
  while (got < n) {
    auto r = body.Read(out.data() + got, n - got);
    if (!r || *r == 0) break;
    got += *r;
  }
  // The buffer started as n zero bytes; this cuts off the part that was not filled.
  out.resize(got);
  return out;
}

}  // namespace

std::vector<wechatGeneratedImage> extractWechatGeneratedImages(const agent::event::Event& ev) {
  std::vector<wechatGeneratedImage> out;
  if (!ev.response || ev.response->object != agent::event::kObjectToolResponse) return out;
  for (const agent::model::Choice& c : ev.response->choices) {
    // The full message and the delta of each choice are both searched, message first, so the
    // images keep the order of the choices.
    for (const agent::model::Message* m : {&c.message, &c.delta}) {
      if (base::TrimSpace(m->tool_name) != kWechatImageToolName) continue;
      if (auto image = parseWechatGeneratedImageResult(m->content)) out.push_back(std::move(*image));
    }
  }
  return out;
}

std::optional<wechatGeneratedImage> parseWechatGeneratedImageResult(std::string_view content) {
  const std::string_view trimmed = base::TrimSpace(content);
  if (trimmed.empty()) return std::nullopt;
  auto j = base::ParseJSON(trimmed);
  if (!j || !j->is_object()) return std::nullopt;
  // Only an explicit false rejects the result. When success is missing or not a boolean, the URL
  // decides.
  if (auto s = j->find("success"); s != j->end() && s->is_boolean() && !s->get<bool>()) return std::nullopt;
  wechatGeneratedImage image;
  image.URL = TextField(*j, "url");
  // The URL is the one required field; prompt, model and size may stay empty.
  if (image.URL.empty()) return std::nullopt;
  image.Prompt = TextField(*j, "prompt");
  image.Model = TextField(*j, "model");
  image.Size = TextField(*j, "size");
  return image;
}

std::string removeWechatGeneratedImageURLs(std::string_view text, const std::vector<std::string>& urls) {
  std::string out(text);
  for (const std::string& url : urls) {
    const std::string_view u = base::TrimSpace(url);
    // An empty search text names nothing to remove, so blank URLs are skipped.
    if (u.empty()) continue;
    out = base::ReplaceAll(out, u, "");
  }
  return out;
}

std::string filterWechatGeneratedImageURLs(std::string_view text, const std::vector<std::string>& urls) {
  // With nothing to filter the text goes back as it came, with its outer blanks and blank lines.
  if (base::IsBlank(text) || urls.empty()) return std::string(text);
  // Collapsing has to follow the removal, because a URL alone on its line leaves a blank line
  // behind. "a", blank, URL, blank, "b" becomes "a", three blank lines, "b", and then "a", one
  // blank line, "b".
  return base::TrimmedCopy(collapseWechatBlankLines(removeWechatGeneratedImageURLs(text, urls)));
}

std::string collapseWechatBlankLines(std::string_view text) {
  // The pair goes first; replacing "\r" first would turn each "\r\n" into two line breaks and so
  // add blank lines.
  const std::string unified = base::ReplaceAll(base::ReplaceAll(text, "\r\n", "\n"), "\r", "\n");
  std::vector<std::string> kept;
  // True only right after a line with text. Starting at false drops leading blank lines, and
  // resetting it after a kept blank line drops the rest of that run.
  bool last_kept_text = false;
  for (const std::string& line : base::Split(unified, "\n")) {
    if (!base::IsBlank(line)) {
      kept.push_back(line);
      last_kept_text = true;
    } else if (last_kept_text) {
      kept.emplace_back();
      last_kept_text = false;
    }
  }
  while (!kept.empty() && base::IsBlank(kept.back())) kept.pop_back();
  return base::Join(kept, "\n");
}

std::string replyWithGeneratedImages(std::string_view text, const std::vector<std::string>& urls) {
  // The markers are added after the filtering, which would otherwise strip the URLs out of them as
  // well.
  std::string out = base::TrimmedCopy(filterWechatGeneratedImageURLs(text, urls));
  for (const std::string& url : urls) {
    const std::string_view u = base::TrimSpace(url);
    if (u.empty()) continue;
    // If the text was nothing but URLs it is empty by now, and the first marker starts without a
    // line break.
    if (!out.empty()) out += "\n";
    out += fmt::format("[生成图片: {}]", u);
  }
  return base::TrimmedCopy(out);
}

base::Result<std::string> decodeWechatImageDataURL(std::string_view url) {
  const std::string_view trimmed = base::TrimSpace(url);
  if (trimmed.empty()) return base::Err("empty image data");
  std::string_view payload = trimmed;
  if (const auto comma = trimmed.find(','); comma != std::string_view::npos) {
    // The header is cut off only when the part before the first comma names base64, in any case.
    // Otherwise the whole text goes to the decoder, which also lets bare Base64 through.
    if (base::Contains(base::ToLowerASCII(trimmed.substr(0, comma)), "base64")) payload = trimmed.substr(comma + 1);
  }
  auto data = base::Base64Decode(payload);
  if (!data) return tl::unexpected(data.error());
  // Checked after decoding, so the size limit counts image bytes and not the longer Base64 text.
  if (auto st = CheckImage(*data, "decoded data is not a supported image"); !st) return tl::unexpected(st.error());
  return std::move(*data);
}

base::Result<std::pair<std::string, std::string>> fetchWechatGeneratedImage(const base::Context& ctx,
                                                                            std::string_view url,
                                                                            const wechatImageFetchOptions& options) {
  const std::string u = base::TrimmedCopy(url);
  if (u.empty()) return base::Err("empty image URL");
  // A data URL brings its own bytes and needs no request, so it is handled before the prefix
  // check.
  if (base::HasPrefix(u, kDataURLPrefix)) {
    auto data = decodeWechatImageDataURL(u);
    if (!data) return tl::unexpected(data.error());
    std::string ext = Extension(*sniffWechatImageFormat(*data));
    return std::make_pair(std::move(*data), std::move(ext));
  }
  // Only the local API's own image cache is fetched: a URL the model wrote
  // must not send the program to another host.
  if (options.allowed_prefix.empty() || !base::HasPrefix(u, options.allowed_prefix)) {
    // An empty allowed_prefix ends here too. It has its own test because every text starts with
    // the empty one.
    return base::Err("generated image URL {} is not the local image cache", base::Quote(u));
  }
  net::ClientRequest req{.method = "GET", .url = u};
  req.timeout = options.timeout;
  auto resp = net::DefaultClient().Send(ctx, req);
  if (!resp) return tl::unexpected(resp.error());
  net::ClientResponse& r = **resp;
  if (!net::Is2xx(r.status)) {
    // Only a bounded part of the error body is read, which keeps the message short however large
    // the reply is.
    const std::string body = ReadUpTo(r.Body(), kWechatImageErrorBodyBytes);
    return base::Err("download image {} failed: status {}: {}", base::Quote(u), r.status, body);
  }
  auto data = r.ReadAll(kWechatMaxGeneratedImageBytes);
  if (!data) {
    // Reworded to the text that CheckImage uses, so an oversized image reads the same from either
    // source.
    if (data.error().code() == net::kBodyTooLargeCode) {
      return base::Err("generated image exceeds {} bytes", kWechatMaxGeneratedImageBytes);
    }
    return tl::unexpected(data.error());
  }
  if (auto st = CheckImage(*data, "downloaded data is not a supported image"); !st) {
    return tl::unexpected(st.error());
  }
  std::string ext = Extension(*sniffWechatImageFormat(*data));
  return std::make_pair(std::move(*data), std::move(ext));
}

// Once sender and URL are present, a failed fetch or upload is not returned as an error. It is
// passed to warn, and the result is that of sending the fallback text, so Ok can mean that only
// the text went out.
base::Status sendWechatGeneratedImage(const base::Context& ctx, wechatMessageClient& client,
                                      const ilink::Message& message, std::string_view url,
                                      const wechatImageFetchOptions& options, const wechatWarnFunc& warn) {
  const std::string to = base::TrimmedCopy(message.from_user_id);
  if (to.empty()) return base::Err("wechat recipient is empty");
  const std::string u = base::TrimmedCopy(url);
  if (u.empty()) return base::Err("generated image URL is empty");
  const std::string failure = kWechatImageFailedText + u;
  const std::string token = base::TrimmedCopy(message.context_token);
  // The upload below needs the token. The fallback text does not, since sendWechatReplySegment
  // pushes it when the token is blank.
  if (token.empty()) return sendWechatReplySegment(ctx, client, failure, message);

  auto image = fetchWechatGeneratedImage(ctx, u, options);
  if (!image) {
    if (warn) warn("wechat generated image fetch failed", {{"error", image.error().message()}, {"url", u}});
    return sendWechatReplySegment(ctx, client, failure, message);
  }
  // The extension comes from the image bytes and not from the URL: JPEG data is sent as
  // generated_image.jpg.
  const std::string file_name = "generated_image." + image->second;
  if (auto st = client.SendMediaFile(ctx, to, token, file_name, image->first, ""); !st) {
    if (warn) {
      warn("wechat generated image send failed", {{"error", st.error().message()}, {"url", u}, {"file_name", file_name}});
    }
    return sendWechatReplySegment(ctx, client, failure, message);
  }
  return base::Ok();
}

}  // namespace brindell::service::gateway
