// The document cache's building blocks: what identifies one conversion input
// (content hash and converter), the entry ids and file names made from it,
// the manifest each entry keeps, the containment test that keeps every path
// taken from an entry inside its folder, and the collection of a document's
// image files. SummaryService (service.h) puts them together into lookup,
// locking and re-opening by id.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"
#include "base/text/time.h"
#include "service/summary/records/records.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::runtime {
class Runtime;
}  // namespace brindell::runtime

namespace brindell::service::summary {

inline constexpr int kDocumentCacheSchemaVersion = 1;
inline constexpr std::string_view kDocumentManifestName = "manifest.json";
// The largest manifest read: one that held its Markdown inline, escaped,
// within the text bound, with room for the rest of the record.
inline constexpr std::uint64_t kDocumentManifestLimit = (8u << 20) + (1u << 20);

// One conversion input: the same bytes through the same converter give the
// same entry, whatever the file was called.
struct documentCacheSource {
  int SchemaVersion = kDocumentCacheSchemaVersion;
  std::string Parser;  // "mineru", "text", "ebook"
  std::string ParserVersion;
  std::string SourceSHA256;  // 64 lower-case hex digits
  std::int64_t SourceSize = 0;
  std::string SourceExt;  // ".pdf": trimmed, lower-case; empty without one
  std::string OriginalFileName;
};

// The stored form of an entry: the source, when it was written, and the result.
struct documentCacheManifest {
  documentCacheSource Source;
  base::Time CreatedAt;
  base::Time GeneratedAt;
  DocInfo Doc;

  // Same converter and bytes (the extension compared ignoring case); the file name is not compared.
  bool matches(const documentCacheSource& source) const;
};

// The manifest as stored: the source's keys, the two times (UTC, nanoseconds),
// then the DocInfo's keys at the same level but the Markdown, which the
// entry's Markdown file holds. Manifests written with it inline still read.
base::OrderedJson documentManifestJSON(const documentCacheManifest& manifest);
// Reads a stored manifest leniently; an error only when the text is no JSON object.
base::Result<documentCacheManifest> parseDocumentManifest(std::string_view text);

// The extension of a file name from its last dot, unless a slash follows it;
// trimmed and lower-case.
std::string documentSourceExtension(std::string_view file_name);
// The source of the document-parse runtime's road.
documentCacheSource newDocumentCacheSource(std::string_view file_name, std::string_view data,
                                           std::string_view parser_version);
// The runtime's version for the source: its current, latest or plain
// version, the first that is not blank; empty without a runtime.
std::string documentParserRuntimeVersion(runtime::Runtime* rt);

// "doc-v1-<parser>-<version>-<ext>-<sha256>".
std::string documentCacheID(const documentCacheSource& source);
// Trimmed, runs outside [A-Za-z0-9._-] made one "_", "._-" stripped from both ends.
std::string safeDocumentCacheIDPart(std::string_view part);
// "<safe base name without extension>.md", or "document.md".
std::string safeDocumentMarkdownName(std::string_view file_name);

// Writes "manifest.json" into entry_dir with both times set to now.
base::Status writeDocumentManifest(const std::filesystem::path& entry_dir, const DocInfo& doc,
                                   const documentCacheSource& source);

// True iff target is base or lies below it once both are made absolute and
// their symbolic links resolved; false when either cannot be resolved.
bool pathWithin(const std::filesystem::path& base, const std::filesystem::path& target);

// The targets of the Markdown's local image references, in order: no URLs,
// no "data:" and no absolute paths.
std::vector<std::string> localMarkdownImageRefs(std::string_view markdown);
// The document's files: its local image references that resolve inside
// asset_dir and every file of asset_dir's "images" folder, ordered by Ref.
std::vector<DocAsset> collectDocumentAssets(std::string_view markdown, const std::filesystem::path& asset_dir);
// True iff a local image reference names no file below asset_dir.
bool hasMissingMarkdownImageRefs(std::string_view markdown, const std::filesystem::path& asset_dir);
// The media type of a file by its extension; "application/octet-stream" when unknown.
std::string documentAssetMime(const std::filesystem::path& path);

// The last path element of name ("/" and "\" both separate).
std::string_view documentBaseName(std::string_view name);
// path as text with forward slashes.
std::string documentSlashPath(const std::filesystem::path& path);
// The file, read into one buffer of its size (growing a buffer as it fills
// copies it again), up to max bytes; *cut (when given) says whether it holds more.
base::Result<std::string> readDocumentCacheFile(const std::filesystem::path& path,
                                                std::uint64_t max = UINT64_MAX, bool* cut = nullptr);
// A path read back from a record, cleaned; empty cleans to ".".
std::filesystem::path documentCleanPath(std::string_view path);

}  // namespace brindell::service::summary
