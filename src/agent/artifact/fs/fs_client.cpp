/*
 * Stores objects as folders below a root: an object's folder holds one file with the bytes and one
 * with the content type. Each operation checks the context, maps the name to a path through
 * toPath, and only then touches the disk. A put prepares the whole folder under a temporary name
 * and renames it into place, so no lock is needed between writers. Callers tell the expected
 * failures apart by comparing errors with the shared values defined here.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "agent/artifact/fs/storage.h"
#include "base/file.h"
#include "base/text/text.h"

namespace brindell::agent::artifact::fs {

namespace stdfs = std::filesystem;

// A function-local static gives one shared instance, built on first use, so it does not depend on
// the initialisation order of other files.
const base::Error& ErrNotFound() {
  static const base::Error e("not found");
  return e;
}

const base::Error& ErrInvalidConfig() {
  static const base::Error e("invalid filesystem config");
  return e;
}

const base::Error& ErrExists() {
  static const base::Error e("object already exists");
  return e;
}

namespace {

constexpr std::string_view kDataFile = "data";
constexpr std::string_view kContentTypeFile = "content_type";

base::Error SystemError(std::string_view what, const std::error_code& ec) {
  return base::Error(fmt::format("{}: {}", what, ec.message()));
}

class fsClient : public storage {
 public:
  explicit fsClient(stdfs::path root) : root_(std::move(root)) {}

  base::Status PutObject(const base::Context& ctx, const std::string& name, std::string_view data,
                         const std::string& content_type) override {
    // Asked once, before any work; a cancellation that arrives during the write is not noticed.
    if (auto st = ctx.Err(); !st) return st;
    auto path = toPath(name);
    if (!path) return tl::unexpected(path.error());
    const stdfs::path parent = path->parent_path();
    // mkdtemp needs an existing parent, and staging beside the target keeps the rename on one
    // filesystem. These folders stay behind if a later step fails.
    if (auto st = base::MakeDirs(parent, 0755); !st) return base::WrapErr(st.error(), "mkdir {}: {}", parent.string());
    // The version is written in a staging folder and renamed into place
    // without replacing anything, so a reader never sees half a version and
    // two saves that picked the same number cannot mix their files.
    std::string tmpl = (parent / ".staging-XXXXXX").string();
    // mkdtemp overwrites the six X's in tmpl, so the staging path may be read from it only after
    // this call.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return base::Err(base::ErrnoError(fmt::format("mkdir {}", parent.string()), errno));
    }
    const stdfs::path staging = tmpl;
    // Removes the staging folder and passes the given error on. A failure of the cleanup is
    // dropped, so the caller sees the first cause.
    auto discard = [&](base::Error e) -> base::Status {
      std::error_code ec;
      stdfs::remove_all(staging, ec);
      return tl::unexpected(std::move(e));
    };
    // mkdtemp creates the folder with mode 0700, which the rename would carry over to the finished
    // object.
    if (::chmod(staging.c_str(), 0755) != 0) {
      return discard(base::ErrnoError(fmt::format("chmod {}", staging.string()), errno));
    }
    if (auto st = base::WriteFileAtomic(staging / kDataFile, data, 0644); !st) {
      return discard(base::Wrap(st.error(), "write data: {}"));
    }
    if (auto st = base::WriteFileAtomic(staging / kContentTypeFile, content_type, 0644); !st) {
      return discard(base::Wrap(st.error(), "write content type: {}"));
    }
    // A plain rename would silently replace an empty target folder. With this flag, of two puts
    // for "a/b/1" the first to get here wins; the other gets EEXIST, drops its staging folder and
    // returns ErrExists.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, path->c_str(), RENAME_NOREPLACE) != 0) {
      const int e = errno;
      if (e == EEXIST || e == ENOTEMPTY) return discard(ErrExists());
      return discard(base::ErrnoError(fmt::format("rename {}", path->string()), e));
    }
    return base::Ok();
  }

  base::Result<Object> GetObject(const base::Context& ctx, const std::string& name) override {
    if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
    auto path = toPath(name);
    if (!path) return tl::unexpected(path.error());
    const stdfs::path data_path = *path / kDataFile;
    struct stat st;
    // Only a missing data file counts as "not found"; any other stat failure is left for ReadFile
    // to run into and report.
    if (::stat(data_path.c_str(), &st) != 0 && errno == ENOENT) {
      return tl::unexpected(ErrNotFound());
    }
    auto data = base::ReadFile(data_path);
    if (!data) return base::WrapErr(data.error(), "read data: {}");
    Object obj{.data = std::move(*data)};
    // A missing, unreadable or empty content type does not fail the read; the generic binary type
    // stands in for it.
    if (auto ct = base::ReadFile(*path / kContentTypeFile); ct && !ct->empty()) {
      obj.content_type = std::move(*ct);
    } else {
      obj.content_type = "application/octet-stream";
    }
    return obj;
  }

  base::Result<std::vector<std::string>> ListObjects(const base::Context& ctx, const std::string& prefix) override {
    if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
    auto path = toPath(prefix);
    if (!path) return tl::unexpected(path.error());
    std::error_code ec;
    stdfs::directory_iterator it(*path, ec);
    // A missing folder is an error of its own, while an existing one without subfolders gives an
    // empty list.
    if (ec == std::errc::no_such_file_or_directory) return tl::unexpected(ErrNotFound());
    const std::string readdir = fmt::format("readdir {}", path->string());
    if (ec) return tl::unexpected(SystemError(readdir, ec));
    std::vector<std::string> entries;
    for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
      std::error_code type_ec;
      // A link is not a folder of the store, wherever it points.
      if (it->symlink_status(type_ec).type() == stdfs::file_type::directory) {
        entries.push_back(it->path().filename().string());
      }
    }
    // A failed increment turns the iterator into the end iterator, so the loop ends as if
    // complete. Without this check a partial listing would pass for a full one.
    if (ec) return tl::unexpected(SystemError(readdir, ec));
    // Directory order is unspecified. The sort is by bytes, so "10" comes before "2".
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> names;
    names.reserve(entries.size());
    // The prefix may end in "/" or not: "p/" and "a" join to "p//a", which is cleaned to "p/a".
    for (const auto& e : entries) names.push_back(CleanName(prefix + "/" + e));
    return names;
  }

  base::Status DeleteObjects(const base::Context& ctx, const std::vector<std::string>& names) override {
    if (auto st = ctx.Err(); !st) return st;
    for (const auto& name : names) {
      auto path = toPath(name);
      if (!path) return tl::unexpected(path.error());
      std::error_code ec;
      // Names are removed in order and the first failure stops the loop, with the earlier ones
      // already gone. A missing name is no failure.
      stdfs::remove_all(*path, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        return tl::unexpected(SystemError(fmt::format("remove {}", path->string()), ec));
      }
    }
    return base::Ok();
  }

 private:
  // The folder of an object name: the name joined to the root and cleaned.
  // A name whose cleaned path leaves the root is refused before anything is
  // touched (an absolute name counts as below the root, as a join makes it).
  base::Result<stdfs::path> toPath(const std::string& name) const {
    // The system calls stop at the first NUL, so they would act on a shorter path than the one
    // checked below.
    if (name.find('\0') != std::string::npos) return base::Err("object name {} holds a NUL byte", base::Quote(name));
    // Joined as text because the path operator "/" would let an absolute name replace the root;
    // here "/abs/1" ends up below it.
    const stdfs::path path = (root_.native() + "/" + name);
    const stdfs::path clean = path.lexically_normal();
    // Compared by path components, not characters. With root "/r", "a/../b" becomes "b" and
    // passes, while "../r2/x" cleans to "/r2/x", gives "../r2/x" and is refused.
    const stdfs::path rel = clean.lexically_relative(root_);
    if (rel.empty() || *rel.begin() == "..") {
      return base::Err("object name {} leads out of the store root", base::Quote(name));
    }
    // Keep the form without a trailing separator, so that parent_path() is the parent folder.
    std::string out = clean.native();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return stdfs::path(out);
  }

  // A "/"-separated name cleaned as a path: no empty, "." or ".." segments, no trailing "/".
  static std::string CleanName(const std::string& name) {
    // Normalising keeps a trailing separator, so "a//b/" becomes "a/b/" and the loop below makes
    // it "a/b".
    std::string out = stdfs::path(name).lexically_normal().generic_string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
  }

  stdfs::path root_;
};

}  // namespace

// Cleans the root once, so toPath can compare against it directly. The folder is neither created
// nor checked here; a missing one is made by the first put.
base::Result<std::shared_ptr<storage>> newFSClient(const std::string& root) {
  if (root.empty()) {
    // ErrInvalidConfig is attached as the cause so that base::Is still matches despite the longer
    // message.
    return tl::unexpected(
        base::Error(fmt::format("{}: empty root", ErrInvalidConfig().message())).WithCause(ErrInvalidConfig()));
  }
  stdfs::path clean = stdfs::path(root).lexically_normal();
  std::string text = clean.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::shared_ptr<storage>(std::make_shared<fsClient>(stdfs::path(text)));
}

}  // namespace brindell::agent::artifact::fs
