// ImageRoutes: the image group of the OpenAI-compatible routes — image
// generation and image-to-image over the image models, the image cache with
// its history and the local preview, pasted images, and the LoRA and custom
// model files of sd-cpp models. The API object (api/openai/api.h) owns one
// and forwards its image methods to it; the skill media bridge stores its
// images through the same cache.
#pragma once

#include "api/openai/shared/context.h"
#include "base/error/error.h"
#include "net/client/guard.h"
#include "net/http/http.h"
#include "net/http/middleware.h"
#include "net/http/router.h"
#include "runtime/contract/capabilities.h"

#include <string>
#include <string_view>
#include <vector>

namespace brindell::api::openai {

struct ImageGenerationResponse;
struct ImageHistoryMetadata;

class ImageRoutes {
 public:
  // ctx outlives this group.
  explicit ImageRoutes(const APIContext& ctx) : ctx_(ctx) {}

  // Mounts generation, image-to-image, edits, the cache, its history, the
  // local preview and pasted images.
  void SetupRoutes(const RouteTable& routes);
  // Mounts the ten routes under "/v1/images/loras" and
  // "/v1/images/custom-models" behind guard; its refusals come in the OpenAI
  // error shape.
  void SetupImageWeightRoutes(net::Router& engine, const net::RouteGuard& guard);

  // POST "/v1/images/generations", "/v1/images/img2img"; "/v1/images/edits" refuses every body.
  void CreateImage(net::ResponseWriter& w, net::Request& r);
  void Img2Img(net::ResponseWriter& w, net::Request& r);
  void EditImage(net::ResponseWriter& w, net::Request& r);
  // GET and DELETE "/v1/images/cache/:filename", GET "/v1/images/history", GET "/v1/images/local-preview".
  void GetImageCache(net::ResponseWriter& w, net::Request& r);
  void DeleteImageCache(net::ResponseWriter& w, net::Request& r);
  void ListImageHistory(net::ResponseWriter& w, net::Request& r);
  void GetLocalImagePreview(net::ResponseWriter& w, net::Request& r);
  // POST "/v1/images/paste-temp": a pasted image stored in the paste folder.
  void CreatePastedImageTemp(net::ResponseWriter& w, net::Request& r);

  // GET, POST ".../import", DELETE and POST ".../open-folder" of "/v1/images/loras".
  void ListImageLoras(net::ResponseWriter& w, net::Request& r);
  void ImportImageLora(net::ResponseWriter& w, net::Request& r);
  void DeleteImageLora(net::ResponseWriter& w, net::Request& r);
  void OpenImageLoraFolder(net::ResponseWriter& w, net::Request& r);
  // The same four of "/v1/images/custom-models", with GET and PUT ".../selection".
  void ListImageCustomModels(net::ResponseWriter& w, net::Request& r);
  void ImportImageCustomModel(net::ResponseWriter& w, net::Request& r);
  void DeleteImageCustomModel(net::ResponseWriter& w, net::Request& r);
  void OpenImageCustomModelFolder(net::ResponseWriter& w, net::Request& r);
  void GetImageCustomModelSelection(net::ResponseWriter& w, net::Request& r);
  void SetImageCustomModelSelection(net::ResponseWriter& w, net::Request& r);
  // Starts the file manager on folder without waiting for it.
  base::Status openPathInFileManager(const std::string& folder) const;

  // "<cache_dir>/images" of the current configuration.
  std::string imageCacheDir() const;
  // The cache URL of name for a client of r (null: an in-process caller).
  std::string buildImageCacheURL(const net::Request* r, std::string_view name) const;
  // Stores every result in the image cache with its sidecar and answers with
  // cache URLs, or base64 for "b64_json"; the first failure ends the call.
  base::Result<ImageGenerationResponse> imageResultsToOpenAIResponse(const net::Request* r,
                                                                     const std::vector<runtime::ImageResult>& results,
                                                                     std::string_view response_format,
                                                                     int runtime_port, ImageHistoryMetadata metadata);
  // Whether the local preview may show this link-resolved path.
  bool isPreviewablePath(const std::string& resolved) const;

 private:
  const APIContext& ctx_;
};

}  // namespace brindell::api::openai
