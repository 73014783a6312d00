// POST "/v1/images/paste-temp": an image pasted from the clipboard (base64)
// becomes a file in the paste folder, so that the panel goes on with a path
// as for a picture picked from disk. The folder belongs to this user alone;
// the endpoint itself removes pastes once they are a day old.
#include "api/openai/images/routes.h"
#include "api/openai/shared/body_limits.h"
#include "api/openai/shared/errors.h"
#include "api/openai/images/images.h"
#include "api/openai/images/paste_image.h"
#include "base/file.h"
#include "base/text/text.h"
#include "manager/image/image_cache.h"
#include "platform/fs/folders.h"
#include "runtime/contract/media_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>

namespace brindell::api::openai {

namespace fs = std::filesystem;

namespace {

constexpr auto kPastedImageMaxAge = std::chrono::hours(24);

std::int64_t PasteNowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string defaultPasteImageTempDir() { return runtime::PastedImageFolder(); }

base::Status pasteImageTempDir(const std::string& dir) {
  if (dir.empty()) return base::Err("no paste folder");
  return platform::MakePrivateFolder(dir);
}

void pruneStalePastedImages(const std::string& dir) {
  const std::time_t cutoff =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - kPastedImageMaxAge);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A link is judged by itself and never followed.
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (st.st_mtime < cutoff) ::unlink(it->path().c_str());
  }
}

std::string extensionFromPastedImageMime(std::string_view type) {
  const std::string t = base::ToLowerASCII(base::TrimSpace(type));
  if (t == "image/jpeg" || t == "image/jpg") return "jpg";
  if (t == "image/png") return "png";
  if (t == "image/gif") return "gif";
  if (t == "image/bmp") return "bmp";
  if (t == "image/webp") return "webp";
  if (t == "image/avif") return "avif";
  if (t == "image/tiff" || t == "image/tif") return "tiff";
  if (t == "image/x-icon" || t == "image/vnd.microsoft.icon") return "ico";
  return "";
}

std::string pastedImageExtension(std::string_view claimed, std::string_view filename, std::string_view detected) {
  if (std::string ext = extensionFromPastedImageMime(claimed); !ext.empty()) return ext;
  std::string_view name = base::TrimSpace(filename);
  if (!name.empty()) {
    std::size_t sep = name.find_last_of("/\\");
    std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) {
      const std::string ext = base::ToLowerASCII(name.substr(dot + 1));
      for (const char* ok : {"bmp", "gif", "ico", "jpg", "png", "tif", "avif", "jpeg", "tiff", "webp"}) {
        if (ext == ok) return ext;
      }
    }
  }
  if (std::string ext = extensionFromPastedImageMime(detected); !ext.empty()) return ext;
  return "png";
}

std::string sniffImageContentType(std::string_view d) {
  auto starts = [&](std::string_view sig) { return d.substr(0, sig.size()) == sig; };
  if (starts(std::string_view("\x00\x00\x01\x00", 4)) || starts(std::string_view("\x00\x00\x02\x00", 4))) {
    return "image/x-icon";
  }
  if (starts("BM")) return "image/bmp";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (d.size() >= 14 && starts("RIFF") && d.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  return "application/octet-stream";
}

void ImageRoutes::CreatePastedImageTemp(net::ResponseWriter& w, net::Request& r) {
  auto body = readRequestBody(w, r);
  if (!body) return;
  auto refuse = [&] {
    WriteError(w, 400, "Invalid paste image request: data is required", kInvalidRequestError, "invalid_request");
  };
  auto j = base::ParseJSON(*body);
  if (!j || !j->is_object()) return refuse();
  std::string data, claimed, filename;
  for (auto [key, out] : {std::pair{"data", &data}, std::pair{"mime_type", &claimed}, std::pair{"filename", &filename}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return refuse();
    *out = it->get<std::string>();
  }
  if (data.empty()) return refuse();

  auto bytes = decodeImageBase64(data);
  if (!bytes || bytes->empty()) {
    return WriteError(w, 400, "Invalid image data: expected base64 encoded image", kInvalidRequestError,
                      "invalid_image_data");
  }
  if (bytes->size() > kPastedImageMaxBytes) {
    return WriteError(w, 413, fmt::format("Pasted image exceeds {} bytes limit", kPastedImageMaxBytes),
                      kInvalidRequestError, "image_too_large");
  }
  const std::string detected = sniffImageContentType(*bytes);
  const std::string lower = base::ToLowerASCII(detected);
  if (!base::HasPrefix(lower, "image/") || lower == "image/svg+xml") {
    return WriteError(w, 400, "Clipboard content is not a supported image", kInvalidRequestError,
                      "unsupported_image");
  }
  const std::string dir = ctx_.options.paste_dir;
  if (auto st = pasteImageTempDir(dir); !st) {
    return WriteError(w, 500, "Failed to prepare paste image directory", kServerError, "temp_dir_error");
  }
  pruneStalePastedImages(dir);

  const std::string ext = pastedImageExtension(claimed, filename, detected);
  std::string name, path;
  for (int attempt = 0;; ++attempt) {
    name = fmt::format("paste-{}-{:06d}.{}", PasteNowMillis(), manager::imageFileNameRandom(), ext);
    path = (fs::path(dir) / name).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;  // another paste drew the same name
      return WriteError(w, 500, "Failed to write pasted image", kServerError, "write_error");
    }
    base::Status st = base::WriteAll(fd, *bytes);
    if (::close(fd) != 0) st = base::Err("close failed");
    if (!st) {
      ::unlink(path.c_str());
      return WriteError(w, 500, "Failed to write pasted image", kServerError, "write_error");
    }
    break;
  }
  base::OrderedJson out = {{"path", path}, {"name", name}, {"size", bytes->size()}, {"mime_type", detected}};
  net::WriteBody(w, 200, "application/json; charset=utf-8", base::EncodeJSON(out));
}

}  // namespace brindell::api::openai
