// Local image files named in message content: read only from the program's
// own folders, scaled down to 1024 pixels on the longest side, and sent as
// data URLs. JPEG and PNG files that fit go byte for byte.
#include "agent/models/llamacpp/internal.h"
#include "base/file.h"
#include "base/text.h"

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>
#include <webp/decode.h>

#include <cstring>
#include <system_error>

namespace brindell::agent::models::llamacpp {

namespace fs = std::filesystem;

namespace {

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
  std::string format;
};

std::string SniffFormat(std::string_view b) {
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return "png";
  if (starts("\xff\xd8\xff")) return "jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "gif";
  if (starts("BM")) return "bmp";
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  return "";
}

base::Result<Decoded> Decode(const std::string& bytes) {
  Decoded d;
  d.format = SniffFormat(bytes);
  if (d.format.empty()) return base::Err("image: unknown format");
  if (d.format == "webp") {
    int w = 0, h = 0;
    uint8_t* px = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h);
    if (px == nullptr) return base::Err("webp: invalid format");
    d.rgba.assign(px, px + static_cast<std::size_t>(w) * h * 4);
    WebPFree(px);
    d.width = w;
    d.height = h;
    return d;
  }
  int w = 0, h = 0, comp = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                            static_cast<int>(bytes.size()), &w, &h, &comp, 4);
  if (px == nullptr) return base::Err("{}: {}", d.format, stbi_failure_reason());
  d.rgba.assign(px, px + static_cast<std::size_t>(w) * h * 4);
  stbi_image_free(px);
  d.width = w;
  d.height = h;
  return d;
}

void AppendBytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

base::Result<std::string> Encode(const std::vector<unsigned char>& rgba, int w, int h, bool png) {
  std::string out;
  int ok = png ? stbi_write_png_to_func(AppendBytes, &out, w, h, 4, rgba.data(), w * 4)
               : stbi_write_jpg_to_func(AppendBytes, &out, w, h, 4, rgba.data(), 90);
  if (ok == 0) return base::Err("{}: encode failed", png ? "png" : "jpeg");
  return out;
}

std::string Extension(const fs::path& p) { return base::ToLowerASCII(p.extension().string()); }

// The canonical form of p when it lies under one of roots.
base::Result<fs::path> Confined(const fs::path& p, const std::vector<fs::path>& roots) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  if (ec) return base::Err("{}: {}", p.string(), ec.message());
  for (const auto& root : roots) {
    fs::path r = fs::weakly_canonical(root, ec);
    if (ec || r.empty()) continue;
    auto rel = real.lexically_relative(r);
    if (!rel.empty() && *rel.begin() != ".." && rel.is_relative()) return real;
  }
  return base::Err("{}: not inside the program's folders", p.string());
}

}  // namespace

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
  auto img = Decode(*bytes);
  if (!img) return tl::unexpected(img.error());
  if (img->width < 1 || img->height < 1) return base::Err("invalid image dimensions");
  std::string fmt_name = base::ToLowerASCII(base::TrimSpace(img->format));
  std::string ext = Extension(path);
  std::string target;
  if (fmt_name == "jpg" || fmt_name == "jpeg") {
    target = "jpeg";
  } else if (fmt_name == "png") {
    target = "png";
  } else {
    target = (ext == ".jpg" || ext == ".jpeg") ? "jpeg" : "png";
  }
  if (limit <= 0) limit = 1024;
  if (img->width > limit || img->height > limit) {
    int nw = 0, nh = 0;
    if (img->height > img->width) {
      nh = limit;
      nw = static_cast<int>(static_cast<double>(img->width) * limit / img->height);
    } else {
      nw = limit;
      nh = static_cast<int>(static_cast<double>(img->height) * limit / img->width);
    }
    nw = std::max(nw, 1);
    nh = std::max(nh, 1);
    std::vector<unsigned char> out(static_cast<std::size_t>(nw) * nh * 4);
    if (stbir_resize_uint8_generic(img->rgba.data(), img->width, img->height, img->width * 4, out.data(), nw, nh,
                                   nw * 4, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                                   STBIR_COLORSPACE_LINEAR, nullptr) == 0) {
      return base::Err("resize failed");
    }
    bool png = target == "png";
    auto enc = Encode(out, nw, nh, png);
    if (!enc) return tl::unexpected(enc.error());
    return ImageData{std::move(*enc), png ? "image/png" : "image/jpeg"};
  }
  bool preserve = fmt_name == "jpg" || fmt_name == "jpeg" || fmt_name == "png" ||
                  (fmt_name.empty() && (ext == ".jpg" || ext == ".jpeg" || ext == ".png"));
  if (preserve) return ImageData{std::move(*bytes), target == "jpeg" ? "image/jpeg" : "image/png"};
  auto enc = Encode(img->rgba, img->width, img->height, false);
  if (!enc) return tl::unexpected(enc.error());
  return ImageData{std::move(*enc), "image/jpeg"};
}

base::Result<std::string> localImagePathToDataURL(std::string_view path, const std::vector<fs::path>& roots) {
  auto confined = Confined(fs::path(std::string(path)), roots);
  if (!confined) return tl::unexpected(confined.error());
  auto data = resizeImageFileToData(*confined, 1024);
  if (!data) return tl::unexpected(data.error());
  return fmt::format("data:{};base64,{}", data->mime, Base64(data->bytes));
}

}  // namespace brindell::agent::models::llamacpp
