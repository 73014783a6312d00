// Which models of a runtime's manifests are installed, decided from the disk
// alone: the four-level walk of the models folder, unfinished downloads, and
// the check of the files a manifest declares.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/text/text.h"
#include "base/text/time.h"
#include "logger/logger.h"
#include "runtime/base_runtime.h"
#include "runtime/catalog_fields.h"
#include "runtime/model_files.h"

namespace brindell::runtime {

namespace fs = std::filesystem;

namespace {

// The sub-folders of dir in name order; symbolic links are not followed.
base::Result<std::vector<fs::directory_entry>> SortedSubdirs(const fs::path& dir) {
  // Two error codes are kept apart: ec belongs to opening and advancing the iterator and fails the
  // whole listing, while sec belongs to probing one entry and only leaves that entry out.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::Err("open {}: {}", dir.string(), ec.message());
  std::vector<fs::directory_entry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Err("readdir {}: {}", dir.string(), ec.message());
    std::error_code sec;
    // is_directory follows links, so the link test has to come first; a link to a folder would
    // otherwise be listed as a folder.
    if (!it->is_symlink(sec) && it->is_directory(sec)) out.push_back(*it);
  }
  // A failed increment can leave the iterator equal to the end one, which ends the loop before its
  // own check runs. Without this second check a partly read folder would pass as complete.
  if (ec) return base::Err("readdir {}: {}", dir.string(), ec.message());
  // The order matters to scanInstalledModels: when two folders yield the same model, the one
  // visited later replaces the earlier record.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  return out;
}

// Calls fn for every non-folder entry below dir; unreadable entries are skipped.
// fn returns false to end the walk.
template <typename Fn>
void WalkFiles(const fs::path& dir, Fn fn) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    std::error_code sec;
    // symlink_status describes the entry itself and not its target, so a link reaches fn as a
    // link, even one that points to a folder.
    auto st = it->symlink_status(sec);
    if (sec || fs::is_directory(st)) continue;
    if (!fn(*it, st)) return;
  }
}

// True when an empty ".downloading" file sits beside its finished file and that file is empty too,
// as with "empty.downloading" and "empty". Such a pair has nothing left to fetch and does not
// count as an unfinished download. The path must end in kDownloadingSuffix, because that many
// characters are cut off unchecked; hasDownloadingFile tests the suffix first.
bool IsCompletedZeroByteDownloadMarker(const fs::path& partial) {
  std::error_code ec;
  if (fs::file_size(partial, ec) != 0 || ec) return false;
  std::string s = partial.string();
  fs::path final_path = s.substr(0, s.size() - kDownloadingSuffix.size());
  auto st = fs::status(final_path, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return false;
  return fs::file_size(final_path, ec) == 0 && !ec;
}

// Adds up the regular files at every depth, declared in a manifest or not. Links are not regular
// files here and add nothing, and a file whose size cannot be read is left out of the sum.
std::int64_t SumFileSizes(const fs::path& dir) {
  std::int64_t total = 0;
  WalkFiles(dir, [&](const fs::directory_entry& e, const fs::file_status& st) {
    if (fs::is_regular_file(st)) {
      std::error_code ec;
      auto n = e.file_size(ec);
      if (!ec) total += static_cast<std::int64_t>(n);
    }
    return true;
  });
  return total;
}

// Gives a default Time when the path cannot be read, so the caller gets no error. The file clock
// may have another epoch than the system clock, hence the conversion.
base::Time ModTime(const fs::path& p) {
  std::error_code ec;
  auto ft = fs::last_write_time(p, ec);
  if (ec) return base::Time();
  return base::Time::FromSystem(std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(ft)));
}

}  // namespace

// Joins a declared path to the install folder and returns the absolute result, or an error when it
// would leave that folder. The work is done on normalized path text, so the file need not exist.
// "x/../y" gives "y" inside the folder, while "a/../../x" becomes "../x" and is refused.
base::Result<std::string> safeJoinModelInstallPath(const std::string& dir, std::string_view rel) {
  std::string name = base::TrimmedCopy(rel);
  if (name.empty()) return base::Err("empty file path");
  // Done before normalizing: where a backslash is an ordinary character, "..\x" would otherwise
  // count as one file name and its ".." would go unnoticed.
  std::replace(name.begin(), name.end(), '\\', '/');
  std::string cleaned = fs::path(name).make_preferred().lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == fs::path::preferred_separator) cleaned.pop_back();
  if (cleaned.empty()) cleaned = ".";
  // "a/.." normalizes to ".", the folder itself, which names no file. An absolute path is refused
  // here because the / operator below would drop abs_dir in favour of it.
  if (cleaned == "." || fs::path(cleaned).is_absolute()) return base::Err("invalid relative file path");
  std::error_code ec;
  fs::path abs_dir = fs::absolute(dir, ec);
  if (ec) return base::Err("{}", ec.message());
  abs_dir = abs_dir.lexically_normal();
  fs::path joined = fs::absolute(abs_dir / cleaned, ec);
  if (ec) return base::Err("{}", ec.message());
  joined = joined.lexically_normal();
  std::string rel_path = joined.lexically_relative(abs_dir).string();
  // The prefix tested is ".." plus a separator, so a name that merely starts with two dots, such
  // as "..x", is still accepted.
  if (rel_path.empty() || rel_path == ".." || base::HasPrefix(rel_path, std::string("..") + fs::path::preferred_separator) ||
      fs::path(rel_path).is_absolute()) {
    return base::Err("file path escapes model install directory");
  }
  return joined.string();
}

// Stops at the first unfinished download found at any depth. The suffix test must stay on the left
// of &&, since the marker check relies on it.
bool hasDownloadingFile(const std::string& dir) {
  bool found = false;
  WalkFiles(dir, [&](const fs::directory_entry& e, const fs::file_status&) {
    if (base::HasSuffix(e.path().string(), kDownloadingSuffix) && !IsCompletedZeroByteDownloadMarker(e.path())) {
      found = true;
      return false;
    }
    return true;
  });
  return found;
}

// Either sign is enough: a listed type, or a listed ending of the file name. Both are trimmed and
// lower-cased first, so the type " Archive " and the name "a.ZIP" match.
bool isArchiveDownloadSource(const manifest::DownloadSource& source, std::string_view file_name) {
  static constexpr std::string_view kTypes[] = {"tar", "tgz", "zip", "archive", "compressed"};
  static constexpr std::string_view kSuffixes[] = {".zip", ".tar",     ".tgz",  ".tar.gz", ".tbz", ".tbz2",
                                                   ".tar.bz2", ".txz", ".tar.xz", ".7z",    ".rar"};
  std::string type = base::ToLowerASCII(base::TrimSpace(source.type));
  for (auto t : kTypes) {
    if (type == t) return true;
  }
  std::string name = base::ToLowerASCII(base::TrimSpace(file_name));
  for (auto s : kSuffixes) {
    if (base::HasSuffix(name, s)) return true;
  }
  return false;
}

// Builds one list per download source, keyed by its name, in which every file is required. A
// source left with no plain files gets no list at all, so an empty list never reaches the check.
// archive_seen is shared by all sources.
ModelFileRequirementCandidates downloadModelFileRequirementCandidates(
    const std::map<std::string, std::vector<manifest::DownloadSource>>& downloads) {
  ModelFileRequirementCandidates out;
  for (const auto& [source_name, entries] : downloads) {
    std::vector<modelManifestFileRequirement> reqs;
    for (const auto& e : entries) {
      std::string name = base::TrimmedCopy(e.file_name);
      if (name.empty()) continue;
      if (isArchiveDownloadSource(e, name)) {
        out.archive_seen = true;
        continue;
      }
      if (isDownloadDirectoryPlaceholder(e, name)) continue;
      reqs.push_back({name, e.file_size, true});
    }
    if (!reqs.empty()) out.lists.emplace(source_name, std::move(reqs));
  }
  return out;
}

// If no entry is flagged as required, all of them are; otherwise the flags are taken as they
// stand. With a and b both unflagged, a missing b fails the check; once a is flagged, b may be
// absent.
std::vector<modelManifestFileRequirement> manifestModelFileRequirements(const std::vector<manifest::ModelFile>& files) {
  bool any_required = std::any_of(files.begin(), files.end(), [](const auto& f) { return f.required; });
  std::vector<modelManifestFileRequirement> out;
  for (const auto& f : files) {
    std::string path = base::TrimmedCopy(f.path);
    if (path.empty()) continue;
    out.push_back({path, f.size, any_required ? f.required : true});
  }
  return out;
}

// Stops at the first requirement that fails and returns its reason. Optional means only that the
// file may be absent: if present, it must still be a file of the declared size.
FileCheck validateInstalledModelFileRequirements(const std::string& dir,
                                                 const std::vector<modelManifestFileRequirement>& reqs) {
  // Without this an empty list would pass the loop untouched and count as a complete install.
  if (reqs.empty()) return {false, "manifest has no file requirements"};
  for (const auto& r : reqs) {
    auto joined = safeJoinModelInstallPath(dir, r.Path);
    if (!joined) return {false, fmt::format("{}: {}", r.Path, joined.error().message())};
    std::error_code ec;
    auto st = fs::status(*joined, ec);
    // A missing path can set ec as well, so not_found is let through to the required-or-optional
    // decision below.
    if (ec && st.type() != fs::file_type::not_found) {
      return {false, fmt::format("failed to access file {}: {}", r.Path, ec.message())};
    }
    if (!fs::exists(st)) {
      if (r.Required) return {false, fmt::format("required file missing: {}", r.Path)};
      continue;
    }
    if (fs::is_directory(st)) return {false, fmt::format("expected file but found directory: {}", r.Path)};
    // Without a declared size, being there is enough.
    if (r.Size) {
      auto actual = fs::file_size(*joined, ec);
      if (ec) return {false, fmt::format("failed to access file {}: {}", r.Path, ec.message())};
      if (static_cast<std::int64_t>(actual) != *r.Size) {
        return {false, fmt::format("file size mismatch: {} expected={} actual={}", r.Path, *r.Size, actual)};
      }
    }
  }
  return {true, ""};
}

// Download lists take precedence: if any exist, one fully present source is enough, and neither
// archive_seen nor the manifest's files are consulted. If all fail, their reasons are joined in
// source name order.
FileCheck validateInstalledModelManifestFiles(const std::string& dir, const manifest::ModelManifest* manifest,
                                              const manifest::ModelXPU* xpu) {
  if (manifest == nullptr) return {false, "model manifest is nil"};
  if (xpu == nullptr) return {false, "model manifest has no matching platform"};
  auto candidates = downloadModelFileRequirementCandidates(xpu->downloads);
  if (!candidates.lists.empty()) {
    std::vector<std::string> reasons;
    for (const auto& [source_name, reqs] : candidates.lists) {
      auto check = validateInstalledModelFileRequirements(dir, reqs);
      if (check.ok) return check;
      reasons.push_back(source_name + ": " + check.reason);
    }
    return {false, base::Join(reasons, "; ")};
  }
  // Archive entries name the package and not what it unpacks to, so there is nothing to compare
  // and the install is accepted.
  if (candidates.archive_seen) return {true, ""};
  if (manifest->files.empty()) return {false, "model manifest has no checkable file declarations"};
  auto reqs = manifestModelFileRequirements(manifest->files);
  if (reqs.empty()) return {false, "manifest files list has no valid paths"};
  return validateInstalledModelFileRequirements(dir, reqs);
}

// Returns the installed models keyed by manifest name. If "all" and "cpu" folders of one model
// both pass, "cpu" sorts later and its record is kept. Only an unreadable top folder and a failed
// file check are logged; other folders are passed over silently.
std::map<std::string, ModelInfo> BaseRuntime::scanInstalledModels() {
  std::map<std::string, ModelInfo> out;
  const std::string models_dir = ModelsDir();
  if (models_dir.empty()) return out;
  const std::string vendor = base::ToLowerASCII(base::TrimSpace(currentPlatformVendor()));
  auto models = SortedSubdirs(models_dir);
  if (!models) {
    logr().Warn(fmt::format("读取模型目录失败: {}", models.error().message()));
    return out;
  }
  for (const auto& m : *models) {
    const std::string model_dir_name = m.path().filename().string();
    auto oses = SortedSubdirs(m.path());
    if (!oses) continue;
    for (const auto& o : *oses) {
      auto archs = SortedSubdirs(o.path());
      if (!archs) continue;
      for (const auto& a : *archs) {
        auto vendors = SortedSubdirs(a.path());
        if (!vendors) continue;
        for (const auto& v : *vendors) {
          const std::string v_name = v.path().filename().string();
          std::string v_norm = base::ToLowerASCII(base::TrimSpace(v_name));
          // With no known host vendor the filter is off and every vendor folder is considered.
          if (!vendor.empty() && v_norm != vendor && v_norm != kVendorAll) continue;
          const fs::path& p = v.path();
          std::error_code ec;
          if (fs::directory_iterator it(p, ec); !ec && it == fs::directory_iterator()) continue;
          auto st = fs::status(p, ec);
          if (ec || !fs::exists(st)) continue;
          if (hasDownloadingFile(p.string())) continue;
          std::int64_t size = SumFileSizes(p);

          const manifest::ModelManifest* found = nullptr;
          std::size_t found_index = 0;
          for (std::size_t i = 0; i < model_manifests_.size() && found == nullptr; ++i) {
            const auto& mf = model_manifests_[i];
            // Folder names are compared with cleaned names, so "org/model:q4" is found under
            // "org_model_q4". The first manifest that matches by name or alias wins.
            bool match = cleanModelName(mf.name) == model_dir_name;
            for (const auto& alias : mf.aliases) match = match || cleanModelName(alias) == model_dir_name;
            if (match) {
              found = &mf;
              found_index = i;
            }
          }
          if (found == nullptr) continue;
          const std::string os_name = o.path().filename().string();
          const std::string arch_name = a.path().filename().string();
          auto pm = found->MatchPlatform(os_name, arch_name, v_name);
          if (!pm) continue;
          auto engines = found->ResolveInferenceEngine(os_name, arch_name, v_name);
          if (!engines) continue;
          auto check = validateInstalledModelManifestFiles(p.string(), found, pm.xpu);
          if (!check.ok) {
            logr().Warn("local model install does not match manifest",
                        {{"model", found->name}, {"path", p.string()}, {"reason", check.reason}});
            continue;
          }
          ModelInfo info;
          info.Name = found->name;
          info.InferenceEngines = std::move(*engines);
          info.Type = found->type;
          info.Capabilities = found->capabilities;
          info.OS = os_name;
          info.Arch = arch_name;
          info.Vendor = v_name;
          info.InstallPath = p.string();
          info.FileSize = size;
          info.InstallTime = ModTime(p);
          info.Status = kInstallStatusInstalled;
          // manifest_ptrs_ is read with the index found in model_manifests_, so both must keep the
          // same order.
          info.Manifest = manifest_ptrs_[found_index];
          // Takes the host's normalized vendor, not the folder's name, which may be "all".
          ApplyManifestCatalogFieldsForVendor(&info, info.Manifest.get(), vendor);
          out[found->name] = std::move(info);
        }
      }
    }
  }
  return out;
}

}  // namespace brindell::runtime
