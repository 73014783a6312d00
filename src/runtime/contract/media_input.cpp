#include "runtime/contract/media_input.h"

#include "base/crypto.h"
#include "base/text/text.h"
#include "net/http/http.h"
#include "platform/fs/folders.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <system_error>

namespace brindell::runtime {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileRefused =
    "local file paths are accepted only from in-process callers or inside the program's folders";

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// "scheme://..." with a scheme of letters, digits, "+", "-" or ".".
bool HasURLScheme(std::string_view s) {
  std::size_t colon = s.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : s.substr(0, colon)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// Texts that read as a file name rather than as base64.
bool LooksLikePath(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == '/' || s.front() == '~' || s.front() == '.') return true;
  if (s.find('\\') != std::string_view::npos) return true;
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

// Clients send base64 padded to whole groups of four; a JPEG's starts with
// "/9j/", so a leading slash alone does not make a path.
bool IsPaddedBase64(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') ++n;
  }
  return n % 4 == 0 && base::Base64Decode(s).has_value();
}

// The path of a "file:" URL: file:/p, file:///p or file://localhost/p.
base::Result<std::string> FileURLPath(std::string_view url) {
  std::string_view rest = url.substr(5);
  if (base::HasPrefix(rest, "//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view host = slash == std::string_view::npos ? rest : rest.substr(0, slash);
    if (!host.empty() && !base::EqualFoldASCII(host, "localhost")) {
      return base::Err("file URL names another host: {}", base::Quote(host));
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::size_t end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  std::string path = net::PercentDecode(rest, false);
  if (path.empty() || path.front() != '/') return base::Err("file URL has no absolute path");
  return path;
}

// The path with links resolved: the file that was checked is the one read.
MediaInput LocalFile(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return MediaInput{MediaInputKind::kLocalFile, {}, ec ? path : resolved.string()};
}

}  // namespace

bool PathInsideDirs(const std::string& path, const std::vector<std::string>& dirs) {
  fs::path p(path);
  if (!p.is_absolute()) return false;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) return false;
  for (const std::string& dir : dirs) {
    if (dir.empty() || !fs::path(dir).is_absolute()) continue;
    fs::path root = fs::weakly_canonical(fs::path(dir), ec);
    if (ec) continue;
    auto [root_end, unused] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    (void)unused;
    // A trailing separator leaves an empty last element in root.
    bool inside = root_end == root.end() || (std::next(root_end) == root.end() && root_end->empty());
    if (inside && resolved != root) return true;
  }
  return false;
}

std::string PastedImageFolder() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return (tmp / ("brindell_paste_images-" + std::to_string(::geteuid()))).string();
}

std::vector<std::string> TrustedPastedImageDirs() {
  std::string dir = PastedImageFolder();
  if (!platform::IsPrivateFolder(dir)) return {};
  return {std::move(dir)};
}

base::Result<MediaInput> ResolveMediaInput(std::string_view input, MediaCaller caller,
                                           const std::vector<std::string>& own_dirs) {
  std::string text(base::TrimSpace(input));
  if (text.empty()) return MediaInput{};
  if (StartsWithFold(text, "data:")) return MediaInput{MediaInputKind::kDataURI, text, {}};
  if (StartsWithFold(text, "http://") || StartsWithFold(text, "https://")) {
    return MediaInput{MediaInputKind::kURL, text, {}};
  }
  if (StartsWithFold(text, "file:")) {
    base::Result<std::string> path = FileURLPath(text);
    if (!path) return base::Err(path.error());
    if (caller != MediaCaller::kInProcess && !PathInsideDirs(*path, own_dirs)) return base::Err(kFileRefused);
    return LocalFile(*path);
  }
  if (HasURLScheme(text)) {
    return base::Err("unsupported media URL scheme: {}", base::Quote(text.substr(0, text.find("://"))));
  }

  if (caller == MediaCaller::kInProcess) {
    if (IsRegularFile(text)) return LocalFile(text);
    return MediaInput{MediaInputKind::kBase64, text, {}};
  }
  // A network client's text is never looked up on disk outside our folders,
  // so the answer reveals nothing about which files exist elsewhere.
  if (PathInsideDirs(text, own_dirs) && IsRegularFile(text)) return LocalFile(text);
  if (LooksLikePath(text) && !IsPaddedBase64(text)) return base::Err(kFileRefused);
  return MediaInput{MediaInputKind::kBase64, text, {}};
}

}  // namespace brindell::runtime
