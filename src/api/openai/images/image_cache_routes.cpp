// The image cache as the panel and clients see it: generated pictures are
// written with a ".json" sidecar each that says how they were made, served
// back by name (with ranges and conditions), listed newest first as the
// history, and deleted. The local preview shows a picture by its absolute
// path, but only from the folders this program owns or was handed.
#include "api/openai/images/routes.h"
#include "api/openai/shared/body_limits.h"
#include "api/openai/shared/errors.h"
#include "api/openai/images/images.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "manager/image/image_cache.h"
#include "manager/manager.h"
#include "net/http/middleware.h"
#include "net/http/static.h"

#include <nlohmann/json.hpp>
#include <stb/stb_image.h>
#include <webp/decode.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace brindell::api::openai {

namespace fs = std::filesystem;

namespace {

// Applies when the query gives no usable limit, while the maximum caps a larger one: limit=abc
// lists 80 pictures and limit=500 lists 200.
constexpr int kDefaultHistoryLimit = 80;
constexpr int kMaxHistoryLimit = 200;
// Enough of a file for every header the dimensions are read from, JPEG
// files with a large metadata block ahead of their frame header included.
constexpr std::size_t kImageHeaderBytes = 1u << 20;

// Wall-clock time, not a steady clock, because the value is stored in sidecars and later compared
// with file times.
std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The file clock may count from another epoch, so the time is converted to the system clock before
// it is sorted among sidecar times. A failure gives 0, which sorts as the oldest.
std::int64_t ModTimeMillis(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return 0;
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

// Only a dot in the last path component counts, with either slash as separator: "x/Photo.PNG"
// gives ".png", while "a.b/c" gives an empty string.
std::string LowerExtension(std::string_view name) {
  std::size_t sep = name.find_last_of("/\\");
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return base::ToLowerASCII(name.substr(dot));
}

bool IsCachedImageFilename(std::string_view name) {
  const std::string ext = LowerExtension(name);
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp" || ext == ".gif";
}

// The name is joined to the cache folder, so it must be a single component. A sidecar such as
// "a.png.json" has the extension ".json" and fails here, which keeps sidecars out of the history
// and out of reach by name.
bool IsValidImageCacheFilename(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\") == std::string_view::npos && name != "." && name != ".." &&
         IsCachedImageFilename(name);
}

// The suffix follows the whole name, so "a.png" and "a.jpg" keep separate sidecars.
std::string ImageMetadataPath(const fs::path& dir, std::string_view name) {
  return (dir / (std::string(name) + ".json")).string();
}

// Unset fields are left out; ReadImageMetadata takes a missing key as the default, so a record
// survives being written and read back.
base::OrderedJson MetadataToJSON(const ImageHistoryMetadata& m) {
  base::OrderedJson j = base::OrderedJson::object();
  if (!m.Prompt.empty()) j["prompt"] = m.Prompt;
  if (!m.Model.empty()) j["model"] = m.Model;
  if (!m.Mode.empty()) j["mode"] = m.Mode;
  if (!m.WorkspaceID.empty()) j["workspace_id"] = m.WorkspaceID;
  // Going through text converts the settings to the ordered JSON type used for output.
  if (m.Settings.is_object() && !m.Settings.empty()) j["settings"] = base::OrderedJson::parse(m.Settings.dump());
  if (m.CreatedAt != 0) j["created_at"] = m.CreatedAt;
  return j;
}

// A sidecar that cannot be read whole gives an empty record.
ImageHistoryMetadata ReadImageMetadata(const fs::path& dir, std::string_view name) {
  auto text = base::ReadFile(ImageMetadataPath(dir, name));
  if (!text) return {};
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return {};
  ImageHistoryMetadata m;
  const std::pair<const char*, std::string*> texts[] = {
      {"prompt", &m.Prompt}, {"model", &m.Model}, {"mode", &m.Mode}, {"workspace_id", &m.WorkspaceID}};
  for (const auto& [key, out] : texts) {
    auto it = j->find(key);
    // Null counts as absent, but a value of the wrong type drops the whole record, fields already
    // read included: {"prompt":"x","model":5} yields no prompt either.
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return {};
    *out = it->get<std::string>();
  }
  if (auto it = j->find("settings"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return {};
    m.Settings = *it;
  }
  if (auto it = j->find("created_at"); it != j->end() && !it->is_null()) {
    if (!it->is_number()) return {};
    m.CreatedAt = it->get<std::int64_t>();
  }
  return m;
}

// Width and height from the header of a PNG, JPEG, GIF or WebP file; 0, 0 when unreadable.
std::pair<int, int> ImageDimensions(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {0, 0};
  std::string head(kImageHeaderBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than the buffer puts the stream in a failed state, yet gcount still tells how
  // many bytes arrived. Trimming to it keeps the zero padding away from the parsers.
  head.resize(static_cast<std::size_t>(in.gcount()));
  int w = 0, h = 0, comp = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
  // WebP is recognised by its RIFF container, with the tag at bytes 8 to 11, and goes to libwebp
  // because stb_image does not read that format.
  if (head.size() >= 12 && head.compare(0, 4, "RIFF") == 0 && head.compare(8, 4, "WEBP") == 0) {
    if (WebPGetInfo(bytes, head.size(), &w, &h) == 0) return {0, 0};
    return {w, h};
  }
  if (stbi_info_from_memory(bytes, static_cast<int>(head.size()), &w, &h, &comp) == 0) return {0, 0};
  return {w, h};
}

// host:port as a client may name a server: a DNS name or an IPv4 address,
// or a bracketed IPv6 address, and an optional decimal port.
bool IsValidHostHeader(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  std::string_view name = host, port;
  // For "[::1]:8080" the bracket closes at index 4, "::1" is checked as address characters, and
  // the rest ":8080" leaves the port "8080". A closing index below 2 means empty brackets.
  if (host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    // The address has been checked already, so the name is cleared to pass the DNS character loop
    // below; the later test for an empty name exempts bracketed hosts.
    name = {};
  } else if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    // The split is at the first colon, so an IPv6 address without brackets is refused: "fe80::1"
    // leaves the port ":1", which is not all digits.
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.empty()) return false;
  }
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  }
  if (host.front() != '[' && name.empty()) return false;
  if (port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The wildcard addresses a server listens on; they name no host to connect to.
bool IsUnspecifiedHost(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    name = name.substr(0, name.find(']') + 1);
  } else if (std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  return name == "0.0.0.0" || name == "[::]" || name == "[0:0:0:0:0:0:0:0]";
}

// Works on the text of the paths alone, so both must have their links resolved beforehand.
// Comparing components instead of a string prefix matters: "/cache2/a.png" relative to "/cache" is
// "../cache2/a.png" and is refused. The folder itself gives "." and counts as inside.
bool IsInside(const fs::path& path, const fs::path& dir) {
  if (dir.empty()) return false;
  auto rel = path.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != ".." && rel.is_relative();
}

}  // namespace

std::string ImageRoutes::imageCacheDir() const {
  // The shared pointer keeps the configuration alive while its raw pointer is in use below.
  std::shared_ptr<const config::Config> cfg = ctx_.inference_manager ? ctx_.inference_manager->GetConfig() : nullptr;
  return manager::imageCacheDirFromConfig(cfg.get());
}

// Builds the absolute address under which GetImageCache serves the name. Without a request it uses
// http and the loopback address.
std::string ImageRoutes::buildImageCacheURL(const net::Request* r, std::string_view name) const {
  std::string scheme = r != nullptr && r->tls ? "https" : "http";
  // Any client can send the forwarding header, so it is heeded only when the peer's address is
  // listed as a trusted proxy, and only for the values http and https.
  if (r != nullptr && !ctx_.options.trusted_proxies.empty() &&
      std::find(ctx_.options.trusted_proxies.begin(), ctx_.options.trusted_proxies.end(), r->remote_ip) !=
          ctx_.options.trusted_proxies.end()) {
    const std::string proto = base::ToLowerASCII(base::TrimSpace(r->header.Get("X-Forwarded-Proto")));
    if (proto == "http" || proto == "https") scheme = proto;
  }
  std::string host;
  if (r != nullptr) {
    // The client's own Host is preferred because it is an address the client has already used to
    // get here. A malformed or wildcard one falls through to loopback.
    const std::string_view given = base::TrimSpace(r->host);
    if (IsValidHostHeader(given) && !IsUnspecifiedHost(given)) host = std::string(given);
  }
  if (host.empty()) {
    std::shared_ptr<const config::Config> cfg = ctx_.inference_manager ? ctx_.inference_manager->GetConfig() : nullptr;
    const std::int64_t port = cfg ? cfg->GetAPIConfig().GetPort() : 0;
    // Loopback also with LAN access on: the wildcard address the server
    // listens on is no address a client can reach it at.
    host = port != 0 ? fmt::format("127.0.0.1:{}", port) : "127.0.0.1:8080";
  }
  return fmt::format("{}://{}/v1/images/cache/{}", scheme, host, net::PathEscape(name));
}

// Stores every result in the cache, also when the client wants base64, so that the history can
// list it. Results are handled in order and the first failure ends the call with an error;
// pictures and sidecars written before it stay in the cache.
base::Result<ImageGenerationResponse> ImageRoutes::imageResultsToOpenAIResponse(
    const net::Request* r, const std::vector<runtime::ImageResult>& results, std::string_view response_format,
    int runtime_port, ImageHistoryMetadata metadata) {
  ImageGenerationResponse out;
  // The response counts in seconds and the sidecar in milliseconds. The sidecar time is set once,
  // before the loop, so the pictures of one call share it.
  out.Created = NowMillis() / 1000;
  metadata.CreatedAt = NowMillis();
  std::shared_ptr<const config::Config> cfg = ctx_.inference_manager ? ctx_.inference_manager->GetConfig() : nullptr;
  const base::Context ctx = r != nullptr ? r->ctx : base::Context();
  const fs::path dir = manager::imageCacheDirFromConfig(cfg.get());
  const bool b64 = response_format == "b64_json";
  for (const auto& result : results) {
    ImageData entry;
    std::string name;
    // Inline data wins when a result carries both data and an address. The client then gets the
    // runtime's base64 text as it came, not encoded again.
    if (!result.B64JSON.empty()) {
      auto bytes = decodeImageBase64(result.B64JSON);
      if (!bytes) return tl::unexpected(bytes.error());
      auto stored = manager::writeImageBytesToCache(cfg.get(), *bytes);
      if (!stored) return tl::unexpected(stored.error());
      name = stored->name;
      if (b64) entry.B64JSON = result.B64JSON;
    } else if (!result.URL.empty()) {
      // The fetch runs under the request's context when there is one. The bytes it returns are
      // encoded below, so a base64 answer needs no second read of the file.
      auto fetched = manager::writeImageURLToCache(ctx, cfg.get(), result.URL, runtime_port);
      if (!fetched) return tl::unexpected(fetched.error());
      name = fetched->name;
      if (b64) entry.B64JSON = base::Base64Encode(fetched->data);
    } else {
      return base::Err("empty image result");
    }
    // The sidecar comes second because its name derives from the one the cache just gave the
    // picture.
    if (auto st = base::WriteFileAtomic(ImageMetadataPath(dir, name), base::EncodeJSONIndent(MetadataToJSON(metadata)));
        !st) {
      return tl::unexpected(st.error());
    }
    if (!b64) entry.URL = buildImageCacheURL(r, name);
    out.Data.push_back(std::move(entry));
  }
  return out;
}

void ImageRoutes::GetImageCache(net::ResponseWriter& w, net::Request& r) {
  const std::string name = r.Param("filename");
  if (!IsValidImageCacheFilename(name)) {
    return WriteError(w, 400, "Invalid filename", kInvalidRequestError, "invalid_filename");
  }
  // A name in the cache may be a link (left by a user or another program);
  // it is followed only to a file that is itself in the cache.
  const fs::path dir = imageCacheDir();
  std::error_code ec;
  // Weakly canonical also accepts a path whose last part does not exist, so a missing picture
  // passes this step and is left to ServeFile to answer.
  const fs::path resolved = fs::weakly_canonical(dir / name, ec);
  if (ec) return WriteError(w, 500, "Failed to read image", kServerError, "read_error");
  // The folder must be resolved too. If the cache folder is itself a link to "/mnt/c", the picture
  // resolves to "/mnt/c/a.png" and would seem to lie outside the unresolved folder.
  const fs::path real_dir = fs::weakly_canonical(dir, ec);
  if (ec || !IsInside(resolved, real_dir)) {
    return WriteError(w, 403, "Image path is outside the image cache", kInvalidRequestError, "path_not_allowed");
  }
  // The resolved path is served, since that is the one the check was made on.
  net::ServeFile(w, r, resolved);
}

void ImageRoutes::DeleteImageCache(net::ResponseWriter& w, net::Request& r) {
  const std::string name = r.Param("filename");
  if (!IsValidImageCacheFilename(name)) {
    return WriteError(w, 400, "Invalid filename", kInvalidRequestError, "invalid_filename");
  }
  const fs::path dir = imageCacheDir();
  std::error_code ec;
  // remove returns false both when nothing was there and when it failed; only the error code
  // separates the 404 from the 500. For a link, the link itself is removed and its target stays.
  if (!fs::remove(dir / name, ec)) {
    if (!ec) return WriteError(w, 404, "Image not found", kInvalidRequestError, "not_found");
    return WriteError(w, 500, "Failed to delete image", kServerError, "delete_error");
  }
  // The outcome is ignored: a picture need not have a sidecar, and the picture is already gone.
  fs::remove(ImageMetadataPath(dir, name), ec);
  net::WriteJSON(w, 200, {{"deleted", true}, {"filename", name}});
}

void ImageRoutes::ListImageHistory(net::ResponseWriter& w, net::Request& r) {
  const std::string filter(base::TrimSpace(r.Query("workspace_id")));
  int limit = kDefaultHistoryLimit;
  if (const std::string text = r.Query("limit"); !text.empty()) {
    std::int64_t n = 0;
    // At most 18 characters keeps n below 10^18, so the multiplication in the loop cannot overflow
    // a 64-bit integer.
    bool ok = text.size() <= 18;
    std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    ok = ok && i < text.size();
    for (; ok && i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') ok = false;
      else n = n * 10 + (text[i] - '0');
    }
    if (ok && text[0] == '-') n = -n;
    // Zero, negative and malformed values leave the default in place: "-5" parses to -5 and lists
    // 80. The cap is applied before the cast, so the value fits an int.
    if (ok && n > 0) limit = static_cast<int>(std::min<std::int64_t>(n, kMaxHistoryLimit));
  }

  const fs::path dir = imageCacheDir();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // The folder may not exist before the first picture is stored, so its absence is an empty
    // history and not an error.
    if (ec == std::errc::no_such_file_or_directory) {
      return net::WriteBody(w, 200, "application/json; charset=utf-8", R"({"data":[]})");
    }
    return WriteError(w, 500, "Failed to list image history", kServerError, "history_error");
  }
  struct Item {
    std::int64_t created_at;
    base::OrderedJson json;
  };
  std::vector<Item> items;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failure partway ends the walk, and the entries gathered so far are still answered.
    if (ec) break;
    const auto& entry = *it;
    std::error_code st_ec;
    if (entry.is_directory(st_ec)) continue;
    const std::string name = entry.path().filename().string();
    if (!IsValidImageCacheFilename(name)) continue;
    // The status follows links, so a dangling link, or a file deleted since the folder was read,
    // is skipped here.
    auto status = entry.status(st_ec);
    if (st_ec || !fs::exists(status)) continue;
    ImageHistoryMetadata meta = ReadImageMetadata(dir, name);
    // Filtering comes before the dimensions are read, which saves up to 1 MiB of reading for each
    // picture left out. A picture without a readable sidecar has no workspace and appears only
    // when no filter is given.
    if (!filter.empty() && meta.WorkspaceID != filter) continue;
    auto [width, height] = ImageDimensions(entry.path());
    // Pictures without a recorded time, such as files copied in by hand, are placed by their
    // modification time.
    const std::int64_t created = meta.CreatedAt > 0 ? meta.CreatedAt : ModTimeMillis(entry.path());
    base::OrderedJson j = {{"filename", name}, {"url", buildImageCacheURL(&r, name)}};
    if (!meta.Prompt.empty()) j["prompt"] = meta.Prompt;
    if (!meta.Model.empty()) j["model"] = meta.Model;
    if (!meta.Mode.empty()) j["mode"] = meta.Mode;
    if (!meta.WorkspaceID.empty()) j["workspace_id"] = meta.WorkspaceID;
    if (meta.Settings.is_object() && !meta.Settings.empty()) {
      j["settings"] = base::OrderedJson::parse(meta.Settings.dump());
    }
    // Zero means the header could not be read, so the field is omitted.
    if (width != 0) j["width"] = width;
    if (height != 0) j["height"] = height;
    j["created_at"] = created;
    items.push_back({created, std::move(j)});
  }
  // Directory order is unspecified, so all entries are collected and sorted before the limit is
  // applied; stopping early could miss the newest. Entries with equal times, as from one call,
  // come in no fixed order.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.created_at > b.created_at; });
  base::OrderedJson data = base::OrderedJson::array();
  for (std::size_t i = 0; i < items.size() && i < static_cast<std::size_t>(limit); ++i) {
    data.push_back(std::move(items[i].json));
  }
  net::WriteBody(w, 200, "application/json; charset=utf-8", base::EncodeJSON(base::OrderedJson{{"data", data}}));
}

// Expects a path with its links already resolved, as GetLocalImagePreview passes it, because
// IsInside compares text only.
bool ImageRoutes::isPreviewablePath(const std::string& resolved) const {
  const fs::path p(resolved);
  std::error_code ec;
  for (const std::string& dir : {imageCacheDir(), ctx_.options.paste_dir}) {
    if (dir.empty()) continue;
    // Resolved in the same way as the path, or a folder reached through a link would never match.
    // A folder that cannot be resolved is passed over and the next one tried.
    fs::path real = fs::weakly_canonical(dir, ec);
    if (!ec && IsInside(p, real)) return true;
  }
  // Files outside both folders are allowed only if the callback accepts them; with no callback set
  // they are refused.
  return ctx_.options.registered_attachment && ctx_.options.registered_attachment(resolved);
}

void ImageRoutes::GetLocalImagePreview(net::ResponseWriter& w, net::Request& r) {
  const std::string path(base::TrimSpace(r.Query("path")));
  const std::string ext = LowerExtension(path);
  const bool image_ext =
      ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp" || ext == ".gif" || ext == ".bmp";
  // System calls end a path at a NUL byte, so "/a/x.txt", a NUL and ".png" would pass the
  // extension test yet name another file. A relative path is refused because it would depend on
  // the working directory.
  if (path.empty() || !fs::path(path).is_absolute() || !image_ext || path.find('\0') != std::string::npos) {
    return WriteError(w, 400, "Invalid local image path", kInvalidRequestError, "invalid_path");
  }
  // Links are resolved first, so that a link inside an allowed folder cannot
  // reach a file outside it, and a path outside answers the same whether or
  // not the file exists.
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return WriteError(w, 500, "Failed to read local image", kServerError, "read_error");
  if (!isPreviewablePath(resolved.string())) {
    return WriteError(w, 403, "Local image path is outside the allowed folders", kInvalidRequestError,
                      "path_not_allowed");
  }
  auto status = fs::status(resolved, ec);
  if (ec || !fs::exists(status)) {
    // A missing file can be reported through the error code as well as the status, so that one
    // code is set apart to give 404 while other failures give 500.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return WriteError(w, 500, "Failed to read local image", kServerError, "read_error");
    }
    return WriteError(w, 404, "Local image not found", kInvalidRequestError, "not_found");
  }
  // A folder may be named like a picture, for example "shots.png", and so get past the extension
  // test.
  if (fs::is_directory(status)) {
    return WriteError(w, 400, "Local image path points to a directory", kInvalidRequestError, "invalid_path");
  }
  net::ServeFile(w, r, resolved);
}

}  // namespace brindell::api::openai
