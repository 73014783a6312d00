/*
 * Finds, reads and trims the on-disk cache of parsed documents, in which each entry is a folder
 * with a manifest. Reading takes two paths: loadValidDocumentCache compares an entry with its
 * source and treats any mismatch as a miss, while LoadCachedDocument opens an entry by id or by
 * path and reports errors. Both accept only paths inside the cache. The manifest's modification
 * time serves as the time of last use, set after a read and used by trimming to order removals.
 * Locks keyed by folder name keep trimming away from entries in use.
 */
#include "service/summary/service.h"

#include "base/file.h"
#include "base/text/text.h"
#include "config/config.h"
#include "config/paths.h"
#include "logger/logger.h"
#include "service/summary/convert/bounds.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

namespace brindell::service::summary {

namespace fs = std::filesystem;

SummaryService::SummaryService(std::string data_dir, std::shared_ptr<logger::Logger> logger,
                               std::shared_ptr<config::ConfigInterface> config,
                               std::shared_ptr<manager::InferenceManager> inference_manager,
                               std::shared_ptr<SummaryJSONClient> json_client, PipelineConfig pipeline_cfg)
    : dataDir_(std::move(data_dir)),
      logger_(std::move(logger)),
      config_(std::move(config)),
      inferenceManager_(std::move(inference_manager)),
      jsonClient_(std::move(json_client)),
      pipelineCfg_(pipeline_cfg) {}

SummaryService::~SummaryService() = default;

namespace {

// The operating system's per-user cache folder: $XDG_CACHE_HOME, else ~/.cache.
std::string userCacheDirForDocuments() {
  // A variable that is set but empty counts as unset.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') return xdg;
  base::Result<std::string> home = config::UserHomeDir();
  // Empty text tells documentCacheRoot to go on to the temporary folder.
  if (!home || home->empty()) return {};
  return config::JoinPath(*home, ".cache");
}

// What one trim notes about each folder before it decides which to remove.
struct cacheEntryUse {
  fs::path dir;
  std::uint64_t bytes = 0;
  std::int64_t used_ns = 0;  // the manifest's modification time; 0 without one
};

// Every regular file below dir, links not followed.
std::uint64_t documentCacheEntryBytes(const fs::path& dir) {
  std::uint64_t bytes = 0;
  std::error_code ec;
  // Folders without read permission are skipped; any other error ends the walk, and the sum so far
  // is returned.
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += static_cast<std::uint64_t>(st.st_size);
  }
  return bytes;
}

}  // namespace

// Marks an entry as just used by setting its manifest's times. The result is ignored: without a
// manifest nothing is created, and the entry keeps counting as oldest.
void SummaryService::touchDocumentCacheEntry(const fs::path& entry_dir) const {
  const std::int64_t ns = documentCacheNow_().UnixNano();
  // Splits nanoseconds into seconds and a rest, so 1500000000 becomes 1 s and 500000000 ns; the
  // pair is given for access and modification time alike.
  const struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  (void)::utimensat(AT_FDCWD, (entry_dir / kDocumentManifestName).c_str(), times, 0);
}

// Removes the least recently used entries until the total fits the limit. With a limit of 100 and
// entries of 60, 30 and 40, oldest first, the total of 130 falls to 70 after the first removal and
// the loop stops. Kept and locked entries still count, so the total may stay above the limit.
void SummaryService::trimDocumentCache(const fs::path& keep) const {
  std::lock_guard trim(documentCacheTrimMu_);
  const fs::path root = documentCacheRoot();
  std::vector<cacheEntryUse> entries;
  std::uint64_t total = 0;
  std::error_code ec;
  // A root that does not exist sets ec, so the loop is skipped and nothing is trimmed.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Looks at the link itself, so a link to a folder is no entry; loose files are passed over and
    // not counted.
    if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
    cacheEntryUse e{it->path(), documentCacheEntryBytes(it->path()), 0};
    struct stat st {};
    // An entry without a manifest keeps time 0 and is therefore among the first to go.
    if (::stat((e.dir / kDocumentManifestName).c_str(), &st) == 0) {
      e.used_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    total += e.bytes;
    entries.push_back(std::move(e));
  }
  if (total <= documentCacheLimit_) return;
  std::sort(entries.begin(), entries.end(),
            [](const cacheEntryUse& a, const cacheEntryUse& b) { return a.used_ns < b.used_ns; });
  for (const cacheEntryUse& e : entries) {
    if (total <= documentCacheLimit_) break;
    // An entry being converted or read is held by its lock: it stays; one
    // that is free is held while it goes, so no conversion begins in it.
    if (e.dir == keep || !pathWithin(root, e.dir)) continue;
    // Trying instead of waiting keeps a long conversion from stalling the trim. The key is the
    // folder name, the same text LoadCachedDocument locks.
    auto held = documentCacheLocks_.TryLock(e.dir.filename().string());
    if (!held) continue;
    std::error_code removed;
    fs::remove_all(e.dir, removed);
    // A failed removal frees nothing in the count, so the loop goes on to the next entry. The
    // total is unsigned, and the minimum keeps it from wrapping below 0.
    if (!removed) total -= std::min(total, e.bytes);
  }
}

// Takes the first usable place in turn: the configured cache folder, the data folder, the user's
// cache folder, the temporary folder. It is worked out on each call, so a changed setting moves
// the root at once.
fs::path SummaryService::documentCacheRoot() const {
  if (config_ != nullptr) {
    const std::string dir = config_->GetCacheDir();
    if (!base::IsBlank(dir)) return config::JoinPath(dir, "documents");
  }
  if (!base::IsBlank(dataDir_)) return config::JoinPath(dataDir_, "cache/documents");
  if (const std::string dir = userCacheDirForDocuments(); !base::IsBlank(dir)) {
    return config::JoinPath(dir, "brindell/documents");
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return config::JoinPath(tmp.string(), "brindell/documents");
}

// The entry stays locked for as long as the returned guard lives. Trimming respects it only if
// cache_id is the entry's folder name.
base::KeyedMutex::Guard SummaryService::lockDocumentCache(const std::string& cache_id) {
  return documentCacheLocks_.Lock(cache_id);
}

// Takes no lock itself. Every failed check returns nullopt, without saying which one it was.
std::optional<DocInfo> SummaryService::loadValidDocumentCache(const fs::path& entry_dir,
                                                              const documentCacheSource& source) const {
  const fs::path manifest_path = entry_dir / kDocumentManifestName;
  if (!pathWithin(documentCacheRoot(), manifest_path)) return std::nullopt;
  bool cut = false;
  base::Result<std::string> text = readDocumentCacheFile(manifest_path, kDocumentManifestLimit, &cut);
  // A manifest longer than its limit is refused, since its beginning alone would not be whole
  // JSON.
  if (!text || cut) return std::nullopt;
  base::Result<documentCacheManifest> manifest = parseDocumentManifest(*text);
  if (!manifest || !manifest->matches(source)) return std::nullopt;

  DocInfo doc = std::move(manifest->Doc);
  const std::string id = documentCacheID(source);
  // A manifest without an id is given the one computed from the source; one with a different id is
  // a miss.
  if (base::IsBlank(doc.DocumentCacheID)) doc.DocumentCacheID = id;
  if (doc.DocumentCacheID != id) return std::nullopt;

  // Stored paths are relative to the entry or absolute; either way they must
  // stay inside it.
  auto resolve = [&](const std::string& stored) {
    fs::path p = documentCleanPath(stored);
    if (p.is_relative()) p = documentCleanPath((entry_dir / p).string());
    return p;
  };
  const fs::path md_path = resolve(doc.MDPath);
  if (!pathWithin(entry_dir, md_path)) return std::nullopt;
  // Markdown that is too long or blank is a miss here, whereas LoadCachedDocument shortens long
  // text and returns it.
  base::Result<std::string> markdown = readDocumentCacheFile(md_path, kDocumentTextBound, &cut);
  if (!markdown || cut || base::IsBlank(*markdown)) return std::nullopt;

  const fs::path asset_dir = resolve(doc.AssetDir);
  if (!pathWithin(entry_dir, asset_dir)) return std::nullopt;
  if (hasMissingMarkdownImageRefs(*markdown, asset_dir)) return std::nullopt;

  for (const DocAsset& asset : doc.Assets) {
    // Asset paths must already be absolute; unlike the Markdown path they are not resolved against
    // the entry.
    const fs::path p = documentCleanPath(asset.Path);
    if (!p.is_absolute() || !pathWithin(entry_dir, p)) return std::nullopt;
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) return std::nullopt;
  }

  doc.Markdown = std::move(*markdown);
  doc.MDPath = documentSlashPath(md_path);
  doc.AssetDir = documentSlashPath(asset_dir);
  // The stored list served only for the checks above; the returned one is collected afresh from
  // the Markdown and its folder.
  doc.Assets = collectDocumentAssets(doc.Markdown, asset_dir);
  if (doc.CharCount == 0) doc.CharCount = static_cast<int>(base::RuneCount(doc.Markdown));
  return doc;
}

// With an id the manifest leads to the Markdown, and the hint counts only if the manifest has no
// path. Without an id the hint alone decides. An id whose manifest cannot be read is an error even
// when a hint is given.
base::Result<DocInfo> SummaryService::LoadCachedDocument(std::string_view cache_id,
                                                         std::string_view md_path_hint) const {
  const fs::path root = documentCacheRoot();
  DocInfo doc;
  const std::string id = base::TrimmedCopy(cache_id);
  // The entry is held while it is read, so a trim cannot take it away
  // meanwhile, and marked as used once it has been: it is the entry named,
  // or without a name the one the hinted file lies in.
  std::string entry = id;
  std::optional<base::KeyedMutex::Guard> entry_lock;
  if (!id.empty()) {
    // The id must be one plain folder name: "a/b", ".", ".." and anything starting with ".." are
    // refused before a path is built from it.
    if (config::CleanPath(id) != id || id.find_first_of("/\\") != std::string::npos || id == "." ||
        base::HasPrefix(id, "..")) {
      return base::Err("invalid document cache id");
    }
    const fs::path manifest_path = root / id / kDocumentManifestName;
    if (!pathWithin(root, manifest_path)) return base::Err("document cache id is outside document cache");
    entry_lock.emplace(documentCacheLocks_.Lock(id));
    bool cut = false;
    base::Result<std::string> text = readDocumentCacheFile(manifest_path, kDocumentManifestLimit, &cut);
    if (!text) return base::WrapErr(text.error(), "document cache manifest not found: {}");
    if (cut) return base::Err("invalid document cache manifest: larger than {} bytes", kDocumentManifestLimit);
    base::Result<documentCacheManifest> manifest = parseDocumentManifest(*text);
    if (!manifest) return base::WrapErr(manifest.error(), "invalid document cache manifest: {}");
    doc = std::move(manifest->Doc);
  }
  if (base::IsBlank(doc.MDPath)) doc.MDPath = std::string(md_path_hint);
  if (base::IsBlank(doc.MDPath)) return base::Err("markdown path is empty");

  fs::path md_path = documentCleanPath(doc.MDPath);
  if (md_path.is_relative()) md_path = documentCleanPath((root / md_path).string());
  if (!pathWithin(root, md_path)) return base::Err("markdown path is outside document cache");
  if (!entry_lock) {
    // For root/ab12/doc.md the inner path has two parts, so the entry is "ab12". A file directly
    // below the root has one part and is read without a lock or a mark of use.
    const fs::path inside = md_path.lexically_relative(root);
    if (std::distance(inside.begin(), inside.end()) > 1) {
      entry = inside.begin()->string();
      entry_lock.emplace(documentCacheLocks_.Lock(entry));
    }
  }
  // An earlier run's entry may hold more than the bound; what is read of it
  // stays within, cut on a character boundary: the bytes past the bound
  // finish the character it falls in.
  constexpr std::uint64_t kCharacterTail = 3;
  // UTF-8 uses at most 4 bytes for a character, so one that starts on the last byte within the
  // bound needs up to 3 more.
  base::Result<std::string> markdown = readDocumentCacheFile(md_path, kConvertedTextBound + kCharacterTail);
  if (!markdown) return base::WrapErr(markdown.error(), "document markdown not found: {}");
  if (auto [kept, cut] = boundDocumentText(*markdown); cut) {
    markdown->resize(kept.size());
    appendTextLeftOutNote(*markdown);
    // The stored count no longer fits the shortened text; 0 makes it be counted again below, with
    // the added note included.
    doc.CharCount = 0;
  }
  // Comes after the read, so a failed lookup does not make an entry look recently used.
  if (!entry.empty()) touchDocumentCacheEntry(root / entry);

  doc.Markdown = std::move(*markdown);
  doc.MDPath = documentSlashPath(md_path);
  const fs::path md_dir = md_path.parent_path();
  if (base::IsBlank(doc.AssetDir)) doc.AssetDir = documentSlashPath(md_dir);
  if (doc.CharCount == 0) doc.CharCount = static_cast<int>(base::RuneCount(doc.Markdown));
  // A list from the manifest is returned as stored; only an empty one is collected from the
  // Markdown's folder.
  if (doc.Assets.empty()) doc.Assets = collectDocumentAssets(doc.Markdown, md_dir);
  return doc;
}

}  // namespace brindell::service::summary
