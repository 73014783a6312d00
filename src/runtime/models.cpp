// A runtime's model files: where a model lives, which download list is used,
// the batch download with its placeholders and zip unpacking, cancellation,
// the uninstall that keeps resumable partial files, and the model hooks.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/text/text.h"
#include "downloader/downloader.h"
#include "downloader/selector.h"
#include "logger/logger.h"
#include "manifest/platform.h"
#include "zip/extract.h"
#include "runtime/base_runtime.h"
#include "runtime/model_download.h"
#include "runtime/model_files.h"

namespace brindell::runtime {

namespace fs = std::filesystem;

namespace {

// The URL's extension: from its last dot after the last slash or backslash.
std::string URLExtension(std::string_view url) {
  // With "hub.v2/weights" the last dot comes before the last slash and so belongs to a folder: the
  // result is empty. "hub.v2/weights.gguf" gives ".gguf". A URL without a slash is judged by its
  // dot alone.
  auto slash = url.find_last_of("/\\");
  auto dot = url.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(url.substr(dot));
}

std::string SizeText(const std::optional<std::int64_t>& size) { return size ? std::to_string(*size) : "nil"; }

// Removes path when it exists; false (with ec set) on another failure.
bool RemoveIfExists(const fs::path& path, std::error_code& ec) {
  ec.clear();
  fs::remove(path, ec);
  // A path that is already gone counts as removed: true means that nothing is there now, not that
  // something was deleted.
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
  return !ec;
}

// True iff child is dir itself or lies below it (both lexically normal, absolute).
bool IsWithin(const fs::path& child, const fs::path& dir) {
  // For dir /m/a the child /m/a/x gives "x" and /m/b gives "../b". Comparing path elements instead
  // of text prefixes also keeps /m/ab out of /m/a, since it gives "../ab".
  auto rel = child.lexically_relative(dir).string();
  // Empty means that no relative path exists, for instance between an absolute and a relative
  // path; that counts as outside.
  if (rel.empty()) return false;
  if (rel == ".") return true;
  // ".." leads out only as a whole element, so an entry called "..data" directly below dir still
  // counts as inside.
  return rel != ".." && !base::HasPrefix(rel, std::string("..") + fs::path::preferred_separator) &&
         !fs::path(rel).is_absolute();
}

// What an uninstall walk could not delete.
struct Leftovers {
  std::vector<std::string> paths;
  std::string walk_error;
};

}  // namespace

// Makes one folder name out of a model name by replacing each separator and each other listed
// character with "_", one for one: "org/model:q4" becomes "org_model_q4". "", "." and ".." pass
// through unchanged, so GetModelDestDir and CheckUninstallFolder test for them on the result. Both
// have to use this same mapping, or uninstall would refuse the folder that install filled.
std::string cleanModelName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    switch (c) {
      case ':':
      case '/':
      case '\\':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

// Tells whether a source stands for a folder instead of an empty file. An explicit directory type
// decides at once, whatever the size or checksum. Otherwise a nonzero size or a checksum means
// real content, hence a file. What is left is judged by its name: "cache/" is a folder, "x/.cache"
// is one in any letter case, and "config.json" is a file.
bool isDownloadDirectoryPlaceholder(const manifest::DownloadSource& source, std::string_view file_name) {
  std::string type = base::ToLowerASCII(base::TrimSpace(source.type));
  if (type == "dir" || type == "tree" || type == "directory") return true;
  if ((source.file_size && *source.file_size != 0) || !base::TrimmedCopy(source.sha_256).empty()) return false;
  std::string name = base::TrimmedCopy(file_name);
  if (name.empty()) return false;
  std::string slashed = name;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  // Normalising collapses names such as "./" and "a/.." to ".", which the check below then does
  // not take for a folder of its own.
  fs::path cleaned = fs::path(slashed).lexically_normal();
  std::string cleaned_text = cleaned.string();
  while (cleaned_text.size() > 1 && cleaned_text.back() == '/') cleaned_text.pop_back();
  if (cleaned_text.empty() || cleaned_text == "." || cleaned_text == "/") return false;
  // Asked of the original name, because cleaned_text has lost its trailing separator by now.
  if (name.back() == '/' || name.back() == '\\') return true;
  return base::EqualFoldASCII(fs::path(cleaned_text).filename().string(), ".cache");
}

std::string BaseRuntime::ModelsDir() {
  // Hands out a copy made under the lock, since AfterMigrateModel can replace the folder at any
  // time. A caller that needs one consistent path through several steps keeps the result, as
  // GetModelDestDir does.
  std::lock_guard lock(config_mu_);
  return storage_.ModelsDir;
}

base::Result<std::string> BaseRuntime::GetModelDestDir(const manifest::ModelManifest& model) {
  std::string models_dir = ModelsDir();
  if (models_dir.empty()) {
    logr().Error("模型目录未配置");
    return base::Err("models directory not configured");
  }
  // The name comes from a manifest, possibly an imported one: ".." would put
  // the files beside the models folder, and uninstall would then refuse them.
  const std::string folder = cleanModelName(model.name);
  if (folder.empty() || folder == "." || folder == "..") {
    logr().Error(fmt::format("模型名称不能作为目录名: {}", base::Quote(model.name)));
    return base::Err("model name {} is not a folder name", base::Quote(model.name));
  }
  auto p = manifest::CurrentPlatform();
  // The layout is models folder, model, os, arch, vendor, so files for different platforms do not
  // mix. Uninstall accepts any folder at or below the model's level, which covers all of these.
  std::string dir = (fs::path(models_dir) / folder / p.os / p.arch / currentPlatformVendor()).string();
  logr().Info(fmt::format("目标安装目录: {}", dir));
  return dir;
}

// Answers from the manifests alone; a model that exists here need not have any file on disk.
bool BaseRuntime::ModelExists(const std::string& name) {
  for (const auto& m : model_manifests_) {
    if (m.MatchesName(name)) return true;
  }
  return false;
}

std::pair<InstallStatusEnum, base::Status> BaseRuntime::GetModelInstallStatus(const base::Context&,
                                                                              const std::string&) {
  return {std::string(kInstallStatusUninstalled), base::Err("GetModelInstallStatus not implemented")};
}

// An entry lives from the moment InstallModel registers its tasks until that call returns or
// cancelModelDownloads erases it. Unpacking zips therefore still counts as downloading.
bool BaseRuntime::isModelDownloading(const std::string& name) {
  std::lock_guard lock(download_ids_mu_);
  return download_ids_.count(name) != 0;
}

base::Result<std::vector<manifest::DownloadSource>> BaseRuntime::getDownloadSource(
    const std::map<std::string, std::vector<manifest::DownloadSource>>& downloads) {
  if (deps_.source_selector) {
    std::string answer = deps_.source_selector->Select(base::Context());
    std::string key;
    if (answer == downloader::kSourceModelScope) key = "model_scope";
    if (answer == downloader::kSourceHuggingFace) key = "hugging_face";
    // key stays empty when the answer is neither of the two hubs. Then, as with a hub whose list
    // is missing or empty, the fixed order below decides: the selector's answer is a preference
    // and does not fail the install.
    if (auto it = downloads.find(key); !key.empty() && it != downloads.end() && !it->second.empty()) {
      return it->second;
    }
  }
  // The first non-empty list is taken whole; lists of different hubs are not merged. A key outside
  // kModelDownloadSourceOrder is not looked at, so a manifest that has entries only under such a
  // key ends in the error below.
  for (auto key : kModelDownloadSourceOrder) {
    if (auto it = downloads.find(std::string(key)); it != downloads.end() && !it->second.empty()) return it->second;
  }
  return base::Err("no download source found");
}

namespace {

// Puts the empty file or folder a size-0 source without a URL stands for at
// target, with no partial download beside it; failures are logged, not fatal.
void PlaceEmptyModelEntry(logger::Logger& log, std::size_t i, const manifest::DownloadSource& src,
                          const std::string& file_name, const std::string& target) {
  log.Info(fmt::format("source[{}] FileSize=0，跳过下载，创建占位/空文件: {}", i, target));
  std::error_code ec;
  if (isDownloadDirectoryPlaceholder(src, file_name)) {
    // symlink_status looks at the entry itself, so a link standing here is replaced even when it
    // points to a folder. A real folder stays, with its contents.
    auto st = fs::symlink_status(target, ec);
    // The deletion is part of the condition: it runs only for an existing entry that is no folder,
    // and the branch is entered only when it fails.
    if (fs::exists(st) && !fs::is_directory(st) && !RemoveIfExists(target, ec)) {
      log.Warn(fmt::format("删除目录占位文件失败: {}, {}", target, ec.message()));
      return;
    }
    if (auto made = base::MakeDirs(target); !made) {
      log.Warn(fmt::format("创建目录占位失败: {}, {}", target, made.error().message()));
    }
    // A partial file left here would be kept by the uninstall walk as resumable, although this
    // entry has no URL to resume from.
    if (!RemoveIfExists(target + std::string(kDownloadingSuffix), ec)) {
      log.Warn(fmt::format("删除目录占位下载临时文件失败: {}, {}", target, ec.message()));
    }
    return;
  }
  std::string parent = fs::path(target).parent_path().string();
  // An entry such as "sub/x.json" needs its folder made here, as no download runs for it.
  if (auto made = base::MakeDirs(parent); !made) {
    log.Warn(fmt::format("创建空文件目录失败: {}, {}", parent, made.error().message()));
    return;
  }
  if (auto written = base::WriteFileAtomic(target, "", 0644); !written) {
    log.Warn(fmt::format("创建空文件失败: {}, {}", target, written.error().message()));
  }
  if (!RemoveIfExists(target + std::string(kDownloadingSuffix), ec)) {
    log.Warn(fmt::format("删除空文件下载临时文件失败: {}, {}", target, ec.message()));
  }
}

// The download tasks for the sources, each file inside model_dir; size-0
// sources without a URL are put in place at once instead.
base::Result<std::vector<downloader::DownloadTask>> ModelDownloadTasks(
    logger::Logger& log, const manifest::ModelManifest& model, const std::string& model_dir,
    const std::vector<manifest::DownloadSource>& sources) {
  // Placeholders go to disk while this list is still being built. If a later source then leads out
  // of model_dir, the call fails with the earlier placeholders already in place.
  std::vector<downloader::DownloadTask> tasks;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto& src = sources[i];
    log.Info(fmt::format("处理 source[{}]: URL={}, FileName={}, FileSize={}", i, src.url, src.file_name,
                         SizeText(src.file_size)));
    // The index counts every source, placeholders included: a nameless third entry of model "m"
    // whose URL ends in weights.gguf becomes "m_2.gguf".
    std::string file_name =
        !src.file_name.empty() ? src.file_name : fmt::format("{}_{}{}", model.name, i, URLExtension(src.url));
    // A leading separator joins like any other name; only ".." may lead out.
    std::string relative = file_name;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    // "\sub\a.bin" has become "/sub/a.bin" and now "sub/a.bin". In a std::filesystem join an
    // absolute name would replace the folder instead of extending it.
    relative.erase(0, relative.find_first_not_of('/'));
    auto target = safeJoinModelInstallPath(model_dir, relative);
    if (!target) return tl::unexpected(target.error());

    // An unset size is not zero: such a source is downloaded. So is one of size 0 that has a URL.
    if (src.file_size && *src.file_size == 0 && base::TrimmedCopy(src.url).empty()) {
      PlaceEmptyModelEntry(log, i, src, file_name, *target);
      continue;
    }
    tasks.push_back(ModelDownloadTask(src, *target));
    log.Info(fmt::format("source[{}] 已添加到 tasks，当前 tasks 数量={}", i, tasks.size()));
  }
  log.Info(fmt::format("循环结束，最终 tasks 数量={}", tasks.size()));
  return tasks;
}

// Unpacks each downloaded zip into model_dir and removes it.
base::Status UnpackModelZips(logger::Logger& log, const std::vector<downloader::DownloadTask>& tasks,
                             const std::string& model_dir) {
  // Goes by the tasks, not by the folder's contents, so a zip that came out of another zip stays
  // packed.
  for (const auto& task : tasks) {
    // Lower-casing lets "pack.ZIP" match; "pack.tar.gz" does not and stays as downloaded.
    if (!base::HasSuffix(base::ToLowerASCII(task.DestPath), ".zip")) continue;
    log.Info(fmt::format("检测到zip文件，开始解压: {}", task.DestPath));
    // The target is the model's root folder even when the zip itself lies in a sub-folder. The
    // first failure ends the loop: that zip stays on disk, while those before it are already
    // unpacked.
    if (auto st = zip::Unzip(task.DestPath, model_dir); !st) {
      log.Error(fmt::format("解压zip文件失败: {}", st.error().message()));
      return st;
    }
    log.Info("解压完成，删除原zip文件");
    std::error_code ec;
    if (!RemoveIfExists(task.DestPath, ec)) log.Warn(fmt::format("删除原zip文件失败: {}", ec.message()));
  }
  return base::Ok();
}

// Whether the record's folder resolves into one of the model's own folders
// (name or alias) below models_dir; the refusal is logged and returned.
base::Status CheckUninstallFolder(logger::Logger& log, const manifest::ModelManifest& found, const ModelInfo& model,
                                  const std::string& models_dir) {
  auto refuse = [&](std::string_view why) {
    log.Error("拒绝卸载模型目录", {{"model", model.Name}, {"modelDestDir", model.InstallPath}, {"error", why}});
    return base::Err("refusing to uninstall {}: {} is not inside the model's folder under the models directory ({})",
                     model.Name, base::Quote(model.InstallPath), why);
  };
  if (models_dir.empty()) return refuse("models directory not configured");
  std::error_code ec;
  // Both paths are resolved through links and ".." first, because IsWithin compares them purely as
  // text. canonical also fails for a path that does not exist, and that too is a refusal.
  fs::path canon_models = fs::canonical(models_dir, ec);
  if (ec) return refuse(ec.message());
  fs::path canon_install = fs::canonical(fs::path(model.InstallPath), ec);
  if (ec) return refuse(ec.message());
  std::vector<std::string> names{found.name};
  // A folder named after an alias belongs to the model as well, so it may be uninstalled under
  // either name.
  names.insert(names.end(), found.aliases.begin(), found.aliases.end());
  for (const auto& n : names) {
    std::string folder = cleanModelName(n);
    // With an empty or "." folder the comparison would be against the models folder itself, and
    // any other model's folder would pass.
    if (folder.empty() || folder == "." || folder == "..") continue;
    if (IsWithin(canon_install, canon_models / folder)) return base::Ok();
  }
  return refuse("outside the model's folder");
}

// Empties a model's folder, keeping partial downloads for a later resume;
// what it could not delete is gathered in left.
struct ModelFolderRemover {
  // The logger and the delete function are borrowed, so a remover must not outlive the runtime it
  // was made for.
  logger::Logger& log;
  const ModelEntryRemover& remove_entry;
  Leftovers left;

  bool removeOne(const fs::path& p, std::error_code& ec) const {
    // walk reuses one error code for many entries; clearing it here keeps an earlier entry's error
    // from being read as this one's.
    ec.clear();
    return remove_entry(p, ec);
  }

  // Removes dir's entries in name order, descending into folders that are not empty.
  base::Status walk(const fs::path& dir) {
    std::error_code wec;
    // The listing is complete before the first deletion, so no directory iterator is open over a
    // folder that is changing. Sorting gives the log and left.paths a stable order.
    auto entries = sortedEntries(dir);
    if (!entries) return tl::unexpected(entries.error());
    for (const auto& e : *entries) {
      // Looks at the entry itself: a link to a folder is no directory here, so the link is deleted
      // and its target is not entered.
      auto st = fs::symlink_status(e, wec);
      if (wec) return base::Err("lstat {}: {}", e.string(), wec.message());
      if (fs::is_directory(st)) {
        // Only a folder that is empty now goes; one that still holds entries stays, even if emptied later.
        if (removeOne(e, wec)) continue;
        // "Not empty" is the expected answer that leads to the descent. Any other error is
        // recorded, and the walk still goes in to delete what it can.
        if (wec && wec != std::errc::directory_not_empty) {
          log.Warn(fmt::format("删除目录失败: {}", wec.message()));
          left.paths.push_back(e.string());
        }
        // An unreadable folder or a failed lstat ends the whole walk, up through every level,
        // while a failed deletion is only recorded.
        if (auto st2 = walk(e); !st2) return st2;
      } else if (base::HasSuffix(e.string(), kDownloadingSuffix)) {
        log.Info(fmt::format("保留下载中的文件以便断点续传: {}", e.string()));
      } else {
        log.Info(fmt::format("删除文件: {}", e.string()));
        // A file that vanished between the listing and its deletion is gone as wanted and is not a
        // leftover.
        if (!removeOne(e, wec) && wec && wec != std::errc::no_such_file_or_directory) {
          log.Warn(fmt::format("删除文件失败: {}", wec.message()));
          left.paths.push_back(e.string());
        }
      }
    }
    return base::Ok();
  }

  static base::Result<std::vector<fs::path>> sortedEntries(const fs::path& dir) {
    std::vector<fs::path> entries;
    std::error_code wec;
    fs::directory_iterator it(dir, wec);
    if (wec) return base::Err("open {}: {}", dir.string(), wec.message());
    // On an error increment turns the iterator into the end iterator, so the loop stops by itself;
    // only the check after it tells a failed listing from a complete one.
    for (; it != fs::directory_iterator(); it.increment(wec)) entries.push_back(it->path());
    if (wec) return base::Err("readdir {}: {}", dir.string(), wec.message());
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return entries;
  }

  // The walk, then the folder itself when it is empty now.
  void removeFolder(const fs::path& install_dir) {
    if (auto st = walk(install_dir); !st) {
      log.Warn(fmt::format("遍历目录删除文件时出错: {}", st.error().message()));
      left.walk_error = st.error().message();
    }
    std::error_code ec;
    // A folder that still holds partial downloads or sub-folders is a normal outcome, so "not
    // empty" is not recorded as a leftover.
    if (!removeOne(install_dir, ec) && ec && ec != std::errc::directory_not_empty &&
        ec != std::errc::no_such_file_or_directory) {
      log.Warn(fmt::format("删除目标目录失败: {}", ec.message()));
      left.paths.push_back(install_dir.string());
    }
  }
};

}  // namespace

base::Status BaseRuntime::InstallModel(const base::Context& ctx, const manifest::ModelManifest& model,
                                       ModelDownloadProgressFunc progress) {
  // Clears the model's downloading mark on every way out of the function, early returns included.
  // As the first local it is destroyed last, after the zips are unpacked. It keeps a reference to
  // the name, which the model parameter outlives.
  struct EndDownloading {
    BaseRuntime* rt;
    const std::string& name;
    ~EndDownloading() {
      std::lock_guard lock(rt->download_ids_mu_);
      rt->download_ids_.erase(name);
    }
  } end_downloading{this, model.name};

  const std::string vendor = currentPlatformVendor();
  auto dest = GetModelDestDir(model);
  if (!dest) {
    logr().Error(dest.error().message());
    return tl::unexpected(dest.error());
  }
  const std::string& model_dir = *dest;
  auto p = manifest::CurrentPlatform();
  auto match = model.MatchPlatform(p.os, p.arch, vendor);
  if (!match) {
    logr().Error(fmt::format("未找到适合的XPU配置: Arch={}, OS={}, Vendor={}", p.arch, p.os, vendor));
    return base::Err("no suitable model found for arch={}, os={}, vendor={}", p.arch, p.os, vendor);
  }
  auto sources = getDownloadSource(match.xpu->downloads);
  if (!sources) {
    logr().Error(fmt::format("获取下载源失败: {}", sources.error().message()));
    return tl::unexpected(sources.error());
  }
  logr().Info(fmt::format("准备创建下载任务: downloadSources 数量={}", sources->size()));

  auto tasks = ModelDownloadTasks(logr(), model, model_dir, *sources);
  if (!tasks) return tl::unexpected(tasks.error());
  {
    // The ids are registered before the downloads start, so that a cancel from another thread
    // finds them while the call below is still busy.
    std::vector<std::string> task_ids;
    for (const auto& task : *tasks) task_ids.push_back(task.ID);
    std::lock_guard lock(download_ids_mu_);
    download_ids_[model.name] = downloader::GenerateDownloadID(model.name, model_dir);
    download_tasks_[model.name] = std::move(task_ids);
  }

  if (!deps_.downloader) {
    logr().Error("下载模型失败: downloader not configured");
    return base::Err("downloader not configured");
  }
  if (auto st = deps_.downloader->StartDownloadsWithProgressBytes(*tasks, ModelDownloadRelay(ctx, std::move(progress))); !st) {
    logr().Error(fmt::format("下载模型失败: {}", st.error().message()));
    return st;
  }
  return UnpackModelZips(logr(), *tasks, model_dir);
}

void BaseRuntime::cancelModelDownloads(const std::string& name, bool uninstalling) {
  std::optional<std::string> main_id;
  std::vector<std::string> task_ids;
  {
    // The ids are copied so that the lock is free during the cancel calls and the pause. An
    // InstallModel that ends meanwhile needs the same lock to clear its mark.
    std::lock_guard lock(download_ids_mu_);
    if (auto it = download_ids_.find(name); it != download_ids_.end()) main_id = it->second;
    if (auto it = download_tasks_.find(name); it != download_tasks_.end()) task_ids = it->second;
  }
  if (main_id && deps_.downloader) {
    if (auto st = deps_.downloader->CancelDownload(*main_id); !st) {
      if (uninstalling) {
        logr().Warn(fmt::format("取消主下载任务失败：{}", st.error().message()));
      } else {
        logr().Warn("取消主下载任务失败", {{"error", st.error().message()}});
      }
    }
    for (const auto& id : task_ids) {
      if (auto st = deps_.downloader->CancelDownload(id); !st) {
        if (uninstalling) {
          logr().Warn(fmt::format("取消 task 下载任务失败 [{}]: {}", id, st.error().message()));
        } else {
          logr().Warn("取消 task 下载任务失败", {{"taskID", id}, {"error", st.error().message()}});
        }
      }
    }
  }
  // The cancelled workers get a moment to finish before the files go.
  if (uninstalling) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The install may have erased its id already; erasing a missing key does nothing.
  std::lock_guard lock(download_ids_mu_);
  download_ids_.erase(name);
  download_tasks_.erase(name);
}

base::Status BaseRuntime::CancelModelDownload(const base::Context&, const std::string& model_name) {
  logr().Info("取消模型下载", {{"model", model_name}});
  if (!isModelDownloading(model_name)) {
    logr().Info("模型没有正在进行的下载任务", {{"model", model_name}});
    return base::Ok();
  }
  cancelModelDownloads(model_name, false);
  TriggerModelRefresh();
  return base::Ok();
}

base::Status BaseRuntime::UnInstallModel(const base::Context&, const ModelInfo& model) {
  logr().Info(fmt::format("开始卸载模型: {}", model.Name));
  const manifest::ModelManifest* found = nullptr;
  for (const auto& m : model_manifests_) {
    if (m.MatchesName(model.Name)) {
      found = &m;
      break;
    }
  }
  if (found == nullptr) {
    logr().Error(fmt::format("模型未找到: {}", model.Name));
    return base::Err("model not found: {}", model.Name);
  }
  // Comes before the path checks, so even an uninstall that then fails on its path has stopped the
  // download.
  if (isModelDownloading(model.Name)) {
    logr().Info(fmt::format("模型正在下载中，取消下载并卸载：{}", model.Name));
    cancelModelDownloads(model.Name, true);
  }
  if (model.InstallPath.empty()) {
    logr().Error("模型目录为空", {{"model", model.Name}});
    return base::Err("models directory is empty");
  }
  std::error_code ec;
  // Asks about the path itself without following a link, so a dangling link gets past this check
  // and is refused below, where canonical fails on it.
  if (fs::symlink_status(model.InstallPath, ec).type() == fs::file_type::not_found) {
    logr().Warn("模型目录不存在", {{"modelDestDir", model.InstallPath}});
    return base::Err("model directory not found: {}", model.InstallPath);
  }
  // The record comes from outside, so its path is trusted only when it
  // resolves into one of this model's own folders below the models folder.
  if (auto st = CheckUninstallFolder(logr(), *found, model, ModelsDir()); !st) return st;

  ModelFolderRemover remover{logr(), deps_.remove_model_entry, {}};
  remover.removeFolder(model.InstallPath);
  const Leftovers& left = remover.left;
  // Either kind of leftover makes the uninstall an error. With a.bin undeletable and the walk
  // broken off, the text reads "a.bin; walk stopped: " and the reason.
  if (!left.paths.empty() || !left.walk_error.empty()) {
    std::string what = base::Join(left.paths, ", ");
    if (!left.walk_error.empty()) what += (what.empty() ? "" : "; ") + std::string("walk stopped: ") + left.walk_error;
    logr().Error(fmt::format("模型卸载未完成: {}", model.Name), {{"left", what}});
    return base::Err("uninstall of {} incomplete, left behind: {}", model.Name, what);
  }
  logr().Info(fmt::format("模型卸载完成: {}", model.Name));
  return base::Ok();
}

base::Status BaseRuntime::AfterInstallModel(const base::Context&, const manifest::ModelManifest&) {
  TriggerModelRefresh();
  return base::Ok();
}

base::Status BaseRuntime::AfterUnInstallModel(const base::Context&, const ModelInfo&) {
  TriggerModelRefresh();
  return base::Ok();
}

base::Status BaseRuntime::AfterMigrate(const base::Context&, const std::string&, const std::string& new_dir) {
  // The root changes first, so that the installation status is taken with the new folder in place.
  setRootPath(new_dir);
  CheckInstallationStatus();
  return base::Ok();
}

base::Status BaseRuntime::AfterMigrateModel(const base::Context&, const std::string&, const std::string& new_dir) {
  {
    // The lock ends before the refresh, because ModelsDir() takes the same one.
    std::lock_guard lock(config_mu_);
    storage_.ModelsDir = new_dir;
  }
  TriggerModelRefresh();
  return base::Ok();
}

}  // namespace brindell::runtime
