#include "service/summary/service.h"

#include "base/file.h"
#include "base/text/text.h"
#include "config/config.h"
#include "config/paths.h"
#include "logger/logger.h"

#include <cstdlib>
#include <system_error>
#include <utility>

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
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') return xdg;
  base::Result<std::string> home = config::UserHomeDir();
  if (!home || home->empty()) return {};
  return config::JoinPath(*home, ".cache");
}

}  // namespace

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

base::KeyedMutex::Guard SummaryService::lockDocumentCache(const std::string& cache_id) {
  return documentCacheLocks_.Lock(cache_id);
}

std::optional<DocInfo> SummaryService::loadValidDocumentCache(const fs::path& entry_dir,
                                                              const documentCacheSource& source) const {
  const fs::path manifest_path = entry_dir / kDocumentManifestName;
  if (!pathWithin(documentCacheRoot(), manifest_path)) return std::nullopt;
  base::Result<std::string> text = readDocumentCacheFile(manifest_path);
  if (!text) return std::nullopt;
  base::Result<documentCacheManifest> manifest = parseDocumentManifest(*text);
  if (!manifest || !manifest->matches(source)) return std::nullopt;

  DocInfo doc = std::move(manifest->Doc);
  const std::string id = documentCacheID(source);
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
  base::Result<std::string> markdown = readDocumentCacheFile(md_path);
  if (!markdown || base::IsBlank(*markdown)) return std::nullopt;

  const fs::path asset_dir = resolve(doc.AssetDir);
  if (!pathWithin(entry_dir, asset_dir)) return std::nullopt;
  if (hasMissingMarkdownImageRefs(*markdown, asset_dir)) return std::nullopt;

  for (const DocAsset& asset : doc.Assets) {
    const fs::path p = documentCleanPath(asset.Path);
    if (!p.is_absolute() || !pathWithin(entry_dir, p)) return std::nullopt;
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) return std::nullopt;
  }

  doc.Markdown = std::move(*markdown);
  doc.MDPath = documentSlashPath(md_path);
  doc.AssetDir = documentSlashPath(asset_dir);
  doc.Assets = collectDocumentAssets(doc.Markdown, asset_dir);
  if (doc.CharCount == 0) doc.CharCount = static_cast<int>(base::RuneCount(doc.Markdown));
  return doc;
}

base::Result<DocInfo> SummaryService::LoadCachedDocument(std::string_view cache_id,
                                                         std::string_view md_path_hint) const {
  const fs::path root = documentCacheRoot();
  DocInfo doc;
  const std::string id = base::TrimmedCopy(cache_id);
  if (!id.empty()) {
    if (config::CleanPath(id) != id || id.find_first_of("/\\") != std::string::npos || id == "." ||
        base::HasPrefix(id, "..")) {
      return base::Err("invalid document cache id");
    }
    const fs::path manifest_path = root / id / kDocumentManifestName;
    if (!pathWithin(root, manifest_path)) return base::Err("document cache id is outside document cache");
    base::Result<std::string> text = readDocumentCacheFile(manifest_path);
    if (!text) return base::WrapErr(text.error(), "document cache manifest not found: {}");
    base::Result<documentCacheManifest> manifest = parseDocumentManifest(*text);
    if (!manifest) return base::WrapErr(manifest.error(), "invalid document cache manifest: {}");
    doc = std::move(manifest->Doc);
  }
  if (base::IsBlank(doc.MDPath)) doc.MDPath = std::string(md_path_hint);
  if (base::IsBlank(doc.MDPath)) return base::Err("markdown path is empty");

  fs::path md_path = documentCleanPath(doc.MDPath);
  if (md_path.is_relative()) md_path = documentCleanPath((root / md_path).string());
  if (!pathWithin(root, md_path)) return base::Err("markdown path is outside document cache");
  base::Result<std::string> markdown = readDocumentCacheFile(md_path);
  if (!markdown) return base::WrapErr(markdown.error(), "document markdown not found: {}");

  doc.Markdown = std::move(*markdown);
  doc.MDPath = documentSlashPath(md_path);
  const fs::path md_dir = md_path.parent_path();
  if (base::IsBlank(doc.AssetDir)) doc.AssetDir = documentSlashPath(md_dir);
  if (doc.CharCount == 0) doc.CharCount = static_cast<int>(base::RuneCount(doc.Markdown));
  if (doc.Assets.empty()) doc.Assets = collectDocumentAssets(doc.Markdown, md_dir);
  return doc;
}

}  // namespace brindell::service::summary
