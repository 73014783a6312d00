// Where the media of a media request (the audio of a transcription, the
// image of an OCR request) may come from. A network client may send data
// URLs, bare base64 and uploads; it may name a file only inside the
// program's own folders (the paste folder), and an http(s) URL only through
// the guarded fetch (public addresses, a time-out and a size cap). Runtimes
// are then handed the media itself, never a path or URL a client chose.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "net/client/guard.h"
#include "runtime/contract/media_input.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::net {
class Client;
}

namespace brindell::api::openai {

// The most bytes a web image may have.
inline constexpr std::uint64_t kImageDownloadLimit = 64u << 20;
// The most bytes a named local file may have.
inline constexpr std::uint64_t kMediaFileLimit = 256u << 20;

// Where images may be read from for one request.
struct ImageSourcePolicy {
  runtime::MediaCaller caller = runtime::MediaCaller::kNetworkClient;
  // Folders whose files a network client may name (the paste folder).
  std::vector<std::string> own_dirs;
  // The client for web images; null: one made for the fetch.
  net::Client* client = nullptr;
  // The guard of web image fetches; its max_bytes is kImageDownloadLimit.
  net::GuardOptions guard = [] {
    net::GuardOptions g;
    g.max_bytes = kImageDownloadLimit;
    return g;
  }();
};

// The form a resolved reference is handed on in.
enum class MediaForm {
  kDataURL,  // "data:<type>;base64,<data>"
  kBase64,   // bare standard base64
};

// input (trimmed) as a runtime may take it from the caller of policy. From
// the program itself it is returned unchanged. From a network client: a data
// URL and bare base64 unchanged; a file (path or file:// URL) inside the own
// folders read, and an http(s) URL fetched under the guard, each given in
// form (default_mime when neither the answer nor the file name tells the
// type). Any other path, URL or refusal is an error.
base::Result<std::string> resolveClientMedia(const base::Context& ctx, std::string_view input,
                                             const ImageSourcePolicy& policy, std::string_view default_mime,
                                             MediaForm form);

}  // namespace brindell::api::openai
