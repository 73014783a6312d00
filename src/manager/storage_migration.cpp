// Moving the models or runtimes folder: a phase machine that checks the
// runtimes are idle, lets each prepare, renames the tree on one file system
// or copies it to another, re-points the runtimes, rolls the move back when
// one cannot follow, and only then writes the new path into the settings.
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "event/event.h"
#include "logger/logger.h"
#include "manager/manager.h"
#include "manager/storage.h"
#include "platform/junction.h"

namespace brindell::manager {

namespace fs = std::filesystem;

namespace {

base::Error FsError(const std::error_code& ec, const std::string& path) {
  return base::Error(fmt::format("{}: {}", path, ec.message()));
}

}  // namespace

// One move from start to end. MigrateStorage fills in manager, plan and ctx; execute runs the
// steps in their fixed order and finalize reports the outcome. The steps talk to each other
// through mode and sourceExists, so a step moved to another place may read a value that is not set
// yet.
struct StorageMigrationOperation {
  InferenceManager* manager = nullptr;
  StorageMigrationPlan plan;
  // Has no effect on the flow; it tells the final log entry how far the move came.
  std::string phase = "prepare";
  base::Context ctx;
  // Can change from "rename" to "copy" in the middle of the transfer. Rollback, cleanup and the
  // success text follow the value it has by then.
  std::string mode;  // "rename" or "copy"; empty until planned
  bool sourceExists = false;
  // Starting at 0 means that a report of 0 percent is not published.
  int lastProgress = 0;

  logger::Logger* log() const { return manager->Log().get(); }
  const std::string& label() const { return plan.dirLabel; }

  // A missing folder is not an error: there is nothing to move and only the settings have to
  // change. Any other failure to look at it ends the move, because treating an unreadable folder
  // as missing would point the settings away from existing data.
  base::Status inspectSource() {
    std::error_code ec;
    const fs::file_status st = fs::status(plan.currentPath, ec);
    if (!ec && fs::exists(st)) {
      sourceExists = true;
      return {};
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::WrapErr(FsError(ec, plan.currentPath), "无法访问当前{}: {}", label());
    }
    sourceExists = false;
    if (auto* l = log()) l->Info(fmt::format("当前{}不存在，直接更新配置: {}", label(), plan.newPath));
    return {};
  }

  base::Status ensureIdle() {
    for (const auto& [name, rt] : manager->runtimePairs()) {
      // A runtime with a running model has files of the tree in use, so the first occupied one
      // refuses the whole move before any hook has run.
      if (rt->IsOccupied()) return base::Err("运行时 {} 正在被占用（正在运行模型），无法迁移{}", name, label());
    }
    return {};
  }

  // Runs while the tree is still in its old place. The first runtime that cannot prepare ends the
  // operation with nothing moved.
  base::Status runBeforeHooks() {
    phase = "before_hook";
    for (const auto& [name, rt] : manager->runtimePairs()) {
      if (auto st = plan.beforeHook(ctx, name, *rt, plan.currentPath, plan.newPath); !st) {
        return base::WrapErr(st.error(), "Migrate准备工作失败: runtime {}: {}", name);
      }
    }
    // The mapping links point into the tree that is about to move.
    return platform::ClearAllMappingJunctions();
  }

  base::Status checkCapacity() {
    auto size = getDirSize(plan.currentPath);
    if (!size) return base::WrapErr(size.error(), "计算当前{}大小失败: {}", label());
    auto available = manager->availableDiskSpace(plan.newPath);
    if (!available) return base::WrapErr(available.error(), "获取目标磁盘空间失败: {}");
    // Checked before a copy starts, so that a full disk is found now and not halfway through.
    // Equal sizes pass.
    if (*available < *size) return base::Err("目标磁盘空间不足，需要: {} 字节，可用: {} 字节", *size, *available);
    return {};
  }

  base::Status planTransfer() {
    phase = "validate";
    auto same = checkSameDisk(plan.currentPath, plan.newPath);
    if (!same) return base::WrapErr(same.error(), "检查磁盘失败: {}");
    if (*same) {
      // A rename on one file system moves no file contents, so it needs no free space and the
      // capacity check is left out.
      mode = "rename";
      return {};
    }
    mode = "copy";
    return checkCapacity();
  }

  // Comes after planning, because the text depends on mode. A move refused earlier therefore
  // publishes an error event without a start event before it.
  void publishStart() {
    if (auto* l = log()) {
      l->Info(mode == "copy" ? fmt::format("开始迁移{}: {} -> {}", label(), plan.currentPath, plan.newPath)
                             : fmt::format("同一磁盘，直接移动{}: {} -> {}", label(), plan.currentPath, plan.newPath));
    }
    if (auto bus = manager->EventBus()) bus->PublishMigrateStart(plan.domain, plan.currentPath, plan.newPath);
  }

  base::Status createTarget() {
    if (auto st = base::MakeDirs(plan.newPath, 0755); !st) return base::WrapErr(st.error(), "创建目标目录失败: {}");
    return {};
  }

  base::Status prepareTarget() {
    phase = "transfer";
    std::error_code ec;
    const fs::file_status st = fs::status(plan.newPath, ec);
    if (!ec && fs::exists(st)) {
      fs::directory_iterator it(plan.newPath, ec);
      if (ec) return base::WrapErr(FsError(ec, plan.newPath), "读取目标目录失败: {}");
      // Only a missing path or an empty folder is accepted. This also protects rollback, which
      // deletes the whole target in copy mode: what lies there by then was put there by the copy.
      if (it != fs::directory_iterator()) return base::Err("目标目录不是空文件夹，无法迁移: {}", plan.newPath);
      // The empty folder goes in both modes: a rename then finds the path free, and a copy makes
      // the folder anew below.
      fs::remove(plan.newPath, ec);
      if (ec) return base::WrapErr(FsError(ec, plan.newPath), "删除目标目录失败: {}");
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::WrapErr(FsError(ec, plan.newPath), "无法访问目标目录: {}");
    }
    if (mode == "copy") return createTarget();
    // A rename does not make the folders above the new path.
    const fs::path parent = fs::path(plan.newPath).lexically_normal().parent_path();
    if (!parent.empty()) {
      if (auto made = base::MakeDirs(parent, 0755); !made) return base::WrapErr(made.error(), "创建目标目录失败: {}");
    }
    return {};
  }

  void onCopyProgress(int percent, const std::string& message) {
    // The copy reports after each file, but only a changed percentage goes out. With 1000 files of
    // equal size, the first nine stay at 0 and are silent, and the tenth publishes 1 percent.
    if (percent == lastProgress) return;
    if (auto bus = manager->EventBus()) bus->PublishMigrateProgress(plan.domain, percent, message);
    if (auto* l = log()) l->Info(fmt::format("{}迁移进度: {}% - {}", label(), percent, message));
    lastProgress = percent;
  }

  base::Status copyTree() {
    auto st = copyDirWithProgress(plan.currentPath, plan.newPath,
                                  [this](int percent, const std::string& message) { onCopyProgress(percent, message); });
    if (!st) return base::WrapErr(st.error(), "复制{}失败: {}", label());
    return {};
  }

  base::Status transfer() {
    phase = "transfer";
    if (mode == "copy") return copyTree();
    std::error_code ec;
    // Moves the whole tree in one step, so a failure here leaves the source complete and in place.
    fs::rename(plan.currentPath, plan.newPath, ec);
    if (!ec) return {};
    if (ec.value() != EXDEV) return base::WrapErr(FsError(ec, plan.currentPath), "移动{}失败: {}", label());
    // One device id does not always mean one file system (bind mounts,
    // overlays): the kernel has the last word, and a copy still works.
    if (auto* l = log()) {
      l->Info(fmt::format("无法直接移动{}，改为复制: {} -> {}", label(), plan.currentPath, plan.newPath));
    }
    // Set before the copy starts, so that rollback removes the copied tree instead of trying to
    // rename it back, and cleanup knows there is an old tree to delete.
    mode = "copy";
    // Planning skipped this check because it expected a rename.
    if (auto st = checkCapacity(); !st) return st;
    // In rename mode prepareTarget made only the parent folders, while the copy needs the target
    // itself to exist.
    if (auto st = createTarget(); !st) return st;
    return copyTree();
  }

  // Undoes the transfer according to mode. After a copy the source is still whole, so deleting the
  // target is enough; after a rename the tree is moved back. With mode still empty nothing was
  // transferred and nothing is done.
  base::Status rollbackTransfer() {
    std::error_code ec;
    if (mode == "copy") {
      fs::remove_all(plan.newPath, ec);
      if (ec) return tl::unexpected(FsError(ec, plan.newPath));
    } else if (mode == "rename") {
      fs::rename(plan.newPath, plan.currentPath, ec);
      if (ec) return tl::unexpected(FsError(ec, plan.newPath));
    }
    return {};
  }

  // Lets each runtime take up the new path. This has to happen before cleanupSource, since
  // rollback after a copy relies on the old tree still being there.
  base::Status runAfterHooks() {
    phase = "after_hook";
    for (const auto& [name, rt] : manager->runtimePairs()) {
      auto st = plan.afterHook(ctx, name, *rt, plan.currentPath, plan.newPath);
      if (st) continue;
      // A failed rollback is only logged; the caller gets the hook's error, which is the reason
      // the move ended.
      if (auto back = rollbackTransfer(); !back) {
        if (auto* l = log()) {
          l->Error("Migrate fallback 错误",
                   {{"domain", plan.domain}, {"mode", mode}, {"error", back.error().message()}});
        }
      }
      return base::WrapErr(st.error(), "Migrate善后工作失败: runtime {}: {}", name);
    }
    return {};
  }

  // After a rename there is no old tree left. After a copy, a failed delete is only a warning: the
  // new tree is complete and in use, and what remains of the old one just takes up space.
  void cleanupSource() {
    if (mode != "copy") return;
    phase = "cleanup";
    std::error_code ec;
    fs::remove_all(plan.currentPath, ec);
    if (ec) {
      if (auto* l = log()) l->Warn(fmt::format("删除原{}失败: {}", label(), FsError(ec, plan.currentPath).message()));
    }
  }

  // The last step, so a move that fails earlier leaves the settings on the old path.
  void applyConfig() {
    phase = "commit";
    plan.updateConfig(plan.newPath);
  }

  base::Status execute() {
    if (auto st = inspectSource(); !st) return st;
    if (!sourceExists) {
      // With no folder to move, the idle check, the before hooks and the transfer are skipped, but
      // the runtimes still have to learn the new path. mode is empty here, so a failing hook rolls
      // nothing back.
      if (auto st = runAfterHooks(); !st) return st;
      applyConfig();
      return {};
    }
    if (auto st = ensureIdle(); !st) return st;
    if (auto st = runBeforeHooks(); !st) return st;
    if (auto st = planTransfer(); !st) return st;
    publishStart();
    if (auto st = prepareTarget(); !st) return st;
    if (auto st = transfer(); !st) return st;
    if (auto st = runAfterHooks(); !st) return st;
    cleanupSource();
    applyConfig();
    return {};
  }

  // Called with the error of the operation, or without one on success. Failures are both logged
  // and published.
  void finalize(const std::optional<base::Error>& err) {
    auto bus = manager->EventBus();
    if (err) {
      if (auto* l = log()) {
        l->Error("存储迁移失败", {{"domain", plan.domain},
                                  {"dir_label", plan.dirLabel},
                                  {"phase", phase},
                                  {"current_path", plan.currentPath},
                                  {"new_path", plan.newPath},
                                  {"mode", mode},
                                  {"error", err->message()}});
      }
      if (bus) bus->PublishMigrateError(plan.domain, plan.currentPath, plan.newPath, err->message());
      return;
    }
    // Only the settings changed and no start event went out, so no success event is published
    // either.
    if (!sourceExists) {
      if (auto* l = log()) {
        l->Info("存储目录配置已更新",
                {{"domain", plan.domain}, {"dir_label", plan.dirLabel}, {"new_path", plan.newPath}, {"phase", phase}});
      }
      return;
    }
    if (bus) bus->PublishMigrateSuccess(plan.domain, plan.currentPath, plan.newPath);
    if (auto* l = log()) {
      l->Info(mode == "rename" ? fmt::format("{}移动成功: {} -> {}", label(), plan.currentPath, plan.newPath)
                               : fmt::format("{}迁移成功: {} -> {}", label(), plan.currentPath, plan.newPath));
    }
  }
};

base::Status InferenceManager::MigrateStorage(const base::Context& ctx, StorageMigrationPlan plan) {
  if (plan.currentPath == plan.newPath) {
    if (log_) log_->Info(fmt::format("{}未变化: {}", plan.dirLabel, plan.newPath));
    return {};
  }
  // Calling an empty std::function throws, so all three are checked before the mark is taken or
  // anything is moved.
  if (!plan.updateConfig) return base::Err("storage migration updateConfig is required");
  if (!plan.beforeHook) return base::Err("storage migration beforeHook is required");
  if (!plan.afterHook) return base::Err("storage migration afterHook is required");
  // Two moves of the same folders at once would each take the other's half.
  bool expected = false;
  if (!storage_migrating_.compare_exchange_strong(expected, true)) return base::Err("{}", kStorageMigrationInProgress);
  // Clears the mark on every way out. It is created only after the exchange succeeded, so a
  // refused call does not clear the mark of the migration that is running.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{storage_migrating_};

  StorageMigrationOperation op;
  op.manager = this;
  op.plan = std::move(plan);
  op.ctx = ctx;
  // The lambdas refer to op and, through it, to this stack frame, so none of them may be kept
  // after the call returns.
  return runLifecycleOperation(
      [&](const char* p) { op.phase = p; }, "validate", "finalize", [&] { return op.execute(); },
      [&](const std::optional<base::Error>& err) { op.finalize(err); });
}

base::Status InferenceManager::MigrateRuntimeStorage(const std::string& new_path) {
  auto cfg = GetConfig();
  if (!cfg) {
    // Without settings there is no current path to name, so the event carries an empty one.
    if (auto bus = EventBus()) bus->PublishMigrateError("runtime", "", new_path, "当前配置不存在");
    if (log_) log_->Error("当前配置不存在");
    return base::Err("当前配置不存在");
  }
  StorageMigrationPlan plan;
  plan.domain = "runtime";
  plan.dirLabel = "运行时目录";
  plan.currentPath = cfg->Storage.RuntimesDir;
  plan.newPath = new_path;
  // Receives the new path only at the commit step and changes this one setting. The lambda
  // captures this, which holds because MigrateStorage finishes before the function returns.
  plan.updateConfig = [this](const std::string& p) {
    config_->Update([&](config::Config& c) { c.Storage.RuntimesDir = p; });
  };
  plan.beforeHook = [](const base::Context& ctx, const runtime::Name&, runtime::Runtime& rt, const std::string& cur,
                       const std::string& next) { return rt.BeforeMigrate(ctx, cur, next); };
  plan.afterHook = [](const base::Context& ctx, const runtime::Name&, runtime::Runtime& rt, const std::string& cur,
                      const std::string& next) { return rt.AfterMigrate(ctx, cur, next); };
  // Runs on a fresh context, so no caller can cancel the move halfway through it.
  return MigrateStorage(base::Context(), std::move(plan));
}

// The same procedure as MigrateRuntimeStorage for the other folder: the runtimes get the model
// variants of the two hooks, and only ModelsDir is changed. Both go through one mark in
// MigrateStorage, so a model move and a runtime move cannot overlap.
base::Status InferenceManager::MigrateModelStorage(const std::string& new_path) {
  auto cfg = GetConfig();
  if (!cfg) {
    if (auto bus = EventBus()) bus->PublishMigrateError("model", "", new_path, "当前配置不存在");
    if (log_) log_->Error("当前配置不存在");
    return base::Err("当前配置不存在");
  }
  StorageMigrationPlan plan;
  plan.domain = "model";
  plan.dirLabel = "模型目录";
  plan.currentPath = cfg->Storage.ModelsDir;
  plan.newPath = new_path;
  plan.updateConfig = [this](const std::string& p) {
    config_->Update([&](config::Config& c) { c.Storage.ModelsDir = p; });
  };
  plan.beforeHook = [](const base::Context& ctx, const runtime::Name&, runtime::Runtime& rt, const std::string& cur,
                       const std::string& next) { return rt.BeforeMigrateModel(ctx, cur, next); };
  plan.afterHook = [](const base::Context& ctx, const runtime::Name&, runtime::Runtime& rt, const std::string& cur,
                      const std::string& next) { return rt.AfterMigrateModel(ctx, cur, next); };
  return MigrateStorage(base::Context(), std::move(plan));
}

}  // namespace brindell::manager
