/*
 * Keeps one Markdown memory file per application and user below a root directory, and builds the
 * text that shows such a file to the agent. Paths are either derived from the app and user names
 * or, when a caller supplies one, resolved through its links and checked against the root. Writers
 * hold mu_ and replace the file by renaming a finished temporary one over it, which lets ReadFile
 * work without the lock. Methods that take a context check it again once they have the lock,
 * because the wait may have outlasted the caller.
 */
#include "service/work/memoryfile/memoryfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"

namespace brindell::service::work::memoryfile {

namespace stdfs = std::filesystem;

namespace {

// The current and the legacy template share head and tail and differ in one line.
// IsDefaultTemplate compares against both texts, so after an edit to any of these pieces,
// untouched files written with the former wording would count as edited by the user.
constexpr std::string_view kTemplateHead = "# Memory\n\n";
constexpr std::string_view kTemplateScopeLine = "This is a visible file for durable memory in the current scope.\n";
constexpr std::string_view kLegacyScopeLine = "This is a user-owned file for durable memory.\n";
constexpr std::string_view kTemplateTail =
    "It is user-visible, not hidden internal state.\n"
    "If the user asks what is remembered here or asks to inspect this file, the agent may quote or summarize the "
    "relevant parts.\n"
    "If the user explicitly says \"remember this\" or asks the agent to remember a durable preference, fact, or "
    "workflow rule, update this file with a short bullet.\n"
    "\n"
    "This file stores stable, low-volume memory about the user.\n"
    "\n"
    "The agent may update this file only when all conditions hold:\n"
    "- The information is likely to matter in future sessions.\n"
    "- The information is stable, not task-local noise.\n"
    "- The information can be written as a short bullet.\n"
    "- The information does not contain secrets.\n"
    "\n"
    "Do not store:\n"
    "- Secrets, credentials, or private tokens.\n"
    "- Large conversation summaries.\n"
    "- One-off debugging details.\n"
    "\n"
    "## Long-term facts\n"
    "\n"
    "Use for stable facts such as the user's name or role.\n"
    "\n"
    "## Preferences\n"
    "\n"
    "Use for durable tone, nickname, format, or persona preferences.\n"
    "\n"
    "## Repeated working style\n"
    "\n"
    "Use for recurring workflow rules such as git, PR, or review habits.\n";

const std::string& LegacyTemplate() {
  static const std::string t = std::string(kTemplateHead) + std::string(kLegacyScopeLine) + std::string(kTemplateTail);
  return t;
}

// A cancelled context's own error; ok while it is live.
base::Status CheckContext(const base::Context& ctx) { return ctx.Err(); }

// Follows symbolic links, so a link to a regular file counts. Any failure of stat gives false, not
// just a missing file.
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes data to a temporary file beside path and renames it over path, so
// readers see the old or the new text, never half of one.
base::Status writeFileAtomic(const std::string& target, std::string_view data) {
  const std::string path = base::TrimmedCopy(target);
  if (path.empty()) return base::Err("memoryfile: empty file path");
  const stdfs::path dir = stdfs::path(path).parent_path();
  if (auto st = base::MakeDirs(dir, 0700); !st) return base::WrapErr(st.error(), "memoryfile: create dir: {}");
  // The temporary file sits in the target's own directory because rename cannot cross file
  // systems. mkostemp fills in the XXXXXX in place, so tmp holds the real name afterwards.
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0)
    return base::Err(base::Wrap(base::ErrnoError("create " + tmp, errno), "memoryfile: create temp file: {}"));
  bool open = true;
  // Shared clean-up for the steps after creation: closes the descriptor if it is still open,
  // removes the temporary file and leaves the target as it was. Callers build the cause from errno
  // first, since close and unlink may overwrite it.
  auto fail = [&](const base::Error& cause, const char* what) -> base::Status {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Err(base::Error(fmt::format("memoryfile: {}: {}", what, cause.message())).WithCause(cause));
  };
  if (auto st = base::WriteAll(fd, data); !st) return fail(st.error(), "write temp file");
  // The new file does not inherit the mode of the one it replaces: a file set to 0644 is 0600
  // after the next write.
  if (::fchmod(fd, 0600) != 0) return fail(base::ErrnoError("chmod " + tmp, errno), "chmod temp file");
  // The data is flushed before the rename, so that the final name is not given to contents that
  // have yet to reach the disk.
  if (::fsync(fd) != 0) return fail(base::ErrnoError("sync " + tmp, errno), "write temp file");
  // Cleared before close, not after: even when close reports an error the descriptor must not be
  // closed a second time, as its number may already belong to another file.
  open = false;
  if (::close(fd) != 0) return fail(base::ErrnoError("close " + tmp, errno), "close temp file");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(base::ErrnoError("rename " + tmp, errno), "replace file");
  return base::Ok();
}

}  // namespace

const std::string& DefaultTemplate() {
  static const std::string t =
      std::string(kTemplateHead) + std::string(kTemplateScopeLine) + std::string(kTemplateTail);
  return t;
}

// True for text that nobody has filled in yet, in the current or the legacy wording. White space
// at either end is ignored, but a single added bullet makes it false.
bool IsDefaultTemplate(std::string_view text) {
  static const std::string trimmed_default = base::TrimmedCopy(DefaultTemplate());
  static const std::string trimmed_legacy = base::TrimmedCopy(LegacyTemplate());
  const std::string_view t = base::TrimSpace(text);
  return t == trimmed_default || t == trimmed_legacy;
}

// Blank text gives "", so an empty file adds no preamble to the prompt. A blank label falls back
// to "the current scope".
std::string BuildContextTextForScope(std::string_view scope_label, std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return "";
  std::string_view label = base::TrimSpace(scope_label);
  if (label.empty()) label = "the current scope";
  return fmt::format(
      "Current contents of the visible MEMORY.md file for {}:\n"
      "- This file is user-visible, not hidden internal state.\n"
      "- You are a fresh instance each session; continuity comes from files like this one and injected AGENTS.md "
      "instructions.\n"
      "- If the user asks what you remember or asks to inspect MEMORY.md, you may quote or summarize the relevant "
      "parts.\n"
      "\n"
      "{}",
      label, text);
}

base::Result<std::shared_ptr<Store>> NewStore(const std::string& root) {
  const std::string trimmed = base::TrimmedCopy(root);
  if (trimmed.empty()) return base::Err("memoryfile: empty root");
  // Normalizing keeps a trailing slash, so it is stripped separately: "/data/x/../mem/" becomes
  // "/data/mem/" and then "/data/mem". The size check keeps "/" itself intact.
  std::string clean = stdfs::path(trimmed).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return std::make_shared<Store>(std::move(clean));
}

base::Result<std::string> Store::MemoryDir(const std::string& app, const std::string& user) const {
  if (Absent()) return base::Err("memoryfile: nil store");
  if (base::IsBlank(app) || base::IsBlank(user)) return base::Err("memoryfile: empty app/user scope");
  // Encoding turns each name into a single path component, whatever it contains: "a/b" becomes
  // "YS9i", and ".." cannot climb out of the root. Names are encoded untrimmed, so "a" and "a "
  // get different directories.
  return (stdfs::path(root_) / base::Base64URLEncode(app) / base::Base64URLEncode(user)).string();
}

base::Result<std::string> Store::MemoryPath(const std::string& app, const std::string& user) const {
  auto dir = MemoryDir(app, user);
  if (!dir) return dir;
  return (stdfs::path(*dir) / kMemoryFileName).string();
}

// Returns the path of the memory file, creating it from the template when missing. An existing
// file is returned without taking the lock.
base::Result<std::string> Store::EnsureMemory(const base::Context& ctx, const std::string& app,
                                              const std::string& user) {
  if (auto st = CheckContext(ctx); !st) return tl::unexpected(st.error());
  auto path = MemoryPath(app, user);
  if (!path) return path;
  if (IsRegularFile(*path)) return path;
  std::lock_guard lock(mu_);
  // Another thread may have created and even filled the file while this one waited; without this
  // second look the template would overwrite it.
  if (IsRegularFile(*path)) return path;
  if (auto st = CheckContext(ctx); !st) return tl::unexpected(st.error());
  if (auto st = writeFileAtomic(*path, DefaultTemplate()); !st) return tl::unexpected(st.error());
  return path;
}

// Reads, transforms and replaces the file under one lock, so two updates through this store cannot
// lose each other's changes. The callback runs with mu_ held, so a slow one delays the other
// writers. If it fails, the text stays as it was, though a missing file has by then been created
// from the template.
base::Result<std::string> Store::UpdateMemory(
    const base::Context& ctx, const std::string& app, const std::string& user,
    const std::function<base::Result<std::string>(const std::string&)>& update) {
  if (Absent()) return base::Err("memoryfile: nil store");
  if (!update) return base::Err("memoryfile: nil update func");
  if (auto st = CheckContext(ctx); !st) return tl::unexpected(st.error());
  auto path = MemoryPath(app, user);
  if (!path) return path;
  std::lock_guard lock(mu_);
  if (auto st = CheckContext(ctx); !st) return tl::unexpected(st.error());
  if (!IsRegularFile(*path)) {
    if (auto st = writeFileAtomic(*path, DefaultTemplate()); !st) return tl::unexpected(st.error());
  }
  auto current = base::ReadFile(*path);
  if (!current) return tl::unexpected(current.error());
  auto next = update(*current);
  if (!next) return tl::unexpected(next.error());
  // The callback may have taken long; a context cancelled meanwhile discards its result before
  // anything is written.
  if (auto st = CheckContext(ctx); !st) return tl::unexpected(st.error());
  if (auto st = writeFileAtomic(*path, *next); !st) return tl::unexpected(st.error());
  return path;
}

// Overwrites an existing memory file named by path and does not create one.
base::Status Store::SaveResolvedMemoryFile(const base::Context& ctx, const std::string& path,
                                           const std::string& content) {
  if (Absent()) return base::Err("memoryfile: nil store");
  if (auto st = CheckContext(ctx); !st) return st;
  if (base::IsBlank(path)) return base::Err("memoryfile: empty file path");
  std::lock_guard lock(mu_);
  if (auto st = CheckContext(ctx); !st) return st;
  // The path may come from the agent's own tools: it must name a memory file
  // of this store, wherever its links lead.
  auto resolved = resolveFilePath(path);
  if (!resolved) return tl::unexpected(resolved.error());
  // The name is checked after links are resolved: a link called MEMORY.md that leads to notes.txt
  // is refused. Writing to the resolved path also replaces the real file and leaves the link in
  // place.
  if (stdfs::path(*resolved).filename() != kMemoryFileName) {
    return base::Err("memoryfile: not a {} file", kMemoryFileName);
  }
  struct stat st;
  if (::stat(resolved->c_str(), &st) != 0) return base::Err(base::ErrnoError("stat " + *resolved, errno));
  if (!S_ISREG(st.st_mode)) return base::Err("memoryfile: not a regular file: {}", *resolved);
  return writeFileAtomic(*resolved, content);
}

// Gives the absolute path with links resolved, or an error when it lies outside the root. The file
// need not exist, as weakly_canonical resolves the part that does and normalizes the rest. A
// relative path is taken from the process's working directory, not from the root.
base::Result<std::string> Store::resolveFilePath(const std::string& path) const {
  if (Absent()) return base::Err("memoryfile: nil store");
  const std::string trimmed = base::TrimmedCopy(path);
  if (trimmed.empty()) return base::Err("memoryfile: empty file path");
  std::error_code ec;
  const stdfs::path root = stdfs::weakly_canonical(stdfs::absolute(root_, ec), ec);
  if (ec) return base::Err("memoryfile: resolve root: {}", ec.message());
  const stdfs::path file = stdfs::weakly_canonical(stdfs::absolute(stdfs::path(trimmed).lexically_normal(), ec), ec);
  if (ec) return base::Err("memoryfile: resolve file path: {}", ec.message());
  const stdfs::path rel = file.lexically_relative(root);
  if (rel.empty())
    return base::Err("memoryfile: relativize file path: {} is not below {}", file.string(), root.string());
  // Comparing whole components avoids the trap of a string prefix: with root "/data/mem",
  // "/data/memory/x" gives "../memory/x" and is refused, while "/data/mem/u/f" gives "u/f". The
  // root itself gives "." and passes.
  if (*rel.begin() == "..") return base::Err("memoryfile: path outside store root");
  return file.string();
}

base::Result<std::string> Store::ReadFile(const std::string& path, int limit) const {
  auto resolved = resolveFilePath(path);
  if (!resolved) return resolved;
  auto data = base::ReadFile(*resolved);
  if (!data) return tl::unexpected(data.error());
  std::string_view text = *data;
  // The limit counts bytes, and zero or less means no limit. The cut comes before the trimming, so
  // the result can be shorter: a limit of 5 on two newlines and "abcdef" gives "abc".
  if (limit > 0 && text.size() > static_cast<std::size_t>(limit))
    text = text.substr(0, static_cast<std::size_t>(limit));
  return base::TrimmedCopy(text);
}

// Removes the user's whole directory with everything in it, and leaves the application's directory
// in place. An absent store has nothing to delete and reports success, unlike the other methods,
// which fail on it.
base::Status Store::DeleteUser(const base::Context& ctx, const std::string& app, const std::string& user) {
  if (auto st = CheckContext(ctx); !st) return st;
  if (Absent()) return base::Ok();
  auto dir = MemoryDir(app, user);
  if (!dir) return tl::unexpected(dir.error());
  std::lock_guard lock(mu_);
  if (auto st = CheckContext(ctx); !st) return st;
  std::error_code ec;
  stdfs::remove_all(*dir, ec);
  // A directory that is already gone counts as deleted, so the call can be repeated.
  if (ec && ec != std::errc::no_such_file_or_directory) return base::Err("memoryfile: remove dir: {}", ec.message());
  return base::Ok();
}

}  // namespace brindell::service::work::memoryfile
