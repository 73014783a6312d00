/*
 * Turns what an image runtime answered, a URL or base64 text, into a file in the image folder and
 * a name for it. Both ways meet in writeImageBytesToCache, which takes the extension from the
 * bytes and claims a fresh name. A URL is first made absolute, then fetched under a guard whose
 * address and redirect rules depend on whether it names the runtime itself. The picture is held
 * whole in memory before its file is opened, and errors go back to the caller as values.
 */
#include "manager/image/image_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include <arpa/inet.h>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "net/client/guard.h"
#include "net/http/http.h"

namespace brindell::manager {

namespace fs = std::filesystem;

namespace {

// A picture is a few megabytes; the cap only stops a runaway answer.
constexpr std::uint64_t kMaxImageBytes = 64u << 20;
constexpr std::chrono::seconds kImageFetchTimeout{120};
// How much of a failed download's body is quoted in the error message.
constexpr std::size_t kErrorBodyBytes = 1024;

bool IsLoopbackIP(std::string_view ip_text) {
  std::string ip(ip_text);
  // A URL writes an IPv6 host in brackets, which inet_pton does not accept: "[::1]" becomes "::1".
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  std::uint8_t a[16];
  if (::inet_pton(AF_INET, ip.c_str(), a) == 1) return a[0] == 127;
  if (::inet_pton(AF_INET6, ip.c_str(), a) != 1) return false;
  static const std::uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, kOne, 16) == 0) return true;
  return std::memcmp(a, kMapped, 12) == 0 && a[12] == 127;
}

// The length of url's scheme (without ":"), 0 when it has none.
std::size_t SchemeLength(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return 0;
  for (std::size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return i;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// Whether an absolute URL names the runtime's own server: plain loopback
// host (no user part) at the runtime's port.
bool IsRuntimeOrigin(std::string_view url, int runtime_port) {
  if (runtime_port <= 0) return false;
  std::size_t scheme_len = SchemeLength(url);
  if (scheme_len == 0) return false;
  std::string scheme = base::ToLowerASCII(url.substr(0, scheme_len));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(scheme_len + 1);
  if (!base::HasPrefix(rest, "//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority, port;
  // The last colon starts a port only when no bracket closes after it: "[::1]:8123" splits, while
  // in "[::1]" the colon belongs to the address and port stays empty.
  if (std::size_t colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  int port_number = scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    port_number = 0;
    for (char c : port) {
      // port_number is at most 65535 before the multiplication, so it cannot pass 655359 or
      // overflow however many digits follow. A value such as 70000 gets through the loop but
      // equals no valid runtime port.
      if (c < '0' || c > '9' || port_number > 65535) return false;
      port_number = port_number * 10 + (c - '0');
    }
  }
  if (port_number != runtime_port) return false;
  return base::EqualFoldASCII(host, "localhost") || IsLoopbackIP(host);
}

}  // namespace

std::uint32_t imageFileNameRandom() {
  std::string bytes = base::RandomBytes(4);
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data(), sizeof v);
  return v % 1000000;
}

std::string imageCacheDirFromConfig(const config::ConfigInterface* cfg) {
  if (cfg != nullptr) {
    if (std::string dir = cfg->GetCacheDir(); !dir.empty()) return (fs::path(dir) / "images").string();
  }
  std::error_code ec;
  // With ec the call reports an unusable temporary folder as an error instead of throwing.
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return (tmp / "images").string();
}

base::Result<std::string> decodeImageBase64Data(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return base::Err("empty image data");
  if (std::size_t comma = text.find(','); comma != std::string_view::npos) {
    // The head is known by the word before the first comma, not by "data:", so "base64,AAAA" is
    // cut too. Any other text before a comma stays and goes to the decoder with it.
    if (text.substr(0, comma).find("base64") != std::string_view::npos) text.remove_prefix(comma + 1);
  }
  return base::Base64Decode(text);
}

std::string imageExtensionForBytes(std::string_view d) {
  static constexpr std::string_view kPNG("\x89PNG\r\n\x1a\n", 8);
  if (d.size() >= 8 && d.substr(0, 8) == kPNG) return "png";
  if (d.size() >= 2 && static_cast<unsigned char>(d[0]) == 0xFF && static_cast<unsigned char>(d[1]) == 0xD8) {
    return "jpg";
  }
  // Other formats also start with RIFF, so the type at bytes 8 to 11 must match as well; bytes 4
  // to 7 hold a length and are skipped.
  if (d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP") return "webp";
  if (d.size() >= 6 && (d.substr(0, 6) == "GIF87a" || d.substr(0, 6) == "GIF89a")) return "gif";
  return "png";
}

base::Result<CachedImage> writeImageBytesToCache(const config::ConfigInterface* cfg, std::string_view data) {
  if (data.empty()) return base::Err("empty image data");
  const std::string ext = imageExtensionForBytes(data);
  const fs::path dir = imageCacheDirFromConfig(cfg);
  if (auto st = base::MakeDirs(dir, 0755); !st) return tl::unexpected(st.error());
  for (;;) {
    CachedImage out;
    // The name is the picture's only key on the open cache route: 128
    // random bits, so that only the client it was handed to can ask for it.
    out.name = fmt::format("image_{}.{}", base::HexEncode(base::RandomBytes(16)), ext);
    out.path = (dir / out.name).string();
    // O_EXCL makes the claim: the open fails when the name exists, even as a symbolic link, so no
    // existing file is overwritten. O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile.
    int fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // another writer drew the same name: draw again
      return tl::unexpected(base::ErrnoError("open " + out.path, errno));
    }
    base::Status st = base::WriteAll(fd, data);
    // A failed close can be the first report of a lost write, so it counts as a failure. An error
    // from WriteAll came first and is kept.
    if (::close(fd) != 0 && st) st = tl::unexpected(base::ErrnoError("close " + out.path, errno));
    // The name is already claimed at this point, so the partly written file is removed rather than
    // left behind as a truncated picture.
    if (!st) {
      ::unlink(out.path.c_str());
      return tl::unexpected(st.error());
    }
    return out;
  }
}

base::Result<std::string> resolveRuntimeImageCacheURL(std::string_view url, int runtime_port) {
  for (char c : url) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative, fall below 0x20
    // and be refused with the control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Err("parse {}: invalid control character in URL", base::Quote(url));
    }
  }
  if (SchemeLength(url) > 0) return std::string(url);
  if (runtime_port <= 0) return base::Err("relative image URL {} requires runtime port", base::Quote(url));
  // Tested before the single slash, which would match too: "//host/a.png" names its own host and
  // lacks only the scheme.
  if (base::HasPrefix(url, "//")) return "http:" + std::string(url);
  if (base::HasPrefix(url, "/")) return fmt::format("http://localhost:{}{}", runtime_port, url);
  return fmt::format("http://localhost:{}/{}", runtime_port, url);
}

base::Result<FetchedImage> writeImageURLToCache(const base::Context& ctx, const config::ConfigInterface* cfg,
                                                std::string_view url_text, int runtime_port) {
  std::string_view text = base::TrimSpace(url_text);
  if (text.empty()) return base::Err("empty image URL");
  FetchedImage out;
  if (base::HasPrefix(text, "data:")) {
    auto data = decodeImageBase64Data(text);
    if (!data) return tl::unexpected(data.error());
    out.data = std::move(*data);
  } else {
    auto url = resolveRuntimeImageCacheURL(text, runtime_port);
    if (!url) return tl::unexpected(url.error());
    net::GuardOptions guard;
    guard.max_bytes = kMaxImageBytes;
    guard.timeout = kImageFetchTimeout;
    if (IsRuntimeOrigin(*url, runtime_port)) {
      // The runtime's own child serves its outputs on loopback; it has no
      // reason to send the fetch anywhere else.
      guard.allow_address = IsLoopbackIP;
      guard.max_redirects = 0;
    }
    net::Client client;
    net::ClientRequest req;
    req.method = "GET";
    req.url = *url;
    auto resp = net::GuardedFetch(ctx, client, std::move(req), guard);
    if (!resp) return tl::unexpected(resp.error());
    if (resp->status < 200 || resp->status > 299) {
      return base::Err("download image {} failed: status {}: {}", base::Quote(*url), resp->status,
                       base::TruncateBytes(resp->body, kErrorBodyBytes));
    }
    out.data = std::move(resp->body);
  }
  auto stored = writeImageBytesToCache(cfg, out.data);
  if (!stored) return tl::unexpected(stored.error());
  out.name = std::move(stored->name);
  out.path = std::move(stored->path);
  return out;
}

base::Result<std::string> CacheGeneratedImageBase64(const config::ConfigInterface* cfg, std::string_view b64) {
  auto data = decodeImageBase64Data(b64);
  if (!data) return tl::unexpected(data.error());
  auto stored = writeImageBytesToCache(cfg, *data);
  if (!stored) return tl::unexpected(stored.error());
  return stored->name;
}

base::Result<std::string> CacheGeneratedImageURL(const base::Context& ctx, const config::ConfigInterface* cfg,
                                                 std::string_view url, int runtime_port) {
  auto fetched = writeImageURLToCache(ctx, cfg, url, runtime_port);
  if (!fetched) return tl::unexpected(fetched.error());
  return fetched->name;
}

std::string BuildImageCacheURL(const config::ConfigInterface* cfg, std::string_view name) {
  std::int64_t port = cfg != nullptr ? cfg->GetAPIConfig().GetPort() : 0;
  if (port <= 0) port = 8080;
  // Escaping keeps the name a single path segment: a slash in it becomes %2F.
  return fmt::format("http://127.0.0.1:{}/v1/images/cache/{}", port, net::PathEscape(name));
}

}  // namespace brindell::manager
