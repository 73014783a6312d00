// The rules that tie a model manifest to its folder on disk: folder names,
// placeholders, archives, path containment and the file check that decides
// whether a folder holds a complete install. Used by the base's model install
// and uninstall, the installed-model scan and the catalogue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "manifest/records.h"

namespace brindell::runtime {

// Suffix of a file the downloader is still writing.
inline constexpr std::string_view kDownloadingSuffix = ".downloading";

// The model's folder name: each of : / \ * ? " < > | becomes "_"; nothing else changes.
std::string cleanModelName(std::string_view name);

// True iff a skipped (size 0, no URL) entry stands for a folder rather than an empty file.
bool isDownloadDirectoryPlaceholder(const manifest::DownloadSource& source, std::string_view file_name);

// True iff the entry is an archive by its type or its file name's ending.
bool isArchiveDownloadSource(const manifest::DownloadSource& source, std::string_view file_name);

// The absolute path of rel below dir; fails with "empty file path",
// "invalid relative file path" or "file path escapes model install directory".
base::Result<std::string> safeJoinModelInstallPath(const std::string& dir, std::string_view rel);

// True iff a file below dir ends with ".downloading" and is not a completed
// zero-byte marker (a zero-byte partial beside a zero-byte final file).
bool hasDownloadingFile(const std::string& dir);

// One file an installed model folder must or may hold.
struct modelManifestFileRequirement {
  std::string Path;                 // relative to the model folder, trimmed
  std::optional<std::int64_t> Size;  // absent: any size
  bool Required = false;
};

struct ModelFileRequirementCandidates {
  std::map<std::string, std::vector<modelManifestFileRequirement>> lists;  // by source name
  bool archive_seen = false;
};

// The checkable files of each download source; archives and placeholders give none.
ModelFileRequirementCandidates downloadModelFileRequirementCandidates(
    const std::map<std::string, std::vector<manifest::DownloadSource>>& downloads);

// The manifest's own file list; every entry is required when none says so.
std::vector<modelManifestFileRequirement> manifestModelFileRequirements(const std::vector<manifest::ModelFile>& files);

// The outcome of a file check: ok, or the reason it failed.
struct FileCheck {
  bool ok = false;
  std::string reason;
};

// Checks dir against one list of requirements.
FileCheck validateInstalledModelFileRequirements(const std::string& dir,
                                                 const std::vector<modelManifestFileRequirement>& reqs);

// Checks dir against the manifest's download lists (any one list passing
// suffices), else against its file list.
FileCheck validateInstalledModelManifestFiles(const std::string& dir, const manifest::ModelManifest* manifest,
                                              const manifest::ModelXPU* xpu);

// Bytes a not-installed model will download: the first of the four known
// source lists with positive sizes, else the manifest's file sizes.
std::int64_t modelDownloadFileSize(const manifest::ModelXPU* xpu, const manifest::ModelManifest& manifest);

// The known download sources in the order they are tried.
inline constexpr std::string_view kModelDownloadSourceOrder[] = {"model_scope", "hugging_face", "github",
                                                                 "direct_url"};

}  // namespace brindell::runtime
