// The one automatic repair of the storage layout: a runtimes folder that no
// longer sits beside the models folder is moved next to it. Nothing is copied
// and nothing crosses a file system; a failure leaves everything in place.
#include "base/file.h"
#include "base/text/text.h"
#include "config/internal.h"
#include "config/loader.h"
#include "config/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace brindell::config {

namespace fs = std::filesystem;

namespace {

std::string cleanConfiguredDir(std::string_view dir) {
  std::string_view trimmed = base::TrimSpace(dir);
  return trimmed.empty() ? std::string() : CleanPath(trimmed);
}

std::string ParentDir(const std::string& cleaned) {
  std::size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

// Folder names compare exactly on Linux, case included.
bool sameCleanPath(std::string_view a, std::string_view b) { return CleanPath(a) == CleanPath(b); }

std::string AbsoluteClean(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return CleanPath(ec ? path : abs.string());
}

std::vector<std::string> Components(const std::string& clean_abs) {
  std::vector<std::string> parts;
  for (const std::string& p : base::Split(clean_abs, "/")) {
    if (!p.empty()) parts.push_back(p);
  }
  return parts;
}

// The device a path lives on: the path's own, or that of its nearest existing
// ancestor when it does not exist yet.
bool DeviceOf(const std::string& path, dev_t* dev) {
  std::string p = AbsoluteClean(path);
  while (true) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      *dev = st.st_dev;
      return true;
    }
    if (p == "/") return false;
    p = ParentDir(p);
  }
}

// Same file system: a rename between them moves the folder in one step.
bool sameVolume(const std::string& source, const std::string& target) {
  dev_t a = 0;
  dev_t b = 0;
  if (!DeviceOf(source, &a) || !DeviceOf(target, &b)) return false;
  return a == b;
}

enum class TargetState { kMissing, kEmptyDir, kNotEmpty };

base::Result<TargetState> ensureEmptyOrMissingDir(const std::string& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) return TargetState::kMissing;
    return base::WrapErr(base::ErrnoError(fmt::format("stat {}", target), e),
                         "check target runtimes directory: {}");
  }
  if (!S_ISDIR(st.st_mode)) return base::Err("target runtimes path is not a directory: {}", target);
  std::error_code ec;
  fs::directory_iterator it(target, ec);
  if (ec) {
    return base::WrapErr(base::Error(fmt::format("open {}: {}", target, ec.message())),
                         "read target runtimes directory: {}");
  }
  return it == fs::directory_iterator() ? TargetState::kEmptyDir : TargetState::kNotEmpty;
}

// True iff dir holds at least one installed runtime in the install layout
// <name>/<os>/<arch>/..., with os and arch in the manifests' vocabulary. Only
// such a folder is taken for the result of an earlier move: any other folder
// named "runtimes" (say, beside models on a drive whose old runtimes folder is
// merely not mounted) is not ours to adopt.
bool holdsRuntimeLayout(const std::string& dir) {
  static constexpr std::string_view kOS[] = {"linux", "windows", "darwin"};
  static constexpr std::string_view kArch[] = {"amd64", "arm64"};
  std::error_code ec;
  for (fs::directory_iterator name(dir, ec), end; !ec && name != end; name.increment(ec)) {
    std::error_code kec;
    if (!name->is_directory(kec)) continue;
    for (std::string_view os : kOS) {
      for (std::string_view arch : kArch) {
        std::error_code aec;
        if (fs::is_directory(name->path() / os / arch, aec)) return true;
      }
    }
  }
  return false;
}

base::Status renameRuntimeDir(const std::string& source, const std::string& target, TargetState state) {
  if (auto st = base::MakeDirs(ParentDir(target), 0755); !st) {
    return base::WrapErr(st.error(), "create target runtimes parent: {}");
  }
  if (state == TargetState::kEmptyDir && ::rmdir(target.c_str()) != 0) {
    const int e = errno;
    return base::WrapErr(base::ErrnoError(fmt::format("remove {}", target), e),
                         "remove empty target runtimes directory: {}");
  }
  if (::rename(source.c_str(), target.c_str()) != 0) {
    const int e = errno;
    return base::WrapErr(base::ErrnoError(fmt::format("rename {} {}", source, target), e),
                         "move runtimes directory: {}");
  }
  return base::Ok();
}

}  // namespace

namespace internal {

bool pathContains(std::string_view source, std::string_view target) {
  std::vector<std::string> src = Components(AbsoluteClean(std::string(source)));
  std::vector<std::string> dst = Components(AbsoluteClean(std::string(target)));
  std::size_t common = 0;
  while (common < src.size() && common < dst.size() && src[common] == dst[common]) ++common;
  // The relative path starts with ".." exactly when target is not below source.
  return common == src.size();
}

}  // namespace internal

base::Status ConfigLoader::AutoRepairSplitRuntimeStorage(Config* cfg, RuntimeStorageRepairResult* result) const {
  RuntimeStorageRepairResult scratch;
  RuntimeStorageRepairResult& r = result != nullptr ? *result : scratch;
  r = RuntimeStorageRepairResult{};
  if (cfg == nullptr) return base::Err("config not configured");

  const std::string models = cleanConfiguredDir(cfg->Storage.ModelsDir);
  const std::string source = cleanConfiguredDir(cfg->Storage.RuntimesDir);
  if (models.empty() || source.empty()) return base::Ok();
  if (sameCleanPath(ParentDir(models), ParentDir(source))) return base::Ok();

  const std::string target = JoinPath(ParentDir(models), "runtimes");
  r.SourceDir = source;
  r.TargetDir = target;

  if (internal::pathContains(source, target)) {
    return base::Err("target runtimes directory {} is inside current runtimes directory {}", target, source);
  }

  auto state = ensureEmptyOrMissingDir(target);
  if (!state) return base::Err(state.error());

  struct stat st;
  const int source_errno = ::stat(source.c_str(), &st) == 0 ? 0 : errno;
  const bool source_missing = source_errno == ENOENT;
  if (*state == TargetState::kNotEmpty) {
    // A move whose save failed last time leaves exactly this: the folder is
    // already at the target, so only the path is left to record.
    if (!source_missing || !holdsRuntimeLayout(target)) {
      return base::Err("target runtimes directory must be empty: {}", target);
    }
  } else if (source_missing) {
    if (auto made = base::MakeDirs(target, 0755); !made) {
      return base::WrapErr(made.error(), "create target runtimes directory: {}");
    }
  } else {
    if (source_errno != 0) {
      return base::WrapErr(base::ErrnoError(fmt::format("stat {}", source), source_errno),
                           "check current runtimes directory: {}");
    }
    if (!S_ISDIR(st.st_mode)) return base::Err("current runtimes path is not a directory: {}", source);
    if (!sameVolume(source, target)) {
      return base::Err("automatic runtime storage repair skipped across volumes: {} -> {}", source, target);
    }
    if (auto moved = renameRuntimeDir(source, target, *state); !moved) return moved;
  }

  cfg->Storage.RuntimesDir = ToSlash(target);
  if (auto saved = Save(*cfg); !saved) {
    return base::WrapErr(saved.error(), "save repaired runtime storage config: {}");
  }
  r.Repaired = true;
  return base::Ok();
}

}  // namespace brindell::config
