// Moving the models and runtimes folders under a new storage root, all or
// nothing: checks that change nothing, then the running models and the
// downloads stop, each folder moves (its entries renamed on one volume, the
// tree copied to another), a junction is left at each old path, and the
// configuration names the new folders. A failure after the first change
// undoes the moves, last first. Progress goes out as storage-migration
// events, which the panel hears through the bridge.
#include "base/error/invalid_request.h"
#include "base/file.h"
#include "base/text/text.h"
#include "config/loader.h"
#include "logger/logger.h"
#include "manager/contract/lifecycle.h"
#include "manager/manager.h"
#include "manager/storage.h"
#include "platform/fs/junction.h"
#include "platform/hardware/disk.h"
#include "service/runtime/runtime_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace brindell::service::runtimesvc {

namespace fs = std::filesystem;

namespace {

using nlohmann::json;

// Sent as the source in each storage-migration event. One label stands for both folders, so the
// source field never names an old path.
constexpr const char* kMigrationSourceLabel = "model/runtime";
constexpr const char* kNestedRoot = "新的存储根目录不能与现有模型或运行时目录嵌套";

// A root the caller chose that cannot take the folders.
base::Error refusedRoot(std::string message, std::string_view code) {
  return base::AsClientFault(base::Error(std::move(message), std::string(code)));
}

// err with code, unless a failure inside already has a code that names what
// failed (a refused folder, a cancelled call): the panel words the failure
// by the code the bridge and the event find first.
base::Error Coded(const base::Error& err, std::string_view code) {
  // For example, the preflight refuses a root that holds files with kStorageTargetNotEmptyCode,
  // and its caller passes that error here with kStorageTargetUnwritableCode. The inner code is
  // already specific, so err comes back untouched and the panel can still say "not empty". An
  // error without such a code takes the outer one, keeps its message and becomes the cause.
  const std::string inner = base::SpecificCode(err);
  if (!inner.empty() && !base::NamesOnlyTheKind(inner)) return err;
  return base::Error(err.message(), std::string(code)).WithCause(err);
}

base::Error FsError(const std::string& what, const std::error_code& ec) {
  return base::Error(fmt::format("{}: {}", what, ec.message()));
}

// Lexically cleaned, without trailing separators (except the root itself).
std::string CleanPath(std::string_view p) {
  // Works on the text alone and resolves no links: "/data/models/../new/" becomes "/data/new". The
  // trailing slash must go because parent_path would take "/data/models/" to "/data/models"
  // instead of "/data". Empty input comes out as ".".
  std::string s = fs::path(std::string(p)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? std::string(".") : s;
}

base::Result<std::string> normalizeMigrationPath(std::string_view raw) {
  const std::string_view trimmed = base::TrimSpace(raw);
  // Must come before CleanPath, which would turn blank input into "." and have it refused as
  // relative instead of empty.
  if (trimmed.empty()) return base::Err(refusedRoot("模型/运行时存储目录不能为空", kStorageRootEmptyCode));
  // A relative folder would be taken from wherever the program was started.
  if (!fs::path(CleanPath(trimmed)).is_absolute()) {
    return base::Err(refusedRoot("模型/运行时存储目录必须是绝对路径", kStorageRootRelativeCode));
  }
  std::error_code ec;
  fs::path abs = fs::absolute(CleanPath(trimmed), ec);
  if (ec) return base::WrapErr(FsError(std::string(trimmed), ec), "解析模型/运行时存储目录失败: {}");
  return CleanPath(abs.string());
}

// Folder names are case-sensitive on this system, so only the spelling is cleaned.
bool samePath(const std::string& a, const std::string& b) { return CleanPath(a) == CleanPath(b); }

// True iff path is base or lies below it.
bool pathWithin(const std::string& base_path, const std::string& path) {
  // Compares names through the relative path from base to path. With base "/data/models",
  // "/data/models/inner" gives "inner" and is within, while "/data/models2" gives "../models2" and
  // is not. A path that cannot be made absolute counts as outside.
  std::error_code ec;
  const fs::path b = fs::absolute(CleanPath(base_path), ec);
  if (ec) return false;
  const fs::path p = fs::absolute(CleanPath(path), ec);
  if (ec) return false;
  const std::string rel = CleanPath(p.lexically_normal().lexically_relative(b.lexically_normal()).string());
  if (rel.empty()) return false;
  if (rel == ".") return true;
  // The slash in "../" matters: a child whose name merely begins with two dots, such as "..cache",
  // still lies inside.
  return !(rel == ".." || base::HasPrefix(rel, "../"));
}

// The names in folder, sorted, so that a move and its undo see one order.
base::Result<std::vector<std::string>> listNames(const std::string& folder) {
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(folder, ec), end;
  // On an error increment(ec) makes the iterator equal to the end, so the loop stops and the check
  // after it tells a failure from a finished listing. Taking the whole list first also means
  // callers never walk a folder while they rename its entries.
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) return tl::unexpected(FsError(folder, ec));
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the messages, one per line, but not the codes of the single errors.
std::string joinErrors(const std::vector<base::Error>& errs) {
  std::vector<std::string> parts;
  for (const auto& e : errs) parts.push_back(e.message());
  return base::Join(parts, "\n");
}

// The root must be an empty folder (or not exist yet) that this user can write to.
base::Status preflightStorageMigrationTarget(const std::string& root) {
  std::error_code ec;
  const fs::file_status st = fs::status(root, ec);
  // A missing root is let through and made below. A root beneath a plain file gives a different
  // error, "not a directory", and stops here.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::WrapErr(FsError(root, ec), "访问目标存储目录失败: {}");
  }
  if (!ec && fs::exists(st)) {
    if (!fs::is_directory(st)) return base::Err(refusedRoot("目标存储路径不是目录: " + root, kStorageTargetNotDirCode));
    auto names = listNames(root);
    if (!names) return base::WrapErr(names.error(), "读取目标存储目录失败: {}");
    if (!names->empty()) return base::Err(refusedRoot("目标存储目录必须为空: " + root, kStorageTargetNotEmptyCode));
  }
  // The root stays in place even if a later check refuses the move. It is still empty then, so the
  // same root passes on the next try.
  if (auto made = base::MakeDirs(root, 0755); !made) return base::WrapErr(made.error(), "创建目标存储目录失败: {}");
  std::string probe = (fs::path(root) / ".brindell-storage-migration-check-XXXXXX").string();
  // mkstemp writes the name it chose over the X's in probe, so close and unlink below act on the
  // file it really made. The probe must be gone afterwards, or the root would no longer count as
  // empty on another try.
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return base::WrapErr(base::ErrnoError("create " + probe, errno), "目标存储目录不可写: {}");
  std::vector<base::Error> errs;
  if (::close(fd) != 0) errs.push_back(base::ErrnoError("close " + probe, errno));
  if (::unlink(probe.c_str()) != 0) errs.push_back(base::ErrnoError("remove " + probe, errno));
  if (!errs.empty()) return base::Err(base::Error(joinErrors(errs)));
  return {};
}

// Copies one file, keeping its permission bits (runtime folders hold
// executables); a failure to write and a failure to close are both reported.
base::Status copyFile(const fs::path& source, const fs::path& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Err(base::ErrnoError("open " + source.string(), errno));
  // Closes the source on every return below. The target is closed by hand instead, because its
  // result has to be checked.
  struct CloseIn {
    int fd;
    ~CloseIn() { ::close(fd); }
  } close_in{in};
  struct stat info {};
  mode_t mode = 0644;
  // Set-user and set-group bits are dropped, so 04755 is copied as 0755. Under a umask of 077 the
  // open below would create that file as 0700, and fchmod brings it back to 0755. If fstat fails
  // the copy gets 0644.
  if (::fstat(in, &info) == 0) mode = info.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (auto made = base::MakeDirs(target.parent_path(), 0755); !made) return made;
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) return base::Err(base::ErrnoError("create " + target.string(), errno));
  (void)::fchmod(out, mode);  // the umask must not strip the bits the source has
  std::vector<base::Error> errs;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so repeating it loses nothing.
      if (errno == EINTR) continue;
      errs.push_back(base::ErrnoError("read " + source.string(), errno));
      break;
    }
    if (n == 0) break;
    if (auto st = base::WriteAll(out, std::string_view(buf, static_cast<std::size_t>(n))); !st) {
      errs.push_back(st.error());
      break;
    }
  }
  // Some file systems report a failed write only at close. The old files are deleted later on the
  // strength of this copy, so a failed close has to fail the copy as well.
  if (::close(out) != 0) errs.push_back(base::ErrnoError("close " + target.string(), errno));
  if (!errs.empty()) return base::Err(base::Error(joinErrors(errs)));
  return {};
}

// percent of this folder's step; code the step's, with done of total counted.
using MigrationProgress =
    std::function<void(int percent, const std::string& message, std::string_view code, int done, int total)>;

// Copies the tree under source into target. Links are not followed: each
// is made again with the same target text. Sockets, pipes and devices have
// no content to copy and are left out.
base::Status copyDirectory(const std::string& source, const std::string& target, const MigrationProgress& progress) {
  // Counts the same kinds of entry for which the second pass advances copied, so the count can
  // reach total. Folders, sockets and devices are in neither number. An error in this first pass
  // is not reported here; the second pass walks the same tree and returns its own.
  auto copied_kind = [](const fs::file_status& st) { return fs::is_symlink(st) || fs::is_regular_file(st); };
  int total = 0;
  {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      if (copied_kind(it->symlink_status(sec))) ++total;
    }
  }
  int copied = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(source, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(source);
    const fs::path to = fs::path(target) / rel;
    std::error_code sec;
    const fs::file_status st = it->symlink_status(sec);
    if (sec) return tl::unexpected(FsError(it->path().string(), sec));
    if (fs::is_directory(st)) {
      if (auto made = base::MakeDirs(to, 0755); !made) return made;
      continue;
    }
    if (fs::is_symlink(st)) {
      // The link text is kept as it is. A relative link such as "sub/b.bin" then resolves inside
      // the new tree, and an absolute one into the old folder resolves through the junction left
      // there.
      const fs::path link_target = fs::read_symlink(it->path(), sec);
      if (sec) return tl::unexpected(FsError(it->path().string(), sec));
      if (auto made = base::MakeDirs(to.parent_path(), 0755); !made) return made;
      fs::create_symlink(link_target, to, sec);
      if (sec) return tl::unexpected(FsError(to.string(), sec));
    } else if (fs::is_regular_file(st)) {
      if (auto st_copy = copyFile(it->path(), to); !st_copy) return st_copy;
    } else {
      continue;
    }
    ++copied;
    // The total comes from a separate walk and may be 0 if that walk failed, so the division needs
    // this guard.
    if (progress && total > 0) {
      progress(copied * 100 / total, fmt::format("已迁移 {}/{} 个文件", copied, total), kMigrationStepFiles,
               copied, total);
    }
  }
  if (ec) return tl::unexpected(FsError(source, ec));
  return {};
}

// Removes every entry inside folder, links without their targets; a missing folder is fine.
base::Status clearDirectoryContents(const std::string& folder) {
  // The folder itself stays; after an undone copy an empty target folder remains under the new
  // root.
  if (!fs::exists(fs::symlink_status(folder))) return {};
  auto names = listNames(folder);
  if (!names) return tl::unexpected(names.error());
  for (const auto& name : *names) {
    std::error_code ec;
    fs::remove_all(fs::path(folder) / name, ec);
    if (ec) return tl::unexpected(FsError((fs::path(folder) / name).string(), ec));
  }
  return {};
}

// Removes the junction at path; a real folder there is never touched.
base::Status removeJunction(const std::string& path) {
  std::error_code ec;
  // Looks at the link itself, not at what it points to. Nothing at the path counts as done.
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return {};
  if (!fs::is_symlink(st)) return base::Err("{} is not a junction", path);
  fs::remove(path, ec);
  if (ec) return tl::unexpected(FsError(path, ec));
  return {};
}

}  // namespace

// One folder to move.
struct RuntimeService::StorageMove {
  std::string source;
  std::string target;
  // Lies beside source under the same parent, so keeping the old folder is a plain rename on its
  // own volume. Only a copied move uses it.
  std::string backup;
  bool same_volume = false;
  // This mark and the ones below record how far transfer got, and rollback undoes exactly what
  // they say. A new step in transfer needs its own mark and its own undo.
  bool copied = false;
  bool backedUp = false;
  bool linked = false;
  bool movedContents = false;
  std::vector<std::string> movedEntries;

  // The target must be empty because undoing a copy deletes everything inside it, and a rename
  // could replace an entry of the same name. The preflight looked only at the root, and before the
  // models stopped, so each target is checked again here.
  base::Status prepare() const {
    auto unwritable = [](const base::Error& e) { return base::Err(Coded(e, kStorageTargetUnwritableCode)); };
    if (auto made = base::MakeDirs(target, 0755); !made) {
      return unwritable(base::Wrap(made.error(), "创建目标存储目录失败: {}"));
    }
    std::error_code ec;
    const fs::file_status st = fs::status(target, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return unwritable(base::Wrap(FsError(target, ec), "访问目标存储目录失败: {}"));
    }
    if (!fs::is_directory(st)) return base::Err(refusedRoot("目标数据路径不是目录: " + target, kStorageTargetNotDirCode));
    auto names = listNames(target);
    if (!names) return unwritable(base::Wrap(names.error(), "读取目标存储目录失败: {}"));
    if (!names->empty()) return base::Err(refusedRoot("目标存储目录必须为空: " + target, kStorageTargetNotEmptyCode));
    (void)fs::status(source, ec);
    // The status call above clears ec on success, so a value here belongs to source and not to the
    // earlier check of target.
    if (ec) {
      return base::Err(
          Coded(base::Wrap(FsError(source, ec), "当前模型/运行时目录不可访问: {}"), kStorageSourceUnreadableCode));
    }
    return {};
  }

  base::Status transfer(const RuntimeService& svc, const MigrationProgress& progress) {
    if (same_volume) {
      auto names = listNames(source);
      if (!names) return base::WrapErr(names.error(), "读取当前模型/运行时目录失败: {}");
      // Set before the first rename, so that a failure halfway is undone too. movedEntries holds
      // just the names whose rename succeeded: if the third of five fails, rollback takes back
      // two.
      movedContents = true;
      const int total = static_cast<int>(names->size());
      int n = 0;
      for (const auto& name : *names) {
        std::error_code ec;
        // A subfolder moves whole with one rename, which is why progress here counts top-level
        // entries and not files.
        fs::rename(fs::path(source) / name, fs::path(target) / name, ec);
        if (ec) return base::WrapErr(FsError(name, ec), "移动模型/运行时目录内容 {} 失败: {}", name);
        movedEntries.push_back(name);
        ++n;
        if (progress) {
          progress(n * 100 / total, fmt::format("已迁移 {}/{} 项", n, total), kMigrationStepItems, n, total);
        }
      }
      std::error_code ec;
      // Removes only an empty folder, so it fails if something was written to source after the
      // listing, and the move is then undone. The path must be free before the junction can take
      // it.
      fs::remove(source, ec);
      if (ec) return base::WrapErr(FsError(source, ec), "清理旧模型/运行时目录失败: {}");
    } else {
      // Set before copying starts, so that a partial copy is cleared by rollback.
      copied = true;
      if (auto st = copyDirectory(source, target, progress); !st) {
        return base::WrapErr(st.error(), "复制模型/运行时目录失败: {}");
      }
      std::error_code ec;
      // The old folder is set aside rather than deleted: the path becomes free for the junction,
      // and the original files stay whole until the configuration is saved.
      fs::rename(source, backup, ec);
      if (ec) return base::WrapErr(FsError(source, ec), "保留旧模型/运行时目录失败: {}");
      backedUp = true;
    }
    // On failure the move undoes itself at once. linked is still false then, so rollback leaves
    // the junction step out, and the caller's own rollback finds the marks cleared.
    if (auto st = svc.createCompatibilityLink(source, target); !st) {
      (void)rollback();
      return base::WrapErr(st.error(), "创建旧路径兼容连接失败: {}");
    }
    linked = true;
    return {};
  }

  // Puts the folder back as it was; each step undone clears its mark, so a
  // second rollback does nothing.
  base::Status rollback() {
    std::vector<base::Error> errs;
    // The junction has to go first. While it stands, source leads to target, and renaming the
    // entries back would leave them where they are.
    if (linked) {
      if (auto st = removeJunction(source); !st) {
        errs.push_back(st.error());
      } else {
        linked = false;
      }
    }
    if (movedContents) {
      if (auto made = base::MakeDirs(source, 0755); !made) errs.push_back(made.error());
      for (auto it = movedEntries.rbegin(); it != movedEntries.rend(); ++it) {
        const fs::path moved = fs::path(target) / *it;
        std::error_code ec;
        // An entry no longer in target was put back by an earlier rollback that failed on another
        // one, so it is skipped.
        if (!fs::exists(fs::symlink_status(moved, ec))) continue;
        fs::rename(moved, fs::path(source) / *it, ec);
        if (ec) errs.push_back(FsError(moved.string(), ec));
      }
      // The marks stay set after a failure, so that another rollback can try the remaining
      // entries.
      if (errs.empty()) {
        movedContents = false;
        movedEntries.clear();
      }
    } else if (copied) {
      if (auto st = clearDirectoryContents(target); !st) errs.push_back(st.error());
      if (backedUp) {
        std::error_code ec;
        fs::rename(backup, source, ec);
        if (ec) {
          errs.push_back(FsError(backup, ec));
        } else {
          backedUp = false;
        }
      }
      if (errs.empty()) copied = false;
    }
    if (!errs.empty()) return base::Err(base::Error(joinErrors(errs)));
    return {};
  }

  void commit(logger::Logger& log) const {
    // Called only after the configuration is saved, because no copied folder can be put back once
    // its backup is gone. A failed removal is just logged: the new folders are already in use. A
    // move by rename has no backup and returns here.
    if (!backedUp) return;
    std::error_code ec;
    fs::remove_all(backup, ec);
    if (ec) log.Warn("清理旧模型/运行时目录失败", {{"source", source}, {"error", FsError(backup, ec).message()}});
  }
};

base::Result<bool> RuntimeService::sameVolume(const std::string& a, const std::string& b) const {
  // An option set on the service takes the place of the platform's answer; the tests choose the
  // kind of move this way.
  if (options_.same_volume) return options_.same_volume(a, b);
  return platform::SameVolume(a, b);
}

base::Status RuntimeService::createCompatibilityLink(const std::string& link, const std::string& target) const {
  if (options_.create_link) return options_.create_link(link, target);
  return platform::CreateDirectoryJunction(link, target);
}

void RuntimeService::publishMigration(const std::string& type, const std::string& id, const std::string& phase,
                                      const std::string& target, std::int64_t progress, const std::string& message,
                                      const std::string& error, const json& fields) {
  // Without an event sink the migration still runs and reports through its result and the log.
  if (!events_) return;
  events_->PublishStorageMigrationEvent(type, id, phase, kMigrationSourceLabel, target, progress, message, error,
                                        fields);
}

base::Result<json> RuntimeService::MigrateDataDirectory(const base::Context& ctx, const std::string& root) {
  return migrateModelRuntimeStorage(ctx, root);
}

// Up to the log line that says the migration started, a refusal simply returns its error and no
// event goes out. From there on every failure must leave through fail, so that listeners who saw
// the start also hear the end, and after the first transfer it must roll back the finished moves
// first.
base::Result<json> RuntimeService::migrateModelRuntimeStorage(const base::Context& ctx, const std::string& raw_root) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  if (!inference_ || !config_loader_) return base::Err("runtime service is not ready");
  // Held until return, so a configuration update cannot slip in between the copy taken below and
  // the save, which would overwrite it.
  std::unique_lock lock(config_mu_);
  // Held to the end, so that no launch or install writes into the folders
  // while they move.
  auto migrating = inference_->Storage().BeginStorageMigration();
  if (!migrating) return base::Err(Coded(migrating.error(), kStorageMigrationBusyCode));

  auto live = inference_->GetConfig();
  if (!live) return base::Err("config not found");
  config::Config working = *live;

  auto root_or = normalizeMigrationPath(raw_root);
  if (!root_or) return tl::unexpected(root_or.error());
  const std::string root = *root_or;

  const std::string models_dir(base::TrimSpace(working.Storage.ModelsDir));
  const std::string runtimes_dir(base::TrimSpace(working.Storage.RuntimesDir));
  auto parent = [](const std::string& dir) { return fs::path(CleanPath(dir)).parent_path().string(); };
  // Nothing to do when both folders already lie directly under root; the current configuration is
  // the answer. For example, root "/data" with "/data/models" and "/data/runtimes" returns here,
  // before the nesting check would refuse it.
  if (!models_dir.empty() && !runtimes_dir.empty() && samePath(parent(models_dir), root) &&
      samePath(parent(runtimes_dir), root)) {
    return json{{"config", *live}};
  }

  for (const std::string& dir : {models_dir, runtimes_dir}) {
    auto current = normalizeMigrationPath(dir);
    if (!current) return tl::unexpected(current.error());
    // Both directions are refused: a root inside an old folder would be moved along with it, and a
    // root above one already holds it. This runs before the emptiness check, so such a root gets
    // the nesting code.
    if (samePath(*current, root) || pathWithin(*current, root) || pathWithin(root, *current)) {
      return base::Err(refusedRoot(kNestedRoot, kStorageRootNestedCode));
    }
  }

  if (auto st = preflightStorageMigrationTarget(root); !st) {
    return base::Err(Coded(st.error(), kStorageTargetUnwritableCode));
  }

  const std::string id = fmt::format("storage-{}", base::Time::Now().UnixNano());
  std::vector<StorageMove> moves;
  for (const auto& [dir, name] : {std::pair{models_dir, "models"}, std::pair{runtimes_dir, "runtimes"}}) {
    if (dir.empty()) continue;
    StorageMove m;
    m.source = CleanPath(dir);
    m.target = (fs::path(root) / name).string();
    if (samePath(m.source, m.target)) continue;
    m.backup = m.source + ".migration-backup-" + id;
    moves.push_back(std::move(m));
  }

  for (auto& m : moves) {
    std::error_code ec;
    const fs::file_status st = fs::status(m.source, ec);
    // A folder that does not exist has nothing to move and needs no room; the transfer loop passes
    // over it as well.
    if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(st))) continue;
    if (ec) {
      return base::Err(Coded(base::Wrap(FsError(m.source, ec), "check model/runtime directory: {}"),
                             kStorageSourceUnreadableCode));
    }
    if (!fs::is_directory(st)) {
      return base::Err(base::Error(fmt::format("model/runtime path is not a directory: {}", m.source),
                                   std::string(kStorageSourceUnreadableCode)));
    }
    // When the volumes cannot be told apart a copy is the move that always works.
    auto same = sameVolume(m.source, m.target);
    m.same_volume = same && *same;
    if (m.same_volume) continue;
    // Only a copy is measured, since renaming on one volume needs no second set of the files.
    if (auto cap = inference_->Storage().EnsureMigrationCapacity(m.source, m.target); !cap) {
      return base::Err(Coded(base::Wrap(cap.error(), "检查迁移空间失败: {}"), kStorageNoRoomCode));
    }
  }

  auto lg = log();
  // Names the current step for the log. fail captures it by reference, so it must be updated
  // before a step begins; the event itself says "failed".
  std::string phase = "stop_models";
  lg->Info("model/runtime storage migration started", {{"migration_id", id}, {"target", root}, {"phase", phase}});
  auto fail = [&](const base::Error& err) -> base::Result<json> {
    publishMigration(std::string(event::kEventMigrateError), id, "failed", root, 0, "", err.message(),
                     {{"code", base::SpecificCode(err)}});
    lg->Error("model/runtime storage migration failed",
              {{"migration_id", id}, {"target", root}, {"phase", phase}, {"error", err.message()}});
    return tl::unexpected(err);
  };
  // Holds pointers into moves, so moves must not grow or be reordered from here on.
  std::vector<StorageMove*> done;
  auto rollbackDone = [&] {
    for (auto it = done.rbegin(); it != done.rend(); ++it) (void)(*it)->rollback();
  };

  const std::string stopping = "正在停止运行时和下载任务";
  const json stopping_step = {{"code", kMigrationStepStopping}};
  publishMigration(std::string(event::kEventMigrateStart), id, "stop_services", root, 0, stopping, "", stopping_step);
  publishMigration(std::string(event::kEventMigrateProgress), id, "stop_services", root, 5, stopping, "",
                   stopping_step);
  // Nothing has moved yet, so this failure and the next need no rollback. The models must stop
  // before their files are moved away under them.
  if (auto st = inference_->StopAllRunningModels(ctx); !st) {
    return fail(Coded(base::Wrap(st.error(), "停止运行中的模型失败: {}"), kStorageStopModelsFailedCode));
  }
  if (auto st = inference_->Storage().CancelAllDownloads(); !st) {
    return fail(Coded(base::Wrap(st.error(), "停止下载任务失败: {}"), kStorageStopDownloadsFailedCode));
  }

  phase = "prepare";
  publishMigration(std::string(event::kEventMigrateProgress), id, "prepare", root, 15, "正在准备模型和运行时目录", "",
                   {{"code", kMigrationStepPreparing}});

  phase = "transfer";
  // Maps a folder's own percentage onto 45 to 78. With three entries the steps 33, 66 and 100
  // become 56, 67 and 78. Each folder starts again at the low end.
  auto progress = [&](int percent, const std::string& message, std::string_view code, int count, int total) {
    publishMigration(std::string(event::kEventMigrateProgress), id, "transfer", root, 45 + percent / 3, message, "",
                     {{"code", code}, {"done", count}, {"total", total}});
  };
  for (auto& m : moves) {
    std::error_code ec;
    if (!fs::exists(fs::status(m.source, ec))) continue;
    if (auto st = m.prepare(); !st) {
      rollbackDone();
      return fail(Coded(base::Wrap(st.error(), "准备模型/运行时目录失败: {}"), kStorageTargetUnwritableCode));
    }
    // The failed move is not in done yet, so it is rolled back by itself first and the finished
    // ones follow.
    if (auto st = m.transfer(*this, progress); !st) {
      (void)m.rollback();
      rollbackDone();
      return fail(Coded(base::Wrap(st.error(), "迁移模型/运行时目录失败: {}"), kStorageMoveFailedCode));
    }
    done.push_back(&m);
  }

  phase = "persist_config";
  config::Config next = working;
  // Both settings change even if one old folder was missing and nothing was moved for it.
  next.Storage.ModelsDir = (fs::path(root) / "models").string();
  next.Storage.RuntimesDir = (fs::path(root) / "runtimes").string();
  // The save comes before the change in memory, so a failure leaves both on the old folders once
  // the moves are undone. It is also the last step that can be undone.
  if (auto st = config_loader_->Save(next); !st) {
    rollbackDone();
    return fail(Coded(base::Wrap(st.error(), "保存模型/运行时目录配置失败: {}"), kStorageConfigNotSavedCode));
  }
  inference_->ReplaceGlobalConfig(next);

  for (auto* m : done) m->commit(*lg);
  publishMigration(std::string(event::kEventMigrateSuccess), id, "complete", root, 100, "模型和运行时目录迁移完成", "",
                   {{"code", kMigrationStepDone}});
  lg->Info("model/runtime storage migration finished", {{"migration_id", id}, {"target", root}});
  return json{{"config", next}};
}

}  // namespace brindell::service::runtimesvc
