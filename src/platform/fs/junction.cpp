/*
 * Makes and clears symbolic links that give a folder a second path under the runtime folder.
 * CreateJunction and CreatePersistentJunction both go through GetBaseDirectory, which checks the
 * path and creates the brindell folder, before they add a subfolder of their own. A temporary link
 * gets a fresh UUID as its name; a persistent one is named after a hash of the normalised source
 * path, so the same folder and namespace arrive at the same link again. Clearing goes entry by
 * entry through RemoveEntry. Nothing is remembered in memory: the links on disk are the whole
 * state.
 */
#include "platform/fs/junction.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "platform/fs/folders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brindell::platform {

namespace {

namespace fs = std::filesystem;

// Removes one entry without following it: a link goes, its target stays.
base::Status RemoveEntry(const fs::path& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Err(base::ErrnoError("lstat " + p.string(), errno));
  }
  // lstat describes the link itself, so a link to a folder is not S_ISDIR and goes to unlink. A
  // real folder goes to rmdir, which refuses one that still has contents.
  int r = S_ISDIR(st.st_mode) ? rmdir(p.c_str()) : unlink(p.c_str());
  // ENOENT here means that the entry vanished between lstat and the removal, which is the wanted
  // outcome.
  if (r != 0 && errno != ENOENT) return base::Err(base::ErrnoError("remove " + p.string(), errno));
  return {};
}

// stat follows links, so a link and the folder it leads to have the same device and inode. A
// missing path or a dangling link gives false, which the caller takes as "not usable yet".
bool SameFolder(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A rune as a quoted character literal: in single quotes, with backslash
// escapes for quotes, control and non-printable characters.
std::string QuoteRune(char32_t r) {
  // Inside single quotes a ' needs a backslash and a " does not, so both are settled before
  // base::Quote, which works with double quotes.
  if (r == '\'') return "'\\''";
  if (r == '"') return "'\"'";
  std::string text;
  base::AppendRune(text, r);
  std::string q = base::Quote(text);
  // Swaps the outer quotes by cutting off the first and last character: "\x01" becomes '\x01'.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// The namespace becomes one path component, so "/" and "." must not pass: "a/b" or ".." would put
// the link in another folder. Decoding whole runes instead of bytes lets the message show a
// character such as 名 in full.
base::Status ValidateNamespace(const std::string& ns) {
  if (ns.empty()) return base::Err("持久连接点命名空间为空");
  for (std::size_t i = 0; i < ns.size();) {
    std::size_t size = 0;
    char32_t r = base::DecodeRune(ns, i, &size);
    bool ok = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '_';
    if (!ok) return base::Err("持久连接点命名空间包含无效字符: {}", QuoteRune(r));
    i += size;
  }
  return {};
}

}  // namespace

// Hashes the text byte for byte, so the caller must normalise it first: "/a/b" and "/a/b/" give
// different names.
std::string PersistentJunctionHash(const std::string& absolute_source) {
  return base::Sha256Hex(absolute_source).substr(0, 32);
}

base::Result<fs::path> GetBaseDirectory(const std::string& path) {
  std::string p(base::TrimSpace(path));
  if (p.empty()) return base::Err("路径为空");
  if (p[0] != '/') return base::Err("路径必须是绝对路径: {}", p);
  auto base_dir = RuntimeDirectory();
  if (!base_dir) return tl::unexpected(base_dir.error());
  if (auto st = base::MakeDirs(*base_dir / "brindell", 0755); !st) {
    return base::WrapErr(st.error(), "创建brindell目录失败: {}");
  }
  // This is the runtime folder itself and not the brindell folder just created, so callers append
  // "brindell" again.
  return *base_dir;
}

base::Result<fs::path> CreateJunction(const std::string& target) {
  auto base_dir = GetBaseDirectory(target);
  if (!base_dir) return tl::unexpected(base_dir.error());
  fs::path mapping = *base_dir / "brindell" / "mapping";
  if (auto st = base::MakeDirs(mapping, 0755); !st) return base::WrapErr(st.error(), "创建mapping目录失败: {}");
  fs::path link = mapping / base::NewUUID();
  // Trimmed in the same way as in GetBaseDirectory, so the link holds exactly the text that was
  // checked there.
  std::string to(base::TrimSpace(target));
  if (symlink(to.c_str(), link.c_str()) != 0) {
    return base::WrapErr(base::ErrnoError("symlink " + link.string(), errno), "创建连接点失败: {}");
  }
  return link;
}

base::Result<fs::path> CreatePersistentJunction(const std::string& source, const std::string& name_space) {
  std::string trimmed(base::TrimSpace(source));
  if (trimmed.empty()) return base::Err("连接点源目录为空");
  std::error_code ec;
  fs::path abs = fs::absolute(trimmed, ec);
  if (ec) return base::Err("{}: {}", trimmed, ec.message());
  // One spelling for each path, because the text is hashed below: "/data/x/../Audio/" becomes
  // "/data/Audio/" and then, with the slash dropped, "/data/Audio". A lone "/" keeps its slash.
  // Links inside the path are not resolved.
  abs = abs.lexically_normal();
  std::string abs_text = abs.string();
  while (abs_text.size() > 1 && abs_text.back() == '/') abs_text.pop_back();
  abs = abs_text;

  struct stat st;
  if (stat(abs.c_str(), &st) != 0) {
    return base::WrapErr(base::ErrnoError("stat " + abs_text, errno), "访问连接点源目录失败: {}");
  }
  if (!S_ISDIR(st.st_mode)) return base::Err("连接点源路径不是目录: {}", abs_text);
  if (auto v = ValidateNamespace(name_space); !v) return tl::unexpected(v.error());

  // Folders are created from here on, so the source and the namespace have to be checked before
  // this point.
  auto base_dir = GetBaseDirectory(abs_text);
  if (!base_dir) return tl::unexpected(base_dir.error());
  fs::path folder = *base_dir / "brindell" / "persistent-mapping" / name_space;
  if (auto mk = base::MakeDirs(folder, 0755); !mk) return base::WrapErr(mk.error(), "创建持久连接点目录失败: {}");
  // Linux paths are case-sensitive, so the digest is of the path as it is.
  fs::path link = folder / PersistentJunctionHash(abs_text);

  // Compares where the link leads and not the text it holds, so a link that reaches the same
  // folder by another route is kept.
  if (SameFolder(link, abs)) return link;

  struct stat lst;
  // lstat also finds a dangling link, for which stat would report ENOENT. Left in place, it would
  // make the symlink call below fail with EEXIST.
  if (lstat(link.c_str(), &lst) == 0) {
    if (auto rm = RemoveEntry(link); !rm) return base::WrapErr(rm.error(), "移除失效的持久连接点失败: {}");
  } else if (errno != ENOENT) {
    return base::WrapErr(base::ErrnoError("lstat " + link.string(), errno), "检查持久连接点失败: {}");
  }
  if (symlink(abs.c_str(), link.c_str()) != 0) {
    // Saved first, since the stat calls in SameFolder may overwrite errno before the message is
    // built.
    int err = errno;
    if (SameFolder(link, abs)) return link;  // another process made it meanwhile
    return base::WrapErr(base::ErrnoError("symlink " + link.string(), err), "创建持久连接点失败: {}");
  }
  return link;
}

base::Status ClearJunctions(const fs::path& folder) {
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return base::WrapErr(base::ErrnoError("open " + folder.string(), errno), "读取目录失败: {}");
  }
  // The names are gathered before any removal, so the folder does not change while readdir is
  // walking it.
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  for (const auto& n : names) {
    if (auto rm = RemoveEntry(folder / n); !rm) return base::WrapErr(rm.error(), "删除连接点失败: {}");
  }
  return {};
}

base::Status ClearAllMappingJunctions() {
  auto base_dir = RuntimeDirectory();
  if (!base_dir) {
    fmt::print("获取mapping基础目录失败: {}\n", base_dir.error().message());
    return {};
  }
  fs::path mapping = *base_dir / "brindell" / "mapping";
  if (auto st = ClearJunctions(mapping); !st) {
    fmt::print("清除{}下的连接点失败: {}\n", mapping.string(), st.error().message());
  }
  return {};
}

base::Status CreateDirectoryJunction(const std::string& link, const std::string& target) {
  // Neither text is checked or trimmed here. If link already exists, symlink fails with EEXIST and
  // nothing is replaced.
  if (symlink(target.c_str(), link.c_str()) != 0) {
    return base::Err(base::ErrnoError(fmt::format("create junction {} -> {}", link, target), errno));
  }
  return {};
}

}  // namespace brindell::platform
