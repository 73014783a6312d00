#include "runtime/audio_cpp/audio_input.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/text.h"
#include "net/client.h"
#include "net/guard.h"
#include "runtime/speech/upload_names.h"

namespace brindell::runtime::audio_cpp {

namespace {

base::Result<AudioBytes> Download(const base::Context& ctx, const std::string& url, MediaCaller caller) {
  base::Result<net::FullResponse> resp = base::Err("no request");
  if (caller == MediaCaller::kInProcess) {
    resp = net::DefaultClient().Get(ctx, url);
  } else {
    net::ClientRequest req;
    req.url = url;
    resp = net::GuardedFetch(ctx, net::DefaultClient(), req);
  }
  if (!resp) return base::WrapErr(resp.error(), "download audio failed: {}");
  if (resp->status < 200 || resp->status > 299) return base::Err("download audio failed with status {}", resp->status);
  std::string type = resp->header.Get("Content-Type");
  if (!base::HasPrefix(base::ToLowerASCII(type), "audio/")) type.clear();
  return AudioBytes{std::move(resp->body), std::move(type)};
}

}  // namespace

base::Result<AudioBytes> loadAudioInput(const base::Context& ctx, std::string_view text, MediaCaller caller,
                                        const std::vector<std::string>& own_dirs) {
  if (base::TrimSpace(text).empty()) return base::Err("audio is required");
  auto input = ResolveMediaInput(text, caller, own_dirs);
  if (!input) return tl::unexpected(input.error());
  switch (input->kind) {
    case MediaInputKind::kDataURI: {
      const std::size_t comma = input->text.find(',');
      const std::string head = base::ToLowerASCII(input->text.substr(0, comma));
      if (comma == std::string::npos || !base::HasSuffix(head, ";base64")) {
        return base::Err("unsupported data URL audio input");
      }
      auto bytes = base::Base64Decode(base::TrimSpace(std::string_view(input->text).substr(comma + 1)));
      if (!bytes) return base::WrapErr(bytes.error(), "decode data URL audio: {}");
      return AudioBytes{std::move(*bytes), speech::dataURIMIME(input->text)};
    }
    case MediaInputKind::kURL:
      return Download(ctx, input->text, caller);
    case MediaInputKind::kLocalFile: {
      auto bytes = base::ReadFile(input->path);
      if (!bytes) return tl::unexpected(bytes.error());
      return AudioBytes{std::move(*bytes), ""};
    }
    case MediaInputKind::kBase64: {
      auto bytes = base::Base64Decode(input->text);
      if (!bytes) return base::Err("audio is neither a file, a URL nor base64 audio");
      return AudioBytes{std::move(*bytes), ""};
    }
    default:
      return base::Err("audio is required");
  }
}

std::string AudioDataURL(const AudioBytes& audio) {
  return "data:" + (audio.mime.empty() ? std::string("audio/wav") : audio.mime) + ";base64," +
         base::Base64Encode(audio.bytes);
}

}  // namespace brindell::runtime::audio_cpp
