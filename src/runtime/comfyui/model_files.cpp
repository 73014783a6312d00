// The model side of the ComfyUI kind: placing a model's files into the
// shared models tree, removing them, and telling from them whether a listed
// model is installed.
#include "runtime/model_files.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/file.h"
#include "base/text/text.h"
#include "downloader/downloader.h"
#include "manifest/platform.h"
#include "runtime/comfyui/runtime.h"
#include "runtime/model_download.h"
#include "zip/extract.h"

namespace brindell::runtime::comfyui {

namespace fs = std::filesystem;

namespace {

// "comfyui_model_paths": file name -> sub-folder; entries that are no text do not count.
std::map<std::string, std::string> ModelPaths(const manifest::ModelManifest& m) {
  // Every early return gives this empty map, so callers need not tell a missing parameter from a
  // malformed one. The map is sorted, which makes the files come up in name order.
  std::map<std::string, std::string> out;
  const base::Json& params = m.parameters;
  if (!params.is_object()) return out;
  auto it = params.find(std::string(kModelPathsParam));
  if (it == params.end() || !it->is_object()) return out;
  for (const auto& [file, dir] : it->items()) {
    // One bad entry does not spoil the rest: {"a.ckpt": "loras", "b.ckpt": 3} yields just a.ckpt.
    if (dir.is_string()) out[file] = dir.get<std::string>();
  }
  return out;
}

// The manifest's sub-folder and file name joined under root; fails when the
// result would lie outside root, so that no manifest can make us write or
// delete elsewhere.
base::Result<std::string> TreePath(const std::string& root, const std::string& dir, const std::string& file) {
  // The check gets the joined path and not the parts, because joining can discard dir: an absolute
  // file name replaces everything before it.
  return safeJoinModelInstallPath(root, (fs::path(dir) / file).generic_string());
}

// The extension of the URL's last path element, dot included; "" without one.
std::string URLExtension(std::string_view url) {
  // Query and fragment go first, since they may hold dots and slashes of their own:
  // "a/model.zip?v=1.2" has to give ".zip", not ".2".
  url = url.substr(0, url.find_first_of("?#"));
  auto slash = url.rfind('/');
  // Looking only behind the last slash keeps a dot in a folder from counting: "v1.0/model" gives
  // "".
  std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  auto dot = last.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(last.substr(dot));
}

// The link itself is looked at, not its target, so a dangling symlink counts as present. An error
// other than "not found" does not count as absent either.
bool Absent(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

}  // namespace

// Hands out a pointer into the manifest list, not a copy, so it must not be kept beyond the life
// of that list. Names have to match exactly, aliases are not tried, and null means no match.
const manifest::ModelManifest* ComfyUIRuntime::ownManifest(const std::string& name) {
  for (const auto& m : ModelManifests()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// An entry in download_ids_ is the mark of a running download: InstallModel sets it and its guard
// takes it away. The mutex is taken here, so call this without holding it. The answer may be out
// of date as soon as it is returned.
bool ComfyUIRuntime::downloading(const std::string& name) {
  std::lock_guard lock(downloads_mu_);
  return download_ids_.count(name) != 0;
}

namespace {

// The download tasks for the sources, each file in its sub-folder of root
// (by "comfyui_model_paths", else "checkpoints"); size-0 sources without a
// URL become empty files at once.
base::Result<std::vector<downloader::DownloadTask>> ComfyUIDownloadTasks(
    const logger::Logger& log, const manifest::ModelManifest& model, const std::string& root,
    const std::vector<manifest::DownloadSource>& sources) {
  const std::map<std::string, std::string> paths = ModelPaths(model);
  std::vector<downloader::DownloadTask> tasks;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto& src = sources[i];
    // A source without a name gets one from the model and its position: the second source of "m"
    // with a URL ending in "x.zip" becomes "m_1.zip". The sub-folder is looked up by this final
    // name, so a manifest entry for such a file must use it.
    const std::string file_name =
        !src.file_name.empty() ? src.file_name : fmt::format("{}_{}{}", model.name, i, URLExtension(src.url));
    auto mapped = paths.find(file_name);
    const std::string dir = mapped != paths.end() ? mapped->second : "checkpoints";
    // One refused path fails the whole model. Downloads start only after this function has
    // returned, so nothing has been fetched by then.
    auto target = TreePath(root, dir, file_name);
    if (!target) {
      log.Error("ComfyUI model file path refused",
                {{"filename", file_name}, {"target_dir", dir}, {"error", target.error().message()}});
      return base::WrapErr(target.error(), "invalid ComfyUI model file path {}: {}", file_name);
    }
    // An unknown size is not zero: without file_size the source becomes a normal task. The path
    // check above has already passed, so the empty file stays under root too.
    if (src.file_size && *src.file_size == 0 && base::TrimSpace(src.url).empty()) {
      (void)base::MakeDirs(fs::path(*target).parent_path());
      (void)base::WriteFileAtomic(*target, "", 0644);
      continue;
    }
    log.Info("ComfyUI model file mapped", {{"filename", file_name}, {"target_dir", dir}, {"dest", *target}});
    tasks.push_back(ModelDownloadTask(src, *target));
  }
  return tasks;
}

// Unpacks each downloaded zip beside itself and removes it.
base::Status UnpackComfyUIZips(const logger::Logger& log, const std::vector<downloader::DownloadTask>& tasks) {
  for (const auto& task : tasks) {
    // Lower-casing first makes "X.ZIP" match as well.
    if (!base::HasSuffix(base::ToLowerASCII(task.DestPath), ".zip")) continue;
    log.Info("Detected zip file, extracting", {{"path", task.DestPath}});
    // The first failure ends the loop, leaving that archive and the later ones in place.
    if (auto st = zip::Unzip(task.DestPath, fs::path(task.DestPath).parent_path().string()); !st) {
      log.Error("Failed to extract zip file", {{"path", task.DestPath}, {"error", st.error().message()}});
      return st;
    }
    std::error_code ec;
    // The error code is dropped on purpose of the flow: a leftover archive does not fail an
    // install whose files are already unpacked.
    fs::remove(task.DestPath, ec);
  }
  return base::Ok();
}

}  // namespace

// Runs to the end in the caller's thread: folders, platform match, source, tasks, download,
// unpacking, refresh. Each step needs the result of the one before, and a failure returns at once
// with the refresh left out.
base::Status ComfyUIRuntime::InstallModel(const base::Context& ctx, const manifest::ModelManifest& model,
                                          ModelDownloadProgressFunc progress) {
  const logger::Logger& log = logr();
  // Clears the download mark on every way out, early errors included; erasing a mark that was
  // never set does nothing. Its destructor locks downloads_mu_, so no return may happen while that
  // mutex is held, which is why the locks below sit in scopes of their own.
  struct EndDownloading {
    ComfyUIRuntime* rt;
    const std::string& name;
    ~EndDownloading() {
      std::lock_guard lock(rt->downloads_mu_);
      rt->download_ids_.erase(name);
    }
  } end_downloading{this, model.name};

  const std::string root = comfyuiModelsRoot();
  if (auto st = ensureComfyUIModelDirs(); !st) {
    return base::WrapErr(st.error(), "failed to create ComfyUI model directories: {}");
  }
  const auto platform = manifest::CurrentPlatform();
  const std::string vendor = currentPlatformVendor();
  auto match = model.MatchPlatform(platform.os, platform.arch, vendor);
  if (!match) {
    return base::Err("no matching platform for model {} (os={}, arch={}, vendor={})", model.name, platform.os,
                     platform.arch, vendor);
  }
  auto sources = getDownloadSource(match.xpu->downloads);
  if (!sources) return base::WrapErr(sources.error(), "failed to get download source: {}");
  auto tasks = ComfyUIDownloadTasks(log, model, root, *sources);
  if (!tasks) return tl::unexpected(tasks.error());
  {
    // The ids are gathered before the transfer starts and stored together with the group id, so a
    // cancel from another thread finds both from the first moment on.
    std::vector<std::string> task_ids;
    for (const auto& task : *tasks) task_ids.push_back(task.ID);
    std::lock_guard lock(downloads_mu_);
    download_ids_[model.name] = downloader::GenerateDownloadID(model.name, root);
    download_tasks_[model.name] = std::move(task_ids);
  }

  const std::shared_ptr<downloader::HTTPDownloader>& dl = Downloader();
  if (!dl) {
    log.Error("Failed to download ComfyUI model files",
              {{"model", model.name}, {"error", "downloader not configured"}});
    return base::Err("downloader not configured");
  }
  // The manager's byte counts travel in the context, as for every kind.
  if (auto st = dl->StartDownloadsWithProgressBytes(*tasks, ModelDownloadRelay(ctx, std::move(progress))); !st) {
    log.Error("Failed to download ComfyUI model files", {{"model", model.name}, {"error", st.error().message()}});
    return st;
  }
  // Unpacking comes before the refresh, so that the refresh meets the extracted files and not the
  // archive.
  if (auto st = UnpackComfyUIZips(log, *tasks); !st) return st;
  log.Info("ComfyUI model installed successfully", {{"model", model.name}, {"root", root}});
  TriggerModelRefresh();
  return base::Ok();
}

// Having nothing to cancel counts as success, so a cancel that comes after the download has ended
// is no error.
base::Status ComfyUIRuntime::CancelModelDownload(const base::Context&, const std::string& model_name) {
  std::optional<std::string> group;
  std::vector<std::string> tasks;
  {
    std::lock_guard lock(downloads_mu_);
    auto it = download_ids_.find(model_name);
    if (it == download_ids_.end()) {
      logr().Info("No running download to cancel", {{"model", model_name}});
      return base::Ok();
    }
    // Copied out so that the downloader is called without the lock; the guard in InstallModel
    // needs the same mutex when the cancelled install returns.
    group = it->second;
    tasks = download_tasks_[model_name];
  }
  if (const auto& dl = Downloader()) {
    (void)dl->CancelDownload(*group);
    // The group id and each single task are cancelled, and the results are ignored, since a task
    // may already have finished.
    for (const auto& id : tasks) (void)dl->CancelDownload(id);
  }
  {
    std::lock_guard lock(downloads_mu_);
    // The install's guard may erase the same entry; whichever comes second finds nothing to do.
    download_ids_.erase(model_name);
    download_tasks_.erase(model_name);
  }
  TriggerModelRefresh();
  return base::Ok();
}

// Works from the manifest, not from the ModelInfo passed in, of which only the name is used. A
// running download is stopped first, as it would otherwise go on writing the files being removed.
base::Status ComfyUIRuntime::UnInstallModel(const base::Context&, const ModelInfo& model) {
  const logger::Logger& log = logr();
  log.Info("Starting ComfyUI model uninstall", {{"model", model.Name}});
  if (downloading(model.Name)) {
    log.Info("Model is downloading, cancelling download");
    std::string group;
    std::vector<std::string> tasks;
    {
      std::lock_guard lock(downloads_mu_);
      group = download_ids_[model.Name];
      tasks = download_tasks_[model.Name];
    }
    if (const auto& dl = Downloader()) {
      (void)dl->CancelDownload(group);
      for (const auto& id : tasks) (void)dl->CancelDownload(id);
    }
    // The cancelled workers get a moment to let go of their files.
    std::this_thread::sleep_for(timings().uninstall_cancel_pause);
    // Locked only after the pause, so that the ending install can take the mutex in the meantime.
    std::lock_guard lock(downloads_mu_);
    download_ids_.erase(model.Name);
    download_tasks_.erase(model.Name);
  }
  const manifest::ModelManifest* m = ownManifest(model.Name);
  if (!m) return base::Err("model manifest not found: {}", model.Name);
  const std::string root = comfyuiModelsRoot();
  for (const auto& [file, dir] : ModelPaths(*m)) {
    auto path = TreePath(root, dir, file);
    if (!path) {
      // A refused path is logged and skipped; the other files are still removed and the uninstall
      // still succeeds.
      log.Warn("Failed to remove model file", {{"path", file}, {"error", path.error().message()}});
      continue;
    }
    std::error_code ec;
    fs::remove(*path, ec);
    // A file that is already gone is no failure, so uninstalling twice works.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      log.Warn("Failed to remove model file", {{"path", *path}, {"error", ec.message()}});
    } else {
      log.Info("Removed model file", {{"path", *path}});
    }
    // A partial download lies beside its target under this suffix and would be left behind by a
    // cancelled transfer.
    fs::remove(*path + std::string(kDownloadingSuffix), ec);
  }
  log.Info("ComfyUI model uninstall completed", {{"model", model.Name}});
  TriggerModelRefresh();
  return base::Ok();
}

// Takes the base listing and corrects its entries from the files on disk. The filter has run by
// then, so it saw the status before this correction.
base::Result<std::vector<ModelInfo>> ComfyUIRuntime::ListModels(const base::Context& ctx, const ModelFilter& filter) {
  auto models = BaseRuntime::ListModels(ctx, filter);
  if (!models) return models;
  std::map<std::string, ModelRuntimeInfo> records;
  {
    std::lock_guard lock(mu_);
    // A copy, so that the file checks below run without holding mu_.
    records = model_runtime_;
  }
  const std::string root = comfyuiModelsRoot();
  for (auto& m : *models) {
    if (const manifest::ModelManifest* own = ownManifest(m.Name)) {
      auto paths = ModelPaths(*own);
      // Without mapped files there is nothing to judge by, and the loop below would call the model
      // complete; the base status is kept instead.
      if (!paths.empty()) {
        bool all = true;
        for (const auto& [file, dir] : paths) {
          auto path = TreePath(root, dir, file);
          // A path refused by TreePath counts as a missing file, and one missing file is enough to
          // make the model incomplete.
          if (!path || Absent(*path)) {
            all = false;
            break;
          }
        }
        if (all) {
          m.Status = std::string(kInstallStatusInstalled);
          // The files are spread over several sub-folders, so the shared root is the path
          // reported.
          m.InstallPath = root;
          m.RuntimeInfo.InstallStatus = std::string(kInstallStatusInstalled);
        } else if (!downloading(m.Name)) {
          // Reached only when no download is running; an incomplete model that is still
          // downloading keeps the status from the base listing.
          m.Status = std::string(kInstallStatusUninstalled);
          m.InstallPath.clear();
          m.RuntimeInfo.InstallStatus = std::string(kInstallStatusUninstalled);
        }
      }
    }
    // Only a model that was started runs on the shared server; the others
    // are merely able to.
    if (auto it = records.find(m.Name); it != records.end()) {
      // The record replaces the whole runtime info, including the install status set just above.
      m.RuntimeInfo = it->second;
    } else {
      m.RuntimeInfo.RunStatus = std::string(kRunStatusStopped);
    }
  }
  return models;
}

}  // namespace brindell::runtime::comfyui
