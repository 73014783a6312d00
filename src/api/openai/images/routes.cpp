/*
 * Registers the image endpoints on the route groups the caller hands in and points each path at an
 * ImageRoutes method. The three generating paths are mounted in a loop over two parallel arrays
 * and run inside a usage-counting wrapper, while the history, cache, preview and paste paths call
 * their method directly. Every handler captures this, so the ImageRoutes object must outlive the
 * router.
 */
#include "api/openai/images/routes.h"

#include <string_view>
#include <utility>

namespace brindell::api::openai {

void ImageRoutes::SetupRoutes(const RouteTable& routes) {
  net::Router& engine = routes.engine;
  net::RouteGroup media_json = routes.media_json;
  net::RouteGroup uploads = routes.uploads;
  net::RouteGroup small_json = routes.small_json;
  // counted[i] and paths[i] belong together by position: index 1 pairs "image-edit" with
  // "/v1/images/edits". A new entry goes into both arrays and into the loop bound of 3.
  const std::pair<const char*, void (ImageRoutes::*)(net::ResponseWriter&, net::Request&)> counted[] = {
      {"image-generation", &ImageRoutes::CreateImage},
      {"image-edit", &ImageRoutes::EditImage},
      {"image-to-image", &ImageRoutes::Img2Img}};
  const char* paths[] = {"/v1/images/generations", "/v1/images/edits", "/v1/images/img2img"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto stats = routes.media_usage(counted[i].first);
    auto handler = counted[i].second;
    net::RouteGroup& group = std::string_view(paths[i]) == "/v1/images/edits" ? uploads : media_json;
    group.POST(paths[i], [this, stats, handler](net::ResponseWriter& w, net::Request& r) {
      stats(w, r, [this, handler](net::ResponseWriter& w2, net::Request& r2) { (this->*handler)(w2, r2); });
    });
  }
  engine.GET("/v1/images/history", [this](net::ResponseWriter& w, net::Request& r) { ListImageHistory(w, r); });
  engine.GET("/v1/images/cache/:filename", [this](net::ResponseWriter& w, net::Request& r) { GetImageCache(w, r); });
  small_json.DELETE("/v1/images/cache/:filename",
                    [this](net::ResponseWriter& w, net::Request& r) { DeleteImageCache(w, r); });
  engine.GET("/v1/images/local-preview", [this](net::ResponseWriter& w, net::Request& r) { GetLocalImagePreview(w, r); });
  media_json.POST("/v1/images/paste-temp", [this](net::ResponseWriter& w, net::Request& r) { CreatePastedImageTemp(w, r); });
}

}  // namespace brindell::api::openai
