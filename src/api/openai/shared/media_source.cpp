/*
 * Turns the media reference of a request into data that a runtime can take. resolveClientMedia
 * lets runtime::ResolveMediaInput classify the text and apply the caller's rules, then passes
 * inline data through or gets the bytes with ReadOwnFile or FetchGuarded. Both return a Media,
 * which is encoded at the end in the form asked for. A failure at any step is returned as an error
 * and nothing is handed on.
 */
#include "api/openai/shared/media_source.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "net/client/guard.h"
#include "net/http/multipart.h"
#include "net/http/static.h"
#include "runtime/contract/media_input.h"

#include <filesystem>
#include <memory>

namespace brindell::api::openai {

namespace {

namespace fs = std::filesystem;

struct Media {
  std::string bytes;
  std::string mime;
};

// The media type of a Content-Type value without its parameters; "" when
// it names nothing useful.
std::string MediaTypeOf(std::string_view content_type) {
  auto media = net::ParseMediaType(content_type);
  // application/octet-stream says only that there are bytes, so it counts as unknown and lets the
  // caller's default_mime apply.
  if (!media || media->type.empty() || media->type == "application/octet-stream") return "";
  return media->type;
}

base::Result<Media> ReadOwnFile(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return base::Err("read {}: {}", base::Quote(path), ec.message());
  // Checked before the read, so that an oversized file is not loaded into memory first.
  if (size > kMediaFileLimit) return base::Err("file exceeds the size limit");
  auto bytes = base::ReadFile(path);
  if (!bytes) return tl::unexpected(bytes.error());
  return Media{std::move(*bytes), MediaTypeOf(net::MimeTypeByName(fs::path(path).filename().string()))};
}

base::Result<Media> FetchGuarded(const base::Context& ctx, const std::string& url, const ImageSourcePolicy& policy) {
  // Declared outside the if because client points into it and must stay valid through the fetch.
  std::unique_ptr<net::Client> own;
  net::Client* client = policy.client;
  if (client == nullptr) {
    own = std::make_unique<net::Client>();
    client = own.get();
  }
  net::ClientRequest req;
  req.url = url;
  // The size cap is part of policy.guard, so a caller that replaces the guard must set max_bytes
  // again.
  auto resp = net::GuardedFetch(ctx, *client, std::move(req), policy.guard);
  if (!resp) {
    if (base::Is(resp.error(), net::kBodyTooLargeCode)) return base::Err("download exceeds the size limit");
    return base::WrapErr(resp.error(), "download: {}");
  }
  // Any final answer outside 200 to 299 is an error, so that an error page is not passed on as
  // media.
  if (resp->status < 200 || resp->status > 299) return base::Err("download: status {}", resp->status);
  return Media{std::move(resp->body), MediaTypeOf(resp->header.Get("Content-Type"))};
}

}  // namespace

base::Result<std::string> resolveClientMedia(const base::Context& ctx, std::string_view input,
                                             const ImageSourcePolicy& policy, std::string_view default_mime,
                                             MediaForm form) {
  const std::string text(base::TrimSpace(input));
  // The program's own input leaves here before any check of folders or URLs, so policy.caller must
  // be set to kInProcess only for input that no client supplied.
  if (policy.caller == runtime::MediaCaller::kInProcess || text.empty()) return text;
  auto resolved = runtime::ResolveMediaInput(text, policy.caller, policy.own_dirs);
  if (!resolved) return tl::unexpected(resolved.error());
  base::Result<Media> media;
  switch (resolved->kind) {
    case runtime::MediaInputKind::kEmpty:
    case runtime::MediaInputKind::kDataURI:
    case runtime::MediaInputKind::kBase64:
      // Inline data goes back as it came, apart from the trimming, so neither form nor
      // default_mime affects it.
      return text;
    case runtime::MediaInputKind::kURL:
      media = FetchGuarded(ctx, resolved->text, policy);
      break;
    case runtime::MediaInputKind::kLocalFile:
      media = ReadOwnFile(resolved->path);
      break;
  }
  if (!media) return tl::unexpected(media.error());
  std::string encoded = base::Base64Encode(media->bytes);
  if (form == MediaForm::kBase64) return encoded;
  // An unknown type falls back to default_mime: the bytes "hi" with "audio/wav" give
  // "data:audio/wav;base64,aGk=".
  const std::string mime = media->mime.empty() ? std::string(default_mime) : media->mime;
  return "data:" + mime + ";base64," + encoded;
}

}  // namespace brindell::api::openai
