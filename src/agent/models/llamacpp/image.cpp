// Local image files named in message content: read only from the program's
// own folders, scaled down to 1024 pixels on the longest side, and sent as
// data URLs. JPEG and PNG files that fit go byte for byte.
#include "agent/models/llamacpp/internal.h"
#include "base/file.h"
#include "base/text/text.h"
#include "utils/image/image.h"

#include <system_error>

namespace brindell::agent::models::llamacpp {

namespace fs = std::filesystem;

namespace {

// Writes the pixels anew, so it is used only where the original bytes cannot be kept. The quality
// of 90 counts for JPEG alone.
base::Result<std::string> Encode(const utils::image::Picture& pic, bool png) {
  return png ? utils::image::EncodePNG(pic) : utils::image::EncodeJPEG(pic, 90);
}

std::string Extension(const fs::path& p) { return base::ToLowerASCII(p.extension().string()); }

// The canonical form of p when it lies under one of roots.
base::Result<fs::path> Confined(const fs::path& p, const std::vector<fs::path>& roots) {
  std::error_code ec;
  // Links and ".." are resolved before the comparison, so a path is judged by where it ends up and
  // not by how it is spelled.
  fs::path real = fs::weakly_canonical(p, ec);
  if (ec) return base::Err("{}: {}", p.string(), ec.message());
  for (const auto& root : roots) {
    fs::path r = fs::weakly_canonical(root, ec);
    // A root that cannot be resolved is passed over, so one bad entry does not stop later ones
    // from matching. With no roots at all, every path is refused.
    if (ec || r.empty()) continue;
    auto rel = real.lexically_relative(r);
    // With root /data/img, /data/img/a.png gives a.png and passes, while /data/other.png gives
    // ../other.png and fails. The comparison goes by whole path components, so /data/img2 does not
    // count as inside /data/img.
    if (!rel.empty() && *rel.begin() != ".." && rel.is_relative()) return real;
  }
  return base::Err("{}: not inside the program's folders", p.string());
}

}  // namespace

// Decides from the text alone and never touches the disk. A relative path is not taken as local.
bool isLocalImagePath(std::string_view url) {
  std::string_view u = base::TrimSpace(url);
  if (u.empty()) return false;
  if (base::HasPrefix(base::ToLowerASCII(u.substr(0, 5)), "data:")) return false;
  if (u.find("://") != std::string_view::npos) return false;
  return fs::path(std::string(u)).is_absolute();
}

base::Result<ImageData> resizeImageFileToData(const fs::path& path, int limit) {
  auto bytes = base::ReadFile(path);
  if (!bytes) return tl::unexpected(bytes.error());
  auto img = utils::image::Decode(*bytes);
  if (!img) return tl::unexpected(img.error());
  if (img->width < 1 || img->height < 1) return base::Err("invalid image dimensions");
  std::string fmt_name = base::ToLowerASCII(base::TrimSpace(img->format));
  std::string ext = Extension(path);
  std::string target;
  // The format the decoder reports outranks the extension: a PNG named photo.jpg still has target
  // png. The extension decides only when the format is neither of the two.
  if (fmt_name == "jpg" || fmt_name == "jpeg") {
    target = "jpeg";
  } else if (fmt_name == "png") {
    target = "png";
  } else {
    target = (ext == ".jpg" || ext == ".jpeg") ? "jpeg" : "png";
  }
  if (limit <= 0) limit = 1024;
  if (img->width > limit || img->height > limit) {
    auto [nw, nh] = utils::image::FitLongestSide(img->width, img->height, limit);
    auto scaled = utils::image::Resize(*img, nw, nh);
    if (!scaled) return tl::unexpected(scaled.error());
    bool png = target == "png";
    auto enc = Encode(*scaled, png);
    if (!enc) return tl::unexpected(enc.error());
    return ImageData{std::move(*enc), png ? "image/png" : "image/jpeg"};
  }
  bool preserve = fmt_name == "jpg" || fmt_name == "jpeg" || fmt_name == "png" ||
                  (fmt_name.empty() && (ext == ".jpg" || ext == ".jpeg" || ext == ".png"));
  // The file's own bytes are moved out here, so bytes must not be used after this line.
  if (preserve) return ImageData{std::move(*bytes), target == "jpeg" ? "image/jpeg" : "image/png"};
  auto enc = Encode(*img, false);
  if (!enc) return tl::unexpected(enc.error());
  return ImageData{std::move(*enc), "image/jpeg"};
}

base::Result<std::string> localImagePathToDataURL(std::string_view path, const std::vector<fs::path>& roots) {
  // From here on the canonical path is used, so the file opened is the one that was checked
  // against the roots.
  auto confined = Confined(fs::path(std::string(path)), roots);
  if (!confined) return tl::unexpected(confined.error());
  auto data = resizeImageFileToData(*confined, 1024);
  if (!data) return tl::unexpected(data.error());
  return fmt::format("data:{};base64,{}", data->mime, Base64(data->bytes));
}

}  // namespace brindell::agent::models::llamacpp
