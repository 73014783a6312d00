// Install and the checks around it: entry paths, mirror order, digests and
// the single-file copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "zip/extract.h"
#include "runtime/toolchain/internal.h"
#include "runtime/toolchain/toolchain.h"

namespace brindell::runtime::toolchain {

namespace fs = std::filesystem;

namespace {

// Writes all of data to fd.
base::Status WriteAll(int fd, const char* data, std::size_t n, const std::string& path) {
  // A short write is normal, so the pointer and the remaining count move on by what was taken
  // until nothing is left; n of 0 succeeds without a write.
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(base::ErrnoError("write " + path, errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return base::Ok();
}

// EINTR counts as closed: on Linux the descriptor is already released by then, and a second close
// could hit one that another thread has just opened.
base::Status CloseFD(int fd, const std::string& path) {
  if (::close(fd) != 0 && errno != EINTR) return tl::unexpected(base::ErrnoError("close " + path, errno));
  return base::Ok();
}

base::Status MakeParent(const fs::path& file) {
  fs::path parent = file.parent_path();
  // A bare file name has no parent, so there is no folder to create.
  if (parent.empty()) return base::Ok();
  return base::MakeDirs(parent, 0750);
}

}  // namespace

namespace detail {

// Turns the configured entry into a cleaned path for joining to the install folder. Blank input
// gets its own message, while names such as "." that clean to nothing are reported as unsafe.
base::Result<std::string> safeEntryPath(std::string_view entry) {
  std::string_view trimmed = base::TrimSpace(entry);
  if (trimmed.empty()) return base::Err("toolchain entry path is required");
  // The same rules as for archive entries; "." is no file either.
  auto clean = zip::SafeZipEntryPath(trimmed);
  if (!clean || clean->empty()) return base::Err("toolchain entry path is unsafe");
  // A trailing separator still names a folder, which the install then refuses.
  if (base::HasSuffix(trimmed, "/") || base::HasSuffix(trimmed, "\\")) *clean += "/";
  return clean;
}

// Lists the preferred mirror's sources first, then all sources in their given order. Passing
// everything through add twice is harmless, because a URL already in the list is skipped; the
// first occurrence decides both place and name.
std::vector<ArtifactSource> orderedSources(const std::vector<ArtifactSource>& sources, std::string_view preferred) {
  std::string want = base::ToLowerASCII(base::TrimSpace(preferred));
  std::vector<ArtifactSource> out;
  auto add = [&out](const ArtifactSource& s) {
    std::string url(base::TrimSpace(s.URL));
    if (url.empty()) return;
    for (const auto& have : out) {
      // URLs are compared exactly after trimming, so two that differ only in letter case both
      // stay.
      if (have.URL == url) return;
    }
    std::string name = base::ToLowerASCII(base::TrimSpace(s.Name));
    if (name.empty()) name = "direct";
    out.push_back({std::move(name), std::move(url)});
  };
  if (!want.empty()) {
    for (const auto& s : sources) {
      if (base::EqualFoldASCII(base::TrimSpace(s.Name), want)) add(s);
    }
  }
  for (const auto& s : sources) add(s);
  return out;
}

// Gives nothing for an empty list and a lone error unchanged. Several become one error with a
// message per line, and the first is kept as the cause, so code checks still have something to
// find.
std::optional<base::Error> joinErrors(const std::vector<base::Error>& errors) {
  if (errors.empty()) return std::nullopt;
  if (errors.size() == 1) return errors.front();
  std::vector<std::string> lines;
  lines.reserve(errors.size());
  for (const auto& e : errors) lines.push_back(e.message());
  return base::Error(base::Join(lines, "\n")).WithCause(errors.front());
}

}  // namespace detail

// Hashes the file in blocks, so its size does not matter for memory. The expected digest may have
// outer spaces or capitals. A file that cannot be opened is a failure like a mismatch, which lets
// Install treat a missing cache file as one to download.
base::Status VerifySHA256(const std::string& path, std::string_view expected) {
  std::string want = base::ToLowerASCII(base::TrimSpace(expected));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(base::ErrnoError("open " + path, errno));
  base::Sha256 hash;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first, as close may overwrite it.
      int err = errno;
      ::close(fd);
      return tl::unexpected(base::ErrnoError("read " + path, err));
    }
    if (n == 0) break;
    hash.Update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  std::string got = hash.FinalHex();
  if (got != want) return base::Err("sha256 mismatch for {}: got {} want {}", path, got, want);
  return base::Ok();
}

base::Status CopyExecutable(const std::string& src, const std::string& dst) {
  if (auto st = MakeParent(dst); !st) return st;
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return tl::unexpected(base::ErrnoError("open " + src, errno));
  // Mode 0750 applies only when the file is created and is narrowed by the umask. O_NOFOLLOW
  // refuses a symbolic link as the last part of dst.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0750);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return tl::unexpected(base::ErrnoError("open " + dst, err));
  }
  std::vector<base::Error> errors;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      errors.push_back(base::ErrnoError("read " + src, errno));
      break;
    }
    if (n == 0) break;
    if (auto st = WriteAll(out, buf, static_cast<std::size_t>(n), dst); !st) {
      errors.push_back(st.error());
      break;
    }
  }
  // The output is closed after a failed copy too, and its error joins the earlier one, because a
  // write failure can surface only at close.
  if (auto st = CloseFD(out, dst); !st) errors.push_back(st.error());
  ::close(in);
  if (auto joined = detail::joinErrors(errors)) return tl::unexpected(*joined);
  return base::Ok();
}

// The order protects what is already there: arguments are checked before the disk or network is
// touched, the download is verified before the old installation is removed, and the entry is
// checked last.
base::Status Install(const base::Context& ctx, const std::string& cache_path, const std::string& install_dir,
                     const Artifact& artifact) {
  if (base::TrimSpace(cache_path).empty() || base::TrimSpace(install_dir).empty()) {
    return base::Err("toolchain cache and install paths are required");
  }
  auto entry = detail::safeEntryPath(artifact.Entry);
  if (!entry) return tl::unexpected(entry.error());
  std::vector<ArtifactSource> sources = detail::orderedSources(artifact.Sources, artifact.PreferredSource);
  if (sources.empty()) return base::Err("{} {} has no download URL", artifact.Kind, artifact.Version);
  // The tool will be run, so an unverifiable download is never accepted.
  if (base::TrimSpace(artifact.SHA256).empty()) {
    return base::Err("toolchain {} {} has no SHA-256 digest to verify its download", artifact.Kind, artifact.Version);
  }

  net::Client& client = artifact.Client != nullptr ? *artifact.Client : net::DefaultClient();
  // A cache file with the right digest skips the network entirely. Any failure here, whether
  // missing, unreadable or different, leads to a download, and its message is dropped.
  if (!VerifySHA256(cache_path, artifact.SHA256)) {
    // A zero or negative timeout turns probing off, and the mirrors are tried in their configured
    // order.
    if (artifact.ProbeTimeout > std::chrono::milliseconds::zero()) {
      sources = detail::probeSources(ctx, client, sources, artifact.ProbeTimeout);
    }
    if (auto st = detail::downloadSources(ctx, client, sources, cache_path); !st) return st;
    // A finished transfer says nothing about content, so the new file is hashed as well. On
    // failure it is deleted, and a deletion error is ignored in favour of the verification error.
    if (auto st = VerifySHA256(cache_path, artifact.SHA256); !st) {
      std::error_code ec;
      fs::remove(cache_path, ec);
      return st;
    }
  }

  std::error_code ec;
  // Clears files of an earlier version that the new one no longer has. A folder that does not
  // exist is not an error for remove_all, so a first install passes too.
  fs::remove_all(install_dir, ec);
  if (ec) return base::Err("remove {}: {}", install_dir, ec.message());
  if (auto st = base::MakeDirs(install_dir, 0750); !st) return st;

  // Joining paths drops the left side when the right one is absolute, so the entry must go through
  // safeEntryPath before it gets here.
  std::string target = (fs::path(install_dir) / *entry).string();
  std::string format(base::TrimSpace(artifact.Format));
  // "ZIP" and " zip " match as well. Every other format, an empty one included, means that the
  // download is itself the tool and is copied to target.
  if (base::EqualFoldASCII(format, "zip")) {
    if (auto st = ExtractZIP(cache_path, install_dir); !st) return st;
  } else {
    if (auto st = CopyExecutable(cache_path, target); !st) return st;
  }

  struct stat sb {};
  // Unpacking can succeed on an archive that does not hold the configured entry, so its presence
  // is checked separately.
  if (::stat(target.c_str(), &sb) != 0) {
    return base::WrapErr(base::ErrnoError("stat " + target, errno), "toolchain entry {} was not installed: {}", target);
  }
  // A folder passes stat but cannot be run as a tool, so it is refused here.
  if (S_ISDIR(sb.st_mode)) return base::Err("toolchain entry {} is a directory", target);
  return base::Ok();
}

}  // namespace brindell::runtime::toolchain
