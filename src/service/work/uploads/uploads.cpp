/*
 * Stores uploaded files on disk below one root, in a folder per channel, user and session, and
 * lists, annotates and deletes them there. A save cleans the scope and the name, puts the start of
 * the content's SHA-256 before the name, then writes the bytes and after them an optional JSON
 * sidecar with MIME type and source. Both go through writeFileIfMissing, so what is already stored
 * stays as it is. There is no index: each listing walks the folders and joins every file with its
 * sidecar.
 */
#include "service/work/uploads/uploads.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/json.h"
#include "base/text/text.h"

namespace brindell::service::work::uploads {

namespace stdfs = std::filesystem;

namespace {

// Shared by writing, reading and listing. With another value, sidecars already on disk would no
// longer be found and would show up as uploads.
constexpr std::string_view kMetaSuffix = ".meta.json";

base::Error SystemError(std::string_view what, const std::error_code& ec) {
  return base::Error(fmt::format("{}: {}", what, ec.message()));
}

// Runs both before a sidecar is written and after it is read, so a source other than the two known
// ones turns into an empty field either way.
FileMetadata Normalize(const FileMetadata& meta) {
  FileMetadata out;
  out.MimeType = base::TrimmedCopy(meta.MimeType);
  const std::string source = base::ToLowerASCII(base::TrimSpace(meta.Source));
  if (source == kSourceInbound || source == kSourceDerived) out.Source = source;
  return out;
}

// Writes data to path unless something is there already. The bytes go to a
// temporary file of a unique name first and are moved into place without
// replacing anything, so concurrent writers of one path never mix their
// bytes and the first file written stays.
base::Status writeFileIfMissing(const stdfs::path& path, std::string_view data) {
  struct stat st;
  // lstat and not stat, so that a link whose target is missing also counts as something there.
  if (::lstat(path.c_str(), &st) == 0) return base::Ok();
  if (errno != ENOENT)
    return base::Err(base::Wrap(base::ErrnoError("lstat " + path.string(), errno), "uploads: stat file: {}"));
  // The name WriteFileAtomic gives its temporary files, which listings skip.
  std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp writes the chosen name over the X's in tmp, so from here on tmp names the real file.
  // It lies in the folder of path, which keeps the later rename within one file system.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::Err(base::Wrap(base::ErrnoError("create " + tmp, errno), "uploads: write temp file: {}"));
  auto written = base::WriteAll(fd, data);
  // The bytes have to reach the disk before the file gets its final name; otherwise a crash could
  // leave a complete name on incomplete content, which later saves would take as already stored.
  if (written && ::fsync(fd) != 0) written = base::Err(base::ErrnoError("sync " + tmp, errno));
  // Closes the file after a failed write too, but reports the close error only if there was none
  // before it.
  if (::close(fd) != 0 && written) written = base::Err(base::ErrnoError("close " + tmp, errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return base::Err(base::Wrap(written.error(), "uploads: write temp file: {}"));
  }
  // Another writer may have created path since the lstat above. RENAME_NOREPLACE then fails with
  // EEXIST and leaves that file alone.
  int rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) rc = ::rename(tmp.c_str(), path.c_str());  // a file system without NOREPLACE
  if (rc != 0) {
    // Saved before unlink, which may change errno.
    const int e = errno;
    ::unlink(tmp.c_str());
    if (e == EEXIST || base::Exists(path)) return base::Ok();  // another writer finished first
    return base::Err(base::Wrap(base::ErrnoError("rename " + tmp, e), "uploads: rename temp file: {}"));
  }
  return base::Ok();
}

base::Status writeMetadataIfNeeded(const stdfs::path& path, const FileMetadata& meta) {
  const FileMetadata m = Normalize(meta);
  // With nothing to record no sidecar is made; readMetadata takes a missing one as empty metadata.
  if (m.MimeType.empty() && m.Source.empty()) return base::Ok();
  base::OrderedJson j = base::OrderedJson::object();
  if (!m.MimeType.empty()) j["mime_type"] = m.MimeType;
  if (!m.Source.empty()) j["source"] = m.Source;
  // The suffix goes after the full name, as in "x.pdf.meta.json". An existing sidecar is left
  // alone, so the first metadata recorded for a file is what stays.
  return writeFileIfMissing(path.string() + std::string(kMetaSuffix), base::EncodeJSON(j));
}

base::Result<FileMetadata> readMetadata(const stdfs::path& path) {
  const std::string meta_path = path.string() + std::string(kMetaSuffix);
  if (!base::Exists(meta_path)) return FileMetadata{};
  auto text = base::ReadFile(meta_path);
  if (!text) return base::WrapErr(text.error(), "uploads: read metadata: {}");
  auto j = base::ParseJSON(*text);
  if (!j) return base::WrapErr(j.error(), "uploads: parse metadata: {}");
  if (!j->is_object()) return base::Err("uploads: parse metadata: not a JSON object");
  FileMetadata meta;
  // Pairs each JSON key with the field it fills. A missing or null key leaves the field empty,
  // while a value of another type fails the whole read.
  for (auto [key, field] : {std::pair{"mime_type", &meta.MimeType}, std::pair{"source", &meta.Source}}) {
    const base::Json* v = base::FindField(*j, key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return base::Err("uploads: parse metadata: {} is not a string", key);
    *field = v->get<std::string>();
  }
  return Normalize(meta);
}

// Everything below dir that is no folder, sidecar or temporary file, newest first.
base::Result<std::vector<ListedFile>> listStoredFiles(const std::string& root, const std::string& dir,
                                                      const std::optional<Scope>& scope, int limit) {
  std::vector<ListedFile> out;
  if (base::IsBlank(root) || base::IsBlank(dir)) return out;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    // A scope nobody has saved to has no folder yet, which gives an empty list and not an error.
    if (errno == ENOENT) return out;
    return base::Err(base::Wrap(base::ErrnoError("stat " + dir, errno), "uploads: stat dir: {}"));
  }
  auto fail = [](const base::Error& e) { return base::WrapErr(e, "uploads: list files: {}"); };
  std::error_code ec;
  stdfs::recursive_directory_iterator it(dir, ec);
  if (ec) return fail(SystemError("readdir " + dir, ec));
  for (stdfs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    const stdfs::path path = it->path();
    const std::string name = path.filename().string();
    // Does not follow links, so a link to a folder is listed as an entry and not passed over as a
    // folder. If the call fails the type is not directory, and control reaches the check of ec
    // below.
    if (it->symlink_status(ec).type() == stdfs::file_type::directory) continue;
    if (ec) return fail(SystemError("lstat " + path.string(), ec));
    if (base::HasSuffix(base::TrimSpace(name), kMetaSuffix) || base::IsAtomicWriteTempName(name)) continue;
    struct stat fst;
    if (::lstat(path.c_str(), &fst) != 0) return fail(base::ErrnoError("lstat " + path.string(), errno));
    auto meta = readMetadata(path);
    // One unreadable sidecar fails the whole listing; the file is not shown with empty metadata
    // instead.
    if (!meta) return fail(meta.error());
    ListedFile f;
    f.Name = StoredDisplayName(name);
    f.Path = path.string();
    f.HostRef = HostRef(f.Path);
    // Relative to root even when only one scope is listed, so a file has the same RelativePath in
    // ListScope and ListAll.
    f.RelativePath = path.lexically_relative(root).generic_string();
    f.MimeType = meta->MimeType;
    f.Source = meta->Source;
    f.SizeBytes = static_cast<std::int64_t>(fst.st_size);
    f.ModifiedAt = base::Time::FromUnix(fst.st_mtim.tv_sec, static_cast<std::int32_t>(fst.st_mtim.tv_nsec)).Local();
    if (scope) {
      // A given scope is passed on in the caller's spelling. The branch below can only read the
      // cleaned folder names back.
      f.Scope = *scope;
    } else if (auto parts = base::Split(f.RelativePath, "/"); parts.size() >= 4) {
      // Needs channel, user, session and a file name, hence at least four parts. A file higher up
      // in the tree keeps an empty scope.
      f.Scope = {parts[0], parts[1], parts[2]};
    }
    out.push_back(std::move(f));
  }
  // A failed increment turns the iterator into the end iterator, so the loop just stops; ec alone
  // tells a broken walk from a finished one.
  if (ec) return fail(SystemError("readdir " + dir, ec));
  std::sort(out.begin(), out.end(), [](const ListedFile& a, const ListedFile& b) {
    if (a.ModifiedAt != b.ModifiedAt) return a.ModifiedAt > b.ModifiedAt;
    // Files with the same time are ordered by path, so the result doesn't depend on the order in
    // which the folders were read.
    return a.RelativePath < b.RelativePath;
  });
  // Cut after sorting, so the newest files are the ones that stay. A limit of zero or less means
  // no limit.
  if (limit > 0 && static_cast<std::size_t>(limit) < out.size()) out.resize(static_cast<std::size_t>(limit));
  return out;
}

// True iff path lies in root (both absolute and clean).
bool pathInsideRoot(const stdfs::path& root, const stdfs::path& path) {
  // Compares whole elements: for root /s/up, the path /s/up2 gives "../up2" and is outside. The
  // root itself gives "." and counts as inside.
  const stdfs::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

base::Result<Store> NewStore(const std::string& state_dir) {
  const std::string dir = base::TrimmedCopy(state_dir);
  if (dir.empty()) return base::Err("uploads: empty state dir");
  // Creates nothing on disk; folders are made by the first save into a scope.
  return Store((stdfs::path(dir) / "uploads").string());
}

bool Store::Configured() const { return !base::IsBlank(root_); }

std::string Store::ScopeDir(const Scope& scope) const {
  if (!Configured()) return "";
  // Each part is cleaned by itself and holds no "/" afterwards, so the folder is always exactly
  // three levels below the root, as the scope detection in listStoredFiles expects.
  return (stdfs::path(root_) / sanitizeDirToken(scope.Channel, "unknown-channel") /
          sanitizeDirToken(scope.UserID, "unknown-user") / sanitizeDirToken(scope.SessionID, "unknown-session"))
      .string();
}

base::Result<SavedFile> Store::SaveWithInfo(const base::Context&, const Scope& scope, const std::string& name,
                                            const FileMetadata& meta, std::string_view data) const {
  if (!Configured()) return base::Err("uploads: store not configured");
  if (data.empty()) return base::Err("uploads: empty file data");
  const std::string clean = sanitizeFileName(name);
  const stdfs::path dir = ScopeDir(scope);
  if (auto st = base::MakeDirs(dir, 0755); !st) return base::WrapErr(st.error(), "uploads: create dir: {}");
  // The 24 digits have to match the prefix length StoredDisplayName strips. The same bytes under
  // the same name and scope give the same path, so a repeated save finds the file and writes
  // nothing.
  const stdfs::path path = dir / (base::Sha256Hex(data).substr(0, 24) + "-" + clean);
  if (auto st = writeFileIfMissing(path, data); !st) return tl::unexpected(st.error());
  // Comes after the file itself. If it fails, the stored file remains, and a repeated save passes
  // over it and tries the sidecar again.
  if (auto st = writeMetadataIfNeeded(path, meta); !st) return tl::unexpected(st.error());
  return SavedFile{.Name = clean, .Path = path.string(), .HostRef = HostRef(path.string())};
}

base::Result<SavedFile> Store::Save(const base::Context& ctx, const Scope& scope, const std::string& name,
                                    std::string_view data) const {
  // Empty metadata, so this save writes no sidecar.
  return SaveWithInfo(ctx, scope, name, {}, data);
}

base::Result<SavedFile> Store::SaveWithMetadata(const base::Context& ctx, const Scope& scope, const std::string& name,
                                                const std::string& mime_type, std::string_view data) const {
  return SaveWithInfo(ctx, scope, name, {.MimeType = mime_type}, data);
}

base::Result<std::vector<ListedFile>> Store::ListScope(const Scope& scope, int limit) const {
  if (!Configured()) return std::vector<ListedFile>();
  return listStoredFiles(root_, ScopeDir(scope), scope, limit);
}

base::Result<std::vector<ListedFile>> Store::ListAll(int limit) const {
  if (!Configured()) return std::vector<ListedFile>();
  // Without a given scope, each file's scope is read from its folders.
  return listStoredFiles(root_, root_, std::nullopt, limit);
}

base::Status Store::Annotate(const std::string& path, const FileMetadata& meta) const {
  if (!Configured()) return base::Err("uploads: store not configured");
  const std::string trimmed = base::TrimmedCopy(path);
  if (trimmed.empty()) return base::Err("uploads: empty file path");
  // Resolves "." and ".." in the text, so that "<root>/../x" is compared as what it means.
  // pathInsideRoot needs both of its paths in this form.
  const stdfs::path clean = stdfs::path(trimmed).lexically_normal();
  if (!clean.is_absolute()) return base::Err("uploads: file path must be absolute");
  std::error_code ec;
  // The root may have been given as a relative path, while the file path is required to be
  // absolute.
  const stdfs::path root = stdfs::absolute(root_, ec).lexically_normal();
  if (ec) return tl::unexpected(SystemError("uploads: resolve root", ec));
  if (!pathInsideRoot(root, clean)) return base::Err("uploads: file outside store root");
  struct stat st;
  if (::stat(clean.c_str(), &st) != 0) {
    return base::Err(base::Wrap(base::ErrnoError("stat " + clean.string(), errno), "uploads: stat file: {}"));
  }
  // Also turns away the root itself, which pathInsideRoot lets through.
  if (S_ISDIR(st.st_mode)) return base::Err("uploads: file path is a directory");
  return writeMetadataIfNeeded(clean, meta);
}

base::Status Store::DeleteUser(const base::Context&, const std::string& channel, const std::string& user) const {
  if (!Configured()) return base::Ok();
  // Has to build the names as ScopeDir does, with the same fallbacks, or it would miss the folder
  // the saves went to.
  const stdfs::path dir =
      stdfs::path(root_) / sanitizeDirToken(channel, "unknown-channel") / sanitizeDirToken(user, "unknown-user");
  std::error_code ec;
  // Removes the files and sidecars of all the user's sessions in this channel. A user without a
  // folder is no error, so a repeated delete succeeds.
  stdfs::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return tl::unexpected(SystemError("uploads: delete user dir", ec));
  }
  return base::Ok();
}

}  // namespace brindell::service::work::uploads
