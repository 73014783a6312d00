// Names of uploads: folder and file name sanitising, the names shown for
// stored files, their kinds, and host references.
#include <array>
#include <filesystem>
#include <system_error>

#include "base/crypto.h"
#include "base/text/text.h"
#include "service/work/uploads/uploads.h"

namespace brindell::service::work::uploads {

namespace stdfs = std::filesystem;

namespace {

// Works together with the byte limit below, and the first one reached ends the name. ASCII names
// stop here at 96 characters; names of three-byte characters stop at 66, which take 198 bytes.
constexpr std::size_t kMaxFileNameRunes = 96;
// A stored name is "." + 24 hex digits + "-" + the name + ".meta.json" +
// ".tmp-XXXXXX" at its longest (the sidecar's temporary file): 47 bytes
// around the name, and a file name holds at most 255 bytes.
constexpr std::size_t kMaxFileNameBytes = 200;
// A folder token longer than this keeps its head and a digest of the whole,
// so that two long tokens of one head still name two folders.
constexpr std::size_t kMaxDirTokenBytes = 96;
// A shortened token is 79 bytes of head, a "-" and these 16 digits, 96 bytes together.
constexpr std::size_t kDirTokenDigestLength = 16;
// Has to equal the number of digest digits SaveWithInfo puts before a name; otherwise shown names
// would keep their prefix.
constexpr std::size_t kHashPrefixLength = 24;  // hex digits before the "-"

// Capital letters are refused, so a name that starts with upper-case hex digits is taken as the
// user's own and not as a stored prefix.
bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The last element of a "/"-separated path: trailing separators dropped,
// "/" for a path of separators only, "." for an empty one.
std::string_view LastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above stops at one character, so "///" arrives here as "/" and is returned whole.
  if (path == "/") return path;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  // The result is a view into the argument, whose text has to outlive it. "dir/sub/" gives "sub".
  return path;
}

std::string_view TrimChar(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// The extension of a name (lower-cased, with its dot) after its last "/" or "\".
std::string Extension(std::string_view name) {
  // Cuts the folders off first, so that the dot in "dir.d/pic" is not taken for the start of an
  // extension.
  if (auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLowerASCII(name.substr(dot));
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (v == s) return true;
  }
  return false;
}

// file_ and ASCII digits before the first ".": what channels name unnamed media.
bool isGeneratedPlaceholderName(std::string_view name) {
  // Without a dot, find gives npos and substr takes the whole name, so "file_123" and "file_7.ogg"
  // are both judged by their digits.
  std::string_view stem = name.substr(0, name.find('.'));
  // 5 is the length of "file_": the bare prefix has no digits after it and counts as a real name.
  if (!base::HasPrefix(stem, "file_") || stem.size() == 5) return false;
  for (char c : stem.substr(5)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Matches exactly, so the caller passes the type trimmed and in lower case. A type outside the
// table gives an empty extension.
std::string_view ExtensionForMime(std::string_view mime) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTable = {{
      {"image/jpeg", ".jpg"},
      {"image/png", ".png"},
      {"image/gif", ".gif"},
      {"image/webp", ".webp"},
      {"audio/mpeg", ".mp3"},
      {"audio/mp4", ".m4a"},
      {"audio/x-m4a", ".m4a"},
      {"audio/ogg", ".ogg"},
      {"audio/wav", ".wav"},
      {"audio/x-wav", ".wav"},
      {"video/mp4", ".mp4"},
      {"video/webm", ".webm"},
      {"video/quicktime", ".mov"},
      {"application/pdf", ".pdf"},
  }};
  for (const auto& [m, ext] : kTable) {
    if (m == mime) return ext;
  }
  return "";
}

}  // namespace

std::string sanitizeDirToken(std::string_view value, std::string_view fallback) {
  value = base::TrimSpace(value);
  if (value.empty()) return std::string(fallback);
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    std::size_t size = 0;
    // Decodes whole characters, so each one that isn't kept becomes a single "_" however many
    // bytes it takes.
    const char32_t r = base::DecodeRune(value, i, &size);
    const bool keep =
        (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '.' || r == '_';
    out.push_back(keep ? static_cast<char>(r) : '_');
    i += size;
  }
  // Trimming these characters from both ends means a token can't be "." or ".." or begin with a
  // dot. "../../etc" becomes ".._.._etc" and then "etc"; a token with nothing else in it gives the
  // fallback.
  const auto first = out.find_first_not_of("._-");
  if (first == std::string::npos) return std::string(fallback);
  out = out.substr(first, out.find_last_not_of("._-") - first + 1);
  if (out.size() > kMaxDirTokenBytes) {
    // Every byte kept is ASCII, so any cut is at a character boundary.
    out.resize(kMaxDirTokenBytes - kDirTokenDigestLength - 1);
    // The digest covers the trimmed value before any character was replaced, so long tokens that
    // differ only in replaced characters or beyond the cut still get different folders.
    out += "-" + base::Sha256Hex(value).substr(0, kDirTokenDigestLength);
  }
  return out;
}

std::string sanitizeFileName(std::string_view name) {
  constexpr std::string_view kFallback = "attachment";
  // Turns backslashes into slashes first, so "..\..\secret.txt" loses its folders as well. The
  // copy is kept in a variable because base_name points into it.
  const std::string slashed = base::ReplaceAll(base::TrimSpace(name), "\\", "/");
  const std::string_view base_name = base::TrimSpace(LastElement(slashed));
  // ".." is not caught here: its dots are trimmed at the end, which leads to the same fallback.
  if (base_name.empty() || base_name == "." || base_name == "/") return std::string(kFallback);
  std::string out;
  std::size_t written = 0;
  for (std::size_t i = 0; i < base_name.size() && written < kMaxFileNameRunes;) {
    std::size_t size = 0;
    const char32_t r = base::DecodeRune(base_name, i, &size);
    i += size;
    // NUL characters are dropped without counting towards the limit: "a", NUL, "b" gives "ab".
    if (r == 0) continue;
    const std::size_t before = out.size();
    if (r < 0x20 || r == '/' || r == '\\') {
      out.push_back('_');
    } else {
      base::AppendRune(out, r);
    }
    // Checked after the character is appended, because only then is its length in bytes known. The
    // 67th three-byte character would make 201 bytes, so the name ends at 198.
    if (out.size() > kMaxFileNameBytes) {
      out.resize(before);  // the whole character goes, never a part of it
      break;
    }
    ++written;
  }
  // Dots are trimmed last, so ".hidden." becomes "hidden" and a name of dots only becomes the
  // fallback.
  const std::string_view trimmed = TrimChar(base::TrimSpace(out), '.');
  return trimmed.empty() ? std::string(kFallback) : std::string(trimmed);
}

std::string StoredDisplayName(std::string_view name) {
  name = base::TrimSpace(name);
  // Loops because a stored name that is saved again carries two prefixes. The size test comes
  // first: it keeps the index in range and demands at least one character after the "-", so a name
  // that is nothing but a prefix stays whole.
  while (name.size() > kHashPrefixLength + 1 && name[kHashPrefixLength] == '-') {
    bool hex = true;
    for (std::size_t i = 0; i < kHashPrefixLength && hex; ++i) hex = IsLowerHex(name[i]);
    if (!hex) break;
    name.remove_prefix(kHashPrefixLength + 1);
  }
  return std::string(name);
}

std::string PreferredName(std::string_view name, std::string_view mime_type) {
  std::string display = StoredDisplayName(name);
  // A real name wins whatever the MIME type says; only an empty or placeholder name gets a made-up
  // one.
  if (!display.empty() && !isGeneratedPlaceholderName(display)) return display;
  const std::string mime = base::ToLowerASCII(base::TrimSpace(mime_type));
  const std::string ext = Extension(display);
  std::string_view word = "attachment";
  // PDF and GIF are tested before the general image branch, since "image/gif" also begins with
  // "image/" and would end up as "photo".
  if (mime == "application/pdf" || ext == ".pdf") {
    word = "document";
  } else if (mime == "image/gif" || ext == ".gif") {
    word = "animation";
  } else if (base::HasPrefix(mime, "image/") || OneOf(ext, {".jpg", ".jpeg", ".png", ".webp"})) {
    word = "photo";
  } else if (base::HasPrefix(mime, "audio/") || OneOf(ext, {".mp3", ".wav", ".ogg", ".oga", ".m4a"})) {
    word = "audio";
  } else if (base::HasPrefix(mime, "video/") || OneOf(ext, {".mp4", ".mov", ".webm", ".mkv"})) {
    word = "video";
  }
  // The name's own extension comes before the one from the MIME type. "file_7.ogg" gives
  // "audio.ogg", "file_1" with image/gif gives "animation.gif", and an empty name with text/plain
  // is just "attachment".
  return std::string(word) + (ext.empty() ? std::string(ExtensionForMime(mime)) : ext);
}

std::string KindFromMeta(std::string_view name, std::string_view mime_type) {
  const std::string mime = base::ToLowerASCII(base::TrimSpace(mime_type));
  // The MIME type decides first, so "x.bin" with image/png is an image. The extension is asked
  // only when the type is none of these four.
  if (base::HasPrefix(mime, "image/")) return "image";
  if (base::HasPrefix(mime, "audio/")) return "audio";
  if (base::HasPrefix(mime, "video/")) return "video";
  if (mime == "application/pdf") return "pdf";
  const std::string ext = Extension(base::TrimSpace(name));
  if (OneOf(ext, {".jpg", ".jpeg", ".png", ".gif", ".webp"})) return "image";
  if (OneOf(ext, {".mp3", ".wav", ".ogg", ".oga", ".m4a"})) return "audio";
  if (OneOf(ext, {".mp4", ".mov", ".mkv", ".webm"})) return "video";
  if (ext == ".pdf") return "pdf";
  return "file";
}

std::string HostRef(std::string_view path) {
  path = base::TrimSpace(path);
  if (path.empty()) return "";
  // Does not check that the path is absolute; PathFromHostRef refuses the reference of a relative
  // one when it is read back.
  return std::string(kHostRefPrefix) + std::string(path);
}

std::pair<std::string, bool> PathFromHostRef(std::string_view text) {
  text = base::TrimSpace(text);
  if (base::HasPrefix(text, kHostRefPrefix)) text.remove_prefix(kHostRefPrefix.size());
  if (text.empty() || text.front() != '/') return {"", false};
  return {std::string(text), true};
}

base::Result<std::string> ResolveHostRefWithin(std::string_view text, const std::string& root) {
  auto [path, ok] = PathFromHostRef(text);
  if (!ok) return base::Err("uploads: not a host reference or absolute path: {}", base::Quote(base::TrimSpace(text)));
  if (base::IsBlank(root)) return base::Err("uploads: empty root");
  std::error_code ec;
  // weakly_canonical follows the links in the part of the path that exists and accepts a tail that
  // doesn't. Root and path are both resolved this way, so a link inside the root that leads
  // elsewhere is judged by its target.
  const stdfs::path real_root = stdfs::weakly_canonical(stdfs::absolute(base::TrimSpace(root), ec), ec);
  if (ec) return base::Err("uploads: resolve root: {}", ec.message());
  const stdfs::path real = stdfs::weakly_canonical(path, ec);
  if (ec) return base::Err("uploads: resolve path: {}", ec.message());
  // Compares whole path elements: for root /data/up, /data/up2 gives "../up2" and is refused,
  // where a plain prefix test would let it in. The root itself gives "." and is accepted.
  const stdfs::path rel = real.lexically_relative(real_root);
  if (rel.empty() || *rel.begin() == "..") return base::Err("uploads: path outside {}", real_root.string());
  // Returns the resolved path, which differs from the one in text where links were followed.
  return real.string();
}

}  // namespace brindell::service::work::uploads
