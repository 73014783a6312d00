#include "service/work/octool/sandbox_open.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/text/text.h"
#include "service/work/octool/command_env.h"

namespace brindell::service::work::octool {

namespace {

namespace fs = std::filesystem;

bool IsWithin(std::string_view path, std::string_view folder) {
  if (folder == "/") return true;
  return path == folder || (base::HasPrefix(path, folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

std::size_t Depth(std::string_view path) { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')); }

using Inode = std::pair<dev_t, ino_t>;

// The walk below the hidden folders is bounded: a folder of more entries
// than this leaves every file of several names refused, since one of them
// could be a hidden file's.
constexpr std::size_t kMaxWalkEntries = 200000;
constexpr int kMaxWalkDepth = 32;
// How long one walk's answer is used: a link made now to a hidden file is a
// new name of an old inode, which a walk of a moment ago has seen already
// (a command cannot see a hidden file to link it).
constexpr auto kWalkLifetime = std::chrono::seconds(10);

struct HiddenInodes {
  std::set<Inode> inodes;  // the regular files below the hidden folders
  bool complete = true;
};

bool ViewHides(const sandboxPaths& view, const std::string& real);
int MountKindAt(const sandboxPaths& view, const std::string& real);

// The inodes of the regular files view hides below its hidden folders, not
// following links. Every one is kept, not only those of several names now: a
// name made later for one of them is then still known.
HiddenInodes WalkHidden(const sandboxPaths& view) {
  HiddenInodes out;
  std::size_t seen = 0;
  for (const std::string& folder : view.hiddenDirs) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (++seen > kMaxWalkEntries) {
        out.complete = false;
        return out;
      }
      if (it.depth() >= kMaxWalkDepth) {
        it.disable_recursion_pending();
        out.complete = false;
      }
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode) && ViewHides(view, it->path().string())) {
        out.inodes.insert({st.st_dev, st.st_ino});
      }
    }
  }
  return out;
}

// WalkHidden(view), kept for a short while per view.
HiddenInodes CachedHiddenInodes(const sandboxPaths& view) {
  static std::mutex mu;
  static std::vector<std::string> key;
  static HiddenInodes held;
  static std::chrono::steady_clock::time_point at;
  std::vector<std::string> now_key;
  for (const auto* list : {&view.hiddenDirs, &view.writable, &view.readOnly, &view.hiddenFiles, &view.blockedDirs}) {
    now_key.insert(now_key.end(), list->begin(), list->end());
    now_key.emplace_back();
  }
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  if (now_key != key || now - at > kWalkLifetime || now < at) {
    held = WalkHidden(view);
    key = std::move(now_key);
    at = now;
  }
  return held;
}

base::Error Refused(std::string_view tool, std::string_view path) { return sandboxHiddenError(tool, path); }

base::Error FreshRefused(std::string_view tool, std::string_view path) {
  return base::Error(
      fmt::format("{} refused: {} lies in this program's /tmp, /dev or /proc, which commands do not see (each command "
                  "has its own), so the file tools do not reach it either",
                  tool, path));
}

// The folders bubblewrap makes afresh for every command (a tmpfs on /tmp and
// /dev/shm, its own /dev and /proc), by the names given and where they lead.
std::vector<std::string> FreshFolders() {
  std::vector<std::string> out;
  for (const char* folder : {"/tmp", "/dev", "/dev/shm", "/proc"}) {
    for (std::string p : {std::string(folder), [&] {
                            std::error_code ec;
                            return fs::canonical(folder, ec).string();
                          }()}) {
      if (!p.empty() && p != "/" && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace

base::Error sandboxHiddenError(std::string_view tool, std::string_view path) {
  return base::Error(
      fmt::format("{} refused: {} is hidden from commands by the sandbox, so the file tools do not read "
                  "it either",
                  tool, path));
}

EnvMap sandboxFileToolEnv(const EnvMap& uploadVars) {
  EnvMap env;
  if (auto dir = uploadVars.find(std::string(kSessionUploadsDirEnv)); dir != uploadVars.end() && !dir->second.empty()) {
    env[std::string(kOwnFolderEnvPrefix) + "uploads"] = dir->second;
  }
  return env;
}

sandboxOpenedFile::~sandboxOpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string sandboxOpenedFile::procPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

bool sandboxViewHides(const sandboxPaths& view, const std::string& real) { return ViewHides(view, real); }

namespace {

// The kinds of mount, in the sandbox's order on one path.
enum Kind { kHideDir, kWritable, kReadOnly, kHideFile, kBlockDir };

// The kind of the mount that decides what real is inside (the deepest over
// it; on one path the later kind of the mount order); -1 under none, where
// the read-only root shows it.
int MountKindAt(const sandboxPaths& view, const std::string& real) {
  int best_kind = -1;
  std::size_t best_depth = 0;
  auto consider = [&](const std::vector<std::string>& list, Kind kind, bool dir) {
    for (const std::string& p : list) {
      if (!(dir ? IsWithin(real, p) : real == p)) continue;
      const std::size_t d = Depth(p);
      if (best_kind < 0 || d > best_depth || (d == best_depth && kind >= best_kind)) {
        best_kind = kind;
        best_depth = d;
      }
    }
  };
  consider(view.hiddenDirs, kHideDir, true);
  consider(view.writable, kWritable, true);
  consider(view.readOnly, kReadOnly, true);
  consider(view.hiddenFiles, kHideFile, false);
  consider(view.blockedDirs, kBlockDir, true);
  return best_kind;
}

bool ViewHides(const sandboxPaths& view, const std::string& real) {
  const int kind = MountKindAt(view, real);
  return kind == kHideDir || kind == kHideFile || kind == kBlockDir;
}

// Where path would lie with the links of its existing part resolved: the
// real path of its deepest existing folder with the rest of the name after
// it; "" when not even the root resolves.
std::string RealPathByName(const std::string& path) {
  std::error_code ec;
  fs::path rest;
  fs::path at = fs::absolute(path, ec).lexically_normal();
  if (ec) return "";
  while (!at.empty()) {
    fs::path real = fs::canonical(at, ec);
    if (!ec) return (rest.empty() ? real : real / rest).lexically_normal().string();
    if (at == at.root_path()) return "";
    rest = rest.empty() ? at.filename() : at.filename() / rest;
    at = at.parent_path();
  }
  return "";
}

}  // namespace

sandboxFileView::sandboxFileView(const commandSandbox* sandbox, const std::string& workspace,
                                 const EnvMap& toolEnv) {
  if (sandbox != nullptr) {
    view_ = sandbox->View(workspace, toolEnv);
  } else {
    view_ = commandSandbox(sandboxOptions{}, "no command sandbox").View(workspace, toolEnv);
  }
  fresh_ = view_;
  for (std::string& folder : FreshFolders()) fresh_.hiddenDirs.push_back(std::move(folder));
}

bool sandboxFileView::hides(const std::string& real) const { return ViewHides(fresh_, real); }

base::Error sandboxFileView::refusal(const std::string& real, std::string_view path, std::string_view tool) const {
  return ViewHides(view_, real) ? Refused(tool, path) : FreshRefused(tool, path);
}

bool sandboxFileView::writable(const std::string& real) const {
  return !real.empty() && real[0] == '/' && MountKindAt(fresh_, real) == kWritable;
}

base::Status sandboxFileView::decide(int fd, const struct stat& st, const std::string& real, const std::string& path,
                                     std::string_view tool) const {
  if (real.empty() || real[0] != '/') return base::Err("{} refused: cannot tell where {} lies", tool, path);
  // The sandbox shows a /proc of its own; ours holds this program's
  // environment and memory.
  struct statfs sfs {};
  if (::fstatfs(fd, &sfs) != 0 || sfs.f_type == PROC_SUPER_MAGIC) return tl::unexpected(FreshRefused(tool, path));
  if (hides(real)) return tl::unexpected(refusal(real, path, tool));
  // The name must still lead to this very file here: one reached through
  // another mount namespace (/proc/<pid>/root/...) names a place that holds
  // something else here or nothing, and a removed file has no place at all.
  struct stat named {};
  if (::stat(real.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
    return base::Err("{} refused: cannot tell where {} lies", tool, path);
  }
  // The same inode under another name: a bind mount or a hard link.
  for (const std::string& hidden : view_.hiddenFiles) {
    struct stat hs {};
    if (::stat(hidden.c_str(), &hs) == 0 && hs.st_dev == st.st_dev && hs.st_ino == st.st_ino) {
      return tl::unexpected(Refused(tool, path));
    }
  }
  if (st.st_nlink > 1) {
    const HiddenInodes hidden = CachedHiddenInodes(view_);
    if (hidden.inodes.count({st.st_dev, st.st_ino}) > 0) return tl::unexpected(Refused(tool, path));
    if (!hidden.complete) {
      return base::Err(
          "{} refused: {} has other names, and the hidden folders are too large to tell that none of them "
          "lies there",
          tool, path);
    }
  }
  return base::Ok();
}

base::Result<sandboxOpenedFile> openInSandboxView(const commandSandbox* sandbox, const std::string& workspace,
                                                  const EnvMap& toolEnv, const std::string& path,
                                                  std::string_view tool) {
  // This program's /proc is never the model's, by whatever name within it
  // (/proc/self/cwd/... leads to our current folder, not the command's).
  std::error_code ec;
  if (IsWithin(fs::absolute(path, ec).lexically_normal().string(), "/proc")) {
    return tl::unexpected(FreshRefused(tool, path));
  }
  const sandboxFileView view(sandbox, workspace, toolEnv);
  // A name the sandbox hides is refused before anything is looked up there,
  // so a hidden file that exists answers as one that does not, and neither
  // says whether it is a folder.
  if (const std::string named = RealPathByName(path); !named.empty() && view.hides(named)) {
    return tl::unexpected(view.refusal(named, path, tool));
  }
  // Only a handle first (a device's driver sees no open, a FIFO cannot hold
  // it); links are followed, as the shell inside would follow them. The file
  // is opened for reading once it is known to be one the sandbox shows.
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Err(base::ErrnoError("stat " + path, e));
  }
  char buf[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf || buf[0] != '/') {
    ::close(fd);
    return base::Err("{} refused: cannot tell where {} lies", tool, path);
  }
  std::string real(buf, static_cast<std::size_t>(n));
  sandboxOpenedFile file(fd, real, st);
  if (S_ISDIR(st.st_mode)) return base::Err("path is a directory: {}", path);
  if (!S_ISREG(st.st_mode)) return base::Err("path is not a regular file: {}", path);
  if (auto ok = view.decide(fd, st, real, path, tool); !ok) return tl::unexpected(ok.error());
  // The very file the checks saw, through its handle, never by its name again.
  const int readable = ::open(file.procPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (readable < 0) return base::Err(base::ErrnoError("open " + path, errno));
  struct stat rs {};
  if (::fstat(readable, &rs) != 0 || rs.st_dev != st.st_dev || rs.st_ino != st.st_ino) {
    ::close(readable);
    return tl::unexpected(Refused(tool, path));
  }
  return sandboxOpenedFile(readable, std::move(real), st);
}

}  // namespace brindell::service::work::octool
