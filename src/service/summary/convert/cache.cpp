/*
 * Gives a conversion input a stable identity and keeps the record and files stored under it.
 * newDocumentCacheSource hashes the bytes, documentCacheID builds the entry's name from the
 * result, and writeDocumentManifest stores the source beside the DocInfo; later
 * parseDocumentManifest and matches() tell whether that entry answers the same input. For the
 * entry's images, references scanned out of the Markdown are cleaned into paths below the asset
 * folder, and a stat decides which of them are files. The functions share no mutable state and
 * need no setup call.
 */
#include "service/summary/convert/cache.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "config/paths.h"
#include "runtime/contract/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <utility>

namespace brindell::service::summary {

namespace fs = std::filesystem;

// A stored manifest carries the source under these keys. After a rename, an older entry reads back
// with that field at its default, and matches() turns it down wherever that default differs from
// the input's value.
template <class V>
void Fields(V& v, documentCacheSource& r) {
  v("schema_version", r.SchemaVersion);
  v("parser", r.Parser);
  v("parser_version", r.ParserVersion);
  v("source_sha256", r.SourceSHA256);
  v("source_size", r.SourceSize);
  v("source_ext", r.SourceExt);
  v("original_file_name", r.OriginalFileName);
}

bool documentCacheManifest::matches(const documentCacheSource& source) const {
  // An equal id does not replace this test: documentCacheID turns the versions "v 1/2" and "v_1_2"
  // into the same "v_1_2", while here the stored strings themselves are compared.
  return Source.SchemaVersion == source.SchemaVersion && Source.Parser == source.Parser &&
         Source.ParserVersion == source.ParserVersion && Source.SourceSHA256 == source.SourceSHA256 &&
         Source.SourceSize == source.SourceSize && base::EqualFold(Source.SourceExt, source.SourceExt);
}

base::OrderedJson documentManifestJSON(const documentCacheManifest& manifest) {
  base::OrderedJson j = base::RecordToJSON(manifest.Source);
  j["created_at"] = manifest.CreatedAt.UTC().FormatRFC3339Nano();
  j["generated_at"] = manifest.GeneratedAt.UTC().FormatRFC3339Nano();
  base::OrderedJson doc = manifest.Doc;
  // The Markdown lives once, in the file "md_path" names.
  doc.erase("markdown");
  // These keys land beside the source's and are written last, so a DocInfo key with the name of a
  // source key or a time would overwrite it.
  for (auto& [key, value] : doc.items()) j[key] = std::move(value);
  return j;
}

base::Result<documentCacheManifest> parseDocumentManifest(std::string_view text) {
  base::Result<base::Json> parsed = base::ParseJSON(text);
  if (!parsed) return tl::unexpected(parsed.error());
  // Valid JSON such as "[]" or "3" gets past the parser, but the field reads below need an object.
  if (!parsed->is_object()) return base::Err("document cache manifest is not an object");
  documentCacheManifest manifest;
  // The struct's default is the current schema version; zeroed first, a manifest without
  // "schema_version" cannot pass for a current one in matches().
  manifest.Source.SchemaVersion = 0;
  base::ReadJSONLenient(*parsed, manifest.Source);
  base::ReadFieldLenient(*parsed, "created_at", manifest.CreatedAt);
  base::ReadFieldLenient(*parsed, "generated_at", manifest.GeneratedAt);
  // The stored Markdown is only a copy of the entry's Markdown file, which the
  // readers take instead; copying a large one out of the value costs as much
  // as reading it.
  parsed->erase("markdown");
  from_json(*parsed, manifest.Doc);
  return manifest;
}

std::string documentSourceExtension(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = file_name.substr(dot);
  // In "dir.v2/notes" the last dot belongs to the folder and yields ".v2/notes"; the slash shows
  // that the file itself has no extension.
  if (ext.find_first_of("/\\") != std::string_view::npos) return {};
  return base::ToLower(base::TrimSpace(ext));
}

documentCacheSource newDocumentCacheSource(std::string_view file_name, std::string_view data,
                                           std::string_view parser_version) {
  documentCacheSource source;
  source.SchemaVersion = kDocumentCacheSchemaVersion;
  source.Parser = "mineru";
  // Trimmed here because matches() compares versions exactly: " 2.1.0 " and "2.1.0" have to be one
  // version.
  source.ParserVersion = base::TrimmedCopy(parser_version);
  source.SourceSHA256 = base::Sha256Hex(data);
  source.SourceSize = static_cast<std::int64_t>(data.size());
  source.SourceExt = documentSourceExtension(file_name);
  source.OriginalFileName = std::string(file_name);
  return source;
}

std::string documentParserRuntimeVersion(runtime::Runtime* rt) {
  if (rt == nullptr) return {};
  const runtime::RuntimeInfo info = rt->GetInfo();
  for (const std::string* v : {&info.CurrentVersion, &info.LatestVersion, &info.Version}) {
    if (!base::IsBlank(*v)) return base::TrimmedCopy(*v);
  }
  return {};
}

namespace {

// Plain ASCII ranges do not depend on the locale and turn down every byte of a multi-byte UTF-8
// character.
bool documentIDCharAllowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// Puts a word where cleaning left nothing, so an id has no empty field between two dashes and a
// file name is never a bare ".md". The stripping is done before the call.
std::string stripOrDefault(std::string part, std::string_view fallback) {
  if (part.empty()) return std::string(fallback);
  return part;
}

}  // namespace

std::string safeDocumentCacheIDPart(std::string_view part) {
  std::string_view trimmed = base::TrimSpace(part);
  std::string out;
  out.reserve(trimmed.size());
  bool in_run = false;
  for (char c : trimmed) {
    if (documentIDCharAllowed(c)) {
      out += c;
      // Only replaced characters form a run; an allowed one ends it. "--draft (2)--" becomes
      // "--draft_2_--" here, and the strip below leaves "draft_2".
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  // Stripping both ends means the result can be neither "." nor ".." and never starts with a dot;
  // a part made only of these characters comes back empty, which callers replace where they need a
  // word.
  const std::size_t first = out.find_first_not_of("._-");
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of("._-");
  return out.substr(first, last - first + 1);
}

std::string documentCacheID(const documentCacheSource& source) {
  std::string_view ext = source.SourceExt;
  if (base::HasPrefix(ext, ".")) ext.remove_prefix(1);
  return fmt::format("doc-v{}-{}-{}-{}-{}", source.SchemaVersion, safeDocumentCacheIDPart(source.Parser),
                     stripOrDefault(safeDocumentCacheIDPart(source.ParserVersion), "unknown"),
                     stripOrDefault(safeDocumentCacheIDPart(ext), "noext"), source.SourceSHA256);
}

// Trailing separators go first, so "a/b/" gives "b" and a name of separators alone gives an empty
// view. The result points into the caller's text and must not outlive it.
std::string_view documentBaseName(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  const std::size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  return name;
}

std::string safeDocumentMarkdownName(std::string_view file_name) {
  std::string_view base_name = base::TrimSpace(documentBaseName(file_name));
  // Only the last extension goes: "x.y.txt" keeps "x.y". In ".env" the dot comes first, nothing is
  // left, and the name falls back to "document".
  if (const std::size_t dot = base_name.rfind('.'); dot != std::string_view::npos) {
    base_name = base_name.substr(0, dot);
  }
  return stripOrDefault(safeDocumentCacheIDPart(base_name), "document") + ".md";
}

base::Status writeDocumentManifest(const fs::path& entry_dir, const DocInfo& doc, const documentCacheSource& source) {
  documentCacheManifest manifest;
  manifest.Source = source;
  manifest.CreatedAt = base::Time::Now().UTC();
  // One clock reading serves both times, so they are equal in a newly written manifest.
  manifest.GeneratedAt = manifest.CreatedAt;
  manifest.Doc = doc;
  return base::WriteFileAtomic(entry_dir / kDocumentManifestName,
                               base::EncodeJSONIndent(documentManifestJSON(manifest)), 0644);
}

namespace {

// Absolute, links resolved, without a trailing separator.
bool resolvedDocumentPath(const fs::path& path, fs::path* out) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return false;
  // The weak form accepts a path whose last parts do not exist yet: links are resolved in the part
  // that exists and the rest is normalised as text.
  fs::path resolved = fs::weakly_canonical(abs, ec);
  if (ec) return false;
  resolved = resolved.lexically_normal();
  // "/a/b/" iterates with an empty last element, which would make pathWithin miss "/a/b/c". The
  // root has no relative path and keeps its slash.
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  *out = std::move(resolved);
  return true;
}

}  // namespace

bool pathWithin(const fs::path& base, const fs::path& target) {
  fs::path b;
  fs::path t;
  if (!resolvedDocumentPath(base, &b) || !resolvedDocumentPath(target, &t)) return false;
  auto ti = t.begin();
  // Whole elements are compared, not characters, so "/a/b" does not contain "/a/bc". The end test
  // comes before ti is read or advanced, which covers a target shorter than the base.
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ti) {
    if (ti == t.end() || *bi != *ti) return false;
  }
  return true;
}

std::vector<std::string> localMarkdownImageRefs(std::string_view md) {
  // The pattern "!\[[^\]]*\]\(([^)]+)\)" scanned by hand: neither class can
  // hold its closing character, so the first "]" and the first ")" are the
  // only candidates and one pass finds every match.
  // Many openings may share one "]" ahead, so the search is kept and reused
  // while it still lies ahead, and with no ")" left no later opening can match.
  std::vector<std::string> refs;
  std::size_t i = 0;
  std::size_t next_close = 0;  // the first "]" at or after some earlier i + 2
  while (i + 1 < md.size()) {
    if (md[i] != '!' || md[i + 1] != '[') {
      ++i;
      continue;
    }
    if (next_close < i + 2) next_close = md.find(']', i + 2);
    const std::size_t close = next_close;
    if (close == std::string_view::npos) break;
    if (close + 1 >= md.size() || md[close + 1] != '(') {
      // One step only, since another opening may start inside the text just looked at: in "![a]
      // ![b](c)" the second one still has to be found.
      ++i;
      continue;
    }
    const std::size_t end = md.find(')', close + 2);
    if (end == std::string_view::npos) break;
    // The pattern wants at least one character between the parentheses, so "![]()" is no match.
    if (end == close + 2) {
      ++i;
      continue;
    }
    std::string_view target = md.substr(close + 2, end - close - 2);
    // Moved past the ")" before the target is judged, so a rejected target is not scanned again.
    i = end + 1;
    // The cut at the first space drops a title: from a.png "Title" only a.png stays. A target that
    // starts with a space ends up empty and is skipped.
    target = base::TrimSpace(target.substr(0, target.find(' ')));
    if (target.empty() || base::Contains(target, "://") || base::HasPrefix(target, "data:") || target.front() == '/') {
      continue;
    }
    refs.emplace_back(target);
  }
  return refs;
}

base::Result<std::string> readDocumentCacheFile(const fs::path& path, std::uint64_t max, bool* cut) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError(fmt::format("open {}", path.string()), errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // The size is only a hint for the buffer. The loop reads to the end of the file or to max,
    // even when fstat fails or reports zero.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max)));
  }
  if (cut != nullptr) *cut = false;
  char buf[65536];
  while (true) {
    if (out.size() >= max) {
      // One byte more tells a file that holds more.
      if (cut != nullptr) *cut = ::read(fd, buf, 1) > 0;
      break;
    }
    // Asking for no more than what is left under max keeps out from ever growing past it.
    const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, max - out.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may set errno itself.
      const int e = errno;
      ::close(fd);
      return base::Err(base::ErrnoError(fmt::format("read {}", path.string()), e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

fs::path documentCleanPath(std::string_view path) { return fs::path(config::CleanPath(path)); }

std::string documentSlashPath(const fs::path& path) { return path.string(); }

namespace {

std::string_view trimDocumentQuotes(std::string_view s) {
  const std::size_t first = s.find_first_not_of("\"'");
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of("\"'");
  return s.substr(first, last - first + 1);
}

// The reference as a path below the asset folder, or empty when it climbs out.
std::string documentRefRelative(std::string_view ref) {
  std::string cleaned = config::CleanPath(trimDocumentQuotes(ref));
  // Judged after cleaning, when a climb shows at the front: "a/../../x.png" has become "../x.png",
  // while "a/../b.png" is plain "b.png".
  if (base::HasPrefix(cleaned, "..")) return {};
  return cleaned;
}

// True iff path names something that is no folder; its size in *size.
bool documentFileStat(const fs::path& path, std::int64_t* size) {
  struct stat st {};
  // stat follows links: a link to a file counts with its target's size, and a dangling one fails.
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  if (size != nullptr) *size = static_cast<std::int64_t>(st.st_size);
  return true;
}

}  // namespace

std::string documentAssetMime(const fs::path& path) {
  static const std::map<std::string, std::string, std::less<>> kMimeByExtension = {
      {".gif", "image/gif"}, {".jpeg", "image/jpeg"},   {".jpg", "image/jpeg"},
      {".png", "image/png"}, {".svg", "image/svg+xml"}, {".webp", "image/webp"},
  };
  auto it = kMimeByExtension.find(base::ToLower(path.extension().string()));
  return it == kMimeByExtension.end() ? "application/octet-stream" : it->second;
}

std::vector<DocAsset> collectDocumentAssets(std::string_view markdown, const fs::path& asset_dir) {
  const std::string dir = config::CleanPath(asset_dir.string());
  std::vector<DocAsset> assets;
  std::map<std::string, std::size_t> by_key;
  auto offer = [&](std::string_view ref, const std::string& path) {
    ref = base::TrimSpace(trimDocumentQuotes(ref));
    if (ref.empty()) return;
    const std::string cleaned = config::CleanPath(path);
    std::int64_t size = 0;
    if (!documentFileStat(cleaned, &size)) return;
    // Keyed by the cleaned path, so an image that is both referenced and found in the folder is
    // listed once. References are offered first, so the Markdown's own spelling, such as
    // "./images/a.png", stays as Ref.
    if (!by_key.emplace(cleaned, assets.size()).second) return;
    assets.push_back(DocAsset{std::string(ref), cleaned, documentAssetMime(cleaned), size});
  };
  for (const std::string& ref : localMarkdownImageRefs(markdown)) {
    const std::string rel = documentRefRelative(ref);
    if (rel.empty()) continue;
    offer(ref, config::JoinPath(dir, rel));
  }
  const std::string images = config::JoinPath(dir, "images");
  std::vector<std::string> names;
  std::error_code ec;
  // Without an images folder ec is set at once and the loop does not run; an error midway ends the
  // listing and keeps the names gathered so far.
  for (fs::directory_iterator it(images, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // The link itself is looked at here, so a link to a folder gets through and is dropped by the
    // stat in offer.
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting makes the offers repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) offer("images/" + name, config::JoinPath(images, name));
  std::stable_sort(assets.begin(), assets.end(), [](const DocAsset& a, const DocAsset& b) { return a.Ref < b.Ref; });
  return assets;
}

bool hasMissingMarkdownImageRefs(std::string_view markdown, const fs::path& asset_dir) {
  const std::string dir = config::CleanPath(asset_dir.string());
  for (const std::string& ref : localMarkdownImageRefs(markdown)) {
    const std::string rel = documentRefRelative(ref);
    // A reference that climbs out is passed over and does not count as missing.
    if (rel.empty()) continue;
    // A folder under the referenced name counts as missing too, because documentFileStat accepts
    // no folders.
    if (!documentFileStat(config::JoinPath(dir, rel), nullptr)) return true;
  }
  return false;
}

}  // namespace brindell::service::summary
