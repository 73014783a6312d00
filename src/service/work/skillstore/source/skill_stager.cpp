// The work agent's skill stager, copying into the local folder of the engine's workspace.
#include "service/work/skillstore/source/skill_stager.h"

#include "base/file.h"
#include "base/text/text.h"
#include "service/work/skillstore/source/skill_fingerprint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace brindell::service::work {

namespace fs = std::filesystem;

namespace {

constexpr char kEscapes[] = "staged skill path escapes workspace";

// Works on the text of the paths: for root /w, /w/skills/a gives "skills/a" and passes, while /x
// gives "../x" and fails. A name such as "..a" passes, since only a whole ".." component leads
// out.
bool inside(const fs::path& root, const fs::path& path) {
  const std::string rel = path.lexically_relative(root).string();
  return !rel.empty() && rel != ".." && !base::HasPrefix(rel, "../");
}

base::Error fsError(const std::string& what, const fs::path& path, const std::error_code& ec) {
  return base::Error(fmt::format("{} {}: {}", what, path.string(), ec.message()));
}

// A descriptor closed when it goes.
class StageFd {
 public:
  explicit StageFd(int fd) : fd_(fd) {}
  StageFd(const StageFd&) = delete;
  StageFd& operator=(const StageFd&) = delete;
  ~StageFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor up to a new owner; the -1 left behind makes the destructor skip the
  // close.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The copy of one folder's tree: the budget spent so far and where it is.
class FolderCopy {
 public:
  FolderCopy(const base::Context& ctx, const SkillCopyLimits& limits) : ctx_(ctx), limits_(limits) {}

  // Copies the entries of the open folder src into the open folder dst; rel
  // names src in messages.
  base::Status Tree(int src, int dst, const std::string& rel, int depth) {
    // The top folder is depth 0, so with a limit of 32 a folder 32 levels below it is refused,
    // even an empty one.
    if (depth >= limits_.max_depth) return base::Err("skill folder is nested more than {} deep", limits_.max_depth);
    // All names are read and the listing closed before any entry is copied, so the recursion holds
    // no open listing at each level.
    std::vector<std::string> names;
    {
      StageFd listing(::dup(src));
      if (listing.get() < 0) return Errno("list", rel);
      // On success the DIR owns the descriptor and closedir closes it, hence the release below; on
      // failure StageFd still closes it. A dup shares its read position with src, which is why the
      // listing is rewound first.
      DIR* dir = ::fdopendir(listing.get());
      if (!dir) return Errno("list", rel);
      listing.release();
      ::rewinddir(dir);
      while (dirent* e = ::readdir(dir)) {
        const std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        if (entries_ + names.size() >= limits_.max_entries) {
          ::closedir(dir);
          return base::Err("skill folder holds more than {} entries", limits_.max_entries);
        }
        names.emplace_back(n);
      }
      ::closedir(dir);
    }
    for (const std::string& name : names) {
      if (ctx_.Done()) return ctx_.Err();
      ++entries_;
      const std::string path = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      // Entries are reached by name from an open folder, never by full path, so renaming or
      // replacing a parent folder during the copy cannot lead it elsewhere.
      if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed
        return Errno("stat", path);
      }
      base::Status done;
      if (S_ISDIR(st.st_mode)) {
        done = Folder(src, dst, name, path, st, depth);
      } else if (S_ISREG(st.st_mode)) {
        done = File(src, dst, name, path);
      } else if (S_ISLNK(st.st_mode)) {
        done = Link(src, dst, name, path);
      } else {
        done = base::Err("skill folder holds something other than files, folders and links: {}", path);
      }
      if (!done) return done;
    }
    return base::Ok();
  }

 private:
  base::Status Folder(int src, int dst, const std::string& name, const std::string& path, const struct stat& st,
                      int depth) {
    StageFd from(::openat(src, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A folder that vanished after the stat is skipped, as in Tree. One replaced by a link fails
    // to open and ends the copy.
    if (from.get() < 0) return errno == ENOENT ? base::Ok() : Errno("open", path);
    // Starts private to the owner, and the final mode is set only once the contents are in.
    if (::mkdirat(dst, name.c_str(), 0700) != 0) return Errno("make", path);
    StageFd to(::openat(dst, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (to.get() < 0) return Errno("open copy of", path);
    if (auto sub = Tree(from.get(), to.get(), path, depth + 1); !sub) return sub;
    // Drops write access for group and others and keeps the owner's full access: 0777 becomes
    // 0755, and a read-only 0555 becomes 0755 too, so the copy can later be changed and removed.
    if (::fchmod(to.get(), (st.st_mode & 0755) | 0700) != 0) return Errno("chmod copy of", path);
    return base::Ok();
  }

  // Opened without following a link and without waiting on a FIFO put in
  // its place since it was listed; only a plain file is read.
  base::Status File(int src, int dst, const std::string& name, const std::string& path) {
    StageFd from(::openat(src, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (from.get() < 0) return errno == ENOENT ? base::Ok() : Errno("open", path);
    struct stat st {};
    if (::fstat(from.get(), &st) != 0) return Errno("stat", path);
    if (!S_ISREG(st.st_mode)) return base::Err("skill folder entry {} is not a plain file", path);
    // O_EXCL makes the copy a new file: an entry already there is an error, never written over or
    // followed.
    StageFd to(::openat(dst, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (to.get() < 0) return Errno("make copy of", path);
    std::array<char, 64 * 1024> buf{};
    for (;;) {
      ssize_t n = ::read(from.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errno("read", path);
      if (n == 0) break;
      // bytes_ runs over the whole tree, not this file alone, and is tested before the write, so
      // the chunk that passes the limit is not written.
      bytes_ += static_cast<std::uintmax_t>(n);
      if (bytes_ > limits_.max_bytes) return base::Err("skill folder holds more than {} bytes", limits_.max_bytes);
      // A write may take only part of the chunk; off moves on until all n bytes are out.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(to.get(), buf.data() + off, static_cast<std::size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return Errno("write copy of", path);
        off += w;
      }
      if (ctx_.Done()) return ctx_.Err();
    }
    // The mode exactly, whatever the umask: the executable bits are part of the fingerprint.
    if (::fchmod(to.get(), (st.st_mode & 0755) | 0600) != 0) return Errno("chmod copy of", path);
    return base::Ok();
  }

  // Copies the link as a link with its text unchanged, without looking at the target. A relative
  // target is therefore resolved from the copy's place.
  base::Status Link(int src, int dst, const std::string& name, const std::string& path) {
    std::array<char, 4096> target{};
    ssize_t n = ::readlinkat(src, name.c_str(), target.data(), target.size());
    if (n < 0) return errno == ENOENT ? base::Ok() : Errno("read link", path);
    // readlinkat cuts a long target short without an error and adds no NUL, so a full buffer may
    // mean a cut one and is refused.
    if (static_cast<std::size_t>(n) >= target.size()) return base::Err("skill folder link {} is too long", path);
    if (::symlinkat(std::string(target.data(), static_cast<std::size_t>(n)).c_str(), dst, name.c_str()) != 0) {
      return Errno("make copy of link", path);
    }
    return base::Ok();
  }

  // Reads errno itself, so call it straight after the failing call, before anything else can
  // overwrite the value.
  static base::Status Errno(const std::string& what, const std::string& path) {
    return tl::unexpected(base::ErrnoError(fmt::format("{} skill folder entry {}", what, path), errno));
  }

  // Held by reference: the context must outlive the copy.
  const base::Context& ctx_;
  const SkillCopyLimits limits_;
  std::size_t entries_ = 0;
  std::uintmax_t bytes_ = 0;
};

}  // namespace

// The parent of dest must exist and dest must not, since mkdir refuses an existing one. On an
// error the part already copied stays, and the caller removes it, as StageSkill does.
base::Status copySkillFolder(const base::Context& ctx, const fs::path& src, const fs::path& dest,
                             const SkillCopyLimits& limits) {
  const int follow = limits.follow_top_link ? 0 : O_NOFOLLOW;
  StageFd from(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow));
  if (from.get() < 0) {
    std::error_code ec;
    // Opening a link with O_DIRECTORY and O_NOFOLLOW may report either ELOOP or ENOTDIR, so the
    // second needs a look at the path to tell a link from a plain file.
    if (errno == ELOOP || (errno == ENOTDIR && fs::is_symlink(src, ec))) {
      return base::Err("skill folder {} is a link", src.string());
    }
    if (errno == ENOTDIR) return base::Err("skill folder {} is not a folder", src.string());
    return tl::unexpected(base::ErrnoError("open skill folder " + src.string(), errno));
  }
  if (::mkdir(dest.c_str(), 0700) != 0) return tl::unexpected(base::ErrnoError("make " + dest.string(), errno));
  StageFd to(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (to.get() < 0) return tl::unexpected(base::ErrnoError("open " + dest.string(), errno));
  FolderCopy copy(ctx, limits);
  if (auto st = copy.Tree(from.get(), to.get(), "", 0); !st) return st;
  struct stat st {};
  // The top folder gets its mode last, by the same rule as the folders below it.
  if (::fstat(from.get(), &st) != 0 || ::fchmod(to.get(), (st.st_mode & 0755) | 0700) != 0) {
    return tl::unexpected(base::ErrnoError("chmod " + dest.string(), errno));
  }
  return base::Ok();
}

base::Status linkDirectory(const fs::path& link, const fs::path& target) {
  // The target is made first, so the link never points at nothing. The link's own name must be
  // free, or creating it fails.
  if (auto st = base::MakeDirs(target, 0750); !st) return st;
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  if (ec) return tl::unexpected(fsError("symlink", link, ec));
  return base::Ok();
}

// Checks twice: first the path as text, which catches "..", then its parent with links resolved.
// The last component is not resolved, because the caller removes a link there without following
// it.
base::Status ensureInsideWorkspace(const fs::path& workspace, const fs::path& path) {
  std::error_code ec;
  const fs::path ws = fs::absolute(workspace, ec).lexically_normal();
  if (ec) return tl::unexpected(fsError("absolute", workspace, ec));
  const fs::path p = fs::absolute(path, ec).lexically_normal();
  if (ec) return tl::unexpected(fsError("absolute", path, ec));
  if (!inside(ws, p)) return base::Err("{}", kEscapes);
  // What a program of an earlier run left in the workspace may be a link:
  // the folder that holds the path must still be inside once resolved, or
  // removing the old copy would delete elsewhere.
  const fs::path real_ws = fs::weakly_canonical(ws, ec);
  if (ec) return tl::unexpected(fsError("resolve", ws, ec));
  // With workspace /w and /w/skills a link to /data, /w/skills/pdf passes the text check, but its
  // parent resolves to /data and is refused.
  const fs::path real_parent = fs::weakly_canonical(p.parent_path(), ec);
  if (ec) return tl::unexpected(fsError("resolve", p.parent_path(), ec));
  if (real_parent != real_ws && !inside(real_ws, real_parent)) return base::Err("{}", kEscapes);
  return base::Ok();
}

base::Result<agent::skill::StageResult> workSkillStager::StageSkill(const base::Context& ctx,
                                                                   const agent::skill::StageRequest& req) {
  if (!req.repository) return base::Err("skill repository is not configured");
  std::shared_ptr<agent::codeexec::WorkspaceFS> fsys = req.engine ? req.engine->FS() : nullptr;
  if (!fsys) return base::Err("skill workspace filesystem is not configured");
  auto name = agent::skill::CheckSkillName(req.skill_name);
  if (!name) return tl::unexpected(name.error());
  // Asked before the workspace is touched: a ManagedSkillSource refuses switched-off and
  // unapproved skills here, and the earlier staged copy then stays as it was.
  auto folder = req.repository->Path(*name);
  if (!folder) return tl::unexpected(folder.error());
  if (base::IsBlank(req.workspace.path.string())) return base::Err("local skill workspace path is empty");

  const fs::path ws = req.workspace.path;
  const std::string rel = "skills/" + *name;
  const fs::path dest = ws / "skills" / *name;
  // Must come before remove_all, which would otherwise delete through a linked skills folder.
  if (auto st = ensureInsideWorkspace(ws, dest); !st) return tl::unexpected(st.error());
  std::error_code ec;
  // remove_all takes a link at dest away without following it.
  fs::remove_all(dest, ec);
  if (ec) return tl::unexpected(base::Wrap(fsError("remove", dest, ec), "remove staged skill: {}"));
  if (auto st = base::MakeDirs(dest.parent_path(), 0750); !st) return tl::unexpected(st.error());
  // The copy is the one thing checked and the one thing run; the skill's
  // folder may change while it is read, but never after.
  SkillCopyLimits limits;
  auto* gate = dynamic_cast<agent::skill::StageGate*>(req.repository.get());
  // A gated folder is copied within the fingerprint's own bounds, so one too large to be
  // fingerprinted stops during the copy. Its top link is not followed, as SkillFolderFingerprint
  // refuses one too. Any other repository or folder keeps the default limits.
  if (gate && gate->Gated(*folder)) {
    limits = {.max_entries = kSkillFingerprintMaxEntries,
              .max_bytes = kSkillFingerprintMaxBytes,
              .max_depth = kSkillFingerprintMaxDepth,
              .follow_top_link = false};
  }
  auto copied = copySkillFolder(ctx, *folder, dest, limits);
  if (copied) copied = agent::skill::CheckStagedCopy(*req.repository, *name, *folder, dest);
  if (!copied) {
    // A copy that is incomplete or failed the check must not stay where it could be run. The
    // removal's own error is dropped in favour of the one that caused it.
    fs::remove_all(dest, ec);
    return tl::unexpected(copied.error());
  }
  // Made only after the check, because SkillFolderFingerprint refuses any folder that holds a
  // link. They give the skill the workspace's shared folders under its own: for a skill "pdf",
  // skills/pdf/inputs leads to work/inputs.
  const std::pair<const char*, fs::path> links[] = {
      {"out", ws / "out"}, {"work", ws / "work"}, {"inputs", ws / "work" / "inputs"}};
  for (const auto& [link, target] : links) {
    // An entry of the skill's own with one of these three names gives way to the link.
    fs::remove_all(dest / link, ec);
    if (ec) return tl::unexpected(base::Wrap(fsError("remove", dest / link, ec), "remove staged skill link: {}"));
    if (auto st = linkDirectory(dest / link, target); !st) {
      return tl::unexpected(base::Wrap(st.error(), "link staged skill directory: {}"));
    }
  }
  // Relative to the workspace: "skills/pdf" for a skill named "pdf".
  return agent::skill::StageResult{.workspace_path = rel};
}

std::shared_ptr<agent::skill::Stager> newWorkSkillStager() { return std::make_shared<workSkillStager>(); }

}  // namespace brindell::service::work
