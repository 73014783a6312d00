// The runtime package: choosing the build for this machine, downloading it
// with progress, checking its SHA-256, extracting it into its version folder,
// and removing installed versions again.
#include "runtime/install.h"

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/error/errno_detail.h"
#include "base/file.h"
#include "base/text/text.h"
#include "downloader/downloader.h"
#include "logger/logger.h"
#include "manifest/platform.h"
#include "zip/extract.h"
#include "runtime/base_runtime.h"

namespace brindell::runtime {

namespace fs = std::filesystem;

namespace {

bool IsCancellation(const base::Error& err) { return base::Is(err, base::ErrCanceled()); }

// Best effort: the error_code overload does not throw, so a failed cleanup can't replace the error
// the caller is about to return.
void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

std::string_view InstallFailureCode(const base::Error& err) {
  if (IsCancellation(err) || base::Is(err, kErrInstallCanceled)) return kErrInstallCanceled;
  // This stands ahead of the download code because download() keeps the downloader's error as the
  // cause of its own: an ENOSPC below kErrInstallDownloadFailed would otherwise be told as a plain
  // download failure.
  if (base::HasErrno(err, ENOSPC, EDQUOT)) return kErrInstallDiskFull;
  if (base::Is(err, kErrInstallChecksumMismatch)) return kErrInstallChecksumMismatch;
  if (base::Is(err, kErrInstallDownloadFailed)) return kErrInstallDownloadFailed;
  return {};
}

// Tells entries that can't be installed: a blank URL or digest, or the word "placeholder" inside
// either, in any letter case. selectVersion turns these away before a folder is made.
bool IsPlaceholderRuntimeVersion(const manifest::XPUVersion& v) {
  std::string url = base::TrimmedCopy(v.downloads.model_scope);
  std::string sha = base::TrimmedCopy(v.sha_256);
  if (url.empty() || sha.empty()) return true;
  return base::ToLowerASCII(url).find("placeholder") != std::string::npos ||
         base::ToLowerASCII(sha).find("placeholder") != std::string::npos;
}

// Takes the last path element as a file name, dropping fragment, query and trailing separators:
// "/a/pkg/?x=1" becomes "/a/pkg/", then "/a/pkg", then "pkg". The caller joins the result to the
// version folder, so a name that is empty, "." or ".." is replaced by the fallback.
std::string DownloadFileNameFromURL(std::string_view url, std::string_view fallback) {
  std::string_view s = base::TrimSpace(url);
  if (auto pos = s.find('#'); pos != std::string_view::npos) s = s.substr(0, pos);
  if (auto pos = s.find('?'); pos != std::string_view::npos) s = s.substr(0, pos);
  std::string_view path = s;
  if (auto scheme = s.find("://"); scheme != std::string_view::npos) {
    auto slash = s.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  auto last = path.find_last_of("/\\");
  std::string_view name = last == std::string_view::npos ? path : path.substr(last + 1);
  if (name.empty() || name == "." || name == "..") return std::string(fallback);
  return std::string(name);
}

// Picks the manifest entry in two stages: first the XPU block for this OS, architecture and
// vendor, then a version inside it. The selection carries copies of both entries, so the install
// steps can hold it without pointing into runtime_manifest_.
base::Result<RuntimeVersionSelection> BaseRuntime::findRuntimeVersionForCurrentPlatform(std::string_view variant_id) {
  auto p = manifest::CurrentPlatform();
  std::string vendor = currentPlatformVendor();
  const manifest::XPU* xpu = SelectRuntimeXPUForPlatform(runtime_manifest_.architectures, p.os, p.arch, vendor);
  if (xpu == nullptr) {
    return base::Err("no suitable runtime found for arch={}, os={}, vendor={}", p.arch, p.os, vendor);
  }
  if (xpu->versions.empty()) return base::Err("no versions found in XPU config");
  const manifest::XPUVersion* chosen = nullptr;
  if (!base::TrimSpace(variant_id).empty()) {
    // A named variant must match or the call fails; no other build is put in its place. Unlike in
    // the default search, entries marked manual_install can be found this way.
    std::string id = NormalizeLlamaCppVariantID(variant_id);
    for (const auto& v : xpu->versions) {
      // An entry with a blank variant_id is ruled out before normalizing, so it can't answer a
      // request by name, not even one for "standard".
      if (!base::TrimSpace(v.variant_id).empty() && NormalizeLlamaCppVariantID(v.variant_id) == id) {
        chosen = &v;
        break;
      }
    }
    if (chosen == nullptr) {
      return base::Err("runtime variant {} not found for arch={}, os={}, vendor={}", base::Quote(id), p.arch, p.os,
                       vendor);
    }
  } else {
    // Without a name, the first "standard" build not marked manual_install wins. When there is
    // none, the first entry of the list is taken whatever its variant.
    for (const auto& v : xpu->versions) {
      if (!v.manual_install && NormalizeLlamaCppVariantID(v.variant_id) == "standard") {
        chosen = &v;
        break;
      }
    }
    if (chosen == nullptr) chosen = &xpu->versions.front();
  }
  RuntimeVersionSelection sel;
  sel.arch = p.arch;
  sel.os = p.os;
  sel.vendor = vendor;
  sel.runtime_name = name_;
  sel.xpu = *xpu;
  sel.version = *chosen;
  sel.variant_id = base::TrimmedCopy(chosen->variant_id);
  return sel;
}

// Blocks on the calling thread for the transfer while a second thread polls for progress. During
// the download the callback therefore runs on that second thread; the last report comes from the
// caller after the join, so two reports from here never overlap.
base::Status BaseRuntime::downloadRuntimePackage(const base::Context& ctx, const std::string& url,
                                                 const std::string& dest, std::int64_t size,
                                                 const InstallCallback& callback) {
  if (!deps_.downloader) return base::Err("downloader not configured");
  const std::string id = downloader::GenerateDownloadID(url, dest);
  auto report = [&] {
    auto prog = deps_.downloader->GetProgress(id);
    if (!prog) return;
    InstallState s;
    s.Status = kInstallStatusInstalling;
    s.Stage = kInstallStageDownloading;
    // Progress is a fraction of one: 0.427 gives 42. Rounding down keeps 100 for a finished
    // transfer, and the cap holds it there should the fraction pass 1.
    s.Progress = std::min(100, static_cast<int>(std::floor(prog->Progress * 100)));
    s.Message = fmt::format("下载中：{}%", s.Progress);
    s.DownloadedBytes = prog->Downloaded;
    s.TotalBytes = size;
    s.Speed = static_cast<std::int64_t>(prog->Speed);
    callback(s);
  };
  auto [child, cancel] = base::WithCancel(ctx);
  std::jthread poller;
  if (callback) {
    poller = std::jthread([&, child = child] {
      while (!child.WaitFor(std::chrono::seconds(1))) report();
    });
  }
  auto st = deps_.downloader->DownloadWithContext(ctx, url, dest, "", size, nullptr);
  // Cancelling the child context ends the polling loop and leaves ctx itself alone. It must come
  // before the join, which would otherwise wait on a loop nobody has told to end. The thread uses
  // this function's locals by reference, so it has to be joined before returning.
  cancel();
  if (poller.joinable()) poller.join();
  // The poller waits up to a second before its first report, so a short download may end without
  // any; this one gives the callback the closing figure.
  if (callback) report();
  return st;
}

// One runtime install, as the steps Install runs in order. Each step reports
// its state to the callback and, when it fails, leaves the status at "error".
struct BaseRuntime::InstallRun {
  BaseRuntime& rt;
  const base::Context& ctx;
  const InstallCallback& callback;
  // Filled in as the steps go: selectVersion sets sel, makeDistDir sets dist_dir and
  // fresh_dist_dir, download sets archive. Later steps read them unchecked, so the order in
  // Install is fixed.
  RuntimeVersionSelection sel;
  std::string dist_dir;
  bool fresh_dist_dir = false;  // the version folder did not exist or was empty
  std::string archive;

  logger::Logger& logr() const { return rt.logr(); }

  // Tells the callback only. The runtime's own status is changed separately through
  // SetInstallStatus, so a null callback loses reports but no status change.
  void state(std::string_view status, std::string_view stage, int progress, std::string message,
             std::int64_t total = 0) const {
    if (!callback) return;
    InstallState s;
    s.Status = std::string(status);
    s.Stage = std::string(stage);
    s.Progress = progress;
    s.Message = std::move(message);
    s.TotalBytes = total;
    callback(s);
  }

  // A failed step: status "error", its log line, its reported state, its error.
  base::Status fail(const base::Error& err, std::string_view log_line, std::string_view stage,
                    std::string message) const {
    rt.SetInstallStatus(kInstallStatusError);
    logr().Error(log_line, {{"error", err.message()}});
    state(kInstallStatusError, stage, 0, std::move(message));
    return tl::unexpected(err);
  }

  // The status "error" with a preparing-stage message, and the error.
  base::Status failPreparing(base::Error err, std::string message) const {
    rt.SetInstallStatus(kInstallStatusError);
    state(kInstallStatusError, kInstallStagePreparing, 0, std::move(message));
    return tl::unexpected(std::move(err));
  }

  void begin() const {
    state(kInstallStatusInstalling, kInstallStagePreparing, 0, "开始安装");
    logr().Info("更新安装状态为安装中");
    rt.SetInstallStatus(kInstallStatusInstalling);
    state(kInstallStatusInstalling, kInstallStagePreparing, 0, "准备安装环境");
  }

  // The manifest entry for this machine and variant, with publish metadata and a plain version name.
  base::Status selectVersion() {
    const std::string variant = rt.currentInstallVariantID();
    auto p = manifest::CurrentPlatform();
    std::string vendor = rt.currentPlatformVendor();
    logr().Info("查找下载信息", {{"arch", p.arch}, {"os", p.os}, {"vendor", vendor}, {"variant_id", variant}});
    auto found = rt.findRuntimeVersionForCurrentPlatform(variant);
    if (!found) {
      rt.SetInstallStatus(kInstallStatusError);
      logr().Error("未找到对应XPU配置",
                   {{"error", found.error().message()}, {"arch", p.arch}, {"os", p.os}, {"vendor", vendor}});
      state(kInstallStatusError, kInstallStagePreparing, 0, "未找到对应配置");
      return tl::unexpected(found.error());
    }
    sel = std::move(*found);
    logr().Info("找到对应XPU配置", {{"vendor", sel.xpu.vendor}});
    const manifest::XPUVersion& ver = sel.version;
    if (IsPlaceholderRuntimeVersion(ver)) {
      return failPreparing(base::Error(fmt::format("runtime version {} ({}) is missing publish metadata",
                                                   ver.version, sel.variant_id)),
                           "运行时版本发布元数据缺失");
    }
    // The version names a folder under the vendor folder, so it must be one plain name.
    if (ver.version.empty() || ver.version == "." || ver.version == ".." ||
        ver.version.find_first_of("/\\") != std::string::npos) {
      return failPreparing(base::Error(fmt::format("runtime version {} is not a folder name", base::Quote(ver.version))),
                           "运行时版本发布元数据缺失");
    }
    logr().Info("选择运行时版本", {{"version", ver.version}, {"variant_id", sel.variant_id}});
    return base::Ok();
  }

  base::Status makeDistDir() {
    // The version folder sits directly below the vendor folder, the depth at which Uninstall looks
    // for versions. extractFailed may delete this whole path, so selectVersion must have refused a
    // version such as "../b8" before it gets here.
    dist_dir = (fs::path(rt.vendorDir()) / sel.version.version).string();
    logr().Info("检查并创建distDir", {{"path", dist_dir}});
    // A version folder with anything in it counts as installed, so one this
    // install creates goes again when extraction stops half-way.
    std::error_code dir_ec;
    // Has to be read before MakeDirs, which creates the folder. An empty folder left by an earlier
    // failure counts as fresh too.
    fresh_dist_dir = !fs::exists(dist_dir, dir_ec) || fs::is_empty(dist_dir, dir_ec);
    if (auto st = base::MakeDirs(dist_dir, 0755); !st) {
      return fail(st.error(), "创建distDir失败", kInstallStagePreparing, "创建目录失败: " + st.error().message());
    }
    logr().Info("distDir创建成功");
    state(kInstallStatusInstalling, kInstallStagePreparing, 0, "目录结构创建完成");
    return base::Ok();
  }

  // Downloads the package into the version folder; a failed download leaves no file of its own behind.
  base::Status download() {
    const manifest::XPUVersion& ver = sel.version;
    const std::string& url = ver.downloads.model_scope;
    logr().Info("使用ModelScope下载源", {{"url", url}});
    state(kInstallStatusInstalling, kInstallStageDownloading, 0, "开始下载文件", ver.file_size);
    const std::string fallback = fmt::format("runtime_{}_{}_{}_{}.tmp", sel.arch, sel.os, sel.vendor, ver.version);
    // The archive lies inside the version folder, so leaving it behind after a failure would make
    // the folder non-empty and let it pass for an installed version. The steps below remove it for
    // that reason.
    archive = (fs::path(dist_dir) / DownloadFileNameFromURL(url, fallback)).string();
    logr().Info("开始下载文件到安装目录", {{"path", archive}});
    if (ver.file_size > 0) logr().Info("文件大小", {{"bytes", ver.file_size}});

    auto st = rt.downloadRuntimePackage(ctx, url, archive, ver.file_size, callback);
    if (!st) {
      logr().Error("下载文件失败", {{"error", st.error().message()}});
      rt.SetInstallStatus(kInstallStatusError);
      // Refused because another install is downloading the same package: its
      // files are not this call's to remove.
      if (!base::Is(st.error(), downloader::kAlreadyRunningCode)) {
        RemoveQuietly(archive);
        RemoveQuietly(archive + ".downloading");
      }
      // A cancelled transfer may surface as some other error, so ctx is asked as well. Its reason
      // counts too: a context that ended for anything but a cancellation leaves this a failed
      // download.
      bool canceled = IsCancellation(st.error()) || (ctx.Done() && IsCancellation(ctx.Err().error()));
      state(kInstallStatusError, kInstallStageDownloading, 0,
            canceled ? std::string("安装操作被取消") : "下载文件失败: " + st.error().message());
      // Coded by why the download ended (a download of the same package
      // already running is no failure of the download); the downloader's
      // error, with its own code and errno, stays the cause.
      if (base::Is(st.error(), downloader::kAlreadyRunningCode)) return st;
      const std::string_view code = canceled ? kErrInstallCanceled : kErrInstallDownloadFailed;
      return base::Err(base::Error(st.error().message(), std::string(code)).WithCause(st.error()));
    }
    state(kInstallStatusInstalling, kInstallStageVerifying, 100, "下载完成");
    logr().Info("文件下载成功");
    return base::Ok();
  }

  // The archive's SHA-256 against the manifest's; a mismatching archive goes.
  base::Status verify() const {
    logr().Info("开始检查SHA256值...");
    auto digest = base::Sha256File(archive);
    if (!digest) {
      // Must be asked before the removal, after which the file is gone either way and the two
      // messages could not be told apart.
      bool missing = !fs::exists(archive);
      RemoveQuietly(archive);
      return fail(digest.error(), missing ? "打开文件失败" : "计算SHA256值失败", kInstallStageVerifying,
                  (missing ? "打开文件失败: " : "计算校验值失败: ") + digest.error().message());
    }
    logr().Info("SHA256校验", {{"calculated", *digest}, {"expected", sel.version.sha_256}});
    // Letter case is ignored but blanks are not: the manifest's digest goes in untrimmed, so "AB12
    // " does not match "ab12".
    if (!base::EqualFoldASCII(*digest, sel.version.sha_256)) {
      logr().Error("SHA256验证失败");
      rt.SetInstallStatus(kInstallStatusError);
      RemoveQuietly(archive);
      state(kInstallStatusError, kInstallStageVerifying, 0, "文件校验失败");
      return base::Err(base::Error("SHA256 verification failed", std::string(kErrInstallChecksumMismatch)));
    }
    logr().Info("SHA256验证成功");
    state(kInstallStatusInstalling, kInstallStageExtracting, 0, "文件校验完成");
    return base::Ok();
  }

  // The kind's AfterDownload, then the base's extraction unless the kind handled the archive.
  base::Status unpack() const {
    // The hook has three outcomes: an error ends the install, true means the kind has dealt with
    // the archive itself, and false leaves the extraction to the code below. After true, too,
    // Install goes on to remove the archive.
    auto handled = rt.AfterDownload(ctx, archive, callback);
    if (!handled) {
      logr().Error("AfterDownload hook失败", {{"error", handled.error().message()}});
      rt.SetInstallStatus(kInstallStatusError);
      RemoveQuietly(archive);
      return tl::unexpected(handled.error());
    }
    if (*handled) return base::Ok();
    logr().Info("开始解压文件到目标目录", {{"path", dist_dir}});
    auto extracted = zip::ExtractZipArchive(archive, dist_dir, extractOptions());
    if (!extracted) return extractFailed(extracted.error());
    logr().Info("文件解压成功", {{"count", *extracted}});
    return base::Ok();
  }

  zip::ZipExtractOptions extractOptions() const {
    zip::ZipExtractOptions options;
    options.create_folder_entries = true;
    options.dir_mode = 0755;
    options.keep_entry_mode = true;
    // Linux engine builds come as tar.gz under one top folder, with SONAME
    // links between their libraries; the runtime looks for its programs at
    // the top of the version folder.
    options.accept_tar = true;
    options.keep_inner_links = true;
    options.strip_tar_top_folder = true;
    // Runs ahead of each entry, so a cancellation takes effect between files. The error it returns
    // ends the extraction as kAborted, which extractFailed reports as a cancelled install.
    options.before_entry = [this](int, int) -> base::Status {
      if (ctx.Done()) return tl::unexpected(ctx.Err().error());
      return base::Ok();
    };
    options.after_file = [this](int k, int n) {
      // With five entries, finishing the second gives 2 * 100 / 5 = 40. max(n, 1) keeps an entry
      // count of zero from dividing by zero.
      int pct = std::min(100, k * 100 / std::max(n, 1));
      state(kInstallStatusInstalling, kInstallStageExtracting, pct, fmt::format("解压中：{}%", pct));
    };
    return options;
  }

  // Removes the archive and a version folder this install created, then fails with the extraction's text.
  base::Status extractFailed(const zip::ZipExtractError& ze) const {
    RemoveQuietly(archive);
    // A folder that held files before stays, because remove_all would take those along.
    if (fresh_dist_dir) {
      std::error_code ec;
      fs::remove_all(dist_dir, ec);
      if (ec) logr().Warn("清理未完成的解压目录失败", {{"path", dist_dir}, {"error", ec.message()}});
    }
    switch (ze.failure) {
      // Kept apart from fail() so that a cancellation is logged as information, not as an error.
      // The error is passed on unchanged, so InstallFailureCode can still read it as cancelled.
      case zip::ZipFailure::kAborted:
        logr().Info("安装操作被取消");
        rt.SetInstallStatus(kInstallStatusError);
        state(kInstallStatusError, kInstallStageExtracting, 0, "安装操作被取消");
        return tl::unexpected(ze.error);
      case zip::ZipFailure::kOpen:
        return fail(ze.error, "打开zip文件失败", kInstallStageExtracting, "打开压缩文件失败: " + ze.error.message());
      case zip::ZipFailure::kMakeDir:
        return fail(ze.error, "创建目录失败", kInstallStageExtracting, "创建目录失败: " + ze.error.message());
      case zip::ZipFailure::kUnsafeEntry:
      case zip::ZipFailure::kCreateFile:
        return fail(ze.error, "创建文件失败", kInstallStageExtracting, "创建文件失败: " + ze.error.message());
      case zip::ZipFailure::kOpenEntry:
        return fail(ze.error, "打开源文件失败", kInstallStageExtracting, "打开源文件失败: " + ze.error.message());
      case zip::ZipFailure::kCopy:
        return fail(ze.error, "复制文件失败", kInstallStageExtracting, "复制文件失败: " + ze.error.message());
    }
    return fail(ze.error, "创建文件失败", kInstallStageExtracting, "创建文件失败: " + ze.error.message());
  }

  // By now the files are in place, so failing to delete the archive is only a warning and the
  // install goes on.
  void removeArchive() const {
    logr().Info("清理下载文件");
    std::error_code ec;
    fs::remove(archive, ec);
    if (ec) {
      logr().Warn("清理下载文件失败", {{"error", ec.message()}});
    } else {
      logr().Info("下载文件清理成功");
    }
  }

  // The installation check decides success; then the install time and the kind's AfterInstall.
  base::Status finish() const {
    logr().Info("刷新运行时安装状态");
    // Success is judged by a new look at the installation, not by the steps having returned
    // without error; an archive that unpacks to nothing can still fail here.
    rt.CheckInstallationStatus();
    if (rt.GetInstallStatus() != kInstallStatusInstalled) {
      rt.SetInstallStatus(kInstallStatusError);
      return base::Err("runtime installation verification failed");
    }
    {
      // The inner block releases status_mu_ before AfterInstall runs, so a hook that takes the
      // lock does not find it held by its own caller.
      std::lock_guard lock(rt.status_mu_);
      rt.install_time_ = base::Time::Now();
    }
    // The status is already installed at this point and is not taken back when the hook fails; the
    // caller gets the error, but the callback gets no completed report.
    if (auto st = rt.AfterInstall(ctx, callback); !st) {
      logr().Error("AfterInstall hook失败", {{"error", st.error().message()}});
      return st;
    }
    state(kInstallStatusInstalled, kInstallStageCompleted, 100, "安装完成");
    return base::Ok();
  }
};

base::Status BaseRuntime::Install(const base::Context& ctx, InstallCallback callback) {
  // Comes before begin(), so when a kind refuses, the status is not switched to installing and no
  // report goes out.
  if (auto st = BeforeInstall(ctx); !st) return st;
  InstallRun run{*this, ctx, callback, {}, {}, false, {}};
  run.begin();
  // Each step needs what the ones before it left in run, and the first failure ends the install;
  // cleaning up is the failing step's own duty.
  if (auto st = run.selectVersion(); !st) return st;
  if (auto st = run.makeDistDir(); !st) return st;
  if (auto st = run.download(); !st) return st;
  if (auto st = run.verify(); !st) return st;
  if (auto st = run.unpack(); !st) return st;
  run.removeArchive();
  return run.finish();
}

base::Status BaseRuntime::Uninstall(const base::Context& ctx) {
  logr().Info("开始卸载运行时");
  SetInstallStatus(kInstallStatusUninstalling);
  logr().Info("停止所有运行中的模型");
  // A model that will not stop is logged and the removal goes on.
  if (auto st = StopModel(ctx, ""); !st) logr().Error("停止运行时失败", {{"error", st.error().message()}});

  const std::string dir = vendorDir();
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    logr().Warn("运行时目录不存在", {{"path", dir}});
    std::lock_guard lock(status_mu_);
    install_status_ = kInstallStatusUninstalled;
    install_time_ = base::Time();
    return base::Ok();
  }
  fs::directory_iterator it(dir, ec);
  if (ec) {
    logr().Warn("读取版本目录失败", {{"error", ec.message()}});
    SetInstallStatus(kInstallStatusError);
    base::Error cause(ec.message());
    return base::WrapErr(cause, "failed to read version directories: {}");
  }
  // The listing is taken whole before anything is removed; a read error part-way is the listing's failure.
  std::vector<fs::path> versions;
  // When increment fails it sets ec and turns the iterator into the end iterator, so the loop
  // stops by itself and the check after it sees the error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    // is_directory follows links, so the second test is needed to leave a link to a folder alone,
    // as plain files are. e2 keeps trouble with one entry apart from ec, which speaks for the
    // listing.
    if (it->is_directory(e2) && !it->is_symlink(e2)) versions.push_back(it->path());
  }
  if (ec) {
    logr().Warn("读取版本目录失败", {{"error", ec.message()}});
    SetInstallStatus(kInstallStatusError);
    base::Error cause(ec.message());
    return base::WrapErr(cause, "failed to read version directories: {}");
  }
  // One folder that can't be deleted does not stop the removal of the others; the check that
  // follows settles whether the uninstall worked.
  for (const auto& path : versions) {
    std::error_code e2;
    logr().Info("删除运行时版本目录", {{"path", path.string()}});
    fs::remove_all(path, e2);
    if (e2) logr().Error("删除运行时版本目录失败", {{"error", e2.message()}, {"path", path.string()}});
  }
  CheckInstallationStatus();
  std::lock_guard lock(status_mu_);
  if (install_status_ == kInstallStatusUninstalled) {
    install_time_ = base::Time();
    logr().Info("运行时卸载完成");
    return base::Ok();
  }
  install_status_ = kInstallStatusError;
  return base::Err("runtime uninstall verification failed");
}

}  // namespace brindell::runtime
