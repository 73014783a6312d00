// view_image: a path in a tool result is only text to the model, so this
// tool turns a local image into pixels it can inspect. It finds and checks
// the image, prepares a copy that suits the model (at most 2048 pixels a
// side, PNG or JPEG), keeps the copy in the conversation's upload folder as
// a derived upload named by its content hash, and answers with the copy's
// host reference. The hooks of view_image_hooks.h carry the pixels to the
// model.
#pragma once

#include "agent/tool/tool.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "service/work/octool/exec/sandbox.h"
#include "service/work/uploads/uploads.h"
#include "utils/image/image.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace brindell::service::work::octool {

inline constexpr std::string_view kViewImageToolName = "view_image";
// The most bytes read of a source image or a cached copy.
inline constexpr std::int64_t kViewImageMaxBytes = 67108864;
inline constexpr std::int64_t kViewImageMaxPixels = 100000000;
inline constexpr int kViewImageMaxSide = 2048;
inline constexpr int kViewImageJPEGQuality = 90;

// Run-state keys: the loaded result per cleaned path and detail, and
// whether the run has seen an image at all.
inline constexpr std::string_view kViewImageLoadedKeyPrefix = "tool:view_image:loaded:";
inline constexpr std::string_view kViewImageActiveKey = "tool:view_image:active";

// The texts the tool message leads with; the request hook finds the image's
// message by them.
inline constexpr std::string_view kViewImageLoadedText =
    "The requested image is loaded below. Answer the user's pending request using this image now. Do not call "
    "view_image again for this path in the current turn.";
inline constexpr std::string_view kViewImageReusedText =
    "This image was already loaded earlier in this turn. Answer the user's pending request using the previously "
    "provided image. Do not call view_image or inspect the file again.";
inline constexpr std::string_view kViewImageCallReplacedText =
    "The requested image is attached in the next user message.";

struct viewImageResult {
  std::string Path;        // the prepared copy in the upload folder
  std::string HostRef;     // "host://" + Path
  std::string SourcePath;  // the image that was asked for
  std::string Name;        // base name of the source
  std::string MimeType;    // "image/png" or "image/jpeg"
  std::string Format;      // "png" or "jpeg", of the copy
  std::int64_t Bytes = 0;
  std::int64_t SourceBytes = 0;
  int Width = 0;
  int Height = 0;
  std::string Detail;  // "auto", "low" or "high"
  bool Reused = false;
  std::string Data;  // the copy's bytes; never serialised

  // The keys in their fixed order; "reused" only when true.
  base::OrderedJson ToJSON() const;
  static base::Result<viewImageResult> FromJSON(const base::Json& j);
};

class viewImageTool : public agent::tool::CallableTool {
 public:
  // uploads may be null: nothing can be cached then, so every load fails.
  // Images are read as commands in sandbox see them with workspace writable
  // (no sandbox: the view of one without private folders).
  explicit viewImageTool(std::shared_ptr<const uploads::Store> uploads,
                         std::shared_ptr<const commandSandbox> sandbox = nullptr, std::string workspace = "")
      : uploads_(std::move(uploads)), sandbox_(std::move(sandbox)), workspace_(std::move(workspace)) {}
  agent::tool::ToolDeclaration Declaration() const override;
  base::Result<base::Json> Call(const base::Context& ctx, const base::Json& args) override;

 private:
  std::shared_ptr<const uploads::Store> uploads_;
  std::shared_ptr<const commandSandbox> sandbox_;
  std::string workspace_;
};

// The formats viewed: PNG, JPEG, GIF and WebP; BMP and TIFF are recognised
// and refused.
bool viewImageAcceptedFormat(std::string_view format);

// At most limit + 1 bytes of fd (one more than limit tells a file too
// large); size_hint, the file's size as last seen, only sizes the buffer.
// Fails with errno.
tl::expected<std::string, int> readAtMost(int fd, std::int64_t limit, std::int64_t size_hint);

// "auto" for blank; "auto", "low" and "high" in any case and spacing.
base::Result<std::string> normalizeViewImageDetail(std::string_view detail);

// Reads and checks the image at path and prepares its copy; the result names
// the source until cacheViewImage moves it into the upload folder.
base::Result<viewImageResult> loadViewImage(const std::string& path, const std::string& detail);
// The same from fd, opened already; path names it in the result and errors.
base::Result<viewImageResult> loadViewImageFrom(int fd, const std::string& path, const std::string& detail);

struct preparedViewImage {
  std::string Data;
  std::string Format;  // "png" or "jpeg"
  int Width = 0;
  int Height = 0;
};
// The copy of an image whose header gave info: a fitting PNG or JPEG as it
// is, anything else decoded, scaled to fit and encoded (JPEG for a JPEG
// source, else PNG).
base::Result<preparedViewImage> prepareViewImage(std::string data, const utils::image::Info& info);

// "<stem>-view.png" or "<stem>-view.jpg" for the source name; the store
// prefixes the content hash.
std::string viewImageCacheName(std::string_view source_name, std::string_view format);

// Saves result's copy as a derived upload of the conversation and points
// result at it.
base::Status cacheViewImage(const base::Context& ctx, const uploads::Store* store, viewImageResult& result);

}  // namespace brindell::service::work::octool
